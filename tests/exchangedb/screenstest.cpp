// The node list and editor, the session repeat dialog and the reception rules screens, offscreen
// on the data module's session: block all, file and IP switching, saving on close, the rules'
// enabling and checks by class, and the letter cache emptied when the list closes.
#include "core/datamodule.h"
#include "db/dataset.h"
#include "db/query.h"
#include "exchange/exchange.h"
#include "exchange/frgate.h"
#include "exchange/frsrec.h"
#include "server/server.h"
#include "testdb.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Drives the gate and reception rules screens through their widgets and checks the result in the
// database. Modal dialogs block the test, so whenShown() is called before the call that opens one:
// its zero timer fires inside the dialog's own event loop, runs the action on the active modal
// widget, and rejects a dialog left open so that the test can go on. The fixture opens the data
// module's shared session on a test database, seeds the reference tables and replaces the message
// boxes with hooks that record their texts.
template <typename Dialog> void whenShown(std::function<void(Dialog *)> action) {
    QTimer::singleShot(0, [action] {
        auto *dialog = qobject_cast<Dialog *>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        action(dialog);
        if (dialog->isVisible()) {
            ADD_FAILURE() << "the dialog stayed open";
            dialog->reject();
        }
    });
}

// Common ground of the tests: a schema with reception classes, states and one signature type, but
// no nodes and no reception rules, which each test adds for itself. Every test gets a new fixture
// object, so the recorded boxes and the prepared answer start afresh.
class Screens : public ::testing::Test {
protected:
    void SetUp() override {
        server::registerPackages();
        s().open(db.database(), db.schema());
        server::installSchema(s());
        // Nobody signed on to an empty own registry: the first administrator, who holds the
        // right of every screen.
        NOFERROWIN = true;
        // Identifiers and codes differ on purpose of the lookups: ID_SREC 3 is class 10 and
        // ID_SREC 4 is class 20. The rules and the class list in the tests below use the
        // identifier, while GetRecClassCode() returns the code.
        for (const auto &[id, code] : {std::pair{1, 1}, {2, 2}, {3, 10}, {4, 20}})
            exec(QStringLiteral("insert into %1.srec (ID_SREC, CODE, TEXT) values (:I, :C, :T)"),
                 {{"I", id}, {"C", code}, {"T", QStringLiteral("Класс %1").arg(code)}});
        for (int state : {1, 2, 3})
            exec(QStringLiteral("insert into %1.sstate (ID_SSTATE, CODE, TEXT) values (:S, :S, "
                                ":T)"),
                 {{"S", state}, {"T", QStringLiteral("Состояние %1").arg(state)}});
        exec(
            QStringLiteral("insert into %1.ssign (ID_SSIGN, CODE, TEXT) values (1, 7, 'Подпись')"));
        s().commit();
        FIELDVERSION = QStringLiteral("VERSIONREC");
        // Two kinds of box are caught, both recorded as "caption|text". This one is answered with
        // OK whatever the test has set.
        SetMessageBoxHook([this](const QString &text, const QString &caption, int) {
            boxes << caption + QLatin1Char('|') + text;
            return int(AnswerOk);
        });
        // The answer is read when the box comes up, so a test may change boxAnswer between two
        // dialogs.
        forms::SetBoxHook([this](const QString &text, const QString &caption, int) {
            boxes << caption + QLatin1Char('|') + text;
            return boxAnswer;
        });
    }
    void TearDown() override {
        // Both hooks hold a pointer to this fixture and must be gone before it is destroyed.
        forms::SetBoxHook({});
        SetMessageBoxHook({});
        s().rollback();
        s().close();
        NOFERROWIN = false;
    }
    db::Session &s() { return DM->OSMain; }
    // Runs one statement on the shared session, with %1 replaced by the schema and the binds named
    // without their colon. It does not commit: the callers do that when their rows are complete.
    void exec(const QString &sql, const QVariantMap &binds = {}) {
        db::Query q(s(), sql.arg(s().schema()));
        for (auto it = binds.cbegin(); it != binds.cend(); ++it)
            q.bind(it.key(), it.value());
        q.execute();
    }
    QVariant scalar(const QString &sql) {
        db::Query q(s());
        return q.scalar(sql.arg(s().schema()));
    }
    // Inserts a node with its number alone, then sets the given columns one update at a time, so a
    // test names just the columns it cares about. An invalid QVariant serves as a null value.
    void addNode(int id, int code, const QVariantMap &values = {}) {
        exec(QStringLiteral("insert into %1.node (ID_NODE, CODE) values (:I, :C)"),
             {{"I", id}, {"C", code}});
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            exec(QStringLiteral("update %1.node set %2 = :V where ID_NODE = :I")
                     .arg(QStringLiteral("%1"), it.key()),
                 {{"V", it.value()}, {"I", id}});
        s().commit();
    }

    // Members are destroyed in reverse order, so the data module goes before the database its
    // session was opened on; TearDown() has closed the session by then.
    testdb::TestDatabase db;
    TDM dm;
    QStringList boxes;
    int boxAnswer = forms::AnswerOk;
};

TEST_F(Screens, NodeListBlocksEveryNodeIncludingEmptyFlags) {
    addNode(1, 5, {{"BLKINP", QVariant()}, {"BLKOUT", QVariant()}});
    addNode(2, 6, {{"BLKINP", 1}, {"BLKOUT", 0}});
    TfrmGate list(nullptr);
    list.FormCreate();
    EXPECT_EQ(list.tbGate->fetchedRows(), 2);
    const struct {
        QAction *action;
        const char *column;
        int value;
    } cases[] = {{list.miBlkInpAll, "BLKINP", 1},
                 {list.miUnbInpAll, "BLKINP", 0},
                 {list.miBlkOutAll, "BLKOUT", 1},
                 {list.miUnbOutAll, "BLKOUT", 0}};
    for (const auto &c : cases) {
        // Node 1's flag goes back to null before each action. In SQL a null equals neither 0 nor
        // 1, so an update that picked its rows by the opposite value would pass this node by and
        // the count would be 1 instead of 2.
        exec(QStringLiteral("update %1.node set %2 = null where ID_NODE = 1")
                 .arg(QStringLiteral("%1"), QLatin1String(c.column)));
        s().commit();
        c.action->trigger();
        EXPECT_EQ(scalar(QStringLiteral("select count(*) from %1.node where ") +
                         QLatin1String(c.column) + QStringLiteral(" = ") + QString::number(c.value))
                      .toInt(),
                  2)
            << c.column << c.value;
    }
    // None of the four actions may ask or report anything.
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join(u'\n').toStdString();
}

TEST_F(Screens, NodeListShowsItsReceiveAndSendMenus) {
    TfrmGate list(nullptr);
    list.FormCreate();
    list.show();
    QMenuBar *bar = list.FGrid->MMenu();
    EXPECT_TRUE(bar->isVisible());
    QStringList menus;
    // Each entry joins a menu's text with the number of its actions, so "Прием:2" stands for the
    // receive menu with two of them.
    for (QAction *a : bar->actions())
        menus << a->text() + QLatin1Char(':') + QString::number(a->menu()->actions().size());
    EXPECT_EQ(menus, (QStringList{QStringLiteral("Прием:2"), QStringLiteral("Отправка:2")}));
    // The grid's pop-up menu offers them too, once however often it opens.
    QMenu *popup = list.FGrid->PMenu();
    for (int shown = 0; shown < 2; ++shown) {
        emit popup->aboutToShow();
        QStringList texts;
        for (QAction *a : popup->actions())
            texts << a->text();
        EXPECT_EQ(texts.count(QStringLiteral("Прием")), 1);
        EXPECT_EQ(texts.last(), QStringLiteral("Отправка"));
    }
}

TEST_F(Screens, NodeEditorSwitchesKindKeepingAddressAndSavesOnClose) {
    // ISCALL is 2 rather than 1 to show that the check box, which knows ticked and unticked, does
    // not flatten the stored value when the node is saved.
    addNode(1, 5,
            {{"CONNECTTYPE", 1},
             {"ADDRESS", "10.0.0.5"},
             {"PORT", 7001},
             {"ISCALL", 2},
             {"DIROUT", "/tmp/out"}});
    TfrmGate list(nullptr);
    list.FormCreate();
    list.tbGate->setCurrentRow(0);
    whenShown<TfrmEdGate>([](TfrmEdGate *d) {
        EXPECT_FALSE(d->edCode->isEnabled()) << "an existing node keeps its number";
        EXPECT_TRUE(d->rbIp->isChecked());
        EXPECT_TRUE(d->cbCall->isChecked()) << "ISCALL 2 shows ticked";
        EXPECT_FALSE(d->Button1->isEnabled());
        EXPECT_FALSE(d->edDirOut->isEnabled());
        // The handshake of an IP node is checked against its key, enciphered or not.
        EXPECT_TRUE(d->edKeyId->isEnabled());
        d->edKeyId->setText(QStringLiteral("filial-key"));
        // QLineEdit emits textEdited for typing but not for setText(), so the tests emit it
        // themselves after each change to stand for the user's input.
        emit d->edKeyId->textEdited(d->edKeyId->text());
        d->rbFile->click();
        EXPECT_TRUE(d->edKeyId->isEnabled());
        EXPECT_TRUE(d->Button1->isEnabled());
        EXPECT_FALSE(d->edAddress->isEnabled());
        d->rbIp->click();
        d->edText->setText(QStringLiteral("Филиал"));
        emit d->edText->textEdited(d->edText->text());
        d->btSave->click();
    });
    EXPECT_TRUE(list.ShowNodeEditor(false));
    // The queries need no condition, as the table holds this one node.
    const QList<QVariant> row = {scalar(QStringLiteral("select CONNECTTYPE from %1.node")),
                                 scalar(QStringLiteral("select ADDRESS from %1.node")),
                                 scalar(QStringLiteral("select PORT from %1.node")),
                                 scalar(QStringLiteral("select ISCALL from %1.node")),
                                 scalar(QStringLiteral("select TEXT from %1.node")),
                                 scalar(QStringLiteral("select KEYID from %1.node"))};
    EXPECT_EQ(row[0].toInt(), 1);
    EXPECT_EQ(row[1].toString(), QStringLiteral("10.0.0.5"));
    EXPECT_EQ(row[2].toInt(), 7001);
    EXPECT_EQ(row[3].toInt(), 2) << "ISCALL stays 2 unless clicked";
    EXPECT_EQ(row[4].toString(), QStringLiteral("Филиал"));
    EXPECT_EQ(row[5].toString(), QStringLiteral("filial-key"));

    // Closing with a change asks; Yes saves it.
    boxAnswer = forms::AnswerYes;
    whenShown<TfrmEdGate>([](TfrmEdGate *d) {
        // BLKOUT was never set, so the first click ticks it, and closing with Yes stores 1.
        d->cbBlkOut->click();
        d->close();
    });
    EXPECT_TRUE(list.ShowNodeEditor(false));
    EXPECT_TRUE(boxes.contains(QStringLiteral("Сообщение|Запись изменена, сохранить?")));
    EXPECT_EQ(scalar(QStringLiteral("select BLKOUT from %1.node")).toInt(), 1);

    // No drops it.
    boxAnswer = forms::AnswerNo;
    whenShown<TfrmEdGate>([](TfrmEdGate *d) {
        // This click unticks the flag. After No the editor returns false and the stored 1 remains,
        // which shows that the change was dropped.
        d->cbBlkOut->click();
        d->close();
    });
    EXPECT_FALSE(list.ShowNodeEditor(false));
    EXPECT_EQ(scalar(QStringLiteral("select BLKOUT from %1.node")).toInt(), 1);
}

// A new node is proposed for the workstation's own number, without which its exchange would
// leave the node out.
TEST_F(Screens, NewNodeAndAnEmptySessionRepeatAsksForSessionZero) {
    const QList<int> arms = ARMSList;
    ARMSList = {3, 5};
    // The list is global, so its old value is put back by a destructor, which also runs when a
    // failed ASSERT leaves the test early.
    struct Restore {
        QList<int> arms;
        ~Restore() { ARMSList = arms; }
    } restore{arms};
    TfrmGate list(nullptr);
    list.FormCreate();
    whenShown<TfrmEdGate>([](TfrmEdGate *d) {
        EXPECT_TRUE(d->edCode->isEnabled());
        EXPECT_TRUE(d->rbFile->isChecked());
        d->edCode->setText(QStringLiteral("9"));
        emit d->edCode->textEdited(d->edCode->text());
        d->btSave->click();
    });
    list.btAddClick();
    EXPECT_EQ(scalar(QStringLiteral("select CODE from %1.node")).toInt(), 9);
    // The editor was given the number 9 and nothing else: ARMID 3 is the first entry of ARMSList,
    // and ISCRYP 1 comes from the new record too.
    EXPECT_EQ(scalar(QStringLiteral("select ARMID from %1.node")).toInt(), 3);
    EXPECT_EQ(scalar(QStringLiteral("select ISCRYP from %1.node")).toInt(), 1);

    ExchangeSettings settings;
    settings.Schema = s().schema();
    settings.OwnNode = 1;
    GateFile gate(s(), settings);
    gate.Start();
    // OK is pressed with no session entered, and the question that follows must name session 0.
    whenShown<TfrmRepeat>([](TfrmRepeat *d) {
        EXPECT_TRUE(d->edNode->isReadOnly());
        EXPECT_EQ(d->edNode->text(), QStringLiteral("9"));
        d->btOk->click();
    });
    AskSessionRepeat(&gate, 9, QStringLiteral("/nonexistent"));
    // Exactly one box in the whole test: saving the new node must have raised none. The ASSERT
    // also guards the access to boxes[0] below.
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].contains(QStringLiteral("Повтор сеанса 0 на узел 9")))
        << boxes[0].toStdString();
}

TEST_F(Screens, ReceptionRuleEnablingAndChecksByClass) {
    TForm_srec list(nullptr);
    list.FormCreate();
    // A new rule: only the class is enabled; class 20 enables the letter and the macro names.
    whenShown<TFedit_nrec>([](TFedit_nrec *d) {
        EXPECT_TRUE(d->lcClass->isEnabled());
        for (QWidget *w : {static_cast<QWidget *>(d->edLetter), static_cast<QWidget *>(d->lcToOk),
                           static_cast<QWidget *>(d->edMacroFile)})
            EXPECT_FALSE(w->isEnabled());
        // Item data is the ID_SREC, so 4 selects class 20.
        d->lcClass->setCurrentIndex(d->lcClass->findData(4));
        EXPECT_TRUE(d->edLetter->isEnabled());
        EXPECT_TRUE(d->edMacroFile->isEnabled());
        EXPECT_FALSE(d->lcSignCheck->isEnabled());
        d->edLetter->setText(QStringLiteral("   "));
        emit d->edLetter->textEdited(d->edLetter->text());
        // The first of three attempts to save. Three spaces count as an empty letter, so the box
        // about the record type appears and the dialog stays.
        d->Button1->click();
        EXPECT_TRUE(d->isVisible()) << "a blank letter stays";
        d->edLetter->setText(QStringLiteral("TXT"));
        emit d->edLetter->textEdited(d->edLetter->text());
        d->edMacroFile->setText(QStringLiteral(" recv.kav "));
        emit d->edMacroFile->textEdited(d->edMacroFile->text());
        d->edMacroProc->setText(QStringLiteral("  "));
        emit d->edMacroProc->textEdited(d->edMacroProc->text());
        // The second attempt has a macro file but a blank procedure, which gives the second box.
        // The third, with both filled, saves and closes the dialog.
        d->Button1->click();
        d->edMacroProc->setText(QStringLiteral(" Take "));
        emit d->edMacroProc->textEdited(d->edMacroProc->text());
        d->Button1->click();
    });
    list.Button2Click();
    EXPECT_EQ(boxes,
              (QStringList{QStringLiteral(" Ошибка |Не заполнено поле \"Тип записи\""),
                           QStringLiteral(" Ошибка |Не заполнено поле \"Макропроцедура\"")}));
    // The names were entered as " recv.kav " and " Take ", so the joined result shows that the
    // outer spaces are trimmed on saving.
    EXPECT_EQ(
        scalar(QStringLiteral("select MACROFILE || '/' || MACROPROC from %1.nrec")).toString(),
        QStringLiteral("recv.kav/Take"));

    // A document rule changed to a receipt's (class 2) loses its signature types and keeps its
    // state on failure, the state of the documents the other node refuses.
    exec(QStringLiteral("insert into %1.nrec (ID_NREC, LETTER, ID_SREC, ID_SSIGN_CHECK, "
                        "ID_SSIGN_POST, ID_SSTATE_TOOK, ID_SSTATE_TOFOO) values (50, 'D', 1, 1, "
                        "1, 2, 3)"));
    s().commit();
    // The row was inserted past the list's data set, which must be read again before locate() can
    // find it.
    list.Tp_nrec->refresh();
    ASSERT_TRUE(list.Tp_nrec->locate(QStringLiteral("ID_NREC"), 50));
    whenShown<TFedit_nrec>([](TFedit_nrec *d) {
        EXPECT_TRUE(d->lcSignCheck->isEnabled());
        EXPECT_FALSE(d->lcFrom->isEnabled());
        d->lcClass->setCurrentIndex(d->lcClass->findData(2));
        EXPECT_FALSE(d->lcSignCheck->isEnabled());
        EXPECT_TRUE(d->lcToFoo->isEnabled());
        EXPECT_TRUE(d->lcFrom->isEnabled());
        // The state enabled by class 2 gets a value, so the saved row proves that it is written
        // along with the cleared signature types.
        d->lcFrom->setCurrentIndex(d->lcFrom->findData(1));
        d->Button1->click();
    });
    list.edit(QStringLiteral(" Редактирование"));
    // One count checks the whole row: it is 1 if the class, both nulls and the three states all
    // match, and 0 if any of them differs.
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from %1.nrec where ID_NREC = 50 and ID_SREC "
                                    "= 2 and ID_SSIGN_CHECK is null and ID_SSIGN_POST is null and "
                                    "ID_SSTATE_TOFOO = 3 and ID_SSTATE_FROM = 1 and "
                                    "ID_SSTATE_TOOK = 2"))
                  .toInt(),
              1);
}

TEST_F(Screens, ClosingTheRulesListEmptiesTheLetterCache) {
    exec(QStringLiteral("insert into %1.nrec (ID_NREC, LETTER, ID_SREC) values (1, 'A', 3)"));
    s().commit();
    TRecRecordList &records = ReceiveCaches().Records;
    {
        // The cache is emptied first, as it may hold letters read earlier, then filled by looking
        // up 'A' while 'B' does not exist yet. The block ends the lock before the form is opened
        // and closed.
        TSafeListLock lock(records);
        records.Clear();
        EXPECT_EQ(records.GetRecClassCode(s(), QStringLiteral("A")), 10);
    }
    exec(QStringLiteral("insert into %1.nrec (ID_NREC, LETTER, ID_SREC) values (2, 'B', 3)"));
    s().commit();
    {
        TForm_srec list(nullptr);
        list.FormCreate();
        // The form is not shown here, so its close handler is called directly.
        list.FormClose();
    }
    TSafeListLock lock(records);
    EXPECT_EQ(records.GetRecClassCode(s(), QStringLiteral("B")), 10);
    // Leaves no letters of this test's rules in the shared cache.
    records.Clear();
}

// Pictures of the gate and reception rules screens for a look by eye (run on request:
// --gtest_also_run_disabled_tests with TARV_SHOTS_DIR set).
TEST_F(Screens, DISABLED_PicturesOfTheGateScreens) {
    const QString dir = qEnvironmentVariable("TARV_SHOTS_DIR");
    ASSERT_FALSE(dir.isEmpty());
    // One node of each kind, file (CONNECTTYPE 0) and IP (1), so that both states of the editor
    // are pictured. The loop below expects them in rows 0 and 1.
    addNode(1, 5,
            {{"TEXT", QStringLiteral("Головной офис")},
             {"CONNECTTYPE", 0},
             {"DIRINP", "/var/spool/inp"},
             {"DIROUT", "/var/spool/out"},
             {"BLKINP", 0},
             {"BLKOUT", 1}});
    addNode(2, 6,
            {{"TEXT", QStringLiteral("Филиал")},
             {"CONNECTTYPE", 1},
             {"ADDRESS", "10.0.0.5"},
             {"PORT", 7001},
             {"ISCALL", 2}});
    exec(QStringLiteral("insert into %1.nrec (ID_NREC, LETTER, ID_SREC, ID_SSIGN_CHECK, "
                        "ID_SSTATE_TOOK, ID_SSTATE_TOFOO) values (50, 'D', 1, 1, 2, 3)"));
    exec(QStringLiteral("insert into %1.nrec (ID_NREC, LETTER, ID_SREC, MACROFILE, MACROPROC) "
                        "values (51, 'TXT', 4, 'recv.kav', 'Take')"));
    s().commit();

    TfrmGate list(nullptr);
    list.FormCreate();
    list.show();
    EXPECT_TRUE(list.grab().save(dir + "/gate-list.png"));
    for (const auto &[row, name] : {std::pair{0, "gate-edit-file.png"}, {1, "gate-edit-ip.png"}}) {
        list.tbGate->setCurrentRow(row);
        const QString file = dir + QLatin1Char('/') + QLatin1String(name);
        // The path is captured by value, so the queued action does not depend on the loop's
        // variable.
        whenShown<TfrmEdGate>([file](TfrmEdGate *d) {
            EXPECT_TRUE(d->grab().save(file));
            // Cancelling after the picture leaves the node as it was.
            d->btCancel->click();
        });
        list.ShowNodeEditor(false);
    }

    ExchangeSettings settings;
    settings.Schema = s().schema();
    settings.OwnNode = 1;
    GateFile gate(s(), settings);
    gate.Start();
    whenShown<TfrmRepeat>([&dir](TfrmRepeat *d) {
        EXPECT_TRUE(d->grab().save(dir + "/gate-repeat.png"));
        // Cancel closes the dialog without asking for a repeat.
        d->btCancel->click();
    });
    AskSessionRepeat(&gate, 5, QStringLiteral("/nonexistent"));

    TForm_srec rules(nullptr);
    rules.FormCreate();
    rules.show();
    EXPECT_TRUE(rules.grab().save(dir + "/srec-list.png"));
    for (const auto &[id, name] :
         {std::pair{50, "srec-edit-class1.png"}, {51, "srec-edit-class20.png"}}) {
        // Rule 50 is of class 1 and rule 51, through ID_SREC 4, of class 20; the two enable
        // different fields. A rule that is not found ends the test, as the editor would otherwise
        // show another one.
        ASSERT_TRUE(rules.Tp_nrec->locate(QStringLiteral("ID_NREC"), id));
        const QString file = dir + QLatin1Char('/') + QLatin1String(name);
        whenShown<TFedit_nrec>([file](TFedit_nrec *d) {
            EXPECT_TRUE(d->grab().save(file));
            d->reject();
        });
        rules.edit(QStringLiteral(" Редактирование"));
    }
    rules.FormClose();
}

} // namespace
