// The documents-present monitor: payments counted per state of the list items a user watches,
// refreshed on the grid's timer, opening the item's list on a double click; and the choice of
// those items, kept per user in SETUPU.
#include "frhotinf.h"

#include "documents.h"

#include "admin/admin.h"
#include "core/core.h"
#include "db/dataset.h"
#include "db/packages.h"
#include "db/query.h"
#include "forms/forms.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

// Shows a grid of counts whose SQL text the server itself supplies, and lets the user choose which
// menu items take part. ShowDocPresenceMonitor keeps one window at a time: it builds the grid from
// the server's query, and each refresh asks for that text again to decide between a reread and a
// rebuild. A double click reads the menu item afresh and opens the list its code selects. The
// chooser replaces the user's rows in setupu, and the monitor is rebuilt once they are saved. This
// flag is true from the window's showing until its closeEvent.
bool MonitorOpen = false;

namespace {

const QString MonitorKey = QStringLiteral("frHotInf");

// The rows of the signed-in user, or those without a user (or the administrator's) when nobody
// signed in; prefix is an alias with its dot or empty.
QString userCondition(const QString &prefix) {
    // The first form holds no :U, so callers bind it just when CurrentUserId is set. With the
    // prefix "t." a signed-in user gives "t.usernick = :U".
    return CurrentUserId.isEmpty()
               ? QStringLiteral("coalesce(%1usernick,'ADMIN') = 'ADMIN'").arg(prefix)
               : QStringLiteral("%1usernick = :U").arg(prefix);
}

// A top-level window without a parent that deletes itself on closing. Its data set is its child
// and goes with it.
class TfrmHotInf : public QWidget {
public:
    TfrmHotInf() {
        setAttribute(Qt::WA_DeleteOnClose);
        setWindowTitle(QStringLiteral("Наличие документов"));
        resize(560, 320);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        FGrid1 = new TFGrid(this);
        layout->addWidget(FGrid1);
        ds_ = new db::DataSet(DM->OSMain, this);
        FGrid1->setDataSet(ds_);
        FGrid1->PMenu()->addSeparator();
        FGrid1->PMenu()->addAction(FGrid1->Settings());
        FGrid1->setHandler(FGrid1->Settings(), [this] { settings(); });
        FGrid1->setHandler(FGrid1->Edit(), [this] { openRow(); });
        FGrid1->setHandler(FGrid1->Refrech(), [this] { refresh(); });
        // Keeps Edit enabled exactly while the grid has rows. Setting the state fires changed and
        // so runs this again, but the second pass finds the state as wanted and stops.
        const auto sync = [this] {
            const bool want = !FGrid1->isEmpty();
            if (FGrid1->Edit()->isEnabled() != want)
                FGrid1->Edit()->setEnabled(want);
        };
        // The reset covers rows coming and going; the changed signal below covers other code
        // switching the action.
        connect(FGrid1->gridModel(), &QAbstractItemModel::modelReset, this, sync);
        connect(FGrid1->Edit(), &QAction::changed, this, sync);
    }

    void build() { build(monitorQuery()); }

    // The refresh, by hand or on the timer: the items are those the user holds now, so a right
    // taken away (or another user signed on) changes the list, which is then built anew.
    void refresh() {
        const QString text = monitorQuery();
        if (text == text_) {
            FGrid1->RefrechExecute();
            return;
        }
        // build ends by loading the stored layout, so the user's present columns must be stored
        // first or the rebuild would bring back older ones.
        if (ds_->isOpen())
            FGrid1->SaveLayout();
        build(text);
    }

    void build(const QString &text) {
        // Single-threaded: the auto refresh cannot run while the list is rebuilt.
        ds_->close();
        ds_->setSql(text);
        text_ = text;
        // With an empty text the data set stays closed and text_ is empty, so the first refresh
        // that gets a real query sees a difference and builds the grid.
        if (!text.isEmpty()) {
            ds_->open();
            // Four columns are shown, while ID_NMENU stays in the data set unseen for openRow. The
            // stored layout is loaded last, over these defaults.
            FGrid1->HideAllFields();
            FGrid1->ShowField(QStringLiteral("CODE"), QStringLiteral("Состояние"));
            FGrid1->ShowField(QStringLiteral("TEXT"), QStringLiteral("Название состояния"));
            FGrid1->ShowField(QStringLiteral("MENUNAME"), QStringLiteral("Меню"));
            FGrid1->ShowField(QStringLiteral("C"), QStringLiteral("Количество"));
            FGrid1->LoadLayout(MonitorKey);
        }
    }

    void openRow() {
        if (!isVisible() || FGrid1->isEmpty())
            return;
        // The grid's current row is passed to the data set first, because the ID_NMENU bound below
        // is read from the data set.
        ds_->setCurrentRow(FGrid1->currentRow());
        db::Session &s = DM->OSMain;
        const int paym = FormIdByTableName(s, QStringLiteral("PAYM"), false);
        // An item with no form of its own (ID_NFORMDN null) falls back to the form of the PAYM
        // table. The join yields no row if the item is gone or has no matching SMENU record, and
        // then nothing opens.
        db::Query q(s, QStringLiteral("select m.*,coalesce(m.ID_NFORMDN,%1) as IDNFORMDN, s.code "
                                      "from\n%2.nmenu m, \n%2.SMENU s \nwhere m.ID_NMENU = "
                                      ":id_nmenu  AND s.ID_SMENU = m.ID_SMENU")
                           .arg(paym)
                           .arg(s.schema()));
        q.bind(QStringLiteral("id_nmenu"), ds_->value(QStringLiteral("ID_NMENU")).toInt());
        q.execute();
        if (!q.next())
            return;
        // A choice kept from before the right was taken away opens nothing.
        if (!MenuItemMayAct(q.field(QStringLiteral("ID_SRIGHT")),
                            q.field(QStringLiteral("MENUNAME")).toString()))
            return;
        const int item = q.field(QStringLiteral("ID_NMENU")).toInt();
        // These are the same codes 1 to 4 that the chooser's query admits, so a new code needs a
        // change in both places.
        switch (q.field(QStringLiteral("CODE")).toInt()) {
        case 1:
        case 2:
            ShowAllDocList(q.field(QStringLiteral("IDNFORMDN")).toInt(), item);
            break;
        case 3:
            ShowVisaWorkList(item);
            break;
        case 4:
            // The link is tested before the call; while it is unset, a double click on such a row
            // does nothing.
            if (const auto &open = documentStepLinks().openPositioning)
                open(item);
            break;
        default:
            break;
        }
    }

    void settings() {
        if (ChooseHotMonitorMenus())
            build();
    }

    TFGrid *FGrid1;

protected:
    void keyPressEvent(QKeyEvent *e) override {
        // Goes through close, so Escape stores the same settings as the window's own close button.
        if (e->key() == Qt::Key_Escape) {
            close();
            return;
        }
        QWidget::keyPressEvent(e);
    }
    void closeEvent(QCloseEvent *e) override {
        SaveFormPlacement(this, MonitorKey);
        if (ds_->isOpen())
            FGrid1->SaveLayout();
        FGrid1->SaveAutoRefresh();
        FGrid1->SaveToolbars();
        // Deletion on close happens later, from the event loop, so the monitor pointer is still
        // set for a moment. Clearing the flag here keeps ShowDocPresenceMonitor from raising a
        // window that is going away.
        MonitorOpen = false;
        QWidget::closeEvent(e);
    }

private:
    // The result is the text of a query, not its rows; build runs it.
    static QString monitorQuery() {
        return db::Packages::call(DM->OSMain, QStringLiteral("QVT_WEB.GET_MONITORSTATE"),
                                  {{QStringLiteral("P_NAME"), QStringLiteral("MENUNAME")}})
            .result.toString();
    }

    db::DataSet *ds_;
    QString text_; // the query of the items last built, before the user's sorting and filter
};

// Becomes null by itself when the window is destroyed, so it can't dangle even if closeEvent never
// ran.
QPointer<TfrmHotInf> monitor;

} // namespace

TfrmHIS::TfrmHIS(QWidget *parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Меню  для \"горячего\" отображения"));
    resize(480, 400);
    auto *layout = new QVBoxLayout(this);
    List = new QListWidget(this);
    layout->addWidget(List);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    auto *ok = new QPushButton(QStringLiteral("&OK"), this);
    auto *cancel = new QPushButton(QStringLiteral("О&тмена"), this);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    connect(ok, &QPushButton::clicked, this, [this] {
        if (Save())
            accept();
    });
    // reject is virtual, so this reaches TfrmHIS::reject and its question about unsaved changes.
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(List, &QListWidget::itemChanged, this, [this] { Changed = true; });

    db::Session &s = DM->OSMain;
    const int paym = FormIdByTableName(s, QStringLiteral("PAYM"), false);
    QStringList lines = {
        // The group's name stands between only for a group nested in another: a top group is
        // the main name itself.
        QStringLiteral("select coalesce(t.mainname, '') || case when g.id_nmenuparent is null "
                       "then '' else ' \\ ' || coalesce(g.groupname, '') end as MAINNAME, "
                       "t.MENUNAME, t.ID_NMENU, coalesce(t.ID_NFORMDN,%1) as IDNFORMDN, "
                       "t.ID_SRIGHT from")
            .arg(paym),
        s.schema() + QStringLiteral(".nmenu t, ") + s.schema() + QStringLiteral(".nmenugroup g"),
        QStringLiteral("where t.id_nmenugroup = g.id_nmenugroup"),
        QStringLiteral("and coalesce(t.type,0) = 0 AND coalesce(t.id_nform,0) = 0"),
        QStringLiteral("AND t.id_smenu in (select sm.id_smenu from ") + s.schema() +
            QStringLiteral(".smenu sm where sm.code in (1,2,3,4))"),
        QStringLiteral("order by t.mainname, t.num")};
    db::Query items(s, lines.join(QLatin1Char('\n')));
    items.execute();
    // Filling the list and setting stored ticks would otherwise fire itemChanged and mark the
    // dialog as changed before the user touched it.
    List->blockSignals(true);
    while (items.next()) {
        // The rights of a user are asked of the server; without a user nothing is filtered.
        if (!CurrentUserId.isEmpty() && !HasRight(items.field(QStringLiteral("ID_SRIGHT")).toInt()))
            continue;
        auto *it = new QListWidgetItem(items.field(QStringLiteral("MAINNAME")).toString() +
                                           QStringLiteral(" \\ ") +
                                           items.field(QStringLiteral("MENUNAME")).toString(),
                                       List);
        it->setFlags(it->flags() | Qt::ItemIsUserCheckable);
        it->setCheckState(Qt::Unchecked);
        // The id kept here is what stored ticks are matched by and what Save writes.
        it->setData(Qt::UserRole, items.field(QStringLiteral("ID_NMENU")).toInt());
    }
    db::Query ticks(s, QStringLiteral("select t.* from %1.setupu t \nwhere coalesce(t.id_nmenu,0) "
                                      "<> 0 AND %2")
                           .arg(s.schema(), userCondition(QStringLiteral("t."))));
    if (!CurrentUserId.isEmpty())
        ticks.bind(QStringLiteral("U"), CurrentUserId);
    ticks.execute();
    // A stored id that isn't in the list, for example after its right was taken away, matches
    // nothing and is passed over. The next Save that writes will drop its row, since it reinserts
    // ticked list items alone.
    while (ticks.next()) {
        const int id = ticks.field(QStringLiteral("ID_NMENU")).toInt();
        for (int i = 0; i < List->count(); ++i)
            if (List->item(i)->data(Qt::UserRole).toInt() == id) {
                List->item(i)->setCheckState(Qt::Checked);
                break;
            }
    }
    List->blockSignals(false);
}

bool TfrmHIS::Save() {
    if (!Changed)
        return true;
    // On failure the error is shown and Changed stays true, so the dialog remains open with its
    // ticks and OK can be tried again.
    try {
        CommitAlone(DM->OSMain, [this](db::Session &s) {
            // Clears the user's whole choice before the ticked items are inserted. Rows of setupu
            // with a null or zero id_nmenu are not part of this choice and must be left alone.
            db::Query del(s, QStringLiteral("delete from %1.setupu where %2 AND "
                                            "coalesce(id_nmenu,0) <> 0")
                                 .arg(s.schema(), userCondition(QString())));
            if (!CurrentUserId.isEmpty())
                del.bind(QStringLiteral("U"), CurrentUserId);
            del.execute();
            db::Query ins(s, QStringLiteral("insert into %1.setupu (id_nmenu, usernick, code, "
                                            "name) values (:ID, :U, 1, 'меню монитора "
                                            "состояний')")
                                 .arg(s.schema()));
            // One statement is bound anew for each ticked item. With no ticks nothing is inserted
            // and the choice ends up empty.
            for (int i = 0; i < List->count(); ++i) {
                if (List->item(i)->checkState() != Qt::Checked)
                    continue;
                ins.bind(QStringLiteral("ID"), List->item(i)->data(Qt::UserRole).toInt());
                ins.bind(QStringLiteral("U"), CurrentUserId); // empty: null
                ins.execute();
            }
        });
    } catch (const std::exception &e) {
        forms::ShowError(e);
        return false;
    }
    Changed = false;
    Saved = true;
    return true;
}

// Escape and the window's close button come here too, by way of QDialog, so no way of cancelling
// skips the question.
void TfrmHIS::reject() {
    if (Changed) {
        const int answer =
            forms::Box(QStringLiteral("Внесены изменения, сохранить?"), QStringLiteral("Сообщение"),
                       forms::BoxYesNoCancel | forms::BoxQuestion);
        // Cancel, or a Yes whose Save failed, keeps the dialog open. No, or a successful Yes, goes
        // on to close it as rejected.
        if (answer == forms::AnswerCancel || (answer == forms::AnswerYes && !Save()))
            return;
    }
    QDialog::reject();
}

bool ChooseHotMonitorMenus() {
    TfrmHIS dialog(QApplication::activeWindow());
    LoadFormPlacement(&dialog, QStringLiteral("frmHIS"));
    dialog.exec();
    SaveFormPlacement(&dialog, QStringLiteral("frmHIS"));
    // The result of exec wouldn't do: answering Yes to the question saves yet closes as rejected,
    // and OK without changes accepts yet writes nothing.
    return dialog.Saved;
}

void ShowDocPresenceMonitor() {
    // A second request brings the existing window forward, restoring it first if minimized.
    if (MonitorOpen && monitor) {
        if (monitor->isMinimized())
            monitor->showNormal();
        monitor->raise();
        monitor->activateWindow();
        return;
    }
    auto *w = new TfrmHotInf;
    // The window has no parent and isn't shown yet, so if a query here throws, nothing else would
    // free it. The flag and pointer are set after this block and thus never refer to a half-built
    // window.
    try {
        LoadFormPlacement(w, MonitorKey);
        w->build();
        w->FGrid1->AutoRefr()->setEnabled(true);
        w->FGrid1->LoadAutoRefresh();
        w->FGrid1->LoadToolbars();
    } catch (...) {
        delete w;
        throw;
    }
    monitor = w;
    MonitorOpen = true;
    w->show();
}
