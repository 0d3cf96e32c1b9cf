// The dialog that stores a filter of a list under a name for the user (table NFLT).
#include "frsavflt.h"

#include "core/core.h"
#include "db/query.h"
#include "db/session.h"
#include "formsmsg.h"
#include "recdelete.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

// The same name may exist for several users of a list, so the lookup is narrowed to one owner. An
// empty id means the filters without a user, matched with IS NULL, and then there is no :UsNick to
// bind.
QString userCondition(const QString &userId) {
    return userId.isEmpty() ? QStringLiteral(" AND t.UserNick IS NULL ")
                            : QStringLiteral(" AND t.UserNick =:UsNick ");
}

} // namespace

TfrmSavFlt::TfrmSavFlt(db::Session &s, QWidget *parent) : QDialog(parent), s_(s) {
    setObjectName(QStringLiteral("frmSavFlt"));
    setWindowTitle(QStringLiteral("Сохранение фильтра"));
    LableFlt = new QLabel(QStringLiteral("Имя фильтра"), this);
    edFlt = new QLineEdit(this);
    edFlt->setObjectName(QStringLiteral("edFlt"));
    edFlt->setMaxLength(79);
    BtOk = new QPushButton(QStringLiteral("&OK"), this);
    BtOk->setDefault(true);
    BtCancel = new QPushButton(QStringLiteral("О&тмена"), this);
    // OK goes to BtOkClick rather than straight to accept(), so that an empty name, a refused
    // overwrite or a database error leaves the dialog open for another try.
    connect(BtOk, &QPushButton::clicked, this, &TfrmSavFlt::BtOkClick);
    connect(BtCancel, &QPushButton::clicked, this, &QDialog::reject);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(BtOk);
    buttons->addWidget(BtCancel);
    auto *lay = new QVBoxLayout(this);
    lay->addWidget(LableFlt);
    lay->addWidget(edFlt);
    lay->addLayout(buttons);
    resize(320, 110);
}

void TfrmSavFlt::Prepare(const QString &userId, const QString &listKey, qint64 filterId, bool isNew,
                         const QString &name, const QString &filterXml) {
    userId_ = userId;
    listKey_ = listKey;
    filterId_ = filterId;
    isNew_ = isNew;
    FilterName = name;
    xml_ = filterXml;
    // The suggested text goes only into the edit field. FilterName stays empty for an unnamed
    // filter until a save succeeds.
    edFlt->setText(name.isEmpty() ? QStringLiteral("Новый фильтр") : name);
}

void TfrmSavFlt::BtOkClick() {
    const QString name = edFlt->text();
    // Trimming serves only this check: a name of nothing but spaces is rejected, while any other
    // name is looked up and stored exactly as typed.
    if (name.trimmed().isEmpty()) {
        forms::Box(QStringLiteral("Не задано имя фильтра."), QStringLiteral("Фильтр"),
                   forms::BoxOk | forms::BoxWarning);
        return;
    }
    const QString table = s_.schema() + QStringLiteral(".nFlt");
    const bool noUser = userId_.isEmpty();
    try {
        // target is the ID of the row to overwrite, and 0 means that a row will be inserted. The
        // lookup below sets it to the filter that already has this name for the same list and
        // user, if there is one.
        qint64 target = 0;
        {
            db::Query q(s_, QStringLiteral("SELECT t.* FROM ") + table +
                                QStringLiteral(" t WHERE t.IDList=:IDLst AND t.Name=:Nm") +
                                userCondition(userId_));
            q.bind(QStringLiteral("IDLst"), listKey_);
            q.bind(QStringLiteral("Nm"), name);
            if (!noUser)
                q.bind(QStringLiteral("UsNick"), userId_);
            q.execute();
            if (q.next())
                target = q.field(QStringLiteral("ID_NFLT")).toLongLong();
        }
        // Example with filterId_ 7 being renamed: if the typed name belongs to row 9, target is 9
        // and the rename is refused here. If the name is unchanged, target is 7 and the overwrite
        // question below follows.
        if (target != 0 && !isNew_ && target != filterId_) {
            // Renaming onto the name of another filter would overwrite that filter.
            forms::Box(QStringLiteral("Фильтр с таким именем уже есть."), QStringLiteral("Фильтр"),
                       forms::BoxOk | forms::BoxWarning);
            return;
        }
        // Reached with a nonzero target either by a new filter whose name is taken or by an edited
        // filter that keeps its name. Any answer but Yes returns with nothing written and the
        // dialog still open.
        if (target != 0 &&
            forms::Box(QStringLiteral("Фильтр с таким именем уже есть.\rПереписать?"),
                       QStringLiteral("Фильтр"),
                       forms::BoxYesNo | forms::BoxQuestion) != forms::AnswerYes)
            return;
        // A rename to a free name found no row, so the update is aimed at the filter being edited.
        // With filterId_ 7, target goes from 0 to 7; for a new filter it stays 0 and leads to the
        // INSERT.
        if (target == 0 && !isNew_)
            target = filterId_;
        QString sql;
        // Without a user the UPDATE leaves UserNick out, and so has no :UsNick placeholder. The
        // two branches must keep the same placeholder names, because one set of binds below serves
        // both.
        if (target != 0) {
            // Both backends refuse a table alias in the SET list of an UPDATE.
            sql = QStringLiteral("UPDATE ") + table +
                  (noUser ? QStringLiteral(" set Name=:Nm, IDList=:IDLst, Filter=:Fltr")
                          : QStringLiteral(" set UserNick=:UsNick, Name=:Nm, IDList=:IDLst, "
                                           "Filter=:Fltr")) +
                  QStringLiteral(" WHERE ID_NFLT=:IDNFLT");
        } else {
            sql = QStringLiteral("INSERT INTO ") + table +
                  QStringLiteral(" (UserNick, Name, IDList, Filter) ") +
                  (noUser ? QStringLiteral(" VALUES(NULL, :Nm, :IDLst, :Fltr)")
                          : QStringLiteral(" VALUES(:UsNick, :Nm, :IDLst, :Fltr)"));
        }
        // The lookup ran on the dialog's session, while the write runs on the session that
        // CommitAlone hands to the callback.
        CommitAlone(s_, [&](db::Session &on) {
            db::Query q(on, sql);
            if (!noUser)
                q.bind(QStringLiteral("UsNick"), userId_);
            q.bind(QStringLiteral("Nm"), name);
            q.bind(QStringLiteral("IDLst"), listKey_);
            q.bind(QStringLiteral("Fltr"), xml_);
            // Only the UPDATE contains :IDNFLT, so it is bound under the same condition that chose
            // that statement.
            if (target != 0)
                q.bind(QStringLiteral("IDNFLT"), target);
            q.execute();
        });
    } catch (const std::exception &e) {
        // Errors from the lookup and from the write both end here. The message is shown and
        // logged, and the return skips accept(), so the typed name remains in the field.
        const QString message = forms::RefusalText(e);
        forms::ShowError(message);
        LogMessage(QStringLiteral("Не могу сохранить фильтр. (") + userId_ + QLatin1Char(',') +
                   listKey_ + QLatin1Char(',') + name + QStringLiteral(") ") + message);
        return;
    }
    // Set only after the write went through, because the caller reads FilterName after exec()
    // whether or not the dialog was cancelled.
    FilterName = name;
    accept();
}
