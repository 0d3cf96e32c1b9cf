// The menu editors: item set-up per action, checks and one-transaction save, hot-key capture,
// linked-form choosers over fixture forms, the items editor's lists and moves, the main-menu
// groups with their system groups, and the hot keys of the fixed items.
#include "admin/admin.h"
#include "admin/editmenu.h"
#include "admin/fredmkey.h"
#include "admin/frlnkfrm.h"
#include "admin/frmenu.h"
#include "admin/frmkey.h"
#include "admin/scrusermenu.h"
#include "core/core.h"
#include "db/dataset.h"
#include "db/dberror.h"
#include "db/ddl.h"
#include "db/query.h"
#include "listframe.h"
#include "server/server.h"
#include "testdb.h"

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

namespace {

// Key of the one SRIGHT row that SetUp inserts. Items built here carry it in ID_SRIGHT, because
// the item check names the access right as unfilled when it is 0.
constexpr int Right = 501;
// NFORM keys of the forms that addForms inserts. They also appear as plain digits at the start of
// the expected chooser rows, such as "2|- Платеж вход||||", so a changed number has to be changed
// there too.
constexpr int PayForm = 1, PaySub = 2, DepForm = 10, DepSub = 11, OtherForm = 20;

// Gives each test its own database with the schema installed, the actions, one right and two hot
// keys already committed, and message boxes answered without a user. gtest makes a new fixture
// object per test, so boxes starts out empty and nothing stored by one test is seen by the next.
class MenuEditors : public ::testing::Test {
protected:
    // The order matters: s() goes through the global DM, so the TDM must exist before the session
    // is opened, and the schema must be installed before the first insert.
    void SetUp() override {
        server::registerPackages();
        dm = std::make_unique<TDM>();
        s().open(database.database(), database.schema());
        server::installSchema(s());
        s().commit();
        // Keeps each box text for the tests to read and answers Yes, so no box waits for a user.
        // The lambda holds this, which is why TearDown takes the hook off again.
        SetMessageBoxHook([this](const QString &text, const QString &, int) {
            boxes << text;
            return int(AnswerYes);
        });
        NOFERROWIN = true;
        // An action's key is 100 plus its code, so ID_SMENU 110 in a test means action 10 and 122
        // means action 22. A code left out here would not turn up in the action lists either.
        for (int code : {1, 2, 3, 4, 5, 10, 20, 21, 22, 23, 24, 99})
            insert("SMENU", {"ID_SMENU", "CODE", "TEXT"},
                   {100 + code, code, QStringLiteral("Действие %1").arg(code)});
        insert("SRIGHT", {"ID_SRIGHT", "CODE", "TEXT"}, {Right, 1, QStringLiteral("Право")});
        // CODE holds the number HotKeyCode gives for the key press; the editors find the row by it
        // and store its ID_SKEY, so Shift+Ctrl+F5 leads to 71 and Ctrl+F2 to 72.
        insert("SKEY", {"ID_SKEY", "CODE", "TEXT"}, {71, 0x1874, QStringLiteral("Shift+Ctrl+F5")});
        insert("SKEY", {"ID_SKEY", "CODE", "TEXT"}, {72, 0x1071, QStringLiteral("Ctrl+F2")});
        // Committed, so that a rollback after a refused save, or one made by a test, does not take
        // the base rows away.
        s().commit();
    }

    // The rollback needs the session, so it comes before the data module is released. The module
    // in turn goes before the database member that its session is open on.
    void TearDown() override {
        SetMessageBoxHook({});
        s().rollback();
        dm.reset();
    }

    // The session of the global data module, not one of the fixture's own. Tests ask it for
    // inTransaction() after an operation to see that no transaction was left open.
    db::Session &s() { return DM->OSMain; }

    // Writes one row with bound values: three columns give "(ID_SMENU,CODE,TEXT) values
    // (:V0,:V1,:V2)". Both lists must have the same length, as the markers are counted from the
    // columns and the binds from the values. It does not commit; the caller does.
    void insert(const QString &table, const QStringList &columns, const QVariantList &values) {
        QStringList marks;
        for (int i = 0; i < columns.size(); ++i)
            marks << QStringLiteral(":V%1").arg(i);
        db::Query q(s(), QStringLiteral("insert into %1.%2 (%3) values (%4)")
                             .arg(s().schema(), table, columns.join(u','), marks.join(u',')));
        // The marker is written with its colon in the statement and bound by name without it.
        // Binding lets a text hold quotes and lets a null variant stand for an empty parent.
        for (int i = 0; i < values.size(); ++i)
            q.bind(QStringLiteral("V%1").arg(i), values[i]);
        q.execute();
    }
    // Returns the single value of a query. Each "S." in the text becomes the schema name and a
    // dot, so a name ending in a capital S before a dot would be changed as well. Text without
    // "S.", such as a query on TMP_NFORM_RELATED, passes as it is.
    QVariant scalar(const QString &sql) {
        return db::Query(s()).scalar(
            QString(sql).replace(QStringLiteral("S."), s().schema() + QLatin1Char('.')));
    }

    // The payment form with a sub-form; a form whose table refers to PAYM with a sub-form; a
    // top form of table OTHERDOC; a link table between PAYM and OTHERDOC.
    void addForms() {
        // The foreign keys are what the choosers follow. DEPDOC refers straight to PAYM, while
        // PAYLINK refers to both PAYM and OTHERDOC and gets no form, so it can serve just as the
        // link between them. PAYM is not created here and has to come with the installed schema.
        db::applyDdl(
            s(), QStringLiteral("CREATE TABLE DEPDOC (ID_DEPDOC NUMBER NOT NULL, ID_PAYM NUMBER, "
                                "PRIMARY KEY (ID_DEPDOC), FOREIGN KEY (ID_PAYM) REFERENCES "
                                "PAYM(ID_PAYM));\n\n"
                                "CREATE TABLE OTHERDOC (ID_OTHERDOC NUMBER NOT NULL, PRIMARY KEY "
                                "(ID_OTHERDOC));\n\n"
                                "CREATE TABLE PAYLINK (ID_PAYLINK NUMBER NOT NULL, ID_PAYM NUMBER, "
                                "ID_OTHER NUMBER, PRIMARY KEY (ID_PAYLINK), FOREIGN KEY (ID_PAYM) "
                                "REFERENCES PAYM(ID_PAYM), FOREIGN KEY (ID_OTHER) REFERENCES "
                                "OTHERDOC(ID_OTHERDOC));\n"));
        // Raised before use, so PAYM gets 901, DEPDOC 902 and OTHERDOC 903, the numbers that the
        // forms below name in ID_NTABLE.
        int table = 900;
        for (const char *name : {"PAYM", "DEPDOC", "OTHERDOC"})
            insert("NTABLE", {"ID_NTABLE", "NAME"}, {++table, QLatin1String(name)});
        // A null that still has an integer type, bound as the parent of the top forms. Each parent
        // form is inserted before the sub-form that names it.
        const QVariant none(QMetaType(QMetaType::LongLong));
        insert("NFORM", {"ID_NFORM", "ID_NFORM_PARENT", "TEXT", "ID_NTABLE"},
               {PayForm, none, QStringLiteral("Платеж"), 901});
        insert("NFORM", {"ID_NFORM", "ID_NFORM_PARENT", "TEXT", "ID_NTABLE"},
               {PaySub, PayForm, QStringLiteral("Платеж вход"), 901});
        insert("NFORM", {"ID_NFORM", "ID_NFORM_PARENT", "TEXT", "ID_NTABLE"},
               {DepForm, none, QStringLiteral("Зависимый"), 902});
        // The sub-form stands on the same table as its parent, so a link to DEPDOC brings up both
        // forms, 10 and 11, in a chooser.
        insert("NFORM", {"ID_NFORM", "ID_NFORM_PARENT", "TEXT", "ID_NTABLE"},
               {DepSub, DepForm, QStringLiteral("Зависимый вид"), 902});
        insert("NFORM", {"ID_NFORM", "ID_NFORM_PARENT", "TEXT", "ID_NTABLE"},
               {OtherForm, none, QStringLiteral("Другой"), 903});
        // Committed, because some callers go on to check that no transaction is open and another
        // ends with a rollback.
        s().commit();
    }

    // The rows of a chooser as "ID_NFORM FRM TABLE_NAME1 TABLE_NAME COLUMN_NAME1 COLUMN_NAME2".
    static QStringList rowsOf(const db::ResultSet &r) {
        // Null cells turn into empty text but keep their bars: "1|Платеж||||" is a form with none
        // of the four link columns filled. That makes a row with a link differ from one without at
        // a glance.
        QStringList out;
        for (const auto &row : r.rows) {
            QStringList cells;
            for (const char *c :
                 {"ID_NFORM", "FRM", "TABLE_NAME1", "TABLE_NAME", "COLUMN_NAME1", "COLUMN_NAME2"})
                cells << row.value(r.column(QLatin1String(c))).toString();
            out << cells.join(u'|');
        }
        return out;
    }

    // Makes the map of an item that is not stored yet, with its key drawn already and used as NUM
    // too. Form 0 stands for a general menu and leaves the form column out of the map altogether,
    // instead of putting 0 in it.
    QVariantMap newItem(int context, int form = 0) {
        const qint64 id = NextMenuKey(s(), QStringLiteral("NMENU"));
        QVariantMap item{{"ID_NMENU", id}, {"TYPE", context}, {"NUM", id}};
        // Contexts from 5 up keep their form in ID_FORM, the lower ones in ID_NFORM: newItem(5, 7)
        // sets ID_FORM to 7, newItem(1, 2) sets ID_NFORM to 2.
        if (form)
            item.insert(context >= 5 ? "ID_FORM" : "ID_NFORM", form);
        return item;
    }

    // A saved item of the context and form with the action and NUM.
    qint64 addItem(int context, int form, int code, qint64 num, const QString &name,
                   qint64 owner = 0) {
        // Goes through SaveMenuItem like the editors' items, so the row gets its record version.
        // NUM is replaced by the caller's number, which lets a test choose the order and even give
        // two items the same number.
        QVariantMap item = newItem(context, form);
        item["NUM"] = num;
        item["ID_SMENU"] = 100 + code;
        item["ID_SRIGHT"] = Right;
        item["MENUNAME"] = name;
        if (owner)
            item["ID_NMENUOWNER"] = owner;
        // Saved as a new item with no parameter row. A test that needs one inserts it by itself.
        SaveMenuItem(s(), item, true, nullptr, false);
        return item["ID_NMENU"].toLongLong();
    }

    // Declared first and therefore destroyed last, after the data module that works on it.
    testdb::TestDatabase database;
    std::unique_ptr<TDM> dm;
    // Texts of the boxes that pass through SetMessageBoxHook, oldest first. The boxes of the list
    // and tree frames go through forms::SetBoxHook and are not found here.
    QStringList boxes;
};

// The lists are compared in the order the query returns them, so both the choice of actions and
// their sorting by code are checked. The linked-form actions 22 to 24 belong to contexts 1 and 4,
// action 21 to 5 and 6, and the separator 99 to the main menu, context 0.
TEST_F(MenuEditors, ActionsOfferedPerContext) {
    const QList<std::pair<int, QList<int>>> cases = {{0, {1, 2, 3, 4, 5, 10, 20, 99}},
                                                     {1, {10, 20, 22, 23, 24}},
                                                     {4, {10, 20, 22, 23, 24}},
                                                     {5, {10, 20, 21}},
                                                     {6, {10, 20, 21}}};
    for (const auto &[context, codes] : cases) {
        db::Query q(s(), MenuActionListSql(s().schema(), context));
        q.execute();
        QList<int> got;
        while (q.next())
            got << q.field(QStringLiteral("CODE")).toInt();
        EXPECT_EQ(got, codes) << "context " << context;
    }
}

// One row per action code: the fields set to null, the fields set to empty text, then six flags in
// the order macro, book, form, list, params, panel. The row of 10, for instance, opens the macro
// fields and nothing else. The field lists are compared with their order.
TEST_F(MenuEditors, SetUpOfEachActionCode) {
    struct Case {
        int code;
        QStringList cleared, emptied;
        bool macro, book, form, list, params, panel;
    };
    const QList<Case> cases = {
        {1, {"ID_FORMSPR"}, {"MACROFILE", "MACROPROC"}, false, false, true, true, false, true},
        {2, {"ID_FORMSPR"}, {"MACROFILE", "MACROPROC"}, false, false, true, true, true, true},
        {3, {"ID_FORMSPR"}, {"MACROFILE", "MACROPROC"}, false, false, false, true, true, true},
        {5,
         {"ID_FORMSPR", "ID_NFORMDN"},
         {"MACROFILE", "MACROPROC"},
         false,
         false,
         false,
         false,
         false,
         false},
        {10, {"ID_SETUP", "ID_FORMSPR", "ID_NFORMDN"}, {}, true, false, false, false, false, false},
        {20, {"ID_NFORMDN"}, {"MACROFILE", "MACROPROC"}, false, true, false, false, false, false},
        {21, {"ID_SETUP", "ID_NFORMDN"}, {}, false, true, false, false, false, false},
        {22, {"ID_SETUP"}, {}, false, false, true, true, false, true},
        {23, {"ID_SETUP"}, {}, false, false, true, false, false, true},
        {24, {"ID_SETUP"}, {}, false, false, true, true, false, true},
    };
    for (const Case &c : cases) {
        // The code is written after each check, since the loop would otherwise not tell which
        // action failed.
        const MenuActionSetup a = SetupOfMenuAction(c.code);
        EXPECT_EQ(a.cleared, c.cleared) << c.code;
        EXPECT_EQ(a.emptied, c.emptied) << c.code;
        EXPECT_EQ(a.macroOpen, c.macro) << c.code;
        EXPECT_EQ(a.bookOpen, c.book) << c.code;
        EXPECT_EQ(a.formOpen, c.form) << c.code;
        EXPECT_EQ(a.listTab, c.list) << c.code;
        EXPECT_EQ(a.paramsTab, c.params) << c.code;
        EXPECT_EQ(a.panelTab, c.panel) << c.code;
    }
    // The separator is checked apart from the table because it has a flag of its own. It must also
    // drop the hot key, as a separator cannot be launched.
    const MenuActionSetup separator = SetupOfMenuAction(99);
    EXPECT_TRUE(separator.separator);
    EXPECT_TRUE(separator.cleared.contains("ID_SKEY"));
    EXPECT_TRUE(SetupOfMenuAction(3).paymentForm);
}

// Modifiers are added to the key's own code: Shift 0x800, Ctrl 0x1000, Alt 0x2000. Shift+Ctrl+F5
// is 0x800 + 0x1000 + 0x74 = 0x1874. The keypad modifier adds nothing but picks another key code,
// 0x67 in place of 0x37 for the digit 7. A modifier pressed alone gives 0, which means no hot key.
TEST_F(MenuEditors, KeysGiveTheirHotKeyCodes) {
    const QList<std::tuple<int, Qt::KeyboardModifiers, int>> cases = {
        {Qt::Key_F5, Qt::ControlModifier | Qt::ShiftModifier, 0x1874},
        {Qt::Key_F2, Qt::ControlModifier, 0x1071},
        {Qt::Key_A, Qt::AltModifier, 0x2041},
        {Qt::Key_7, Qt::NoModifier, 0x37},
        {Qt::Key_7, Qt::KeypadModifier, 0x67},
        {Qt::Key_F24, Qt::NoModifier, 0x87},
        {Qt::Key_Insert, Qt::ShiftModifier, 0x82D},
        {Qt::Key_PageDown, Qt::NoModifier, 0x22},
        {Qt::Key_Plus, Qt::KeypadModifier, 0x6B},
        {Qt::Key_Control, Qt::ControlModifier, 0},
    };
    for (const auto &[key, mods, code] : cases)
        EXPECT_EQ(HotKeyCode(key, mods), code) << key;
}

// CheckMenuItem reports one fault at a time, so the order shows through what is reported while
// several fields are empty: the item's name comes first, then the right, then the fields of the
// action. The action is the last argument; ID_SMENU stays 110 throughout and does not decide.
TEST_F(MenuEditors, ChecksRunInTheirOrder) {
    QVariantMap item{{"MENUNAME", "Пункт"}, {"ID_SMENU", 110}, {"ID_SRIGHT", Right}};
    // With the user's own order switched on, the sort field is checked. Spaces around the name are
    // accepted, while a comma or a space inside it is refused below.
    QVariantMap params{{"ISUSERORDER", 1}, {"ORDERFIELDS", " A "}};
    EXPECT_FALSE(CheckMenuItem(item, &params, 1));
    for (const char *bad : {"A,B", "A B"}) {
        params["ORDERFIELDS"] = QLatin1String(bad);
        const auto fault = CheckMenuItem(item, &params, 1);
        ASSERT_TRUE(fault);
        EXPECT_EQ(fault->message, "Недопустимый символ в поле сортировки");
    }
    // An empty sort field is a different fault from a bad character: it is reported as a field not
    // filled in.
    params["ORDERFIELDS"] = QString();
    EXPECT_EQ(CheckMenuItem(item, &params, 1)->missingField, "Сортировка");
    // Action 10 without the main-menu name is refused in every context.
    EXPECT_EQ(CheckMenuItem(item, nullptr, 10)->missingField, "Пункт главного меню");
    // With the main-menu name given, action 10 gets as far as its next demand, the macro file. The
    // lines after it show what the other actions ask for with the same item.
    item["MAINNAME"] = "Разное";
    EXPECT_EQ(CheckMenuItem(item, nullptr, 10)->missingField, "Имя макрофайла");
    EXPECT_EQ(CheckMenuItem(item, nullptr, 2)->missingField, "Состояние платежа начальное");
    EXPECT_EQ(CheckMenuItem(item, nullptr, 21)->missingField, "Справочник");
    EXPECT_EQ(CheckMenuItem(item, nullptr, 23)->missingField, "Форма");
    // A right of 0 counts as not filled in. The form of action 23 is still empty too, yet the
    // right is named, so it is checked before the form.
    item["ID_SRIGHT"] = 0;
    EXPECT_EQ(CheckMenuItem(item, nullptr, 23)->missingField, "Права доступа");
    // Name, right and form are all empty now, and the name is the one reported.
    item["MENUNAME"] = QString();
    EXPECT_EQ(CheckMenuItem(item, nullptr, 23)->missingField, "Название пункта меню");
}

// Saves one map three times: refused because of its parameter row, then stored with a good one,
// then changed. The same map is used again after the refusal, so a failed save must leave it fit
// for another try.
TEST_F(MenuEditors, ItemAndParametersAreSavedTogetherOrNotAtAll) {
    QVariantMap item = newItem(0);
    item["ID_SMENU"] = 101;
    item["ID_SRIGHT"] = Right;
    item["MENUNAME"] = "Список";
    // The spaces are there on purpose: the stored file name is expected to be "m.lua" without
    // them.
    item["MACROFILE"] = "  m.lua ";
    // A parameter row the table refuses (its key taken): the item is not written either.
    const qint64 other = addItem(0, 0, 10, 1, "Другой");
    // Takes the key 900 for another item's parameter row, so that the next save fails at its
    // second insert, after the item itself has been accepted.
    insert("NMENU_PARAMLIST", {"ID_NMENU_PARAMLIST", "ID_NMENU"}, {900, other});
    s().commit();
    QVariantMap bad{{"ID_NMENU_PARAMLIST", 900}, {"ISEDIT", 0}};
    EXPECT_ANY_THROW(SaveMenuItem(s(), item, true, &bad, true));
    // The one row left is the other item. A count of 2 would mean that the refused save had kept
    // its NMENU row.
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from S.NMENU")).toInt(), 1);

    // The map names neither a key of its own nor the item it belongs to. The row is then looked up
    // by ID_NMENU, so the save has to fill in that link.
    QVariantMap params{{"ISEDIT", 0}, {"ISPOZIT", 0}, {"ISSEP", 0}, {"NAMELIST", "Все"}};
    SaveMenuItem(s(), item, true, &params, true);
    EXPECT_FALSE(s().inTransaction());
    // The save writes the new record version back into the caller's map. The next save starts from
    // it, and the stored version then becomes 2.
    EXPECT_EQ(item["VERSIONREC"].toInt(), 1);
    const QString own = " where ID_NMENU = " + item["ID_NMENU"].toString();
    EXPECT_EQ(scalar("select MACROFILE from S.NMENU" + own).toString(), "m.lua");
    EXPECT_EQ(scalar("select NAMELIST from S.NMENU_PARAMLIST where ID_NMENU = " +
                     item["ID_NMENU"].toString())
                  .toString(),
              "Все");
    // One raise of the version per save.
    item["MENUNAME"] = "Список 2";
    SaveMenuItem(s(), item, false, nullptr, false);
    EXPECT_EQ(scalar("select VERSIONREC from S.NMENU" + own).toInt(), 2);
}

// The second argument is the action code, the third the form to link from. Codes 1 to 3 need no
// source form: in this fixture 1 offers all five forms, 2 the two on the payment table, and 3 just
// the top payment form. Sub-forms follow their parent and are marked with "- ".
TEST_F(MenuEditors, ChoosersGiveTheLinkedForms) {
    addForms();
    EXPECT_EQ(rowsOf(LinkedFormRows(s(), 1, 0)),
              (QStringList{"1|Платеж||||", "2|- Платеж вход||||", "10|Зависимый||||",
                           "11|- Зависимый вид||||", "20|Другой||||"}));
    EXPECT_EQ(rowsOf(LinkedFormRows(s(), 2, 0)),
              (QStringList{"1|Платеж||||", "2|- Платеж вход||||"}));
    EXPECT_EQ(rowsOf(LinkedFormRows(s(), 3, 0)), (QStringList{"1|Платеж||||"}));
    // Dependent on the payment sub-form: the chain holds PAYM, DEPDOC refers to it.
    EXPECT_EQ(rowsOf(LinkedFormRows(s(), 22, PaySub)),
              (QStringList{"10|Зависимый|PAYM|DEPDOC|ID_PAYM|ID_PAYM",
                           "11|- Зависимый вид|PAYM|DEPDOC|ID_PAYM|ID_PAYM"}));
    // The chooser reads through lists that are filled on the server, and it must not leave the
    // transaction of that work open.
    EXPECT_FALSE(s().inTransaction());
    // Main form of the dependent one: one row per foreign-key column.
    const db::ResultSet main = LinkedFormRows(s(), 23, DepForm);
    EXPECT_EQ(rowsOf(main), (QStringList{"1|Платеж||DEPDOC|ID_PAYM|ID_PAYM"}));
    // The text carries the path of the link, table, column and table referred to, so that two
    // foreign keys to the same form can be told apart in the list.
    EXPECT_EQ(main.rows[0][main.column("TEXT")].toString(), "Платеж(DEPDOC->ID_PAYM->PAYM)");
    // Related through the link table.
    EXPECT_EQ(rowsOf(LinkedFormRows(s(), 24, PayForm)),
              (QStringList{"20|Другой|PAYM|PAYLINK|ID_PAYM|ID_OTHER"}));
    // The general menus have no form to link from.
    for (int code : {22, 23, 24})
        EXPECT_TRUE(LinkedFormRows(s(), code, 0).rows.isEmpty()) << code;
    EXPECT_TRUE(LinkedBookRows(s(), 0).rows.isEmpty());
}

// Calls the server procedures directly and looks into their temporary lists, without the chooser
// in between.
TEST_F(MenuEditors, ServerFillsTheTemporaryListsEmptiedFirst) {
    addForms();
    // The second pass is the point: were the list not emptied first, the row of the first pass
    // would still be there and the count would be 2.
    for (int i = 0; i < 2; ++i) {
        db::Packages::call(s(), "QVT_FORM.CREATERELATEDFORM", {{"P_IDNFORM", PaySub}});
        EXPECT_EQ(scalar("select count(*) from TMP_NFORM_RELATED").toInt(), 1);
        // GRP and RN are put into one number to check both in a single query: group 1, row 1 gives
        // 11.
        EXPECT_EQ(scalar("select GRP * 10 + RN from TMP_NFORM_RELATED").toInt(), 11);
    }
    // PAYLINK does refer to OTHERDOC, but no form stands on PAYLINK, so there is no dependent form
    // to list.
    db::Packages::call(s(), "QVT_FORM.CREATEDEPENDFORM", {{"P_IDNFORM", OtherForm}});
    EXPECT_EQ(scalar("select count(*) from TMP_NFORM_DEPEND").toInt(), 0);
    // Ends the transaction in which the lists were filled; nothing here is meant to be kept.
    s().rollback();
}

// The editor works on the caller's map in place, which is why the test reads item directly after
// each step. The map is declared before the editor so that it outlives it.
TEST_F(MenuEditors, EditorSetsUpTheChosenActionAndCapturesKeys) {
    addForms();
    QVariantMap item = newItem(0);
    TfrmEditMenu editor(nullptr, item, true, 0, 0);
    // A new item of the main menu starts with the lowest code offered.
    EXPECT_EQ(editor.actionCode(), 1);
    EXPECT_TRUE(editor.tabShown("Список"));
    EXPECT_TRUE(editor.fieldOpen("ID_NFORMDN"));
    EXPECT_FALSE(editor.fieldOpen("MACROFILE"));
    // Choosing the separator puts its fixed name into the item and closes the name field.
    editor.chooseAction(99);
    EXPECT_EQ(item["MENUNAME"].toString(), SeparatorName);
    EXPECT_FALSE(editor.fieldOpen("MENUNAME"));
    EXPECT_FALSE(editor.tabShown("Панель"));
    editor.chooseAction(10);
    // Leaving the separator takes the fixed name away again, so it does not stay behind as the
    // name of an ordinary item.
    EXPECT_EQ(item["MENUNAME"].toString(), QString());
    EXPECT_TRUE(editor.fieldOpen("MACROFILE"));
    editor.chooseAction(3);
    // Action 3 has a single form to offer, so the editor fills it in by itself and closes the
    // field.
    EXPECT_EQ(item["ID_NFORMDN"].toInt(), PayForm);
    EXPECT_FALSE(editor.fieldOpen("ID_NFORMDN"));
    EXPECT_TRUE(editor.tabShown("Параметры"));

    // The keys become 0x1874, the code of the SKEY row with key 71, and that key goes into the
    // item.
    editor.captureHotKey(Qt::Key_F5, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(item["ID_SKEY"].toInt(), 71);
    editor.captureHotKey(Qt::Key_F9, Qt::NoModifier); // no such row: unchanged
    EXPECT_EQ(item["ID_SKEY"].toInt(), 71);
    // Delete pressed alone is the command to clear the hot key and is not looked up as a key of
    // its own.
    editor.captureHotKey(Qt::Key_Delete, Qt::NoModifier);
    EXPECT_TRUE(item["ID_SKEY"].isNull());

    // Saved with its parameter row appended for the action.
    editor.setFieldText("MENUNAME", "Визы");
    editor.setFieldId("ID_SRIGHT", Right);
    editor.chooseAction(2);
    EXPECT_FALSE(editor.CheckAndSave());
    // This is the very first box, so none of the steps before it, the unknown hot key included,
    // showed a message.
    EXPECT_EQ(boxes.value(0), "Не заполнено поле \"Состояние платежа начальное\"");
    editor.chooseAction(4);
    ASSERT_TRUE(editor.CheckAndSave());
    // The test never set ISEDIT or ISSEP, so the row matches just when the editor has stored them
    // as 0 instead of leaving them null.
    EXPECT_EQ(
        scalar("select count(*) from S.NMENU_PARAMLIST where ISEDIT = 0 and ISSEP = 0").toInt(), 1);

    // A file that is no bitmap is refused and nothing stored.
    QTemporaryDir dir;
    // The name ends in .bmp, so the refusal has to come from the contents of the file.
    QFile f(dir.filePath("x.bmp"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a picture");
    f.close();
    editor.loadIcon(f.fileName());
    EXPECT_EQ(boxes.last(), "Файл не является точечным рисунком");
    EXPECT_TRUE(item["ICON"].isNull());
}

// Follows a link from the chooser's list through the picker into the item, then to the database
// and back into a second editor.
TEST_F(MenuEditors, PickerChoosesTheLinkOfAListItem) {
    addForms();
    QVariantMap item = newItem(1, PaySub);
    // The action is set before the editor opens, so the editor starts on 22 and not on the lowest
    // code of context 1, which is 10.
    item["ID_SMENU"] = 122;
    TfrmEditMenu editor(nullptr, item, true, PaySub, 1);
    EXPECT_EQ(editor.actionCode(), 22);
    // The dependent form and its sub-form, in that order; row 1 is therefore DepSub.
    EXPECT_EQ(editor.chooser().rows.size(), 2);
    {
        // The picker works on the chooser of the editor given to it, so it lives in a block of its
        // own and is gone before the editor is used further.
        TfrmLnkFrm picker(&editor, 22);
        EXPECT_EQ(picker.windowTitle(), "Настройка подчиненных форм");
        EXPECT_EQ(picker.shownColumns(), (QStringList{"FRM", "TABLE_NAME", "COLUMN_NAME2"}));
        // The list is the chooser's rows on the grid frame; after a sort, the row the list
        // stands on is still the chooser's row it shows.
        const QStringList frm = listframe::texts(*picker.grid(), "FRM");
        ASSERT_EQ(frm.size(), 2);
        listframe::expectFilterSortExport(*picker.grid(), "FRM", "Форма", frm);
        const int frmColumn = picker.grid()->fieldIndex("FRM");
        // The helper ended with a third click, which brought the unsorted order back. Two more
        // clicks therefore give the descending order.
        picker.grid()->sort()->titleClick(frmColumn);
        picker.grid()->sort()->titleClick(frmColumn);
        picker.grid()->setCurrentRow(1);
        // The expected row is found by its text and not by its place in the sorted list, as the
        // two numbers need not agree.
        EXPECT_EQ(editor.chooserRow(), frm.indexOf(listframe::texts(*picker.grid(), "FRM")[1]));
    }
    editor.setChooserRow(1);
    editor.acceptChooserRow();
    // Accepting copies the form together with its link: the two table names and the two column
    // names that a later launch needs to get from one form to the other.
    EXPECT_EQ(item["ID_NFORMDN"].toInt(), DepSub);
    EXPECT_EQ(item["TBNM"].toString(), "PAYM");
    EXPECT_EQ(item["TBNM_DN"].toString(), "DEPDOC");
    EXPECT_EQ(item["CLNM1DN"].toString(), "ID_PAYM");
    EXPECT_EQ(item["CLNM2DN"].toString(), "ID_PAYM");
    // The field shows the bare form name, without the "- " that marks a sub-form in the list.
    EXPECT_EQ(editor.formText(), "Зависимый вид");
    // Opened again, the editor finds the chosen row.
    editor.setFieldText("MENUNAME", "Зависимые");
    editor.setFieldId("ID_SRIGHT", Right);
    ASSERT_TRUE(editor.CheckAndSave());
    // Read afresh from the database, so the second editor has just the stored link to find its row
    // by.
    QVariantMap again = ReadMenuItem(s(), item["ID_NMENU"].toLongLong());
    TfrmEditMenu second(nullptr, again, false, PaySub, 1);
    EXPECT_EQ(second.chooserRow(), 1);
    EXPECT_EQ(second.formText(), "Зависимый вид");
}

// Covers the two ends of the picker: a filled list whose column width is kept from one opening to
// the next, and a list without rows, which must still open.
TEST_F(MenuEditors, PickerKeepsItsLayoutAndShowsAnEmptyChooser) {
    addForms();
    QVariantMap item = newItem(0);
    item["ID_SMENU"] = 101;
    TfrmEditMenu editor(nullptr, item, true, 0, 0);
    ASSERT_EQ(editor.actionCode(), 1);
    listframe::expectWidthKept<TfrmLnkFrm>([&] { return std::make_unique<TfrmLnkFrm>(&editor, 1); },
                                           [](TfrmLnkFrm &p) { return p.grid(); }, "FRM");
    // The general menus (form 0) offer no dependent form: the list is empty.
    QVariantMap general = newItem(1);
    general["ID_SMENU"] = 122;
    TfrmEditMenu none(nullptr, general, true, 0, 1);
    TfrmLnkFrm picker(&none, 22);
    EXPECT_TRUE(listframe::texts(*picker.grid(), "FRM").isEmpty());
}

// Four items that differ in one respect each: no form, a form, a form and an owner, another
// context. Every window below must pick its share of them.
TEST_F(MenuEditors, ItemsEditorListsItsContextFormAndOwner) {
    const qint64 general = addItem(1, 0, 10, 1, "Общий");
    const qint64 list = addItem(1, PayForm, 1, 1, "Список формы");
    const qint64 owned = addItem(1, PayForm, 10, 2, "Свой", list);
    addItem(4, PayForm, 10, 3, "Карточка");
    s().commit();
    TscrUserMenu all(1, PayForm, 0);
    EXPECT_EQ(all.windowTitle(), "Настройка меню: Список документов, Id 1");
    // The item of the form and the one owned by it. Owner 0 sets no condition on the owner, while
    // the general item falls out by its form and the card item by its context.
    EXPECT_EQ(all.dataSet()->fetchedRows(), 2);
    TscrUserMenu ofOwner(1, PayForm, int(list));
    ASSERT_EQ(ofOwner.dataSet()->fetchedRows(), 1);
    EXPECT_EQ(ofOwner.currentId(), owned);
    // A new item takes over the window's form and owner; otherwise it would vanish from the list
    // it was added in.
    QVariantMap fresh = ofOwner.newItem();
    EXPECT_EQ(fresh["ID_NMENUOWNER"].toLongLong(), list);
    EXPECT_EQ(fresh["ID_NFORM"].toInt(), PayForm);
    // Form 0 asks for the items without a form, not for those of all forms. Its new item must then
    // have no form column at all.
    TscrUserMenu none(1, 0, 0);
    EXPECT_EQ(none.windowTitle(), "Настройка меню: Общий список документов");
    ASSERT_EQ(none.dataSet()->fetchedRows(), 1);
    EXPECT_EQ(none.currentId(), general);
    EXPECT_FALSE(none.newItem().contains("ID_NFORM"));
}

// A and B share the number 5, so a plain swap of numbers would not move anything. C at 9 shows
// that the rest of the list keeps its place.
TEST_F(MenuEditors, ItemsEditorMovesRowsEvenWithEqualNumbers) {
    const qint64 a = addItem(5, 7, 10, 5, "A");
    const qint64 b = addItem(5, 7, 10, 5, "B");
    const qint64 c = addItem(5, 7, 10, 9, "C");
    s().commit();
    TscrUserMenu w(5, 7, 0);
    // Reads the keys from the window's own rows, so a move that was stored but not shown again
    // would fail the check.
    auto order = [&] {
        QList<qint64> ids;
        const db::DataSet &ds = *w.dataSet();
        for (int r = 0; r < ds.fetchedRows(); ++r)
            ids << ds.value(r, ds.fieldIndex("ID_NMENU")).toLongLong();
        return ids;
    };
    ASSERT_EQ(order(), (QList<qint64>{a, b, c}));
    w.setCurrentRow(0);
    EXPECT_FALSE(w.upAction()->isEnabled());
    // Called past the disabled action, so the method itself has to stop at the edge of the list.
    // MoveDown is tried in the same way on the last row.
    w.MoveUp(); // the first row stays
    EXPECT_EQ(order(), (QList<qint64>{a, b, c}));
    w.setCurrentRow(1);
    // B comes before A once A has a higher number, but that number must stay below 9, or A would
    // land behind C.
    w.MoveUp(); // equal numbers: the neighbour takes the next one
    EXPECT_EQ(order(), (QList<qint64>{b, a, c}));
    // The selection goes with the moved item, so repeated moves keep acting on the same one.
    EXPECT_EQ(w.currentId(), b);
    w.setCurrentRow(2);
    EXPECT_FALSE(w.downAction()->isEnabled());
    w.MoveDown();
    EXPECT_EQ(order(), (QList<qint64>{b, a, c}));
    EXPECT_FALSE(s().inTransaction());
}

TEST_F(MenuEditors, ItemsEditorRunsOnTheGridFrame) {
    // By number the names are neither ascending nor descending, so the helper can tell the first
    // order, both sorted orders and the return to the first apart.
    addItem(1, PayForm, 10, 1, "Beta");
    addItem(1, PayForm, 10, 2, "Alpha");
    addItem(1, PayForm, 10, 3, "Gamma");
    s().commit();
    auto open = [] { return std::make_unique<TscrUserMenu>(1, PayForm, 0); };
    std::unique_ptr<TscrUserMenu> w = open();
    listframe::expectFilterSortExport(*w->grid(), "MENUNAME", "Пункт меню",
                                      {"Beta", "Alpha", "Gamma"});
    // The moves stand in the frame's order band and in its pop-up menu.
    EXPECT_TRUE(w->grid()->PMenu()->actions().contains(w->upAction()));
    EXPECT_EQ(w->upAction(), w->grid()->OrderUp());
    // Closed before the width check, so that the windows the helper opens are the only ones using
    // this layout key.
    w.reset();
    listframe::expectWidthKept<TscrUserMenu>(
        open, [](TscrUserMenu &m) { return m.grid(); }, "SM8TEXT");
}

// Deleting an item in the menu editors of lists and cards and of the main menu is the list
// frame's delete: its question, the item with its launch parameters in one transaction, the
// record-version check, and a failure shown and logged.
TEST_F(MenuEditors, ItemsAreDeletedByTheListFramesDelete) {
    QList<QStringList> asked;
    // Held by reference in the hook, so changing it later changes the answer to the next question.
    int reply = forms::AnswerCancel;
    forms::SetBoxHook([&](const QString &text, const QString &caption, int flags) {
        asked << QStringList{text, caption, QString::number(flags)};
        return reply;
    });
    QStringList logged;
    SetLogWindowSink([&](const QString &line) { logged << line; });
    const qint64 alpha = addItem(1, PayForm, 10, 1, "Alpha");
    const qint64 beta = addItem(1, PayForm, 10, 2, "Beta");
    // Gives the first item launch parameters, so that the delete has a second table to clear.
    insert("NMENU_PARAMLIST", {"ID_NMENU_PARAMLIST", "ID_NMENU", "NAMELIST"},
           {NextMenuKey(s(), QStringLiteral("NMENU_PARAMLIST")), alpha, QStringLiteral("Список")});
    s().commit();
    auto count = [this](const QString &sql) { return scalar(sql).toInt(); };
    // Text, caption and flags in one string, the form in which a recorded question is compared.
    const QString question = QStringLiteral("Удалить запись?|Подтверждение|%1")
                                 .arg(int(forms::BoxOkCancel | forms::BoxQuestion));

    TscrUserMenu w(1, PayForm, 0);
    w.setCurrentRow(0);
    ASSERT_EQ(w.currentId(), alpha);
    w.grid()->execute(w.grid()->Delette());
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].join(u'|'), question);
    // Cancel must leave both items stored.
    EXPECT_EQ(count(QStringLiteral("select count(*) from S.NMENU")), 2);

    reply = forms::AnswerOk;
    w.grid()->execute(w.grid()->Delette());
    EXPECT_EQ(count(QStringLiteral("select count(*) from S.NMENU where ID_NMENU = %1").arg(alpha)),
              0);
    EXPECT_EQ(count(QStringLiteral("select count(*) from S.NMENU_PARAMLIST")), 0);
    EXPECT_FALSE(s().inTransaction());
    // The list itself has dropped the row as well, without being opened again.
    ASSERT_EQ(w.dataSet()->fetchedRows(), 1);
    EXPECT_TRUE(logged.isEmpty()) << logged.join(u'\n').toStdString();

    // Changed by someone else since it was read: refused, shown and logged, nothing deleted.
    auto other = database.open();
    // A second session raises the version of the row from 1 to 2 while the open list still holds
    // 1. Its commit is needed for the first session to see the change.
    db::Query(*other).execute(
        QStringLiteral("update %1.NMENU set VERSIONREC = VERSIONREC + 1, MENUNAME = 'Beta2' "
                       "where ID_NMENU = %2")
            .arg(database.schema())
            .arg(beta));
    other->commit();
    asked.clear();
    w.setCurrentRow(0);
    w.grid()->execute(w.grid()->Delette());
    EXPECT_EQ(count(QStringLiteral("select count(*) from S.NMENU where ID_NMENU = %1").arg(beta)),
              1);
    // The question comes first and the error box second, so the conflict is noticed after the user
    // has agreed.
    ASSERT_EQ(asked.size(), 2);
    EXPECT_EQ(asked[1][1], QStringLiteral("Ошибка"));
    EXPECT_EQ(logged.filter(QRegularExpression(QStringLiteral("^Удаление записи: "))).size(), 1)
        << logged.join(u'\n').toStdString();
    // Both hooks refer to local variables of this test and must be taken off before those go.
    SetLogWindowSink({});
    forms::SetBoxHook({});
}

// Adds the groups of the main menu: the system groups with keys 1 to 5, the sub-group 6 under
// group 2, and the ordinary top group 7.
class MainMenuEditor : public MenuEditors {
protected:
    void SetUp() override {
        MenuEditors::SetUp();
        // The rows below have fixed keys up to 7. Drawing ten keys first moves the key source past
        // them, so a group added by a test does not collide.
        for (int i = 0; i < 10; ++i)
            NextMenuKey(s(), QStringLiteral("NMENUGROUP"));
        int id = 0;
        const QVariant none(QMetaType(QMetaType::LongLong));
        for (const QString &name : SystemMenuGroupNames()) {
            ++id;
            insert("NMENUGROUP", {"ID_NMENUGROUP", "ID_NMENUPARENT", "GROUPNAME", "NUM"},
                   {id, none, name, id});
        }
        insert("NMENUGROUP", {"ID_NMENUGROUP", "ID_NMENUPARENT", "GROUPNAME", "NUM"},
               {6, 2, QStringLiteral("Подгруппа"), 6});
        // A later group with a system name is an ordinary group.
        insert("NMENUGROUP", {"ID_NMENUGROUP", "ID_NMENUPARENT", "GROUPNAME", "NUM"},
               {7, none, QStringLiteral("Настройки"), 7});
        s().commit();
    }
};

// Group 7 has a higher number than the fifth system group, "Разное", yet is shown before it: that
// group stays last whatever the numbers say. Group 7 also shares its name with system group 2, so
// a system group is told by its key and not by its name alone.
TEST_F(MainMenuEditor, SystemGroupsKeepNamePlaceAndExistence) {
    TfrmMenu w(nullptr);
    EXPECT_EQ(w.systemGroups(), (QVector<qint64>{1, 2, 3, 4, 5}));
    EXPECT_EQ(w.topNames(), (QStringList{"Операции", "Настройки", "Справочники",
                                         "Администрирование", "Настройки", "Разное"}));
    w.selectGroup(2);
    EXPECT_FALSE(w.canRename());
    EXPECT_FALSE(w.RenameGroup(2, "Другое"));
    EXPECT_FALSE(w.canDeleteGroup());
    EXPECT_FALSE(w.canMoveGroup(1));
    // The ordinary group cannot move up across a system group.
    w.selectGroup(7);
    // Its neighbours are "Администрирование" above and "Разное" below, both system groups, so
    // there is nowhere to go.
    EXPECT_FALSE(w.canMoveGroup(-1));
    EXPECT_FALSE(w.canMoveGroup(1));
    // New top groups go before "Разное".
    ASSERT_TRUE(w.AddGroup(false)) << boxes.join("|").toStdString();
    EXPECT_EQ(w.topNames().mid(5), (QStringList{"Новая группа", "Разное"}));
    const qint64 fresh = w.currentGroup();
    EXPECT_TRUE(w.canMoveGroup(-1));
    // The new group passes group 7, which is an ordinary one, and stays selected.
    ASSERT_TRUE(w.MoveGroup(-1));
    EXPECT_EQ(w.topNames().mid(4), (QStringList{"Новая группа", "Настройки", "Разное"}));
    EXPECT_EQ(w.currentGroup(), fresh);
    // The group added before still has the default name, so a second one would be a duplicate at
    // the same level.
    EXPECT_FALSE(w.AddGroup(false));
    EXPECT_EQ(boxes.last(), "Группа с именем \"Новая группа\" уже есть.\nСначала "
                            "переименуйте её или удалите.");
    EXPECT_FALSE(s().inTransaction());
}

// A name must be filled in and differ from the others of its level, with letter case ignored:
// "операции" is refused because of "Операции".
TEST_F(MainMenuEditor, GroupNamesAreCheckedAtTheirLevel) {
    TfrmMenu w(nullptr);
    w.selectGroup(7);
    EXPECT_FALSE(w.RenameGroup(7, ""));
    EXPECT_EQ(boxes.last(), "Имя группы не может быть пустым");
    EXPECT_FALSE(w.RenameGroup(7, "операции"));
    EXPECT_EQ(boxes.last(), "Группа с таким именем уже есть.\nСначала переименуйте её или "
                            "удалите.");
    // The group itself does not count: a change of letter case is accepted.
    ASSERT_TRUE(w.AddGroup(false));
    const qint64 fresh = w.currentGroup();
    EXPECT_TRUE(w.RenameGroup(fresh, "НОВАЯ ГРУППА"));
    // Names beginning with "-" may repeat and hold no items.
    EXPECT_TRUE(w.RenameGroup(7, "-x"));
    EXPECT_TRUE(w.RenameGroup(fresh, "-x"));
    // The group just renamed to "-x" is the selected one, so no item may be added to it.
    EXPECT_FALSE(w.canAddItem());
    // A sub-group only under a top group; the same name at another level is free.
    w.selectGroup(6);
    EXPECT_FALSE(w.canAddSubGroup());
    // "Операции" is taken among the top groups, but group 6 lies one level lower.
    EXPECT_TRUE(w.RenameGroup(6, "Операции"));
}

TEST_F(MainMenuEditor, ItemsTakeTheTopGroupsNameAndMove) {
    TfrmMenu w(nullptr);
    QVariantMap seen;
    // Stands in for the modal item editor. It keeps a copy of the item as the window prepared it,
    // fills in what the user would, saves, and answers Accepted, on which the window shows the
    // item.
    w.runEditor = [&](TfrmMenu *, QVariantMap &item, bool isNew) {
        seen = item;
        item["ID_SMENU"] = 110;
        item["ID_SRIGHT"] = Right;
        // Numbered by the rows shown before the save, hence "Пункт 0" and then "Пункт 1".
        item["MENUNAME"] = QStringLiteral("Пункт %1").arg(w.items()->fetchedRows());
        item["MACROFILE"] = "m";
        SaveMenuItem(s(), item, isNew, nullptr, false);
        return int(QDialog::Accepted);
    };
    w.selectGroup(6);
    w.AddItem();
    // Group 6 is a sub-group; the name comes from its parent, group 2.
    EXPECT_EQ(seen["MAINNAME"].toString(), "Настройки");
    EXPECT_EQ(seen["TYPE"].toInt(), 0);
    w.AddItem();
    ASSERT_EQ(w.items()->fetchedRows(), 2);
    // A group with items cannot be deleted.
    EXPECT_FALSE(w.canDeleteGroup());
    const auto names = [&] {
        QStringList out;
        const db::DataSet &ds = *w.items();
        for (int r = 0; r < ds.fetchedRows(); ++r)
            out << ds.value(r, ds.fieldIndex("MENUNAME")).toString();
        return out;
    };
    EXPECT_EQ(names(), (QStringList{"Пункт 0", "Пункт 1"}));
    w.setCurrentItemRow(1);
    w.MoveItem(-1);
    EXPECT_EQ(names(), (QStringList{"Пункт 1", "Пункт 0"}));
    w.setCurrentItemRow(0);
    // The first row has no neighbour above, so the order must stay as it is.
    w.MoveItem(-1);
    EXPECT_EQ(names(), (QStringList{"Пункт 1", "Пункт 0"}));
    EXPECT_FALSE(s().inTransaction());
}

TEST_F(MainMenuEditor, ItemListRunsOnTheGridFrame) {
    // addItem does not set a group, so each item is put into group 6 afterwards. One statement
    // serves all three, with the key bound anew each time.
    db::Query group(s(),
                    QStringLiteral("update %1.NMENU set ID_NMENUGROUP = 6 where ID_NMENU = :ID")
                        .arg(s().schema()));
    for (const auto &[num, name] : {std::pair{1, "Beta"}, {2, "Alpha"}, {3, "Gamma"}}) {
        group.bind(QStringLiteral("ID"), addItem(0, 0, 10, num, QLatin1String(name)));
        group.execute();
        s().commit();
    }
    // The list shows the items of the selected group, so each opening has to select group 6 before
    // columns and rows can be compared.
    auto open = [] {
        auto w = std::make_unique<TfrmMenu>(nullptr);
        w->selectGroup(6);
        return w;
    };
    std::unique_ptr<TfrmMenu> w = open();
    listframe::expectFilterSortExport(*w->grid(), "MENUNAME", "Пункт меню",
                                      {"Beta", "Alpha", "Gamma"});
    // Another group shows its own items under the frame's filter-free query.
    w->selectGroup(1);
    EXPECT_TRUE(listframe::texts(*w->grid(), "MENUNAME").isEmpty());
    w.reset();
    listframe::expectWidthKept<TfrmMenu>(
        open, [](TfrmMenu &m) { return m.grid(); }, "K8TEXT");
}

// The group tree driven as a user drives it: the frame's actions, a double click and the
// in-place editor, with the boxes of the frame answered by the test.
class MainMenuTree : public MainMenuEditor {
protected:
    // The hook is set before the window is made, so that no box of the frame can wait for a user.
    void SetUp() override {
        MainMenuEditor::SetUp();
        forms::SetBoxHook([this](const QString &text, const QString &caption, int flags) {
            frameBoxes << QStringList{text, caption, QString::number(flags)};
            return frameAnswer;
        });
        w = std::make_unique<TfrmMenu>(nullptr);
        w->show();
    }
    // The window goes first: an edit still running is stored when it closes, and that needs the
    // session which the base class takes down.
    void TearDown() override {
        w.reset();
        forms::SetBoxHook({});
        MainMenuEditor::TearDown();
    }

    // Follows w on each call, so after a test replaces the window it gives the tree of the new
    // one. References taken from the old tree are dead by then.
    TFTree &tree() { return *w->tree(); }
    // The open in-place editor of the selected node, or none.
    QLineEdit *editor() {
        // Without an open editor the view has no widget at the current index, and the cast of a
        // null pointer gives null.
        return qobject_cast<QLineEdit *>(tree().TView->indexWidget(tree().TView->currentIndex()));
    }
    // Types the text into the open editor and presses Enter.
    void typeAndEnter(const QString &text) {
        QLineEdit *e = editor();
        // A failed check leaves just this helper, not the test that called it.
        ASSERT_NE(e, nullptr);
        // Inserting replaces the selected text, so an empty string empties the field. The test of
        // the refused empty name depends on that.
        e->selectAll();
        e->insert(text);
        QTest::keyClick(e, Qt::Key_Return);
        // Qt's item delegate commits and closes the editor through queued calls after Enter, so
        // the events must run before the result can be read.
        QCoreApplication::processEvents();
    }
    // Reads the table and not the tree, to show what was really stored.
    QString storedName(qint64 id) {
        return scalar(QStringLiteral("select GROUPNAME from S.NMENUGROUP where ID_NMENUGROUP = %1")
                          .arg(id))
            .toString();
    }
    // What the view reports for a double click on the node.
    void doubleClick(qint64 id) {
        QTreeWidgetItem *node = tree().FindNode(id);
        ASSERT_NE(node, nullptr);
        tree().TView->setCurrentItem(node);
        // Sends the view's signal directly, so no mouse position is needed. The node is made
        // current first, as it would be by a real click.
        emit tree().TView->itemDoubleClicked(node, 0);
    }

    std::unique_ptr<TfrmMenu> w;
    QList<QStringList> frameBoxes;
    int frameAnswer = forms::AnswerOk;
};

// NewFolder adds a top group and New a sub-group of the selected one. Both store the group under
// its default name at once and then open the editor on it.
TEST_F(MainMenuTree, NewGroupGoesBeforeTheLastGroupAndIsNamedInPlace) {
    EXPECT_EQ(tree().DataSet->fetchedRows(), 7);
    w->selectGroup(7);
    ASSERT_TRUE(tree().NewFolder->isEnabled());
    tree().NewFolder->trigger();
    const qint64 fresh = w->currentGroup();
    // Also shows that the drawn key lies beyond the fixed keys of the fixture.
    ASSERT_GT(fresh, 7);
    EXPECT_EQ(w->topNames().mid(4), (QStringList{"Настройки", "Новая группа", "Разное"}));
    EXPECT_EQ(storedName(fresh), "Новая группа");
    // The new node's editor is open: the typed name is stored when Enter ends the edit.
    typeAndEnter("Кредиты");
    EXPECT_EQ(editor(), nullptr);
    EXPECT_EQ(storedName(fresh), "Кредиты");
    EXPECT_EQ(w->topNames().mid(5), (QStringList{"Кредиты", "Разное"}));
    EXPECT_EQ(tree().DataSet->value(QStringLiteral("GROUPNAME")).toString(), "Кредиты");

    // A sub-group goes last under the selected top group; none under a sub-group.
    ASSERT_TRUE(tree().New->isEnabled());
    tree().New->trigger();
    const qint64 sub = w->currentGroup();
    QTreeWidgetItem *subNode = tree().FindNode(sub);
    ASSERT_NE(subNode, nullptr);
    EXPECT_EQ(TFTree::nodeKey(subNode->parent()), fresh);
    EXPECT_EQ(subNode->text(0), "Новая группа");
    typeAndEnter("Вклады");
    EXPECT_EQ(storedName(sub), "Вклады");
    // The new sub-group is now selected, and the tree has two levels at most.
    EXPECT_FALSE(tree().New->isEnabled());

    // Reopened, the tree reads the same order from the rows.
    w = std::make_unique<TfrmMenu>(nullptr);
    EXPECT_EQ(w->topNames().mid(5), (QStringList{"Кредиты", "Разное"}));
    EXPECT_EQ(tree().FindNode(sub)->parent()->text(0), "Кредиты");
    EXPECT_FALSE(s().inTransaction());
}

TEST_F(MainMenuTree, InPlaceNamesAreCheckedAndARefusedNameGoesBack) {
    doubleClick(7);
    ASSERT_NE(editor(), nullptr);
    typeAndEnter("Кредиты");
    EXPECT_EQ(storedName(7), "Кредиты");
    // An empty name and two names that match a system group except for letter case.
    const struct {
        const char *typed, *message;
    } refused[] = {
        {"", "Имя группы не может быть пустым"},
        {"операции", "Группа с таким именем уже есть.\nСначала переименуйте её или удалите."},
        {"РАЗНОЕ", "Группа с таким именем уже есть.\nСначала переименуйте её или удалите."},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.typed);
        // Emptied before each try, so the comparison below proves exactly one message per refusal.
        boxes.clear();
        tree().Edit->trigger();
        typeAndEnter(QString::fromUtf8(c.typed));
        EXPECT_EQ(boxes, QStringList{QString::fromUtf8(c.message)});
        EXPECT_EQ(tree().FindNode(7)->text(0), "Кредиты");
        EXPECT_EQ(storedName(7), "Кредиты");
    }
    // An edit left with the same text writes nothing and asks nothing.
    boxes.clear();
    tree().Edit->trigger();
    typeAndEnter("Кредиты");
    EXPECT_TRUE(boxes.isEmpty());
    // A new group started while an edit runs takes the edit's text first.
    tree().Edit->trigger();
    ASSERT_NE(editor(), nullptr);
    // Set without Enter, so the text is still uncommitted when the next action starts.
    editor()->setText("Кредиты и вклады");
    tree().NewFolder->trigger();
    EXPECT_EQ(storedName(7), "Кредиты и вклады");
    EXPECT_EQ(w->topNames().mid(4), (QStringList{"Кредиты и вклады", "Новая группа", "Разное"}));
    EXPECT_FALSE(s().inTransaction());
    // The window done away with while the new group's edit runs keeps the edit's text, as a
    // close does.
    ASSERT_NE(editor(), nullptr);
    // Taken now, because the window cannot be asked once it is gone.
    const qint64 fresh = w->currentGroup();
    editor()->setText("Депозиты");
    w.reset();
    EXPECT_EQ(storedName(fresh), "Депозиты");
}

// Takes the first system group, one with a sub-group, and the last, and tries each way to change
// them.
TEST_F(MainMenuTree, SystemGroupsRefuseEditDeleteAndMoveThroughTheFrame) {
    for (qint64 id : {1, 2, 5}) {
        SCOPED_TRACE(id);
        w->selectGroup(id);
        EXPECT_FALSE(tree().Edit->isEnabled());
        EXPECT_FALSE(tree().Delette->isEnabled());
        EXPECT_FALSE(tree().OrderUp->isEnabled());
        EXPECT_FALSE(tree().OrderDown->isEnabled());
        // The signal arrives whether or not the Edit action is enabled, so the double click needs
        // a refusal of its own. Triggering a disabled action, as done next, does nothing in Qt.
        doubleClick(id);
        EXPECT_EQ(editor(), nullptr);
        tree().Edit->trigger();
        EXPECT_EQ(editor(), nullptr);
        tree().Delette->trigger();
        EXPECT_TRUE(frameBoxes.isEmpty());
    }
    EXPECT_EQ(w->topNames(), (QStringList{"Операции", "Настройки", "Справочники",
                                          "Администрирование", "Настройки", "Разное"}));
    EXPECT_EQ(scalar("select count(*) from S.NMENUGROUP").toInt(), 7);

    // Two ordinary groups move past each other, never across a system group.
    tree().NewFolder->trigger();
    const qint64 fresh = w->currentGroup();
    // Below the new group stands "Разное", above it the ordinary group 7, so just the way up is
    // open.
    EXPECT_FALSE(tree().OrderDown->isEnabled());
    ASSERT_TRUE(tree().OrderUp->isEnabled());
    EXPECT_TRUE(tree().PMenu->actions().contains(tree().OrderUp));
    tree().OrderUp->trigger();
    EXPECT_EQ(w->topNames().mid(4), (QStringList{"Новая группа", "Настройки", "Разное"}));
    EXPECT_EQ(w->currentGroup(), fresh);
    // After the move the group above is "Администрирование", a system group.
    EXPECT_FALSE(tree().OrderUp->isEnabled());

    // An ordinary group is deleted through the frame after its question; Cancel keeps it.
    frameAnswer = forms::AnswerCancel;
    ASSERT_TRUE(tree().Delette->isEnabled());
    tree().Delette->trigger();
    ASSERT_EQ(frameBoxes.size(), 1);
    EXPECT_EQ(frameBoxes[0],
              (QStringList{"Удалить запись?", "Подтверждение",
                           QString::number(forms::BoxOkCancel | forms::BoxQuestion)}));
    // Cancel must leave the node in the tree; after OK both the node and its row are gone, and the
    // count is back at 7.
    EXPECT_NE(tree().FindNode(fresh), nullptr);
    frameAnswer = forms::AnswerOk;
    tree().Delette->trigger();
    EXPECT_EQ(tree().FindNode(fresh), nullptr);
    EXPECT_EQ(scalar("select count(*) from S.NMENUGROUP").toInt(), 7);
    EXPECT_FALSE(s().inTransaction());
}

TEST_F(MainMenuTree, ToolBarsOfTheTreeComeBackUnderTheWindowsKey) {
    TCoolBar *bar = tree().CoolBar;
    // The changes below need three bands to work on.
    ASSERT_GE(bar->bandCount(), 3);
    // The first two bands change places and the third begins a row of its own.
    TCoolBar::Band first = bar->band(0), second = bar->band(1), third = bar->band(2);
    // Just the controls change places; the other settings stay with the band's position.
    std::swap(first.control, second.control);
    bar->setBand(0, first);
    bar->setBand(1, second);
    third.breakBefore = !third.breakBefore;
    bar->setBand(2, third);
    // Describes the arrangement as a list of control names, with a bar after those that begin a
    // row, so that two cool bars can be compared.
    const auto bands = [](TCoolBar *b) {
        QStringList out;
        for (int n = 0; n < b->bandCount(); ++n)
            out << b->band(n).control->objectName() +
                       (b->band(n).breakBefore ? QStringLiteral("|") : QString());
        return out;
    };
    // Taken before the window is closed, because bar belongs to it.
    const QStringList set = bands(bar);
    w.reset();
    w = std::make_unique<TfrmMenu>(nullptr);
    EXPECT_EQ(bands(tree().CoolBar), set);
    // They lie under "frMenuSettings\CoolBar": another tree reads them from there.
    TFTree other;
    // A tree that has not loaded anything must differ from the set arrangement, or the check after
    // loading would prove nothing.
    ASSERT_NE(bands(other.CoolBar), set);
    other.LoadToolbars(QStringLiteral("frMenuSettings"));
    EXPECT_EQ(bands(other.CoolBar), set);
}

TEST_F(MenuEditors, HotKeysOfTheFixedItems) {
    QMenuBar bar;
    QMenu *setup = bar.addMenu("Настройки");
    setup->menuAction()->setObjectName("mmSetup");
    QAction *gate = setup->addAction("Шлюз");
    gate->setObjectName("mmGate");
    setup->addSeparator();
    QAction *steps = setup->addAction("Шаги");
    steps->setObjectName("mmSteps");
    QAction *generated = setup->addAction("Из таблиц");
    // The tag marks an item made from the tables. It has no object name either, and it must stay
    // out of the list of fixed items.
    SetMenuTag(generated, 77);

    TfrmMKey tree(nullptr, &bar);
    EXPECT_EQ(tree.names(), (QStringList{"mmSetup", "mmGate", "mmSteps"}));
    QTreeWidgetItem *root = tree.tree()->topLevelItem(0);
    // The separator and the tagged item are left out, which leaves mmGate and mmSteps.
    ASSERT_EQ(root->childCount(), 2);
    tree.tree()->setCurrentItem(root);
    // The top entry opens a menu and takes no hot key.
    EXPECT_FALSE(tree.editAction()->isEnabled());

    // The first OK makes the row; Cancel makes none.
    {
        TfrmEdMKey cancelled(nullptr, 100, "mmSteps");
        cancelled.captureHotKey(Qt::Key_F2, Qt::ControlModifier);
        cancelled.reject();
    }
    EXPECT_EQ(scalar("select count(*) from S.NMKEY").toInt(), 0);
    TfrmEdMKey editor(nullptr, 100, "mmGate");
    editor.captureHotKey(Qt::Key_F2, Qt::ControlModifier);
    // The button text makes sense just for an item placed on the toolbar, so its field opens with
    // that choice.
    EXPECT_FALSE(editor.buttonTextOpen());
    editor.setToolbar(true);
    EXPECT_TRUE(editor.buttonTextOpen());
    ASSERT_TRUE(editor.save());
    EXPECT_EQ(editor.answer(), "Ctrl+F2");
    // 72 is the SKEY row of Ctrl+F2 from the fixture.
    EXPECT_EQ(scalar("select count(*) from S.NMKEY where CODE = 100 and TEXT = 'mmGate' and "
                     "ID_SKEY = 72")
                  .toInt(),
              1);
    // The same item a second time: its row is changed and no second one made, so the count below
    // stays 1. "NONE" reports that the item now has no hot key.
    TfrmEdMKey without(nullptr, 100, "mmGate");
    without.captureHotKey(Qt::Key_Delete, Qt::NoModifier);
    ASSERT_TRUE(without.save());
    EXPECT_EQ(without.answer(), "NONE");
    EXPECT_EQ(scalar("select count(*) from S.NMKEY").toInt(), 1);

    // The three answers the tree must tell apart: a key chosen, the editor cancelled, and the key
    // removed. They are used up in this order, one per EditExecute.
    QStringList answers = {"Ctrl+F2", "", "NONE"};
    tree.editKey = [&](int code, const QString &name) {
        EXPECT_EQ(code, 100);
        EXPECT_EQ(name, "mmGate");
        return answers.takeFirst();
    };
    tree.tree()->setCurrentItem(root->child(0));
    EXPECT_TRUE(tree.editAction()->isEnabled());
    tree.EditExecute();
    // The hot key is shown after the caption in brackets. "NONE" takes that addition away again,
    // leaving the bare caption.
    EXPECT_EQ(root->child(0)->text(0), "Шлюз     (Ctrl+F2)");
    tree.EditExecute(); // cancelled: unchanged
    EXPECT_EQ(root->child(0)->text(0), "Шлюз     (Ctrl+F2)");
    tree.EditExecute();
    EXPECT_EQ(root->child(0)->text(0), "Шлюз");
}

} // namespace
