// The settings and administrators' windows of the demo, each opened by its administrator through
// its main-menu item: his rights taken away by another session while the window is open, its save
// stores nothing, says why and keeps what he typed; the rights given back, the same save stores.
#include "admin/editmenu.h"
#include "admin/frmenu.h"
#include "db/query.h"
#include "db/session.h"
#include "demoinstall.h"
#include "exchange/frgate.h"
#include "exchange/frsrec.h"
#include "forms/fredfrm.h"
#include "forms/frform.h"
#include "references/g_koracc.h"
#include "shell/frsetup.h"
#include "shell/maincmds.h"
#include "shell/maincnt.h"
#include "steps/frbp.h"
#include "steps/nstep.h"

#include <QAction>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <functional>
#include <gtest/gtest.h>

namespace {

using namespace demoinstall;

// A suite of its own on the shared demo installation fixture; it adds no state or set-up.
class SettingsWindows : public DemoInstallation<0> {};

// setText() alone emits textChanged but not textEdited, so the signal is emitted by hand: whatever
// listens for the user's own edits then runs as if he had typed.
void type(QLineEdit *edit, const QString &text) {
    edit->setText(text);
    emit edit->textEdited(text);
}

// What a case's window does once its editor holds the typed text: save tries the window's save
// as its user would, typed reads the text back from the window.
using Attempt =
    std::function<void(const std::function<void()> &save, const std::function<QString()> &typed)>;

// One table drives every window. A case's drive only registers what to do once its window is
// shown; the menu item triggered afterwards opens the window, and from inside it the case calls
// back into the shared attempt, which saves once without the rights and once with them. The checks
// follow when the window has closed.
TEST_F(SettingsWindows, AWindowOpenedByARightSavesOnlyWhileItsUserStillHoldsIt) {
    TDM dm;
    auto form = start(QStringLiteral("admin"));
    // As the security officer would at his own workstation: every grant of the administrator.
    const auto holdRights = [](bool held) {
        // A session apart from DM->OSMain, on the same database and schema, so the change reaches
        // the open window only through the database.
        db::Session officer;
        officer.open(DM->OSMain.database(), DM->OSMain.schema());
        db::Transaction tr(officer);
        for (const char *table : {"URIGHT", "USERROLE"}) {
            // The rows are renamed, not deleted, so that giving the rights back restores the very
            // same grants: false moves them from admin to away, true from away to admin. This
            // relies on no row belonging to away beforehand. Names of schema and table cannot be
            // bound and go in as text; the two user names are bound.
            db::Query q(officer, QStringLiteral("update %1.%2 set USERNICK = :TO where USERNICK "
                                                "= :FROM")
                                     .arg(officer.schema(), QLatin1String(table)));
            q.bind(QStringLiteral("TO"), held ? QStringLiteral("admin") : QStringLiteral("away"));
            q.bind(QStringLiteral("FROM"), held ? QStringLiteral("away") : QStringLiteral("admin"));
            q.execute();
        }
        // Until this commit the other session could not see the change.
        tr.commit();
    };
    const struct {
        // The typed text must repeat what the case's drive enters: it is both compared with what
        // the window kept and bound as :V. It must also be absent from the fresh installation, as
        // the counts expected are 0 and then exactly 1.
        const char *item, *caption, *typed;
        const char *stored; // counts the rows holding the typed text (:V)
        // Called before the window exists. The handlers inside copy the attempt because the object
        // passed in is a temporary, gone by the time the menu item is triggered.
        std::function<void(const Attempt &)> drive;
    } cases[] = {
        {"mmBP", "Бизнес-правила", "Виза казначея", "select count(*) from %S.NVTYP where TEXT = :V",
         [](const Attempt &attempt) {
             onModal<TfrmBP>([attempt](TfrmBP *w) {
                 // The editor's handler is registered before the click that opens the editor,
                 // since that call does not return until the editor is closed.
                 onModal<TfrmEdVTp>([attempt](TfrmEdVTp *d) {
                     d->edText->setText(QStringLiteral("Виза казначея"));
                     attempt([d] { d->btOk->click(); }, [d] { return d->edText->text(); });
                     // A save that stored may already have closed the editor; one still open is
                     // rejected here, or the click that opened it would never return.
                     if (d->isVisible())
                         d->reject();
                 });
                 w->btVAddClick();
                 w->reject();
             });
         }},
        {"mmRecs", "Получаемые записи", "TakeLetter",
         "select count(*) from %S.NREC where MACROPROC = :V",
         [](const Attempt &attempt) {
             onModal<TForm_srec>([attempt](TForm_srec *w) {
                 onModal<TFedit_nrec>([attempt](TFedit_nrec *d) {
                     // A class that hands the record to a macro.
                     db::Query q(DM->OSMain);
                     // The row's ID is looked up by its code, because the combo box carries IDs as
                     // item data and the test should not depend on their values.
                     const qint64 byMacro =
                         q.scalar(QStringLiteral("select ID_SREC from %1.SREC where CODE = 20")
                                      .arg(DM->OSMain.schema()))
                             .toLongLong();
                     for (int i = 0; i < d->lcClass->count(); ++i)
                         if (d->lcClass->itemData(i).toLongLong() == byMacro)
                             d->lcClass->setCurrentIndex(i);
                     type(d->edLetter, QStringLiteral("TXT"));
                     type(d->edMacroFile, QStringLiteral("recv.kav"));
                     type(d->edMacroProc, QStringLiteral("TakeLetter"));
                     attempt([d] { d->Button1->click(); }, [d] { return d->edMacroProc->text(); });
                     if (d->isVisible())
                         d->reject();
                 });
                 w->Button2Click();
                 w->reject();
             });
         }},
        {"mmGate", "Шлюз", "Узел казначейства", "select count(*) from %S.NODE where TEXT = :V",
         [](const Attempt &attempt) {
             onModal<TfrmGate>([attempt](TfrmGate *w) {
                 onModal<TfrmEdGate>([attempt](TfrmEdGate *d) {
                     type(d->edCode, QStringLiteral("77"));
                     type(d->edText, QStringLiteral("Узел казначейства"));
                     attempt([d] { d->btSave->click(); }, [d] { return d->edText->text(); });
                     if (d->isVisible())
                         d->reject();
                 });
                 w->btAddClick();
                 w->reject();
             });
         }},
        {"mmSteps", "Шаги", "77",
         "select count(*) from %S.NSTEP where cast(ARMID as varchar(20)) = :V",
         [](const Attempt &attempt) {
             onModal<TFormG_nStep>([attempt](TFormG_nStep *w) {
                 onModal<TFormE_nStep>([attempt](TFormE_nStep *d) {
                     // ARMID is counted through a cast to text, so this number can be bound as the
                     // same :V text as the other cases.
                     type(d->DBE_ArmId, QStringLiteral("77"));
                     attempt([d] { d->Button1->click(); }, [d] { return d->DBE_ArmId->text(); });
                     if (d->isVisible())
                         d->reject();
                 });
                 w->Button1Click();
                 w->reject();
             });
         }},
        {"mmSetupSys", "Настройки системы", "Пауза фоновой обработки",
         "select count(*) from %S.SETUP where CMT = :V",
         [](const Attempt &attempt) {
             // This window is edited in place, with no second editor, so a single handler does it
             // all and the save changes an existing row.
             onModal<TfrmSetup>([attempt](TfrmSetup *w) {
                 QTreeWidget *view = w->FTree1->TView;
                 // The SLEEPTIME row is made current before the comment is set, so that the text
                 // goes to that setting.
                 for (QTreeWidgetItemIterator it(view); *it; ++it)
                     if ((*it)->text(0) == QLatin1String("SLEEPTIME"))
                         view->setCurrentItem(*it);
                 w->DBMemoComment->setPlainText(QStringLiteral("Пауза фоновой обработки"));
                 attempt([w] { w->FTree1->Refrech->trigger(); },
                         [w] { return w->DBMemoComment->toPlainText(); });
                 w->close();
             });
         }},
        {"mmCorrAcc", "Корсчета", "Контрагент Гамма",
         "select count(*) from %S.NKORR where TEXT = :V",
         [](const Attempt &attempt) {
             onModal<TFormG_KorAcc>([attempt](TFormG_KorAcc *w) {
                 onModal<TFormE_nKorr>([attempt](TFormE_nKorr *d) {
                     type(d->DBE_Num, QStringLiteral("77"));
                     type(d->DBE_Name, QStringLiteral("Контрагент Гамма"));
                     attempt([d] { d->BtOk->click(); }, [d] { return d->DBE_Name->text(); });
                     if (d->isVisible())
                         d->reject();
                 });
                 w->NewKor();
                 w->reject();
             });
         }},
        {"mmMenuSettings", "Настройка меню", "Отчет казначея",
         "select count(*) from %S.NMENU where MENUNAME = :V",
         [](const Attempt &attempt) {
             onModal<TfrmMenu>([attempt](TfrmMenu *w) {
                 onModal<TfrmEditMenu>([attempt](TfrmEditMenu *d) {
                     db::Query q(DM->OSMain);
                     // Any existing right will do for the new item, so the smallest ID is taken.
                     d->setFieldId(QStringLiteral("ID_SRIGHT"),
                                   q.scalar(QStringLiteral("select min(ID_SRIGHT) from %1.SRIGHT")
                                                .arg(DM->OSMain.schema())));
                     auto *name = d->findChild<QLineEdit *>(QStringLiteral("MENUNAME"));
                     name->setFocus();
                     // insert() puts the text at the cursor, so the field reads back as the typed
                     // text only because it starts out empty.
                     name->insert(QStringLiteral("Отчет казначея"));
                     // The button is found by its role, whatever its caption.
                     QAbstractButton *ok = nullptr;
                     auto *buttons = d->findChild<QDialogButtonBox *>();
                     for (QAbstractButton *b : buttons->buttons())
                         if (buttons->buttonRole(b) == QDialogButtonBox::AcceptRole)
                             ok = b;
                     attempt([ok] { ok->click(); }, [name] { return name->text(); });
                     if (d->isVisible())
                         d->reject();
                 });
                 db::Query q(DM->OSMain, QStringLiteral("select min(ID_NMENUGROUP) from "
                                                        "%1.NMENUGROUP where GROUPNAME = :NAME")
                                             .arg(DM->OSMain.schema()));
                 q.bind(QStringLiteral("NAME"), QStringLiteral("Операции"));
                 q.execute();
                 // min() yields one row even when no group matches; its NULL then reads as 0.
                 w->selectGroup(q.next() ? q.field(0).toLongLong() : 0);
                 w->AddItem();
                 w->reject();
             });
         }},
        {"mmForm", "Формы документов", "Платежное поручение казначея",
         "select count(*) from %S.NFORM where TEXT = :V",
         [](const Attempt &attempt) {
             onModal<TfrmForm>([attempt](TfrmForm *w) {
                 onModal<TfrmEdFrm>([attempt](TfrmEdFrm *d) {
                     type(d->DBEdit14, QStringLiteral("Платежное поручение казначея"));
                     attempt([d] { d->Button1->click(); }, [d] { return d->DBEdit14->text(); });
                     if (d->isVisible())
                         d->reject();
                 });
                 // An existing form is edited here, so the count rises from 0 to 1 by a changed
                 // row, not an added one.
                 w->FTree1->TView->setCurrentItem(w->FTree1->TView->topLevelItem(0));
                 w->EditForm();
                 w->reject();
             });
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.item);
        const QString typed = QString::fromUtf8(c.typed);
        const auto stored = [&] {
            return scalar(QString::fromUtf8(c.stored), {{QStringLiteral("V"), typed}}).toInt();
        };
        QAction *item = form->Commands->Item(QLatin1String(c.item));
        // From the second case on, this also shows that the previous case gave the rights back.
        ASSERT_TRUE(item && item->isVisible() && item->isEnabled());
        bool attempted = false;
        QString refusal, kept;
        // -1 marks a count never taken, which 0 could not be told from.
        int storedRefused = -1, storedGiven = -1;
        // For mmGate: the rights go, the save shows its refusal and 0 rows hold the text; the
        // rights return, the same click stores and 1 row holds it. The locals captured by
        // reference outlive the window, as the item is triggered within the same loop pass.
        c.drive([&](const std::function<void()> &save, const std::function<QString()> &text) {
            attempted = true;
            // Taken away only now, with the window open and filled in, so that the save is what
            // gets refused and not the opening.
            holdRights(false);
            boxes.clear();
            save();
            refusal = boxes.join('\n');
            // Read before the second save, which may close the editor.
            kept = text();
            storedRefused = stored();
            holdRights(true);
            boxes.clear();
            save();
            storedGiven = stored();
        });
        item->trigger();
        // Without this, a window that never opened would show up only as confusing mismatches
        // below.
        ASSERT_TRUE(attempted);
        // The whole text is compared, so a second box during the refused save fails the case too.
        EXPECT_EQ(refusal,
                  QStringLiteral("Нет права на пункт меню «%1»").arg(QString::fromUtf8(c.caption)));
        EXPECT_EQ(kept, typed);
        EXPECT_EQ(storedRefused, 0);
        // The boxes were cleared before the second save, so a failure prints what that save said.
        EXPECT_EQ(storedGiven, 1) << boxes.join('\n').toStdString();
    }
    stop(form);
}

} // namespace
