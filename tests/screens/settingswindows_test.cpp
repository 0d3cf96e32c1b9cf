// The settings and administrators' windows of the demo, each opened by its administrator through
// its main-menu item: his rights taken away by another session while the window is open, its save
// stores nothing, says why and keeps what he typed; the rights given back, the same save stores.
// Every other write such a window offers (a list's delete, a tree's delete, an editor closed with
// its changes saved) is refused the same way.
#include "admin/editmenu.h"
#include "admin/fradmin.h"
#include "admin/fredmkey.h"
#include "admin/fredpassw.h"
#include "admin/freduser.h"
#include "admin/frmenu.h"
#include "admin/frmkey.h"
#include "admin/frworkusers.h"
#include "db/query.h"
#include "db/session.h"
#include "db/unitrule.h"
#include "demoinstall.h"
#include "documents/alldoc.h"
#include "documents/frmaket.h"
#include "documents/frpayfil.h"
#include "exchange/frgate.h"
#include "exchange/frsrec.h"
#include "forms/framegrid.h"
#include "forms/frametree.h"
#include "forms/fredfrm.h"
#include "forms/fredlkp.h"
#include "forms/frform.h"
#include "references/frcalendar.h"
#include "references/frfrmspr.h"
#include "references/g_koracc.h"
#include "shell/dayopcl.h"
#include "shell/frsetup.h"
#include "shell/maincmds.h"
#include "shell/maincnt.h"
#include "steps/frbp.h"
#include "steps/frmainpoz.h"
#include "steps/nstep.h"

#include <QAction>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTreeWidget>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace {

using namespace demoinstall;

// The body is empty: helpers and the recorded boxes come from the base, and the class gives these
// tests a suite name of their own. PlainWrites below derives from it, so a helper put here would
// serve both.
class SettingsWindows : public DemoInstallation<0> {};

// QLineEdit sends textEdited for a user's typing but not for setText, so a window that notes
// changes by that signal would see nothing. The signal is sent by hand after the text is in place,
// so its slots read the new value.
void type(QLineEdit *edit, const QString &text) {
    edit->setText(text);
    emit edit->textEdited(text);
}

// What a case's window does once its editor holds the typed text: save tries the window's save
// as its user would, typed reads the text back from the window.
using Attempt =
    std::function<void(const std::function<void()> &save, const std::function<QString()> &typed)>;

// Each case of the table only arms handlers for its windows; triggering the menu item then sets
// them off. Inside the editor the case hands two closures to the loop's callback, which runs the
// refused save and then the allowed one on the same open window. A new case needs a text that the
// demo data does not hold yet.
TEST_F(SettingsWindows, AWindowOpenedByARightSavesOnlyWhileItsUserStillHoldsIt) {
    // Declared before the form, so that by the reverse order of destruction it outlives the form.
    TDM dm;
    auto form = start(QStringLiteral("admin"));
    // The lambda hides the fixture's function of the same name, hence the qualified call inside
    // it. It captures nothing and fixes the user, so the callback below just switches between true
    // and false.
    const auto holdRights = [](bool held) {
        SettingsWindows::holdRights(QStringLiteral("admin"), held);
    };
    // item is the name the action is looked up by; caption is the text the refusal quotes, so it
    // must match the menu's wording to the letter. typed serves twice: bound as :V in the count
    // and compared with what the window still shows.
    const struct {
        const char *item, *caption, *typed;
        // The expected counts are absolute: 0 after the refused save and 1 after the allowed one.
        // A row with the same text in the demo data would turn them into 1 and 2 and fail the
        // case.
        const char *stored; // counts the rows holding the typed text (:V)
        std::function<void(const Attempt &)> drive;
    } cases[] = {
        {"mmBP", "Бизнес-правила", "Виза казначея", "select count(*) from %S.NVTYP where TEXT = :V",
         [](const Attempt &attempt) {
             // attempt is captured by value because drive returns before the window opens: the
             // loop's callback is a temporary that ends with the drive call, while this handler
             // runs later, from item->trigger(). A reference would dangle by then.
             onModal<TfrmBP>([attempt](TfrmBP *w) {
                 onModal<TfrmEdVTp>([attempt](TfrmEdVTp *d) {
                     d->edText->setText(QStringLiteral("Виза казначея"));
                     attempt([d] { d->btOk->click(); }, [d] { return d->edText->text(); });
                     // A stored save normally closes the editor. If it did not, the window is
                     // dismissed here so that its modal loop ends and the case fails on its
                     // expectations instead of hanging.
                     if (d->isVisible())
                         d->reject();
                 });
                 // The editor's handler is registered above this call, because the call does not
                 // return until the modal editor is closed. The outer window is then rejected to
                 // let the menu item's trigger return.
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
                     // The combo box carries record keys as item data, so the class's code 20 is
                     // first turned into its ID_SREC. The loop then picks the entry by key and
                     // does not depend on the captions or their order.
                     const qint64 byMacro =
                         q.scalar(QStringLiteral("select ID_SREC from %1.SREC where CODE = 20")
                                      .arg(DM->OSMain.schema()))
                             .toLongLong();
                     for (int i = 0; i < d->lcClass->count(); ++i)
                         if (d->lcClass->itemData(i).toLongLong() == byMacro)
                             d->lcClass->setCurrentIndex(i);
                     // These fields go through type() so that the editor takes them as the user's
                     // own changes. Only the last, TakeLetter, is looked for in the table and read
                     // back.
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
                     // The step's number is typed as text, and the case's query casts ARMID to
                     // varchar(20), so the same 77 can be compared with the column and with the
                     // field.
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
             onModal<TfrmSetup>([attempt](TfrmSetup *w) {
                 QTreeWidget *view = w->FTree1->TView;
                 // The setting is found by its code in the tree's first column, wherever it
                 // stands. It must be current before the comment is filled in, since the comment
                 // box belongs to the chosen setting.
                 for (QTreeWidgetItemIterator it(view); *it; ++it)
                     if ((*it)->text(0) == QLatin1String("SLEEPTIME"))
                         view->setCurrentItem(*it);
                 w->DBMemoComment->setPlainText(QStringLiteral("Пауза фоновой обработки"));
                 // Here the tree's refresh action plays the part of the save: triggering it with a
                 // changed comment is what stores the comment. There is no separate editor, so
                 // both attempts work on the main window itself.
                 attempt([w] { w->FTree1->Refrech->trigger(); },
                         [w] { return w->DBMemoComment->toPlainText(); });
                 w->close();
             });
         }},
        {"mmCorrAcc", "Корсчета", "Контрагент Гамма",
         "select count(*) from %S.NKORR where TEXT = :V",
         [](const Attempt &attempt) {
             onModal<TFormG_KorAcc>([attempt](TFormG_KorAcc *w) {
                 // The account number 77 is typed as well as the name, but the count looks at the
                 // name alone.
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
                     // The new menu item is given an existing right, the one with the lowest key,
                     // since the demo's keys are not known beforehand. It is set through the
                     // editor's field and not by a box on the screen.
                     d->setFieldId(QStringLiteral("ID_SRIGHT"),
                                   q.scalar(QStringLiteral("select min(ID_SRIGHT) from %1.SRIGHT")
                                                .arg(DM->OSMain.schema())));
                     // The box is found by its object name, which equals the column's name. insert
                     // puts the text at the cursor in place of any selection, so the text read
                     // back equals the typed one only if nothing else stood in the box.
                     auto *name = d->findChild<QLineEdit *>(QStringLiteral("MENUNAME"));
                     name->setFocus();
                     name->insert(QStringLiteral("Отчет казначея"));
                     QAbstractButton *ok = nullptr;
                     auto *buttons = d->findChild<QDialogButtonBox *>();
                     // The confirming button is recognised by its role, not by its caption, so a
                     // change of wording or of language does not break the case.
                     for (QAbstractButton *b : buttons->buttons())
                         if (buttons->buttonRole(b) == QDialogButtonBox::AcceptRole)
                             ok = b;
                     attempt([ok] { ok->click(); }, [name] { return name->text(); });
                     if (d->isVisible())
                         d->reject();
                 });
                 // An aggregate returns one row even when no group matches, and then the key is
                 // null and turns into 0. The group is chosen before AddItem, so that the new item
                 // has a group to go to.
                 db::Query q(DM->OSMain, QStringLiteral("select min(ID_NMENUGROUP) from "
                                                        "%1.NMENUGROUP where GROUPNAME = :NAME")
                                             .arg(DM->OSMain.schema()));
                 q.bind(QStringLiteral("NAME"), QStringLiteral("Операции"));
                 q.execute();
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
                     // Unlike the cases that add a record, this one renames an existing form. The
                     // count still goes from 0 to 1, because it counts the rows that bear the new
                     // name.
                     type(d->DBEdit14, QStringLiteral("Платежное поручение казначея"));
                     attempt([d] { d->Button1->click(); }, [d] { return d->DBEdit14->text(); });
                     if (d->isVisible())
                         d->reject();
                 });
                 // EditForm works on the tree's current form, so the first one is made current
                 // beforehand.
                 w->FTree1->TView->setCurrentItem(w->FTree1->TView->topLevelItem(0));
                 w->EditForm();
                 w->reject();
             });
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.item);
        const QString typed = QString::fromUtf8(c.typed);
        // The count is read anew at each call, so the same closure serves after the refused and
        // after the allowed save.
        const auto stored = [&] {
            return scalar(QString::fromUtf8(c.stored), {{QStringLiteral("V"), typed}}).toInt();
        };
        QAction *item = form->Commands->Item(QLatin1String(c.item));
        // A disabled action ignores trigger(), so without this check a missing right at the start
        // would show up later as a window that did not open.
        ASSERT_TRUE(item && item->isVisible() && item->isEnabled());
        // Set by the callback. If the window or its editor does not open, the callback does not
        // run, and the flag turns that into a failure of its own.
        bool attempted = false;
        QString refusal, kept;
        // -1 marks a count that was not taken. Neither expectation accepts it, so an attempt cut
        // short cannot pass for a refusal.
        int storedRefused = -1, storedGiven = -1;
        // The order matters: the boxes are emptied right before each save, so refusal holds the
        // messages of the first save alone, and the text is read while the editor is still open.
        // The rights then return and the same closure saves again, which shows that the refusal
        // did not spoil the typed data.
        c.drive([&](const std::function<void()> &save, const std::function<QString()> &text) {
            attempted = true;
            holdRights(false);
            boxes.clear();
            save();
            refusal = boxes.join('\n');
            kept = text();
            storedRefused = stored();
            holdRights(true);
            boxes.clear();
            save();
            storedGiven = stored();
        });
        // The windows are modal, so trigger() returns after they have closed. The callback's
        // references to the locals above are therefore still good while it runs.
        item->trigger();
        ASSERT_TRUE(attempted);
        // The boxes are joined by line breaks and compared whole, so a second message after the
        // refusal would fail the case just as a different wording would.
        EXPECT_EQ(refusal,
                  QStringLiteral("Нет права на пункт меню «%1»").arg(QString::fromUtf8(c.caption)));
        EXPECT_EQ(kept, typed);
        EXPECT_EQ(storedRefused, 0);
        // Exactly 1 also rules out a doubled record, such as one left pending by the refused save
        // and stored along with the second. The message printed on failure is what the second save
        // said.
        EXPECT_EQ(storedGiven, 1) << boxes.join('\n').toStdString();
    }
    stop(form);
}

// Whether the act opens a modal window of the type, which is then closed at once. The watch ends
// with the act: it closes no window opened later.
template <class W> bool opensModal(const std::function<void()> &act) {
    // The flags are shared, not captured by reference, because the handler stays registered when
    // the act opens nothing. It may then run after this function has returned, when plain locals
    // would be gone.
    const auto watching = std::make_shared<bool>(true);
    const auto opened = std::make_shared<bool>(false);
    onModal<W>([watching, opened](W *w) {
        // A handler left over from an act that opened nothing leaves a later window of the same
        // type alone.
        if (!*watching)
            return;
        *opened = true;
        w->reject();
    });
    // When the act does open the window, this call returns after the handler has rejected it, so
    // opened is already settled when the watch ends.
    act();
    *watching = false;
    return *opened;
}

// A grid's delete of its current row, as the user would: the row chosen, "Удалить запись?"
// answered yes.
void deleteRow(TFGrid *grid, int row = 0) {
    // The delete works on the current row, so the row is set again at each call and does not rest
    // on where the grid stood before.
    grid->setCurrentRow(row);
    grid->execute(grid->Delette());
}

// What a case's window does once it is open: write tries one write as its user would, typed
// reads back what he typed for it (nothing for a delete).
using Write =
    std::function<void(const std::function<void()> &write, const std::function<QString()> &typed)>;

// A case whose window of type W deletes the first row of its list named by grid.
template <class W> std::function<void(const Write &)> deletesFirstRow(TFGrid *W::*grid) {
    // The pointer to member lets one helper serve windows whose lists have different names, such
    // as FGrid of the gate and FGrid2 of the rules. Both captures are copies, since the handler
    // runs after this function and the callback passed to it are gone. The empty second argument
    // tells the loop there is no text to read back.
    return [grid](const Write &write) {
        onModal<W>([write, grid](W *w) {
            write([w, grid] { deleteRow(w->*grid); }, {});
            w->reject();
        });
    };
}

// This test goes by the same steps as the one above, with two differences: counts are compared
// with the count before the case, and a delete is not repeated once the rights are back. The
// records that the deletes and the move aim at are added first, so that an attempt is stopped by
// the right and not for want of a suitable record.
TEST_F(SettingsWindows, EveryWriteOfAWindowWaitsForTheRightThatOpenedIt) {
    TDM dm;
    auto form = start(QStringLiteral("admin"));
    // A counterparty of no scheme, which its list may delete, and a node of the gate.
    exec(QStringLiteral("insert into %S.NKORR (CODE, TEXT) values (78, :V)"),
         {{"V", QStringLiteral("Контрагент на удаление")}});
    // The key is given explicitly, as for the other records added here; where a case needs its own
    // record, the high 900078 lets it be found without a search by name.
    exec(QStringLiteral("insert into %S.NODE (ID_NODE, CODE, TEXT) values (78, 78, :V)"),
         {{"V", QStringLiteral("Узел на удаление")}});
    // The form the designer opens on gets a container and a calculated field last in its order.
    const qint64 firstForm = scalar(FormTreeQuery(DM->OSMain.schema())).toLongLong();
    // The container belongs to the form that comes first in the tree's own query, so the window
    // shows it as soon as it opens and the case need not choose a form.
    exec(QStringLiteral("insert into %S.NGROUPITEM (ID_NGROUPITEM, ID_NFORM, NAME) values (900078, "
                        ":F, :V)"),
         {{"F", firstForm}, {"V", QStringLiteral("Контейнер на удаление")}});
    // Order 9999 puts this field after 900079 with its 9998, and ISCALC 1 makes it a calculated
    // field, the kind that the delete case is about.
    exec(QStringLiteral("insert into %S.NFIELD (ID_NFIELD, ID_NFORM, NAME, TEXT, ORDERFIELD, "
                        "ISCALC) values (900078, :F, 'CALC78', :V, 9999, 1)"),
         {{"F", firstForm}, {"V", QStringLiteral("Поле на удаление")}});
    // A field before it, so that it has a place to move up to.
    exec(QStringLiteral("insert into %S.NFIELD (ID_NFIELD, ID_NFORM, NAME, TEXT, ORDERFIELD, "
                        "ISCALC) values (900079, :F, 'CALC79', :V, 9998, 1)"),
         {{"F", firstForm}, {"V", QStringLiteral("Поле перед ним")}});
    // A reference book no setting uses.
    exec(QStringLiteral("insert into %S.FORM (ID_FORM, CODE, TEXT) values (900078, 900078, :V)"),
         {{"V", QStringLiteral("Справочник на удаление")}});
    // The records are committed before a window opens, so a rollback made by a refused write
    // cannot take them away.
    DM->OSMain.commit();
    // The lookup case takes the field with the lowest key and then asks which form it belongs to,
    // so the two keys passed to the editor agree.
    const qint64 field =
        scalar(QStringLiteral("select min(ID_NFIELD) from %S.NFIELD")).toLongLong();
    const qint64 fieldForm =
        scalar(QStringLiteral("select ID_NFORM from %S.NFIELD where ID_NFIELD = :F"),
               {{"F", field}})
            .toLongLong();
    const qint64 book = scalar(QStringLiteral("select min(ID_FORM) from %S.FORM")).toLongLong();
    // Several cases share a menu item and a caption, mmForm most often, so what tells them apart
    // in the trace of a failure.
    const struct {
        const char *item, *caption, *what;
        const char *stored; // what the write would change (:V the typed text)
        // The empty text steers the loop: the callback is not run a second time with the rights
        // back, and nothing is compared with what the window kept.
        const char *typed;  // empty for a delete
        std::function<void(const Write &)> drive;
    } cases[] = {
        {"mmCorrAcc", "Корсчета", "counterparty deleted",
         "select count(*) from %S.NKORR where TEXT = 'Контрагент на удаление'", "",
         [](const Write &write) {
             onModal<TFormG_KorAcc>([write](TFormG_KorAcc *w) {
                 db::DataSet *ds = w->FGrid1->dataSet();
                 ds->locate(QStringLiteral("TEXT"), QStringLiteral("Контрагент на удаление"));
                 // The row is remembered as a number after locate, and deleteRow sets the grid to
                 // it, so the delete hits the added counterparty even if the cursor moves in
                 // between.
                 const int row = ds->currentRow();
                 write([w, row] { deleteRow(w->FGrid1, row); }, {});
                 w->reject();
             });
         }},
        {"mmGate", "Шлюз", "node deleted", "select count(*) from %S.NODE", "",
         deletesFirstRow(&TfrmGate::FGrid)},
        {"mmGate", "Шлюз", "every node's input blocked",
         "select count(*) from %S.NODE where coalesce(BLKINP, -1) <> 1", "",
         [](const Write &write) {
             onModal<TfrmGate>([write](TfrmGate *w) {
                 // The count takes nodes whose BLKINP is not 1, a null counting as -1. With nodes
                 // at null, 0 and 1 it gives 2, and blocking them all would bring it to 0, so a
                 // write that slipped through shows as a change.
                 write([w] { w->miBlkInpAll->trigger(); }, {});
                 w->reject();
             });
         }},
        {"mmBP", "Бизнес-правила", "visa type deleted", "select count(*) from %S.NVTYP", "",
         deletesFirstRow(&TfrmBP::FGrid2)},
        {"mmSteps", "Шаги", "step deleted", "select count(*) from %S.NSTEP", "",
         deletesFirstRow(&TFormG_nStep::FGrid1)},
        {"mmRecs", "Получаемые записи", "received record deleted", "select count(*) from %S.NREC",
         "", deletesFirstRow(&TForm_srec::FGrid)},
        {"mmForm", "Формы документов", "form deleted from the tree",
         "select count(*) from %S.NFORM", "",
         [](const Write &write) {
             onModal<TfrmForm>([write](TfrmForm *w) {
                 w->FTree1->TView->setCurrentItem(w->FTree1->TView->topLevelItem(0));
                 write([w] { w->FTree1->Delette->trigger(); }, {});
                 w->reject();
             });
         }},
        {"mmForm", "Формы документов", "container deleted from its tree",
         "select count(*) from %S.NGROUPITEM", "",
         [](const Write &write) {
             onModal<TfrmForm>([write](TfrmForm *w) {
                 // The node is found by the key given to the added container, which is in this
                 // tree because its form is the first one.
                 w->FTree2->TView->setCurrentItem(w->FTree2->FindNode(900078));
                 write([w] { w->FTree2->Delette->trigger(); }, {});
                 w->reject();
             });
         }},
        {"mmForm", "Формы документов", "calculated field deleted from the field list",
         "select count(*) from %S.NFIELD", "",
         [](const Write &write) {
             onModal<TfrmForm>([write](TfrmForm *w) {
                 w->ODSet->locate(QStringLiteral("ID_NFIELD"), 900078);
                 const int row = w->ODSet->currentRow();
                 write([w, row] { deleteRow(w->FGrid1, row); }, {});
                 w->reject();
             });
         }},
        {"mmForm", "Формы документов", "field moved up the field list",
         "select ORDERFIELD from %S.NFIELD where ID_NFIELD = 900078", "",
         [](const Write &write) {
             onModal<TfrmForm>([write](TfrmForm *w) {
                 w->ODSet->locate(QStringLiteral("ID_NFIELD"), 900078);
                 // The value watched here is the field's ORDERFIELD and not a count: 9999 before
                 // the attempt. A move that got through would give the field another place and so
                 // another number.
                 w->FGrid1->setCurrentRow(w->ODSet->currentRow());
                 write([w] { w->FGrid1->execute(w->FGrid1->OrderUp()); }, {});
                 w->reject();
             });
         }},
        {"mmForm", "Формы документов", "lookup saved on leaving its editor",
         "select count(*) from %S.NLKP where FILTER = :V", "CODE > 77",
         [field, fieldForm, book](const Write &write) {
             // The handlers copy what they use, the three keys included, because they run after
             // drive has returned.
             onModal<TfrmForm>([=](TfrmForm *w) {
                 onModal<TfrmEdLkp>([=](TfrmEdLkp *d) {
                     db::DataSet *row = d->tbLkp;
                     // The editor may open on a row already being inserted or edited. A row that
                     // is merely shown has to be put into edit before values can be set on it.
                     if (row->state() == db::DataSet::State::Browse)
                         row->edit();
                     row->setValue(QStringLiteral("ID_FORM"), book);
                     // The text is set and then announced by hand, for the same reason as in
                     // type(): setText alone does not tell the editor that the user changed
                     // anything.
                     d->edFilter->setText(QStringLiteral("CODE > 77"));
                     emit d->edFilter->textEdited(d->edFilter->text());
                     // Leaving the editor is the write here. The text is read back from the data
                     // set and not from the box, so it shows that the unsaved row itself survived
                     // the refusal.
                     write([d] { d->ExitClick(); },
                           [d] { return d->tbLkp->value(QStringLiteral("FILTER")).toString(); });
                     // The qualified call goes straight to the base class and passes by any reject
                     // of the editor's own, so dismissing it does not start another save.
                     if (d->isVisible())
                         d->QDialog::reject();
                 });
                 // The editor is opened by its function and not through the field list, but while
                 // the forms window is open and on its session. The refusal is therefore expected
                 // to name that window's menu item.
                 EditFormFieldLookup(w->session(), fieldForm, field, {}, {}, {});
                 w->reject();
             });
         }},
        {"mmSetupSys", "Настройки системы", "setting deleted from its tree",
         "select count(*) from %S.SETUP", "",
         [](const Write &write) {
             onModal<TfrmSetup>([write](TfrmSetup *w) {
                 QTreeWidget *view = w->FTree1->TView;
                 for (QTreeWidgetItemIterator it(view); *it; ++it)
                     if ((*it)->text(0) == QLatin1String("SLEEPTIME"))
                         view->setCurrentItem(*it);
                 // The setting must be current before its delete is triggered; SLEEPTIME is found
                 // by code, as in the saving case above.
                 write([w] { w->FTree1->Delette->trigger(); }, {});
                 w->close();
             });
         }},
        {"mmFSpr", "Формы справочников", "reference book deleted from its list",
         "select count(*) from %S.FORM where ID_FORM = 900078", "",
         [](const Write &write) {
             onModal<TfrmFrmSpr>([write](TfrmFrmSpr *w) {
                 w->ODSSpr->locate(QStringLiteral("ID_FORM"), 900078);
                 const int row = w->ODSSpr->currentRow();
                 write([w, row] { deleteRow(w->FGrid1, row); }, {});
                 w->reject();
             });
         }},
        {"mmMKey", "Параметры системного меню", "hot key saved",
         "select count(*) from %S.NMKEY where HINT = :V", "Подсказка казначея",
         [](const Write &write) {
             onModal<TfrmMKey>([write](TfrmMKey *w) {
                 onModal<TfrmEdMKey>([write](TfrmEdMKey *d) {
                     // The editor takes the value by the name of its column, and the read back
                     // comes from its row, so no control on the screen is involved.
                     d->setText(QStringLiteral("HINT"), QStringLiteral("Подсказка казначея"));
                     write([d] { d->save(); },
                           [d] { return d->row().value(QStringLiteral("HINT")).toString(); });
                     d->reject();
                 });
                 QTreeWidget *tree = w->tree();
                 // The first child of the first branch is made current because EditExecute opens
                 // the editor on the tree's current entry.
                 tree->setCurrentItem(tree->topLevelItem(0)->child(0));
                 w->EditExecute();
                 w->reject();
             });
         }},
        {"mmMenuSettings", "Настройка меню", "menu item deleted", "select count(*) from %S.NMENU",
         "",
         [](const Write &write) {
             onModal<TfrmMenu>([write](TfrmMenu *w) {
                 db::Query q(DM->OSMain, QStringLiteral("select min(ID_NMENUGROUP) from "
                                                        "%1.NMENUGROUP where GROUPNAME = :NAME")
                                             .arg(DM->OSMain.schema()));
                 q.bind(QStringLiteral("NAME"), QStringLiteral("Операции"));
                 q.execute();
                 // The group is found as when an item is added. It must be chosen first, since
                 // DeleteItem takes no argument and works on what the window has selected.
                 w->selectGroup(q.next() ? q.field(0).toLongLong() : 0);
                 write([w] { w->DeleteItem(); }, {});
                 w->reject();
             });
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString typed = QString::fromUtf8(c.typed);
        const auto stored = [&] {
            return scalar(QString::fromUtf8(c.stored), {{QStringLiteral("V"), typed}}).toInt();
        };
        // Taken before the window opens and after the earlier cases, so a case is measured against
        // what they left and not against a fixed number.
        const int before = stored();
        bool attempted = false;
        QString kept;
        int storedRefused = -1, storedGiven = -1;
        c.drive([&](const std::function<void()> &write, const std::function<QString()> &text) {
            attempted = true;
            holdRights(QStringLiteral("admin"), false);
            boxes.clear();
            write();
            // The deletes pass an empty function, and calling one would throw
            // std::bad_function_call.
            if (text)
                kept = text();
            storedRefused = stored();
            holdRights(QStringLiteral("admin"), true);
            // A repeated delete would really remove its record, and later cases still need some of
            // them: deleting the first form, for one, would take away the ground of the container
            // and field cases that follow.
            if (!typed.isEmpty()) {
                write();
                storedGiven = stored();
            }
        });
        form->Commands->Item(QLatin1String(c.item))->trigger();
        ASSERT_TRUE(attempted);
        const QString refusal =
            QStringLiteral("Нет права на пункт меню «%1»").arg(QString::fromUtf8(c.caption));
        // The refusal is looked for among the messages, not compared with the whole list, since a
        // question such as the delete's may have been recorded before it.
        EXPECT_TRUE(boxes.contains(refusal)) << boxes.join('\n').toStdString();
        EXPECT_EQ(storedRefused, before);
        if (!typed.isEmpty()) {
            EXPECT_EQ(kept, typed);
            // One more row than before the case: a lookup filter that no row had goes from 0 to 1.
            EXPECT_EQ(storedGiven, before + 1) << boxes.join('\n').toStdString();
        }
    }
    stop(form);
}

// A write a window makes by a plain statement rather than through a data set, and how the table
// below drives it: prepare makes the data the case needs once its user has started (his menus
// are read again after it), act opens the window as he would and takes his rights away (take)
// while the window or its question is open, undo takes back what of prepare must not outlive the
// case.
using Take = std::function<void()>;
struct PlainWrite {
    // user is the login the program is started under and whose rights are taken. item is the
    // caption quoted by the refusal, not the name of the action.
    const char *what, *user, *item;
    // The value is compared with itself at two moments and with no fixed number, so it may be any
    // number that the write would change.
    const char *stored; // what the write would change
    std::function<void()> prepare;
    // The act must call take at the point where the write is about to happen. One that does not is
    // reported as not taken and does not count as held.
    std::function<void(TForm1 *, const Take &)> act;
    // The default lets the cases with nothing to take back leave it out.
    std::function<void()> undo = {};
};

// What became of a case: whether the rights were taken, the write stored, the item's refusal
// shown, and what the shared session left behind.
struct PlainWriteOutcome {
    QString what;
    bool taken = false, stored = false, refused = false;
    QString left, boxes;
    // All four must agree. A case that did not reach its take has proved nothing, a write stopped
    // without the refusal may have failed for some other cause, and a refusal that leaves
    // something open in the shared session is not complete.
    bool held() const { return taken && !stored && refused && left.isEmpty(); }
    // The last two texts go in by one call, so a percent sign with a digit inside left is not
    // mistaken for the place of boxes.
    std::string told() const {
        return QStringLiteral("%1: taken %2, stored %3, refused %4, left «%5», boxes: %6")
            .arg(what)
            .arg(taken)
            .arg(stored)
            .arg(refused)
            .arg(left, boxes)
            .toStdString();
    }
};

// The table lives in a fixture and not in a test because two tests run it: one expects the cases
// to hold, the other switches the check off and expects them to fail.
class PlainWrites : public SettingsWindows {
protected:
    // A payment of the clerk's entry list (entered, not signed) in the currency; its key.
    qint64 enteredPayment(const QVariant &currency) {
        // State 1 is the one the positioning item below takes its payments from. An empty currency
        // is stored as null, which is enough for the cases about attached files.
        exec(QStringLiteral("insert into %S.PAYM (ID_NFORM, ID_SSTATE, ID_SFI, AMOUNT, "
                            "NUMREFERDOC, DATEREFERDOC, PAYERACCOUNT, RECEIVERACCOUNT, PURPOSE) "
                            "values (:F, :S, :FI, 91, '91', :D, '40702810000000000001', "
                            "'40702810000000000002', :P)"),
             {{"F", FormIdByTableName(DM->OSMain, QStringLiteral("PAYM"), false)},
              {"S", stateId(1)},
              {"FI", currency},
              {"D", QDate::currentDate()},
              {"P", QStringLiteral("Оплата по счету 91 НДС нет")}});
        // The key is read back as the highest one, which holds as long as keys grow and nobody
        // else adds payments in between.
        return scalar(QStringLiteral("select max(ID_PAYM) from %S.PAYM")).toLongLong();
    }

    // The files window of the payment's card, the card opened by the open button of the clerk's
    // entry list, and the act done in it.
    void inFilesOfCard(TForm1 *form, qint64 payment, const std::function<void(TfrmPayFil *)> &act) {
        auto *list = openShownList<TfrmAllDoc>(form, QStringLiteral("Ввод документов"));
        ASSERT_NE(list, nullptr);
        // The data set is moved first and the grid is then set to the same row, because the open
        // button acts on the grid's current row.
        ASSERT_TRUE(list->tbPay->locate(QStringLiteral("ID_PAYM"), payment));
        list->FGrid1->setCurrentRow(list->tbPay->currentRow());
        bool opened = false;
        // The handlers may capture by reference: btOpenClick below returns after the card has
        // closed, and both run within this call.
        onModal<TfrmMaket>([&](TfrmMaket *card) {
            onModal<TfrmPayFil>([&](TfrmPayFil *files) {
                opened = true;
                act(files);
                files->reject();
            });
            card->FilExecute();
            card->reject();
        });
        list->btOpenClick();
        // Without this check a files window that did not open would leave the act undone and say
        // nothing of it here.
        EXPECT_TRUE(opened);
    }

    // Every window that writes by a plain statement, each driven as its case says, the rights of
    // its user given back after it.
    QList<PlainWriteOutcome> runPlainWrites() {
        // Filled by a case's prepare and read by its act, both of which hold it by reference. It
        // must therefore outlive the table and the loop that runs it.
        qint64 payment = 0; // the payment of a files case
        const QString file = layouts.filePath(QStringLiteral("счет.txt"));
        {
            // The inner block closes the file, and so flushes its two bytes, before a case
            // attaches it.
            QFile f(file);
            // An EXPECT and not an ASSERT, since the function returns a list and googletest's
            // fatal assertions need a void one.
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("91");
        }
        const auto rouble = [this] {
            return scalar(QStringLiteral("select ID_SFI from %S.SFI where CODE = '810'"));
        };
        // A positioning item over the entered payments, by the clerk's entry right, a rouble
        // scheme open to positioning and two rouble payments.
        const auto positioning = [&] {
            // Two cases use this preparation, and two tests run the table, so the fixed key 900091
            // is cleared first. The parameter rows go before the item they refer to.
            exec(QStringLiteral("delete from %S.NMENU_PARAMLIST where ID_NMENU = 900091"));
            exec(QStringLiteral("delete from %S.NMENU where ID_NMENU = 900091"));
            // The item is copied from the clerk's entry item, group and right included, so the
            // clerk may open it without being given anything new and loses it when his rights are
            // taken.
            exec(QStringLiteral("insert into %S.NMENU (ID_NMENU, TYPE, NUM, ID_NMENUGROUP, "
                                "MAINNAME, MENUNAME, HINT, ID_SMENU, ID_SRIGHT) select 900091, 0, "
                                "900091, ID_NMENUGROUP, MAINNAME, :N, :N, (select ID_SMENU from "
                                "%S.SMENU where CODE = 4), ID_SRIGHT from %S.NMENU where MENUNAME "
                                "= :ENTRY"),
                 {{"N", QStringLiteral("Позиционирование")},
                  {"ENTRY", QStringLiteral("Ввод документов")}});
            // The first state is the one enteredPayment gives, so the payments made below belong
            // to this item's list.
            exec(QStringLiteral("insert into %S.NMENU_PARAMLIST (ID_NMENU_PARAMLIST, ID_NMENU, "
                                "ID_SSTATE, ID_SSTATENEXT, ISEDIT) values (900091, 900091, :S, :N, "
                                "0)"),
                 {{"S", stateId(1)}, {"N", stateId(2)}});
            exec(QStringLiteral("update %S.NKS set ISPOZ = 1 where ID_SFI = :FI"),
                 {{"FI", rouble()}});
            // Two payments, because the case of marked payments asks for at least two marks.
            enteredPayment(rouble());
            enteredPayment(rouble());
        };
        // The positioning screen opened by its item on the rouble's payments and first scheme,
        // the act done in it.
        const auto inPositioning = [&](TForm1 *form, const std::function<void(TfrmPoz *)> &act) {
            QAction *item = shownAction(form, QStringLiteral("Позиционирование"));
            ASSERT_NE(item, nullptr);
            item->trigger();
            TfrmPoz *w = shownWindow<TfrmPoz>();
            ASSERT_NE(w, nullptr);
            w->SetChoice(TfrmPoz::Choice::Currency, rouble().toLongLong());
            // Choosing the currency should leave a scheme chosen as well. A zero key would mean
            // that there is nowhere to place a payment, and the write would not be tried.
            ASSERT_NE(w->choices().ID_NKS, 0);
            act(w);
            w->close();
        };
        // Placed payments: the route written and the record version moved on.
        const char *placed = "select count(ID_NKSOUTPUT) * 1000 + sum(VERSIONREC) from %S.PAYM";
        // Several cases pack a count and a sum into one number, so that both a new row and a
        // changed flag show. Thirty calendar days with twenty working give 30020; one day turned
        // off gives 30019, and a new day off gives 31020.
        const PlainWrite cases[] = {
            {"calendar day marked",
             "kontr",
             "Календарь банка",
             "select count(*) * 1000 + sum(WORKING) from %S.SCLNDRDAY",
             {},
             [](TForm1 *form, const Take &take) {
                 QAction *item = shownAction(form, QStringLiteral("Календарь банка"));
                 ASSERT_NE(item, nullptr);
                 item->trigger();
                 TfrmCalendar *w = shownWindow<TfrmCalendar>();
                 ASSERT_NE(w, nullptr);
                 // The window is already open, so its menu item has let the user through and the
                 // double click meets the loss of the right by itself.
                 take();
                 w->SMCalendar1DblClick();
                 w->close();
             }},
            {"day closed",
             "admin",
             "Закрытие дня",
             "select count(*) * 1000 + sum(ISZ) from %S.DATES",
             {},
             [](TForm1 *form, const Take &take) {
                 // The rights go while the question is on the screen, after the item has been
                 // allowed to start. A check made only on opening would let the closing through.
                 SetOkCancelHook([&](const QString &, const QString &) {
                     take();
                     return true;
                 });
                 form->Commands->Item(QStringLiteral("mmDayCl"))->trigger();
                 // The hook refers to this case's take, which ends with the case, so it is removed
                 // at once.
                 SetOkCancelHook({});
             }},
            {"day opened",
             "admin",
             "Открытие дня",
             "select count(*) * 1000 + sum(ISZ) from %S.DATES",
             {},
             [this](TForm1 *form, const Take &take) {
                 // The day closed first, while he may.
                 SetOkCancelHook([](const QString &, const QString &) { return true; });
                 form->Commands->Item(QStringLiteral("mmDayCl"))->trigger();
                 SetOkCancelHook({});
                 // A null operational day means that the day is closed. If it were still open,
                 // there would be nothing for the opening to do and the case would prove nothing.
                 ASSERT_TRUE(OperationalDay.isNull()) << boxes.join('\n').toStdString();
                 // The date picker stands for the question here: the rights are taken while it is
                 // shown, and the proposed date is accepted as it is.
                 SetDayPicker([&](const QDate &proposed) {
                     take();
                     return std::optional<QDate>(proposed);
                 });
                 form->Commands->Item(QStringLiteral("mmDayOp"))->trigger();
                 SetDayPicker({});
             }},
            {"attached file added", "oper", "Ввод документов", "select count(*) from %S.PAYFIL",
             [&] { payment = enteredPayment({}); },
             [&](TForm1 *form, const Take &take) {
                 inFilesOfCard(form, payment, [&](TfrmPayFil *files) {
                     take();
                     files->AddFile(file);
                 });
             }},
            {"attached file deleted", "oper", "Ввод документов", "select count(*) from %S.PAYFIL",
             [&] {
                 payment = enteredPayment({});
                 // FSIZE 2 agrees with the two bytes of the content.
                 exec(QStringLiteral("insert into %S.PAYFIL (ID_PAYM, NAME, FSIZE, USERNICK, "
                                     "BINARYDATA) values (:P, 'акт.txt', 2, 'oper', :B)"),
                      {{"P", payment}, {"B", QByteArray("91")}});
             },
             [&](TForm1 *form, const Take &take) {
                 inFilesOfCard(form, payment, [&](TfrmPayFil *files) {
                     // The rights are taken at this one question. The refusal comes through a box
                     // as well, and taking them again there would empty the boxes and lose it.
                     forms::SetBoxHook([&](const QString &text, const QString &, int) {
                         // The text is recorded before take clears the list, so the question drops
                         // out and what comes later, the refusal among it, stays.
                         boxes << text;
                         if (text == QStringLiteral("Удалить файл?"))
                             take();
                         return int(forms::AnswerOk);
                     });
                     files->FGrid1->setCurrentRow(0);
                     files->FGrid1->execute(files->FGrid1->Delette());
                 });
             }},
            {"user deleted by the officer", "security", "Права пользователей",
             "select count(*) from %S.USERS where USERNICK = 'leaver91'",
             [this] {
                 exec(QStringLiteral("delete from %S.USERS where USERNICK = 'leaver91'"));
                 exec(QStringLiteral("insert into %S.USERS (ID_USERS, USERNICK, USERNAME) values "
                                     "(900091, 'leaver91', :N)"),
                      {{"N", QStringLiteral("Уходящий сотрудник")}});
             },
             [this](TForm1 *form, const Take &take) {
                 onModal<TfrmAdmin>([&](TfrmAdmin *w) {
                     // The row is found by the login in the first column. A table cell may have no
                     // item, so that is tested before its text is read.
                     for (int r = 0; r < w->sgUsr->rowCount(); ++r)
                         if (w->sgUsr->item(r, 0) &&
                             w->sgUsr->item(r, 0)->text() == QLatin1String("leaver91"))
                             w->sgUsr->setCurrentCell(r, 0);
                     // The administrators' window asks through a hook of its own, with its own
                     // answer codes, unlike the lists above that ask through forms::SetBoxHook.
                     SetMessageBoxHook([&](const QString &text, const QString &, int) {
                         boxes << text;
                         if (text == QStringLiteral("Удалить пользователя?"))
                             take();
                         return int(AnswerYes);
                     });
                     w->btDel->click();
                     w->reject();
                 });
                 form->Commands->Item(QStringLiteral("mmRight"))->trigger();
             }},
            {"program disconnected", "admin", "Отключить пользователя",
             "select count(*) from %S.WORKUSERS where ENDREASON is not null",
             [this] {
                 // Another program at work, and right 90 given to the administrator as the
                 // officer gives it.
                 exec(QStringLiteral("delete from %S.WORKUSERS where SERIAL = 'program-91'"));
                 exec(QStringLiteral("insert into %S.WORKUSERS (SERIAL, SID, OSUSER, USERID, "
                                     "MACHINE, PROGRAM, PROCESS, STARTED, ALIVE) values "
                                     "('program-91', 910091, 'clerk', 'oper', 'desk-9', "
                                     "'tarvoltine', '910091', :T, :T)"),
                      {{"T", QDateTime::currentDateTime()}});
                 // The right is removed before it is given, so that a grant left by an earlier run
                 // does not become a second row.
                 exec(QStringLiteral("delete from %S.URIGHT where USERNICK = 'admin' and "
                                     "ID_SRIGHT = (select ID_SRIGHT from %S.SRIGHT where CODE = "
                                     "90)"));
                 exec(QStringLiteral("insert into %S.URIGHT (USERNICK, ID_SRIGHT) select "
                                     "'admin', ID_SRIGHT from %S.SRIGHT where CODE = 90"));
             },
             [this](TForm1 *form, const Take &take) {
                 onModal<TFrmWorkUsers>([&](TFrmWorkUsers *w) {
                     db::DataSet *ds = w->dataSet();
                     ASSERT_TRUE(
                         ds->locate(QStringLiteral("SERIAL"), QStringLiteral("program-91")));
                     w->grid()->setCurrentRow(ds->currentRow());
                     forms::SetBoxHook([&](const QString &text, const QString &, int) {
                         boxes << text;
                         // Only the beginning is compared, which leaves the rest of the question
                         // free to name the program or user.
                         if (text.startsWith(QStringLiteral("Отключить пользователя")))
                             take();
                         return int(forms::AnswerOk);
                     });
                     w->grid()->execute(w->grid()->KillUser());
                     w->reject();
                 });
                 form->Commands->Item(QStringLiteral("mmUsers"))->trigger();
             },
             [this] {
                 // The administrator has other cases in this table and in its second run, and this
                 // right is not normally his. The loop calls undo after his rights are given back,
                 // so the extra right does not return with them.
                 exec(QStringLiteral("delete from %S.URIGHT where USERNICK = 'admin' and "
                                     "ID_SRIGHT = (select ID_SRIGHT from %S.SRIGHT where CODE = "
                                     "90)"));
             }},
            {"marked payments placed", "oper", "Позиционирование", placed, positioning,
             [&](TForm1 *form, const Take &take) {
                 inPositioning(form, [&](TfrmPoz *w) {
                     markAll(w->FGrid1, w->ODSPaymB);
                     // With fewer than two marks the case would not test the placing of several
                     // payments at once.
                     ASSERT_GE(w->FGrid1->dbGrid()->markedRows().size(), 2);
                     take();
                     w->FGrid1->execute(w->FGrid1->Next());
                 });
             }},
            {"current payment placed", "oper", "Позиционирование", placed, positioning,
             [&](TForm1 *form, const Take &take) {
                 inPositioning(form, [&](TfrmPoz *w) {
                     w->FGrid1->setCurrentRow(0);
                     // The same Next action takes the marked payments when there are marks. With
                     // none it falls to the current row, which is the second way to place a
                     // payment.
                     w->FGrid1->dbGrid()->clearMarks();
                     ASSERT_TRUE(w->FGrid1->dbGrid()->markedRows().isEmpty());
                     take();
                     w->FGrid1->execute(w->FGrid1->Next());
                 });
             }},
        };
        QList<PlainWriteOutcome> outcomes;
        // Declared outside the loop so that one connection serves the whole table. It is opened in
        // the first pass, after start, when the main session can tell its database and schema.
        db::Session other; // another program of the installation
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            PlainWriteOutcome o;
            o.what = QString::fromUtf8(c.what);
            auto form = start(QString::fromUtf8(c.user));
            if (c.prepare) {
                c.prepare();
                DM->OSMain.commit();
                // The program has read its menus by now, so a right or an item added by prepare
                // would not be seen without reading them again.
                form->ApplyRightsAndMenus();
            }
            if (!other.isOpen())
                other.open(DM->OSMain.database(), DM->OSMain.schema());
            const auto stored = [&] { return scalar(QString::fromUtf8(c.stored)).toLongLong(); };
            const QString user = QString::fromUtf8(c.user);
            qint64 atTake = -1;
            // The starting value is read at this moment and not before the act, because an act may
            // change the same data lawfully first: the day opened case closes the day, and that
            // must not count as a stored write. The boxes are cleared last, so what follows
            // belongs to the refused write.
            const Take take = [&] {
                holdRights(user, false);
                atTake = stored();
                boxes.clear();
            };
            c.act(form.get(), take);
            // Read before the rights return and before undo, both of which may change the data.
            const qint64 after = stored();
            holdRights(user, true);
            if (c.undo) {
                c.undo();
                DM->OSMain.commit();
            }
            // The cases leave hooks that refer to locals of an act that has ended. These two
            // replace them with ones that record and agree, before anything else can ask a
            // question.
            SetMessageBoxHook([this](const QString &text, const QString &, int) {
                boxes << text;
                return int(AnswerYes);
            });
            forms::SetBoxHook([this](const QString &text, const QString &, int) {
                boxes << text;
                return int(forms::AnswerOk);
            });
            // atTake keeps its -1 when take was not called, and then the comparison on the next
            // line says nothing about the write.
            o.taken = atTake != -1;
            o.stored = after != atTake;
            o.refused = anyContains(
                boxes,
                QStringLiteral("Нет права на пункт меню «%1»").arg(QString::fromUtf8(c.item)));
            o.boxes = boxes.join(QStringLiteral(" | "));
            // The shared session is examined before the day is reopened below, since that runs
            // statements of its own and would blur what the case left.
            o.left = leftBehindBy(DM->OSMain, other);
            // The day opened case ends with the day closed when its write is refused, and the day
            // closed case does when its write gets through. Reopening needs the rights, which are
            // back by now; the boxes have already been copied.
            if (OperationalDay.isNull()) { // the day open again for the cases after
                SetDayPicker([](const QDate &proposed) { return std::optional<QDate>(proposed); });
                form->Commands->Item(QStringLiteral("mmDayOp"))->trigger();
                SetDayPicker({});
            }
            stop(form);
            outcomes << o;
        }
        return outcomes;
    }
};

// Every window that writes by a plain statement rather than through a data set, opened by its
// user through his menu: his rights taken away by another session while the window or its
// question is open, the write says the item's refusal, stores nothing and leaves nothing open.
TEST_F(PlainWrites, EveryPlainWriteOfAWindowWaitsForTheRightItActsUnder) {
    TDM dm;
    // An EXPECT for each outcome lets one run name all the cases that fail.
    for (const PlainWriteOutcome &o : runPlainWrites())
        EXPECT_TRUE(o.held()) << o.told();
}

// The table above catches a window whose units ask no right: with the check of the acting right
// taken out of the database layer, no case holds.
TEST_F(PlainWrites, WithoutTheActingCheckNoPlainWriteHolds) {
    TDM dm;
    // The object must live through runPlainWrites, so it is a named local and not a temporary that
    // would end with its own statement.
    const WithoutActingCheck unchecked;
    for (const PlainWriteOutcome &o : runPlainWrites()) {
        // held() can also be false because the act did not reach its take, so this alone does not
        // show that the write got through; the stored check below adds that.
        EXPECT_FALSE(o.held()) << o.told();
        // Each write is stored, but the officer's delete: his standing, read under the registry's
        // lock, still refuses it in its own words.
        if (o.what != QLatin1String("user deleted by the officer")) {
            EXPECT_TRUE(o.stored) << o.told();
        }
    }
}

// The security officer administers users by his right 10: taken away by another session, the
// menu built before opens nothing, and a user editor open already stores no new user.
TEST_F(SettingsWindows, TheUserAdministrationActsOnlyWhileItsOfficerHoldsHisRight) {
    TDM dm;
    auto form = start(QStringLiteral("security"));
    const QString refusal = QStringLiteral("Нет права на пункт меню «Права пользователей»");
    QAction *item = form->Commands->Item(QStringLiteral("mmRight"));
    ASSERT_TRUE(item && item->isVisible());
    const auto users = [this] {
        return scalar(QStringLiteral("select count(*) from %S.USERS where USERNICK = 'clerk2'"))
            .toInt();
    };

    // The editor of a new user, his login and password typed, then the right taken away.
    QString kept;
    // Three modal windows lie one within another: the list of users, the editor of a new one and
    // the password box. Each handler is set before the click that opens its window.
    onModal<TfrmAdmin>([&](TfrmAdmin *f) {
        onModal<TfrmEdUser>([&](TfrmEdUser *ed) {
            ed->edLogin->setText(QStringLiteral("clerk2"));
            // The right goes after the login is typed and before OK, so both the list and the
            // editor were opened lawfully and it is the save that has to refuse.
            holdRights(QStringLiteral("security"), false);
            boxes.clear();
            // Set before OK is clicked, because that click opens the password box and waits for
            // it. The two entries agree, so a mismatch cannot be the cause of the refusal.
            onModal<TfrmEdPassw>([](TfrmEdPassw *pw) {
                pw->ed1->setText(QStringLiteral("clerk2-pw"));
                pw->ed2->setText(QStringLiteral("clerk2-pw"));
                pw->btOk->click();
            });
            ed->btOk->click();
            // An editor that closed leaves an empty text, so the later comparison with clerk2
            // checks two things at once: that the window stayed open and that the login was kept.
            kept = ed->isVisible() ? ed->edLogin->text() : QString();
            if (ed->isVisible())
                ed->btCancel->click();
        });
        f->btAdd->click();
        f->reject();
    });
    item->trigger();
    // The whole list is compared: one box with the refusal and nothing besides.
    EXPECT_EQ(boxes, QStringList{refusal});
    EXPECT_EQ(kept, QStringLiteral("clerk2"));
    EXPECT_EQ(users(), 0);

    // A menu built while he held the right, which is then taken away: its item opens nothing.
    holdRights(QStringLiteral("security"), true);
    // The menu is built again with the right held and then deliberately left alone when the right
    // goes, so the item stays enabled. A disabled item would ignore the trigger and show no
    // refusal.
    form->ApplyRightsAndMenus();
    ASSERT_TRUE(item->isEnabled());
    holdRights(QStringLiteral("security"), false);
    boxes.clear();
    EXPECT_FALSE(opensModal<TfrmAdmin>([item] { item->trigger(); }));
    EXPECT_EQ(boxes, QStringList{refusal});
    holdRights(QStringLiteral("security"), true);
    stop(form);
}

// The clerk's entry list opened while he could enter documents: his rights taken away, its new
// document (Ctrl+N) says why and opens no card.
TEST_F(SettingsWindows, AListsNewDocumentWaitsForItsEntryRight) {
    TDM dm;
    auto form = start(QStringLiteral("oper"));
    TfrmAllDoc *list = openShownList<TfrmAllDoc>(form.get(), QStringLiteral("Ввод документов"));
    ASSERT_NE(list, nullptr);
    // The action must be enabled while the right is held; otherwise the trigger below would do
    // nothing and the missing card would prove nothing.
    ASSERT_TRUE(list->FGrid1->New()->isEnabled());
    holdRights(QStringLiteral("oper"), false);
    boxes.clear();
    const bool opened = opensModal<TfrmMaket>([list] { list->FGrid1->New()->trigger(); });
    // The rights are returned before the checks, since a failed ASSERT leaves the test at once and
    // would leave the clerk without them.
    holdRights(QStringLiteral("oper"), true);
    EXPECT_FALSE(opened);
    // Fatal, because the next check reads the first box and there has to be one.
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(
        boxes[0].startsWith(QStringLiteral("Новый документ не создан: у пользователя нет права")))
        << boxes[0].toStdString();
    stop(form);
}

} // namespace
