// The dialog that lists the saved filters of a list for the user: pick, delete, rename.
#include "frlodflt.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/query.h"
#include "db/session.h"
#include "formquery.h"
#include "formsmsg.h"
#include "framegrid.h"
#include "frsavflt.h"
#include "gridlayout.h"
#include "recdelete.h"

#include <QBoxLayout>

namespace {
// Both the dialog's own layout and the grid's layout are loaded under this key, so changing it
// orphans the settings already stored.
const QString LayoutKey = QStringLiteral("frLoaFlt");
}

TfrmLoaFlt::TfrmLoaFlt(db::Session &s, QWidget *parent) : QDialog(parent), s_(s) {
    setObjectName(QStringLiteral("frmLoaFlt"));
    setWindowTitle(QStringLiteral("Загрузка фильтра"));
    tbFlt = new db::DataSet(s, this);
    FGrid1 = new TFGrid(this);
    FGrid1->setObjectName(QStringLiteral("FGrid1"));
    FGrid1->setDataSet(tbFlt);
    auto *lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(FGrid1);
    resize(420, 320);
    // The frame's delete and edit actions are routed to this dialog's methods, which write through
    // their own SQL or the save dialog and then refresh the list.
    FGrid1->setHandler(FGrid1->Delette(), [this] { FGrid1DeletteExecute(); });
    FGrid1->setHandler(FGrid1->Edit(), [this] { FGrid1EditExecute(); });
    // A double click loads the filter: it replaces the frame's Edit, which would open the
    // filter's editor as well.
    disconnect(FGrid1->dbGrid(), &TSMDBGrid::rowDoubleClicked, FGrid1, nullptr);
    connect(FGrid1->dbGrid(), &TSMDBGrid::rowDoubleClicked, this,
            &TfrmLoaFlt::FGrid1DBGridDblClick);
}

// Saving is skipped while the grid has no settings key, so a dialog destroyed without one writes
// nothing. Otherwise the grid layout, toolbars and dialog layout are all stored, however the
// dialog was closed.
TfrmLoaFlt::~TfrmLoaFlt() {
    if (!FGrid1->SettingsKey.isEmpty()) {
        FGrid1->SaveLayout();
        FGrid1->SaveToolbars();
        SaveFilterDialogLayout(this, LayoutKey);
    }
}

// An empty user id selects the filters that belong to no user. That case needs IS NULL, because in
// SQL a comparison with NULL is never true. The :UsNick placeholder exists only in the other
// branch, so callers bind it only when userId_ is not empty.
QString TfrmLoaFlt::userCondition() const {
    return userId_.isEmpty() ? QStringLiteral(" AND t.UserNick IS NULL ")
                             : QStringLiteral(" AND t.UserNick =:UsNick ");
}

void TfrmLoaFlt::Prepare(const QString &userId, const QString &listKey,
                         const QString &currentName) {
    // These must be set before the SQL is built, because userCondition() reads userId_. The delete
    // and edit handlers reuse both values later, so Prepare has to run before either of them.
    userId_ = userId;
    listKey_ = listKey;
    CurrentName = currentName;
    tbFlt->setSql(QStringLiteral("SELECT t.* FROM ") + s_.schema() +
                  QStringLiteral(".nFlt t WHERE t.IDList=:IDLst") + userCondition() +
                  QStringLiteral(" ORDER BY t.Name"));
    tbFlt->params().bind(QStringLiteral("IDLst"), listKey);
    if (!userId.isEmpty())
        tbFlt->params().bind(QStringLiteral("UsNick"), userId);
    tbFlt->open();
    FGrid1->setUpdateTable(QStringLiteral("NFLT"), QStringLiteral("ID_NFLT"), VersionColumnName());
    // Columns are hidden only if the result has them, since SELECT * returns whatever the table
    // holds. FILTER is hidden but still fetched: picking and editing read the XML from it.
    for (const QString &name :
         {QStringLiteral("ID_NFLT"), QStringLiteral("USERNICK"), QStringLiteral("IDLIST"),
          QStringLiteral("ORDER"), QStringLiteral("FILTER"), VersionColumnName(),
          QStringLiteral("TS")})
        if (tbFlt->fieldIndex(name) >= 0)
            FGrid1->HideField(name);
    FGrid1->ShowField(QStringLiteral("NAME"), QStringLiteral("Название"));
    LoadFilterDialogLayout(this, LayoutKey);
    FGrid1->LoadLayout(LayoutKey);
    FGrid1->LoadToolbars();
}

// On an empty list the earlier pick is cleared and the dialog stays open. Otherwise the name and
// the filter XML are copied out of the row before accept(), so the caller can read them once the
// dialog has closed.
void TfrmLoaFlt::FGrid1DBGridDblClick() {
    if (FGrid1->isEmpty()) {
        CurrentName.clear();
        PickedXml.clear();
        return;
    }
    const int row = FGrid1->currentRow();
    CurrentName = tbFlt->value(row, tbFlt->fieldIndex(QStringLiteral("NAME"))).toString();
    PickedXml = tbFlt->value(row, tbFlt->fieldIndex(QStringLiteral("FILTER"))).toString();
    accept();
}

void TfrmLoaFlt::FGrid1DeletteExecute() {
    if (FGrid1->isEmpty())
        return;
    if (forms::Box(QStringLiteral("Удалить фильтр ?"), QStringLiteral("Фильтр"),
                   forms::BoxYesNo | forms::BoxQuestion) != forms::AnswerYes)
        return;
    // The name is read before the deletion because it serves both as the key of the DELETE and as
    // part of the log message.
    const QString name =
        tbFlt->value(FGrid1->currentRow(), tbFlt->fieldIndex(QStringLiteral("NAME"))).toString();
    try {
        // The row is found by list, name and user rather than by ID_NFLT. The SELECT's user
        // condition is reused with its "t." prefix removed, as this DELETE declares no alias: "
        // AND t.UserNick =:UsNick " becomes " AND UserNick =:UsNick ". The schema comes from the
        // session handed to the callback, the one the statement runs on.
        CommitAlone(s_, [&](db::Session &on) {
            db::Query q(on, QStringLiteral("DELETE FROM ") + on.schema() +
                                QStringLiteral(".nFlt WHERE IDList=:IDLst AND Name=:Nm") +
                                QString(userCondition()).replace(QStringLiteral("t."), QString()));
            q.bind(QStringLiteral("IDLst"), listKey_);
            q.bind(QStringLiteral("Nm"), name);
            if (!userId_.isEmpty())
                q.bind(QStringLiteral("UsNick"), userId_);
            q.execute();
        });
    } catch (const std::exception &e) {
        // A failed deletion is shown to the user and logged with user, list and name. The return
        // skips the refresh, so the grid keeps its rows.
        const QString message = forms::RefusalText(e);
        forms::ShowError(message);
        LogMessage(QStringLiteral("Не могу удалить фильтр. (") + userId_ + QLatin1Char(',') +
                   listKey_ + QLatin1Char(',') + name + QStringLiteral(") ") + message);
        return;
    }
    tbFlt->refresh();
}

void TfrmLoaFlt::FGrid1EditExecute() {
    if (FGrid1->isEmpty())
        return;
    const int row = FGrid1->currentRow();
    auto value = [&](const char *column) {
        return tbFlt->value(row, tbFlt->fieldIndex(QString::fromLatin1(column)));
    };
    const QString name = value("NAME").toString();
    // The comparison has to use the name from before the edit, since the dialog may change it.
    const bool wasCurrent = name == CurrentName;
    TfrmSavFlt dlg(s_, this);
    // Passing false for isNew together with the row's ID makes the save dialog update this row
    // instead of inserting one. The stored XML goes along unchanged because the save rewrites the
    // Filter column too.
    dlg.Prepare(userId_, listKey_, value("ID_NFLT").toLongLong(), false, name,
                value("FILTER").toString());
    dlg.exec();
    // The result of exec() needs no check: FilterName starts as the old name and changes only
    // after a successful save. If "A" is current and is renamed to "B", CurrentName becomes "B";
    // after a cancel it stays "A".
    if (wasCurrent)
        CurrentName = dlg.FilterName;
    tbFlt->refresh();
}
