// Message boxes and questions of the list frames and dialogs, with a hook for scripted runs.
#include "formsmsg.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/dictionary.h"
#include "db/session.h"
#include "db/uniquekey.h"
#include "formquery.h"
#include "recdelete.h"

#include <algorithm>

#include <QApplication>
#include <QMessageBox>
#include <QThread>

namespace forms {

namespace {

BoxHook &hook() {
    static BoxHook h;
    return h;
}

QMessageBox::Icon iconOf(int flags) {
    switch (flags & 0xF0) {
    case BoxError:
        return QMessageBox::Critical;
    case BoxQuestion:
        return QMessageBox::Question;
    case BoxWarning:
        return QMessageBox::Warning;
    case BoxInfo:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}

QMessageBox::StandardButtons buttonsOf(int flags) {
    switch (flags & 0x0F) {
    case BoxOkCancel:
        return QMessageBox::Ok | QMessageBox::Cancel;
    case BoxYesNoCancel:
        return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    case BoxYesNo:
        return QMessageBox::Yes | QMessageBox::No;
    default:
        return QMessageBox::Ok;
    }
}

int closedAnswer(int flags) {
    return (flags & 0x0F) == BoxYesNo ? AnswerNo : AnswerCancel;
}

// The captions the screens give the table's columns (their comments in the schema), in the
// order asked; empty when one of them has none.
QStringList columnCaptions(db::Session &s, const QString &table, const QStringList &columns) {
    QStringList captions;
    const QVector<db::ColumnInfo> known = db::Dictionary(s).columns(table);
    for (const QString &column : columns) {
        const auto c = std::find_if(known.begin(), known.end(),
                                    [&](const db::ColumnInfo &i) { return i.name == column; });
        if (c == known.end() || c->comment.trimmed().isEmpty())
            return {};
        captions << QStringLiteral("«%1»").arg(c->comment.trimmed());
    }
    return captions;
}

// The refusal in the screens' words read on the session; empty when it is another one or the
// screens have no name for the table or its columns.
QString screenWordsOn(db::Session &s, const db::DbError &e) {
    const bool foreignKey = e.code() == db::DbError::ForeignKey;
    // A delete refused for the records that refer to it; an insert or update refused for its
    // key (the table named: a refusal told already names none).
    if (foreignKey && !e.referringTables().isEmpty())
        return ReferredRecordText(s, e, db::ChangedTable(e), QVariant());
    const QString table = e.table().isEmpty() && !foreignKey ? db::ChangedTable(e) : e.table();
    const QString what = table.isEmpty() ? QString() : TableScreenName(s, table);
    if (what.isEmpty())
        return {};
    if (foreignKey) {
        const QString parent =
            e.parentTable().isEmpty() ? QString() : TableScreenName(s, e.parentTable());
        const QStringList captions = columnCaptions(s, table, e.columns());
        if (parent.isEmpty())
            return QStringLiteral("Запись из «%1» ссылается на несуществующую запись").arg(what);
        if (captions.isEmpty())
            return QStringLiteral("Запись из «%1» ссылается на запись из «%2», которой нет")
                .arg(what, parent);
        return QStringLiteral("В «%1» %2 на запись, которой нет в «%3»")
            .arg(what,
                 captions.size() == 1
                     ? QStringLiteral("поле %1 ссылается").arg(captions.first())
                     : QStringLiteral("поля %1 ссылаются").arg(captions.join(QStringLiteral(", "))),
                 parent);
    }
    const QStringList captions = columnCaptions(
        s, table, e.code() == db::DbError::NotNull ? e.columns() : db::UniqueKeyColumns(e));
    if (captions.isEmpty())
        return {};
    if (e.code() == db::DbError::NotNull)
        return QStringLiteral("В «%1» не заполнено обязательное поле %2")
            .arg(what, captions.join(QStringLiteral(", ")));
    return QStringLiteral("В «%1» уже есть запись с таким значением %2")
        .arg(what, (captions.size() == 1 ? QStringLiteral("поля ") : QStringLiteral("полей ")) +
                       captions.join(QStringLiteral(", ")));
}

} // namespace

QString RefusalText(const std::exception &e) {
    const auto *refused = dynamic_cast<const db::DbError *>(&e);
    if (!refused || !DM || QThread::currentThread() != QCoreApplication::instance()->thread() ||
        (refused->code() != db::DbError::UniqueViolation &&
         refused->code() != db::DbError::ForeignKey && refused->code() != db::DbError::NotNull))
        return ExceptionText(e);
    QString said;
    try {
        said = screenWordsOn(DM->OSMain, *refused);
    } catch (const db::DbError &) {
        // A transaction the refusal broke reads nothing until it is rolled back: the names are
        // read on a session of its own.
        try {
            db::Session own;
            own.openLike(DM->OSMain);
            said = screenWordsOn(own, *refused);
        } catch (const std::exception &) {
        }
    } catch (const std::exception &) {
    }
    return said.isEmpty() ? ExceptionText(e) : said;
}

// An exception that escapes an event handler is told in the same words as one a window shows.
[[maybe_unused]] const bool wordingSet = (TApplication::setWording(&RefusalText), true);

void SetBoxHook(BoxHook h) {
    hook() = std::move(h);
}

int Box(const QString &text, const QString &caption, int flags) {
    // The program's end asks nothing: what a question would keep (a changed record) is given up.
    if (ProgramEnding) {
        LogMessage(text);
        const int buttons = flags & 0x0F;
        return buttons == BoxOk
                   ? AnswerOk
                   : (buttons == BoxYesNo || buttons == BoxYesNoCancel ? AnswerNo : AnswerCancel);
    }
    if (hook())
        return hook()(text, caption, flags);
    if (Unattended()) {
        MessageOrLog(text, caption, 0);
        return (flags & 0x0F) == BoxOk ? AnswerOk : closedAnswer(flags);
    }
    QMessageBox box(iconOf(flags), caption, text, buttonsOf(flags), QApplication::activeWindow());
    const int answer = [&] {
        AskingCursor arrow;
        return box.exec();
    }();
    switch (answer) {
    case QMessageBox::Ok:
        return AnswerOk;
    case QMessageBox::Yes:
        return AnswerYes;
    case QMessageBox::No:
        return AnswerNo;
    default:
        return (flags & 0x0F) == BoxOk ? AnswerOk : closedAnswer(flags);
    }
}

void ShowError(const QString &message) {
    LogMessage(message);
    Box(message, QStringLiteral("Ошибка"), BoxOk | BoxError);
}

void ShowError(const std::exception &e) {
    // A lost server is logged once for the outage where it is met: the box says it to the user.
    const QString said = RefusalText(e);
    if (FailureLine(QString(), e))
        LogMessage(said);
    Box(said, QStringLiteral("Ошибка"), BoxOk | BoxError);
}

} // namespace forms

int AskSaveModifiedRecord(db::DataSet *dataSet, const std::function<bool()> &check) {
    const auto state = dataSet->state();
    if (state != db::DataSet::State::Edit && state != db::DataSet::State::Insert)
        return 0;
    const int answer =
        forms::Box(QStringLiteral("Запись изменена, сохранить?"), QStringLiteral("Сообщение"),
                   forms::BoxYesNoCancel | forms::BoxQuestion);
    if (answer == forms::AnswerCancel)
        return 1;
    if (answer == forms::AnswerYes) {
        if (check && !check())
            return 1;
        dataSet->post();
        return 2;
    }
    dataSet->cancel();
    return 2;
}
