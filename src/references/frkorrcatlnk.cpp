// The counterparty's categories (SCAT ticked through LNKRCT) and their save.
#include "frkorrcatlnk.h"
#include "references.h"

#include "core/core.h"
#include "db/dberror.h"
#include "db/query.h"
#include "db/unitrule.h"
#include "forms/forms.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
// Shows every category as a checkable line and stores the ticked ones as the counterparty's links.
// LoadLinks must run before the window is shown: it fills the lines, remembers the counterparty
// and keeps the category keys in keys_, parallel to the lines. User actions set changed_, which
// decides whether btSaveClick writes and whether closing asks a question. Each way out of the
// dialog passes through done(), which may refuse to close.
const QString PlacementKey = QStringLiteral("frKorrCatLnk");
}

TKorrCatLnk::TKorrCatLnk(QWidget *parent) : QDialog(parent) {
    setObjectName(QStringLiteral("KorrCatLnk"));
    setWindowTitle(QStringLiteral("Категории"));
    clInp = new QListWidget(this);
    clInp->setObjectName(QStringLiteral("clInp"));
    btSave = new QPushButton(QStringLiteral("&ОК"), this);
    btSave->setObjectName(QStringLiteral("btSave"));
    btSave->setDefault(true);
    btCancel = new QPushButton(QStringLiteral("О&тмена"), this);
    btCancel->setObjectName(QStringLiteral("btCancel"));
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btSave);
    buttons->addWidget(btCancel);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(clInp);
    layout->addLayout(buttons);
    resize(360, 300);
    // Any click or change of the line marks the list changed.
    connect(clInp, &QListWidget::itemChanged, this, [this] { changed_ = true; });
    connect(clInp, &QListWidget::itemClicked, this, [this] { changed_ = true; });
    // Filling the list can move the current row, so the flag is ignored while loading_ is set.
    connect(clInp, &QListWidget::currentRowChanged, this, [this] {
        if (!loading_)
            changed_ = true;
    });
    connect(btSave, &QPushButton::clicked, this, [this] {
        // A refused save leaves the dialog open with its ticks.
        if (btSaveClick())
            accept();
    });
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
}

bool TKorrCatLnk::LoadLinks(qint64 idNkorr) {
    loading_ = true;
    idNkorr_ = idNkorr;
    clInp->clear();
    // keys_[i] is the id_scat of line i. Both are cleared together and filled in the same loop;
    // sorting or removing lines alone would save the wrong categories.
    keys_.clear();
    const QString schema = DM->OSMain.schema();
    db::Query q(DM->OSMain, QStringLiteral("select t.id_scat, t.code, t.text from ") + schema +
                                QStringLiteral(".scat t order by t.code"));
    q.setReadOnly(true);
    q.execute();
    while (q.next()) {
        auto *item = new QListWidgetItem(
            q.field(1).toString() + QStringLiteral(" - ") + q.field(2).toString(), clInp);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
        keys_ << q.field(0).toLongLong();
    }
    q.setSql(QStringLiteral("select t.id_scat from ") + schema +
             QStringLiteral(".lnkrct t where t.id_nkorr = :ID_NKORR"));
    q.bind(QStringLiteral("ID_NKORR"), idNkorr);
    q.execute();
    while (q.next()) {
        // With keys_ = {4, 9, 12} a link to 9 gives index 1 and ticks the second line. A link
        // whose category is not among the lines gives -1 and is skipped.
        const int at = keys_.indexOf(q.field(0).toLongLong());
        if (at >= 0)
            clInp->item(at)->setCheckState(Qt::Checked);
    }
    LoadFormPlacement(this, PlacementKey);
    // Creating and ticking lines raises itemChanged, which sets the flag, so it is cleared after
    // the filling.
    changed_ = false;
    loading_ = false;
    return true;
}

bool TKorrCatLnk::btSaveClick() {
    // An untouched list counts as saved, without a trip to the database.
    if (!changed_)
        return true;
    db::Session &s = DM->OSMain;
    const QString schema = s.schema();
    try {
        // The links are replaced as one piece of work, committed or rolled back alone.
        const db::ActingFor acting(this);
        // With stored links {4, 9} and ticks on 9 and 12, both old rows are deleted, then 9 and 12
        // inserted. With no ticks just the delete runs, leaving the counterparty without
        // categories.
        CommitAlone(s, [&](db::Session &on) {
            db::Query q(on, QStringLiteral("delete from ") + schema +
                                QStringLiteral(".lnkrct where id_nkorr = :ID_NKORR"));
            q.bind(QStringLiteral("ID_NKORR"), idNkorr_);
            q.execute();
            q.setSql(QStringLiteral("insert into ") + schema +
                     QStringLiteral(".lnkrct (id_scat, id_nkorr) values (:ID_SCAT, :ID_NKORR)"));
            for (int i = 0; i < clInp->count(); ++i) {
                if (clInp->item(i)->checkState() != Qt::Checked)
                    continue;
                q.bind(QStringLiteral("ID_SCAT"), keys_[i]);
                q.bind(QStringLiteral("ID_NKORR"), idNkorr_);
                q.execute();
            }
        });
    } catch (const db::DbError &e) {
        // Another user saved the categories at the same moment.
        if (e.code() == db::DbError::UniqueViolation)
            forms::ShowError(QStringLiteral("Категории контрагента в это же время сохранил "
                                            "другой пользователь. Сохраните их еще раз"));
        else
            forms::ShowError(e);
        // changed_ stays set, so pressing OK again repeats the whole save.
        return false;
    } catch (const std::exception &e) {
        forms::ShowError(e);
        return false;
    }
    changed_ = false;
    return true;
}

// Yes closes the window only if the save succeeds, No drops the ticks, and any other answer keeps
// the window open.
bool TKorrCatLnk::mayClose() {
    if (!changed_)
        return true;
    switch (forms::Box(QStringLiteral("Внесены изменения, сохранить?"), QStringLiteral("Сообщение"),
                       forms::BoxYesNoCancel | forms::BoxQuestion)) {
    case forms::AnswerYes:
        return btSaveClick();
    case forms::AnswerNo:
        return true;
    default:
        return false;
    }
}

void TKorrCatLnk::done(int result) {
    // A second call arriving while QDialog::done is still running is ignored, so the question is
    // not asked twice.
    if (closing_)
        return;
    // OK has saved already; any other way out asks about unsaved ticks.
    if (result != QDialog::Accepted && !mayClose())
        return;
    // Reached once closing is decided, so a cancelled close stores nothing.
    SaveFormPlacement(this, PlacementKey);
    closing_ = true;
    QDialog::done(result);
    closing_ = false;
}

void ShowCounterpartyCategories(qint64 idNkorr) {
    TKorrCatLnk form(QApplication::activeWindow());
    // LoadLinks has no handler of its own; a database error on loading goes to the caller before
    // the window appears.
    if (form.LoadLinks(idNkorr))
        form.exec();
}
