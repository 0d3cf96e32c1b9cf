// Message boxes and questions of the list frames and dialogs, with a hook for scripted runs.
#include "formsmsg.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/dictionary.h"
#include "db/uniquekey.h"
#include "formquery.h"
#include "recdelete.h"

#include <algorithm>

#include <QApplication>
#include <QMessageBox>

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

// A refused change told as the screens call the table and its columns (the titles and captions
// the program knows: TableScreenName and the columns' comments): a value of a unique key another
// record holds, a delete that other records still refer to. Empty when the refusal is another
// one, or the names cannot be read now (a transaction the refusal broke): the layer's own text
// stands.
QString inScreenWords(const db::DbError &e) {
    const QStringList columns = db::UniqueKeyColumns(e);
    const QString table = db::ChangedTable(e);
    if (table.isEmpty() || !DM)
        return {};
    try {
        db::Session &s = DM->OSMain;
        if (e.code() == db::DbError::ForeignKey)
            return ReferredRecordText(s, e, table, QVariant());
        if (columns.isEmpty())
            return {};
        const QString what = TableScreenName(s, table);
        QStringList captions;
        const QVector<db::ColumnInfo> known = db::Dictionary(s).columns(table);
        for (const QString &column : columns) {
            const auto c = std::find_if(known.begin(), known.end(),
                                        [&](const db::ColumnInfo &i) { return i.name == column; });
            if (c == known.end() || c->comment.trimmed().isEmpty())
                return {};
            captions << QStringLiteral("«%1»").arg(c->comment.trimmed());
        }
        if (what.isEmpty())
            return {};
        return QStringLiteral("В «%1» уже есть запись с таким значением %2")
            .arg(what, (captions.size() == 1 ? QStringLiteral("поля ") : QStringLiteral("полей ")) +
                           captions.join(QStringLiteral(", ")));
    } catch (const std::exception &) {
        return {};
    }
}

} // namespace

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
    if (const std::optional<QString> line = FailureLine(QString(), e))
        LogMessage(*line);
    const auto *refused = dynamic_cast<const db::DbError *>(&e);
    const QString said = refused ? inScreenWords(*refused) : QString();
    Box(said.isEmpty() ? ExceptionText(e) : said, QStringLiteral("Ошибка"), BoxOk | BoxError);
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
