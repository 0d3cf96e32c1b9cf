// The document list window: its query from the form and the menu item, its commands and layout.
#include "alldoc.h"

#include "admin/admin.h"
#include "db/dataset.h"
#include "db/query.h"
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
    FGrid1->setHandler(FGrid1->Edit, [this] { btOpenClick(); });
    // Edit and Delette follow the rows shown, not the frame's rule for a modifiable list.
    auto *model = FGrid1->gridModel();
    connect(model, &QAbstractItemModel::modelReset, this, &TfrmAllDoc::syncActions);
    connect(model, &QAbstractItemModel::rowsInserted, this, &TfrmAllDoc::syncActions);
    connect(model, &QAbstractItemModel::rowsRemoved, this, &TfrmAllDoc::syncActions);
    for (QAction *a : {FGrid1->Edit, FGrid1->Delette})
        connect(a, &QAction::changed, this, &TfrmAllDoc::syncActions);
}

void TfrmAllDoc::syncActions() {
    const bool rows = !FGrid1->isEmpty();
    for (QAction *a : {FGrid1->Edit, FGrid1->Delette}) {
        if (a == FGrid1->Delette && !deleteGranted_)
            continue;
        const bool want = FGrid1->hasHandler(a) && rows;
        if (a->isEnabled() != want)
            a->setEnabled(want);
    }
}

void TfrmAllDoc::GrantCommands() {
    if (Params.ISEDIT != 0 && Params.ID_SRIGHT_I != 0 && HasRight(Params.ID_SRIGHT_I))
        FGrid1->setHandler(FGrid1->New, [this] { NewExecute(); });
    if (Params.ID_SRIGHT_D != 0 && HasRight(Params.ID_SRIGHT_D)) {
        deleteGranted_ = true;
        FGrid1->setHandler(FGrid1->Delette, [this] { DeleteExecute(); });
    }
    FGrid1->updateActions();
    syncActions();
}

void TfrmAllDoc::refreshAt(qint64 id) {
    tbPay->refresh();
    if (!tbPay->locate(KeyColumn, id))
        tbPay->setCurrentRow(0);
}

void TfrmAllDoc::showCurrentDoc(qint64 id, qint64 version, qint64 locateId) {
    const int formId = CurrentDoc->FormId;
    try {
        if (!CurrentDoc->HasVisibleFields) {
            forms::Box(
                QStringLiteral("Отсутствуют настройки карточки отображения для формы с ИД %1")
                    .arg(formId),
                QStringLiteral("Сообщение"), forms::BoxOk | forms::BoxInfo);
        } else if (!CurrentDoc->Open(id, version)) {
            LogMessage(QStringLiteral("Ошибка получения из БД документа с ИД %1 ИД формы %2  %3")
                           .arg(id)
                           .arg(formId)
                           .arg(CurrentDoc->LastError));
            forms::Box(CurrentDoc->LastError, QStringLiteral("Сообщение"),
                       forms::BoxOk | forms::BoxInfo);
            RefreshRequested = true;
        } else {
            if (id == 0 && !LinkKeyColumn.isEmpty()) {
                QString name = LinkKeyColumn;
                name.replace(QLatin1Char('.'), QLatin1Char('8'));
                if (Field *f = CurrentDoc->FieldByName(name)) {
                    CurrentDoc->DataSet->setValue(f->column(), LinkValue);
                    CurrentDoc->UpdRefField();
                }
            }
            const QString next =
                FGrid1->hasHandler(FGrid1->Next) ? FGrid1->Next->text() : QString();
            const QString back =
                FGrid1->hasHandler(FGrid1->Back) ? FGrid1->Back->text() : QString();
            CurrentDoc->ShowCard(Params.ISEDIT != 0, next, Params.MODALMODE != 0, Params.ID_SRIGHT,
                                 back);
        }
    } catch (...) {
        CurrentDoc->InUse = false;
        CurrentDoc = nullptr;
        throw;
    }
    if (id == 0)
        locateId = CurrentDoc->DocId;
    CurrentDoc->InUse = false;
    CurrentDoc = nullptr;
    if (RefreshRequested)
        refreshAt(locateId);
}

void TfrmAllDoc::btOpenClick() {
    if (FGrid1->isEmpty())
        return;
    RefreshRequested = false;
    tbPay->setCurrentRow(FGrid1->currentRow());
    const qint64 id = tbPay->value(KeyColumn).toLongLong();
    const qint64 version = tbPay->value(VersionColumnName()).toLongLong();
    int formId = tbPay->value(QStringLiteral("ID_NFORM")).toInt();
    if (formId == 0)
        formId = FormId;
    CurrentDoc = AcquireDoc(formId, 0, MenuItemId);
    showCurrentDoc(id, version, id);
}

void TfrmAllDoc::NewExecute() {
    RefreshRequested = false;
    CurrentDoc = AcquireDoc(FormId, 0, MenuItemId);
    showCurrentDoc(0, 0, 0);
}

bool TfrmAllDoc::DeleteRow(int formId, qint64 id, qint64 version) {
    TDoc *doc = AcquireDoc(formId, 0, MenuItemId);
    const QString mainTable = doc->MainTable.toUpper();
    const QString key = doc->KeyColumn;
    const QStringList chain = doc->ChainTables;
    doc->InUse = false;
    const QString where = QStringLiteral("Таблица %1, %2 = %3.").arg(mainTable, key).arg(id);
    const QString S = DM->OSMain.schema() + QLatin1Char('.');
    try {
        db::Transaction trn(DM->OSMain);
        // The extension rows first: they point to the main row.
        for (qsizetype i = chain.size() - 1; i >= 0; --i) {
            const QString &table = chain[i];
            if (table.compare(mainTable, Qt::CaseInsensitive) == 0)
                continue;
            db::Query q(DM->OSMain,
                        QStringLiteral(" delete from %1%2 \n where %3 = :ID")
                            .arg(S, table, ForeignKeyToTable(DM->OSMain, table, mainTable)));
            q.bind(QStringLiteral("ID"), id);
            q.execute();
        }
        db::Query q(DM->OSMain, QStringLiteral(" delete from %1%2 \n where %3 = :ID AND %4 = :VR")
                                    .arg(S, mainTable, key, VersionColumnName()));
        q.bind(QStringLiteral("ID"), id);
        q.bind(QStringLiteral("VR"), version);
        q.execute();
        if (q.rowsAffected() != 1) {
            LogMessage(QStringLiteral("Попытка удаления записи. ") + where +
                       QStringLiteral(" Запись изменена другим пользователем. "));
            return false;
        }
        trn.commit();
    } catch (const std::exception &e) {
        LogMessage(QStringLiteral("Попытка удаления записи. ") + where +
                   QStringLiteral(" Ошибка: ") + ExceptionText(e));
        return false;
    }
    LogMessage(QStringLiteral("Удалена запись. ") + where);
    return true;
}

void TfrmAllDoc::DeleteExecute() {
    if (FGrid1->isEmpty())
        return;
    if (forms::Box(QStringLiteral("Удалить запись(записи)?"), QStringLiteral("Подтверждение"),
                   forms::BoxOkCancel | forms::BoxQuestion) != forms::AnswerOk)
        return;
    QVector<int> rows = FGrid1->DBGrid->markedRows();
    if (rows.isEmpty())
        rows.append(FGrid1->currentRow());
    const int keyCol = tbPay->fieldIndex(KeyColumn);
    const int versionCol = tbPay->fieldIndex(VersionColumnName());
    const int formCol = tbPay->fieldIndex(QStringLiteral("ID_NFORM"));
    for (int row : rows) {
        const qint64 id = tbPay->value(row, keyCol).toLongLong();
        const qint64 version = tbPay->value(row, versionCol).toLongLong();
        const int formId = formCol >= 0 ? tbPay->value(row, formCol).toInt() : 0;
        if (!DeleteRow(formId != 0 ? formId : FormId, id, version)) {
            forms::Box(QStringLiteral("Не удалось удалить запись с ИД %1").arg(id),
                       QStringLiteral("Сообщение"), forms::BoxOk | forms::BoxInfo);
            break;
        }
    }
    FGrid1->DBGrid->clearMarks();
    tbPay->refresh();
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
    // Bracketed, so that an "or" in the filter cannot widen the state and link conditions.
    if (!Params.FILTR.isEmpty())
        appendCondition(where, QLatin1Char('(') + Params.FILTR + QLatin1Char(')'));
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
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        btOpenClick();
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
        w->GrantCommands();
    } catch (...) {
        delete w;
        throw;
    }
    w->show();
}
