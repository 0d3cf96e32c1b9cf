// The document list window: its query from the form and the menu item, its commands and layout.
#include "alldoc.h"

#include "db/dataset.h"
#include "documents.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QToolBar>
#include <QVBoxLayout>

namespace {

// Appends a condition to a WHERE text that may still be empty.
void appendCondition(QString &where, const QString &condition) {
    where += where.isEmpty() ? QStringLiteral("where ") : QStringLiteral(" and ");
    where += condition;
}

QString orderPrefix() {
    return QStringLiteral("Order by ") + QString::fromUtf16(OrderStartMarker) +
           QString::fromUtf16(OrderFinishMarker);
}

} // namespace

TfrmAllDoc::TfrmAllDoc(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Документы"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    FGrid1 = new TFGrid(this);
    layout->addWidget(FGrid1);
    FGrid1->DBGrid->setMultiSelect(true);
    tbPay = new db::DataSet(DM->OSMain, this);
    // Steps remove processed rows from the list only; nothing is written through it.
    tbPay->setApplyHook([](db::DataSet::ApplyAction) {});
    FGrid1->setDataSet(tbPay);
    FGrid1->AddSelectionItems();
}

QString TfrmAllDoc::LayoutKey() const {
    return QStringLiteral("frAllDoc_%1_%2").arg(FormId).arg(MenuItemId);
}

QString TfrmAllDoc::linkCondition() const {
    if (!LinkTable.isEmpty())
        return QStringLiteral("where %1 in (select  %2 from %3.%4 where %5 = %6)")
            .arg(LinkKeyColumn, LinkSelectColumn, DM->OSMain.schema(), LinkTable, LinkWhereColumn)
            .arg(LinkValue);
    if (!LinkKeyColumn.isEmpty() && LinkValue != 0)
        return QStringLiteral("where %1 = %2").arg(LinkKeyColumn).arg(LinkValue);
    return {};
}

void TfrmAllDoc::Prepare() {
    FGrid1->AttachFetchPrompt();
    QString where = linkCondition();
    QString select, from, title;
    QVector<FieldList> fields;
    BuildFormQuery(DM->OSMain, FormId, MainTable, KeyColumn, title, fields, select, from, where);
    if (!title.isEmpty())
        setWindowTitle(title);
    ReadMenuParams(MenuItemId, Params);

    QString order;
    if (!Params.ORDERFIELDS.isEmpty())
        order = orderPrefix() + Params.ORDERFIELDS;
    const bool paymentList = MainTable == QLatin1String("PAYM");
    if (paymentList && Params.ID_SSTATE != 0) {
        appendCondition(where, MainTable + QStringLiteral(".ID_SSTATE = :State"));
        if (order.isEmpty())
            order = orderPrefix() + MainTable + QStringLiteral(".PRIORITY, ") + MainTable +
                    QStringLiteral(".CURRSTATEDATE");
        const bool hasNext = Params.ID_SSTATENEXT != 0;
        const bool hasBack =
            Params.ID_SSTATEBACK != 0 || (Params.ID_SSTATEOLD != 0 && Params.ID_SSTATENEW != 0);
        if (hasNext || hasBack) {
            FGrid1->showBand(FGrid1->TBStep);
            // The step engine runs these; until it is wired the commands name themselves only.
            if (hasNext && !Params.TEXTNEXT.isEmpty())
                FGrid1->Next->setText(Params.TEXTNEXT);
            if (hasBack && !Params.TEXTBACK.isEmpty())
                FGrid1->Back->setText(Params.TEXTBACK);
        }
    }
    if (!Params.FILTR.isEmpty())
        appendCondition(where, Params.FILTR);
    if (!Params.SPECFLD.isEmpty())
        select += QStringLiteral(", ") + Params.SPECFLD;
    if (!Params.NAMELIST.isEmpty())
        setWindowTitle(Params.NAMELIST);

    // The frame writes its filter into the slot after a WHERE; without one it wraps the query.
    QString sql = select + QLatin1Char('\n') + from + QLatin1Char('\n') + where + QLatin1Char('\n');
    if (!where.isEmpty())
        sql += FilterSlotLine();
    sql += order;
    tbPay->setSql(sql);
    if (paymentList && Params.ID_SSTATE != 0)
        tbPay->params().bind(QStringLiteral("State"), Params.ID_SSTATE);
    tbPay->open();

    FGrid1->ApplyFieldList(fields);
    FGrid1->HideField(KeyColumn);
    FGrid1->HideField(QStringLiteral("ID_NFORM"));
    FGrid1->HideField(VersionColumnName());
    FGrid1->DetectRowColors();
    FGrid1->AutoRefr->setEnabled(Params.TIMEREFRESH != 0);

    if (Params.ISUSERORDER == 1) {
        FGrid1->showBand(FGrid1->TBOrder);
        FGrid1->OrderUp->setEnabled(true);
        FGrid1->OrderDown->setEnabled(true);
        FGrid1->MoveBefore->setEnabled(false);
        FGrid1->MoveAfter->setEnabled(false);
        FGrid1->PMenu->addSeparator();
        FGrid1->PMenu->addActions(
            {FGrid1->OrderUp, FGrid1->OrderDown, FGrid1->MoveBefore, FGrid1->MoveAfter});
    }
    FGrid1->setTitleClickSort(Params.ISUSERORDER == 2);
}

void TfrmAllDoc::keyPressEvent(QKeyEvent *e) {
    if (e->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(e);
}

void TfrmAllDoc::closeEvent(QCloseEvent *e) {
    FGrid1->SaveLayout();
    FGrid1->SaveToolbars();
    FGrid1->SaveAutoRefresh();
    SaveFormPlacement(this, LayoutKey());
    tbPay->close();
    QWidget::closeEvent(e);
}

void ShowAllDocList(int formId, int menuItemId) {
    if (formId == 0)
        formId = FormIdByTableName(DM->OSMain, QStringLiteral("PAYM"), false);
    auto *w = new TfrmAllDoc;
    try {
        w->FormId = formId;
        w->MenuItemId = menuItemId;
        w->Prepare();
        LoadFormPlacement(w, w->LayoutKey());
        w->FGrid1->LoadLayout(w->LayoutKey());
        w->FGrid1->LoadToolbars();
        w->FGrid1->LoadAutoRefresh();
    } catch (...) {
        delete w;
        throw;
    }
    w->show();
}
