// TfrmFrmSpr, the list of reference-book definitions (FORM rows) with their opening, adding and
// deleting, and OpenReferenceFormList that shows it.
#include "frfrmspr.h"

#include "fredspr.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/dialect.h"
#include "db/query.h"
#include "db/session.h"
#include "db/unitrule.h"
#include "forms/forms.h"
#include "references.h"

#include <QApplication>
#include <QKeyEvent>
#include <QVBoxLayout>

// Lists the FORM rows in a grid whose Edit, New and Delete actions are wired to OpenClick,
// NewClick and DeleteClick. The first two hand the whole dialog to ShowReferenceBookEditor, which
// works on the current row of ODSSpr, so the row has to be selected or inserted before the call.
// Deleting asks IsReferenceBookUsed first and then removes the definition together with its
// dependent rows. After an edit, an addition or an attempted delete the loaded books are reset,
// because they may hold the old definition. OpenReferenceFormList supplies the session, which must
// outlive the dialog.
TfrmFrmSpr::TfrmFrmSpr(db::Session &s, QWidget *parent) : QDialog(parent), s_(s) {
    setObjectName(QStringLiteral("frmFrmSpr"));
    setWindowTitle(QStringLiteral("Настройка форм справочников"));
    resize(520, 420);
    ODSSpr = new db::DataSet(s_, this);
    ODSSpr->setReadOnlyQuery(false);
    FGrid1 = new TFGrid(this);
    FGrid1->setObjectName(QStringLiteral("FGrid1"));
    auto *lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(FGrid1);

    // 1-2.
    ODSSpr->setSql(QStringLiteral("select t.* from  %1.FORM t\n where 1=1\n").arg(s_.schema()) +
                   FilterSlotLine() +
                   QStringLiteral("order by /*STARTORDERHINT*//*FINISHORDERHINT*/ t.CODE"));
    FGrid1->setDataSet(ODSSpr);
    FGrid1->setUpdateTable(s_.schema() + QStringLiteral(".FORM"), QStringLiteral("ID_FORM"));
    ODSSpr->open();
    // The query reads t.*, so every column is hidden first and just the code and the name are
    // brought back with captions.
    FGrid1->HideAllFields();
    FGrid1->ShowField(QStringLiteral("CODE"), QStringLiteral("Код"));
    FGrid1->ShowField(QStringLiteral("TEXT"), QStringLiteral("Наименование"));
    FGrid1->LoadLayout(QStringLiteral("frFrmSpr"));
    FGrid1->LoadToolbars();

    // OpenClick and NewClick rethrow and need the ShowingErrors wrapper; DeleteClick catches and
    // shows its errors itself.
    FGrid1->setHandler(FGrid1->Edit(), [this] { ShowingErrors([this] { OpenClick(); }); });
    FGrid1->setHandler(FGrid1->New(), [this] { ShowingErrors([this] { NewClick(); }); });
    FGrid1->setHandler(FGrid1->Delette(), [this] { DeleteClick(); });
}

TfrmFrmSpr::~TfrmFrmSpr() {
    // The grid is a child widget, destroyed after this body by the base class, so it can still be
    // asked for its layout here.
    FGrid1->SaveLayout();
    FGrid1->SaveToolbars();
    SaveFormPlacement(this, QStringLiteral("frFrmSpr"));
}

void TfrmFrmSpr::keyPressEvent(QKeyEvent *e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        FGrid1->execute(FGrid1->Edit());
        return;
    }
    QDialog::keyPressEvent(e);
}

void TfrmFrmSpr::OpenClick() {
    if (ODSSpr->fetchedRows() == 0 || ODSSpr->currentRow() < 0)
        return;
    try {
        ShowReferenceBookEditor(*this);
    } catch (...) {
        // The editor may have applied changes before it failed, so the loaded books are dropped on
        // this path too.
        ResetAllSpr();
        throw;
    }
    ResetAllSpr();
}

void TfrmFrmSpr::NewClick() {
    // The key is drawn before the insert, so the new row carries its ID_FORM while the editor is
    // still open.
    const qint64 id = s_.dialect().nextSequenceValue(s_, QStringLiteral("SEQUENCE_FORM"));
    ODSSpr->insert();
    ODSSpr->setValue(QStringLiteral("ID_FORM"), id);
    for (const char *column : {"ISEXPORT", "ISFONT", "ISCOLOR"})
        ODSSpr->setValue(QLatin1String(column), 0);
    try {
        ShowReferenceBookEditor(*this);
    } catch (...) {
        CancelPending(*ODSSpr);
        ResetAllSpr();
        throw;
    }
    ResetAllSpr();
}

bool TfrmFrmSpr::IsReferenceBookUsed(int formId) {
    // Lookups from the book's own columns do not count, as they are deleted with it. For F = 7 a
    // lookup to 7 on a column of book 7 is ignored, one on a column of book 9 blocks the deletion.
    db::Query q(s_, QStringLiteral("select count(*) from %1.LKP l join %1.FIELD f on f.ID_FIELD = "
                                   "l.ID_FIELD where l.ID_FORM = :F and f.ID_FORM <> :F")
                        .arg(s_.schema()));
    q.bind(QStringLiteral("F"), formId);
    q.execute();
    if (q.next() && q.field(0).toLongLong() > 0)
        return true;
    // Menu items of types 5 and 6 that belong to the book itself are left out, since DeleteClick
    // removes them as well.
    db::Query m(s_, QStringLiteral("select count(*) from %1.NMENU m where m.ID_FORMSPR = :F and "
                                   "not (m.TYPE in (5, 6) and m.ID_FORM = :F)")
                        .arg(s_.schema()));
    m.bind(QStringLiteral("F"), formId);
    m.execute();
    return m.next() && m.field(0).toLongLong() > 0;
}

void TfrmFrmSpr::DeleteClick() {
    if (ODSSpr->fetchedRows() == 0 || ODSSpr->currentRow() < 0)
        return;
    const int formId = ODSSpr->value(QStringLiteral("ID_FORM")).toInt();
    try {
        if (IsReferenceBookUsed(formId)) {
            forms::Box(QStringLiteral("Справочник используется другими настройками"),
                       QStringLiteral("Ошибка"), forms::BoxOk | forms::BoxError);
            return;
        }
        if (forms::Box(QStringLiteral("Удалить запись?"), QStringLiteral("Подтверждение"),
                       forms::BoxOkCancel | forms::BoxQuestion) != forms::AnswerOk)
            return;
        const QString S = s_.schema();
        const QString fields = QStringLiteral("select f.ID_FIELD from %1.FIELD f where "
                                              "f.ID_FORM = :F")
                                   .arg(S);
        const QString menus = QStringLiteral("select m.ID_NMENU from %1.NMENU m where m.TYPE in "
                                             "(5, 6) and m.ID_FORM = :F")
                                  .arg(S);
        // Dependents go before the rows their subqueries read: LKPFL is found through LKP, LKP
        // through FIELD, and the parameter lists through NMENU. In another order the subqueries
        // would find nothing and leave orphans. Each statement contains :F, directly or in the
        // inserted subquery, so one bind serves them all.
        const QStringList statements = {
            QStringLiteral("delete from %1.LKPFL where ID_LKP in (select l.ID_LKP from %1.LKP l "
                           "where l.ID_FIELD in (%2))")
                .arg(S, fields),
            QStringLiteral("delete from %1.LKP where ID_FIELD in (%2)").arg(S, fields),
            QStringLiteral("delete from %1.FIELD where ID_FORM = :F").arg(S),
            QStringLiteral("delete from %1.LINK where ID_FORM = :F").arg(S),
            QStringLiteral("delete from %1.NMENU_PARAMLIST where ID_NMENU in (%2)").arg(S, menus),
            QStringLiteral("delete from %1.NMENU where TYPE in (5, 6) and ID_FORM = :F").arg(S),
            QStringLiteral("delete from %1.FORM where ID_FORM = :F").arg(S)};
        {
            // The inner block ends the transaction before the list is read again; a failing
            // statement skips the commit.
            const db::ActingFor acting(this);
            db::Transaction tr(s_);
            for (const QString &sql : statements) {
                db::Query d(s_, sql);
                d.bind(QStringLiteral("F"), formId);
                d.execute();
            }
            tr.commit();
        }
        ODSSpr->refresh();
    } catch (const std::exception &e) {
        const QString message = forms::RefusalText(e);
        LogMessage(QStringLiteral("Удаление записи: ") + message);
        forms::ShowError(message);
    }
    // A deleted book must not stay loaded.
    ResetAllSpr();
}

void OpenReferenceFormList() {
    if (!DM)
        throw AppError(QStringLiteral("Нет соединения с базой данных"));
    // Declared before the list so that it is destroyed after it; the dialog keeps a reference to
    // this session.
    db::Session own;
    own.open(DM->OSMain.database(), DM->OSMain.schema());
    own.context() = DM->OSMain.context();
    TfrmFrmSpr list(own, QApplication::activeWindow());
    LoadFormPlacement(&list, QStringLiteral("frFrmSpr"));
    list.exec();
}
