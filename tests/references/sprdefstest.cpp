// The reference-book definition screens on both backends: the list and its editor, the column
// editor with its derived types, the lookup editors and the replication links.
#include "references/references.h"

#include "references/fredlkfs.h"
#include "references/fredlks.h"
#include "references/fredsfld.h"
#include "references/fredspr.h"
#include "references/frfrmspr.h"
#include "references/frsprlnk.h"

#include "core/core.h"
#include "core/datamodule.h"
#include "db/dataset.h"
#include "db/ddl.h"
#include "db/query.h"
#include "forms/forms.h"
#include "server/server.h"
#include "testdb.h"

#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>

namespace {

// SPRT has a column for each data type whose derivation is tested, and the foreign keys form a
// chain from SPRU to SPRT to SPRP. SPRP comes first because a table must exist before another can
// refer to it.
const char *const Tables = R"(
CREATE TABLE SPRP (
    ID_P NUMBER NOT NULL,
    CODE VARCHAR2(20),
    VERSIONREC NUMBER DEFAULT 1,
    PRIMARY KEY (ID_P)
);
CREATE TABLE SPRT (
    ID NUMBER NOT NULL,
    N0 NUMBER(10),
    N12 NUMBER(32,12),
    N2 NUMBER(20,2),
    V VARCHAR2(10),
    C CHAR(3),
    D DATE,
    TS TIMESTAMP(6),
    CL CLOB,
    BL BLOB,
    ID_P NUMBER,
    PRIMARY KEY (ID),
    FOREIGN KEY (ID_P) REFERENCES SPRP(ID_P)
);
CREATE TABLE SPRU (
    ID NUMBER NOT NULL,
    ID_T NUMBER,
    PRIMARY KEY (ID),
    FOREIGN KEY (ID_T) REFERENCES SPRT(ID)
);
)";

// Answers every box of the forms and the core with the answer, keeping the texts.
struct Boxes {
    QStringList texts;
    // Read each time a box appears, so a test can change the answer halfway through.
    int answer = forms::AnswerOk;
    Boxes() {
        // The hook keeps a pointer to this object, so the object must stay where it is until the
        // destructor has removed both hooks.
        const auto hook = [this](const QString &text, const QString &, int) {
            texts << text;
            return answer;
        };
        forms::SetBoxHook(hook);
        SetMessageBoxHook(hook);
    }
    ~Boxes() {
        forms::SetBoxHook({});
        SetMessageBoxHook({});
    }
};

// Runs the action with the active modal dialog on the next turn of the event loop.
template <typename Dialog, typename Fn> void onModal(Fn fn) {
    // Call this before the action that opens the dialog: a modal call does not return until the
    // dialog closes, and only its own event loop can fire the timer. The lambda keeps its own copy
    // of the action.
    QTimer::singleShot(0, [fn] {
        // The cast gives null when another class of window is active or none is, and the assertion
        // then leaves the lambda before the action runs.
        auto *d = qobject_cast<Dialog *>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        fn(d);
        // A dialog the action left open fails the test instead of hanging it.
        if (d->isVisible()) {
            ADD_FAILURE() << "the dialog stayed open";
            d->done(QDialog::Rejected);
        }
    });
}

} // namespace

// The database, with the schema and the three sample tables, is built once for the suite. Every
// test then gets its own TDM and a freshly filled set of definition rows. Tests drive the screens
// through their public widgets and handlers and check the outcome with SQL on the same session.
// Message boxes never wait for a user, because the boxes member answers them.
class SprDefs : public ::testing::Test {
protected:
    // The same number serves as ID_FORM and ID_NTABLE, and the book code is ten times it, so 701
    // has code 7010.
    enum : int { BookP = 701, BookT = 702, BookU = 703 };

    static void SetUpTestSuite() {
        database = new testdb::TestDatabase;
        auto s = database->open();
        server::registerPackages();
        // The installation's own tables are created and committed before the sample tables are
        // added.
        server::installSchema(*s);
        s->commit();
        db::applyDdl(*s, QString::fromUtf8(Tables));
        s->commit();
    }
    static void TearDownTestSuite() {
        delete database;
        database = nullptr;
    }
    void SetUp() override {
        // The data module has to exist before DM is used on the next line.
        dm = std::make_unique<TDM>();
        DM->OSMain.open(database->database(), database->schema());
        // Rows that refer to others go first: LKPFL before LKP, and FIELD before FORM and
        // STYPEFIELD, so no delete meets a row still in use.
        for (const char *t :
             {"LKPFL", "LKP", "FIELD", "LINK", "NMENU", "FORM", "NTABLE", "STYPEFIELD", "NODE"})
            exec(QStringLiteral("delete from %1.") + t);
        // The key is 100 plus the code, so a test can tell the two apart: code 7 is stored in
        // FIELD as 107.
        for (int code : {1, 2, 4, 7, 9, 10, 11, 12})
            exec("insert into %1.STYPEFIELD (ID_STYPEFIELD, CODE, TEXT) values (:V0, :V1, :V2)",
                 {100 + code, code, QStringLiteral("Тип %1").arg(code)});
        for (const auto &[id, table] :
             {std::pair{BookP, "SPRP"}, std::pair{BookT, "SPRT"}, std::pair{BookU, "SPRU"}}) {
            exec("insert into %1.NTABLE (ID_NTABLE, NAME) values (:V0, :V1)",
                 {id, QString::fromLatin1(table)});
            // :V0 appears twice and is bound once, giving the form and its table the same number.
            exec("insert into %1.FORM (ID_FORM, CODE, TEXT, ID_NTABLE) values (:V0, :V1, :V2, :V0)",
                 {id, id * 10, QStringLiteral("Книга ") + table});
        }
        for (int node : {501, 502})
            exec("insert into %1.NODE (ID_NODE, CODE, TEXT) values (:V0, :V1, :V2)",
                 {node, node - 500, QStringLiteral("Узел %1").arg(node)});
        // Committed, so that a rollback inside a test or in TearDown does not remove the starting
        // rows.
        DM->OSMain.commit();
    }
    void TearDown() override {
        // Loaded books are dropped while the session is still open; then the pending work is
        // rolled back, and only after that does the data module go.
        ResetAllSpr();
        DM->OSMain.rollback();
        DM->OSMain.close();
        dm.reset();
    }

    db::Session &s() { return DM->OSMain; }
    // %1 in the text becomes the schema, and the values are bound by position as :V0, :V1 and so
    // on.
    void exec(const QString &sql, const QVariantList &values = {}) {
        db::Query q(s(), sql.arg(s().schema()));
        for (int i = 0; i < values.size(); ++i)
            q.bind(QStringLiteral("V%1").arg(i), values[i]);
        q.execute();
    }
    QVariant scalar(const QString &sql) {
        db::Query q(s());
        return q.scalar(sql.arg(s().schema()));
    }
    // The list standing on the book.
    std::unique_ptr<TfrmFrmSpr> listOn(int form) {
        // The list works on the shared session, so what it writes can be read by scalar and
        // fieldRow before a commit.
        auto list = std::make_unique<TfrmFrmSpr>(s());
        EXPECT_TRUE(list->ODSSpr->locate(QStringLiteral("ID_FORM"), form));
        return list;
    }
    // The editor of the list's current book, prepared, with its columns grid on the column.
    std::unique_ptr<TfrmEdSpr> editorOn(TfrmFrmSpr &list, const QString &column = {}) {
        // The editor is built on the list it is given, so the caller must keep that list alive for
        // as long as the editor.
        auto editor = std::make_unique<TfrmEdSpr>(list);
        editor->Prepare();
        if (!column.isEmpty()) {
            EXPECT_TRUE(editor->ODSet->locate(QStringLiteral("COLUMN_NAME"), column))
                << column.toStdString();
        }
        return editor;
    }
    // The FIELD row of the book's column: "ID_STYPEFIELD ISLKP ISLKPONLY ISGRID ISPANEL ISREPL
    // ORDERFIELD=ID_FIELD VERSIONREC", or "" without one.
    QString fieldRow(int form, const QString &name) {
        // NAME is compared in upper case, so the caller must pass the name in upper case; a row
        // stored as 'id_p' is found by "ID_P".
        db::Query q(s(), QStringLiteral("select ID_STYPEFIELD, ISLKP, ISLKPONLY, ISGRID, ISPANEL, "
                                        "ISREPL, ORDERFIELD, ID_FIELD, VERSIONREC, TEXT from "
                                        "%1.FIELD where ID_FORM = :F and upper(NAME) = :N")
                             .arg(s().schema()));
        q.bind(QStringLiteral("F"), form);
        q.bind(QStringLiteral("N"), name);
        q.execute();
        QStringList rows;
        while (q.next()) {
            QStringList f;
            for (int i = 0; i < 6; ++i)
                f << q.field(i).toString();
            // The generated key cannot be known beforehand, so an ORDERFIELD equal to it is shown
            // as "own"; any other value is shown as a number.
            f << (q.field(6) == q.field(7) ? QStringLiteral("own") : q.field(6).toString());
            // The caption comes last, so a row without one ends in a space, as in "102 0 0 0 0 0
            // own 1 ".
            f << q.field(8).toString() << q.field(9).toString();
            rows << f.join(' ');
        }
        // A second row for the column would appear after a bar, so comparing with a single row
        // also proves there is no duplicate.
        return rows.join('|');
    }

    static testdb::TestDatabase *database;
    std::unique_ptr<TDM> dm;
    // Built together with the fixture, before SetUp runs, so the hooks cover the whole test.
    Boxes boxes;
};

testdb::TestDatabase *SprDefs::database = nullptr;

TEST_F(SprDefs, ColumnsGridListsTheDictionaryWithFieldRowsAndForeignKeys) {
    // The name is in lower case on purpose, while the dictionary reports the column as V.
    exec("insert into %1.FIELD (ID_FIELD, ID_FORM, NAME, ORDERFIELD, TEXT) values "
         "(900, :V0, 'v', 5, 'Текст')",
         {BookT});
    s().commit();
    auto list = listOn(BookT);
    auto editor = editorOn(*list);
    db::DataSet &g = *editor->ODSet;
    // The loop runs over fetched rows only, so all of them must be fetched first.
    g.fetchAll();
    QStringList rows;
    for (int r = 0; r < g.fetchedRows(); ++r) {
        g.setCurrentRow(r);
        // The last part joins the constraint type, the table and the column: R, SPRP and ID_P give
        // "RSPRPID_P". The primary key column ID shows nothing there.
        rows << g.value("COLUMN_NAME").toString() + ':' + g.value("ORDERFIELD").toString() + ':' +
                    g.value("TEXT").toString() + ':' + g.value("CONSTRAINT_TYPE").toString() +
                    g.value("LKPTABLE_NAME").toString() + g.value("LKPCOLUMN_NAME").toString();
    }
    // Columns without a FIELD row first, in table order; the lower-case NAME matches V.
    EXPECT_EQ(rows, QStringList({"ID:::", "N0:::", "N12:::", "N2:::", "C:::", "D:::", "TS:::",
                                 "CL:::", "BL:::", "ID_P:::RSPRPID_P", "V:5:Текст:"}));
    EXPECT_TRUE(editor->PageControl1->isTabVisible(1));
    // Opening the editor changes nothing, so there is nothing to apply yet.
    EXPECT_FALSE(editor->btApply->isEnabled());
    EXPECT_TRUE(editor->btRepl->isEnabled());
}

TEST_F(SprDefs, FieldEditorStoresTheDerivedTypeOfEachColumnOnItsFirstOpening) {
    auto list = listOn(BookT);
    auto editor = editorOn(*list);
    // Numbers are told apart by scale: NUMBER(10) and plain NUMBER give 2, NUMBER(20,2) gives 7
    // and NUMBER(32,12) gives 4. VARCHAR2 and CHAR share code 1.
    const std::pair<const char *, int> types[] = {{"N0", 2},  {"N12", 4}, {"N2", 7},  {"V", 1},
                                                  {"C", 1},   {"D", 9},   {"TS", 10}, {"CL", 11},
                                                  {"BL", 12}, {"ID", 2},  {"ID_P", 2}};
    for (const auto &[column, code] : types) {
        ASSERT_TRUE(editor->ODSet->locate("COLUMN_NAME", column)) << column;
        TfrmEdSFld field(s(), *list->ODSSpr, editor->CurrentColumn());
        // Prepare itself stores the row, so rejecting the dialog afterwards does not take it back.
        field.Prepare();
        field.reject();
        // A foreign key column gets both lookup flags at once, the others neither.
        const QString lookup = QLatin1String(column) == "ID_P" ? "1 1" : "0 0";
        EXPECT_EQ(fieldRow(BookT, column),
                  QStringLiteral("%1 %2 0 0 0 own 1 ").arg(100 + code).arg(lookup))
            << column;
    }
    // Opened again: the same row, nothing stored anew.
    ASSERT_TRUE(editor->ODSet->locate("COLUMN_NAME", "N0"));
    TfrmEdSFld again(s(), *list->ODSSpr, editor->CurrentColumn());
    again.Prepare();
    // Confirming without a change must not raise the version, so the row still ends in version 1.
    again.OkClick();
    EXPECT_EQ(fieldRow(BookT, "N0"), "102 0 0 0 0 0 own 1 ");
}

TEST_F(SprDefs, FieldEditorRefusesAnUnknownTypeBeforeStoringAnything) {
    auto list = listOn(BookT);
    // Both columns are described by hand, which allows a type that the sample table does not have.
    ReferenceColumn raw;
    raw.Column_Name = "R";
    raw.DATA_TYPE = "RAW";
    // BLOB still maps to code 12, but the type row it needs is gone, which leads to the second
    // message.
    exec("delete from %1.STYPEFIELD where CODE = 12");
    s().commit();
    ReferenceColumn blob;
    blob.Column_Name = "BL";
    blob.DATA_TYPE = "BLOB";
    for (const auto &[column, message] : {std::pair{raw, "Тип данных RAW не поддерживается"},
                                          std::pair{blob, "Нет типа поля с кодом 12"}}) {
        TfrmEdSFld field(s(), *list->ODSSpr, column);
        try {
            field.Prepare();
            ADD_FAILURE() << "opened " << column.Column_Name.toStdString();
        } catch (const AppError &e) {
            EXPECT_EQ(ExceptionText(e), QString::fromUtf8(message));
        }
        // The type is settled before the insert, so a refused column leaves no row behind.
        EXPECT_EQ(fieldRow(BookT, column.Column_Name), "");
    }
}

TEST_F(SprDefs, FieldEditorFindsTheRowByUpperNameAndForcesTheForeignKeyFlags) {
    // The stored flags contradict the foreign key: ISLKP is 0 while ISLKPONLY is 1. Version 4 and
    // order 3 are there to show what the correction changes and what it keeps.
    exec("insert into %1.FIELD (ID_FIELD, ID_FORM, NAME, ORDERFIELD, ID_STYPEFIELD, ISLKP, "
         "ISLKPONLY, ISPANEL, VERSIONREC) values (900, :V0, 'id_p', 3, 102, 0, 1, 1, 4)",
         {BookT});
    s().commit();
    auto list = listOn(BookT);
    auto editor = editorOn(*list, "ID_P");
    TfrmEdSFld field(s(), *list->ODSSpr, editor->CurrentColumn());
    // Corrects the flags during opening and raises the version from 4 to 5; the order 3 and the
    // panel flag stay.
    field.Prepare();
    // One row, both flags set by one save, and the boxes closed to the user.
    EXPECT_EQ(fieldRow(BookT, "ID_P"), "102 1 1 0 1 0 3 5 ");
    EXPECT_FALSE(field.cbLkp->isEnabled());
    EXPECT_FALSE(field.cbLkpOnly->isEnabled());
    EXPECT_TRUE(field.btLkp->isEnabled());
    // A caption typed and confirmed: one more version.
    field.edText->setText("Родитель");
    // In Qt, setText does not emit textEdited, so the signal is raised by hand to act as typing.
    field.edText->textEdited("Родитель");
    field.OkClick();
    EXPECT_EQ(fieldRow(BookT, "ID_P"), "102 1 1 0 1 0 3 6 Родитель");
}

TEST_F(SprDefs, FieldEditorPanelAndLookupRules) {
    auto list = listOn(BookT);
    auto editor = editorOn(*list, "V");
    TfrmEdSFld field(s(), *list->ODSSpr, editor->CurrentColumn());
    field.Prepare();
    // The column is not on the panel yet, so the position and lookup controls are closed.
    EXPECT_FALSE(field.edTop->isEnabled());
    EXPECT_FALSE(field.cbLkp->isEnabled());
    EXPECT_FALSE(field.btLkp->isEnabled());
    // Each box opens the next: the panel box opens the lookup box, and that one opens the
    // lookup-only box and the button. click is used because it emits the same signals as a user's
    // press.
    field.cbPanel->click();
    EXPECT_TRUE(field.edTop->isEnabled());
    EXPECT_TRUE(field.cbLkp->isEnabled());
    EXPECT_FALSE(field.cbLkpOnly->isEnabled());
    field.cbLkp->click();
    EXPECT_TRUE(field.cbLkpOnly->isEnabled());
    EXPECT_TRUE(field.btLkp->isEnabled());
    field.cbLkpOnly->click();
    field.cbLkp->click(); // unticks "Только из справочника" too
    EXPECT_FALSE(field.cbLkpOnly->isChecked());
    EXPECT_FALSE(field.btLkp->isEnabled());
    field.OkClick();
    // Several clicks but one save: the first opening stored version 1 and OK made it 2. Only the
    // panel flag remains set.
    EXPECT_EQ(fieldRow(BookT, "V"), "101 0 0 0 1 0 own 2 ");
}

TEST_F(SprDefs, NewDefinitionCancelledLeavesNoRowAndAppliedIsStoredOnceWithVersionOne) {
    const qint64 before = scalar("select count(*) from %1.FORM").toLongLong();
    {
        auto list = listOn(BookP);
        // Queued before NewClick, which returns only once the editor has closed.
        onModal<TfrmEdSpr>([](TfrmEdSpr *e) {
            // Replication links and the columns tab need a stored book, so they are closed while
            // the definition is new.
            EXPECT_FALSE(e->btRepl->isEnabled());
            EXPECT_FALSE(e->PageControl1->isTabVisible(1));
            e->btCancel->click();
        });
        list->NewClick();
        // Cancelling must also end the insert in the list, or the empty row would linger there.
        EXPECT_EQ(list->ODSSpr->state(), db::DataSet::State::Browse);
    }
    EXPECT_EQ(scalar("select count(*) from %1.FORM").toLongLong(), before);

    auto list = listOn(BookP);
    onModal<TfrmEdSpr>([](TfrmEdSpr *e) {
        e->edCode->setText("77");
        e->edCode->textEdited("77");
        e->edText->setText("Новая");
        e->edText->textEdited("Новая");
        EXPECT_TRUE(e->btApply->isEnabled());
        // Apply stores the row and opens what needs a stored book. OK then finds no change, which
        // is why the version is still 1.
        e->btApply->click();
        EXPECT_FALSE(e->btApply->isEnabled());
        EXPECT_TRUE(e->btRepl->isEnabled());
        EXPECT_TRUE(e->btMenuList->isEnabled());
        e->btOk->click();
    });
    list->NewClick();
    EXPECT_EQ(boxes.texts, QStringList());
    EXPECT_EQ(scalar("select VERSIONREC || ':' || TEXT || ':' || ISEXPORT from %1.FORM where "
                     "CODE = 77")
                  .toString(),
              "1:Новая:0");
    // A later change raises the version by one.
    ASSERT_TRUE(list->ODSSpr->locate("CODE", 77));
    // The editor opens on the row that locate found; a single changed field takes the version from
    // 1 to 2.
    onModal<TfrmEdSpr>([](TfrmEdSpr *e) {
        e->edText->setText("Иная");
        e->edText->textEdited("Иная");
        e->btOk->click();
    });
    list->OpenClick();
    EXPECT_EQ(scalar("select VERSIONREC || ':' || TEXT from %1.FORM where CODE = 77").toString(),
              "2:Иная");
}

TEST_F(SprDefs, SortOrderTakesOnlyTheBooksColumns) {
    const QStringList columns = {"ID", "N0", "V"};
    // Accepted are the book's own columns in any letter case, optionally prefixed with the book's
    // table and followed by ASC or DESC. Everything else is refused, including a trailing comma,
    // another table and NULLS LAST.
    const std::pair<const char *, bool> cases[] = {
        {"", true},
        {"V", true},
        {"sprt.v desc, ID ASC", true},
        {" N0 , V", true},
        {"OTHER.V", false},
        {"X", false},
        {"V; drop table SPRT", false},
        {"V DESC NULLS LAST", false},
        {"V,", false},
        {"(select 1)", false},
    };
    for (const auto &[order, valid] : cases)
        EXPECT_EQ(IsValidSprOrder(order, "SPRT", columns), valid) << order;

    auto list = listOn(BookT);
    auto editor = editorOn(*list);
    editor->edOrder->setText("V; delete");
    editor->edOrder->textEdited("V; delete");
    // The refusal leaves the list in its editing state, so the user can correct the text and apply
    // again, as the next lines do.
    EXPECT_FALSE(editor->ApplyClick());
    // value(0) yields an empty string when no box appeared, so the check fails instead of reading
    // past the end.
    EXPECT_EQ(boxes.texts.value(0), "Недопустимый порядок сортировки");
    EXPECT_EQ(list->ODSSpr->state(), db::DataSet::State::Edit);
    editor->edOrder->setText("SPRT.V DESC");
    editor->edOrder->textEdited("SPRT.V DESC");
    EXPECT_TRUE(editor->ApplyClick());
    EXPECT_EQ(scalar("select ORDERFIELDS from %1.FORM where ID_FORM = 702").toString(),
              "SPRT.V DESC");
}

TEST_F(SprDefs, DeletingADefinitionIsRefusedWhileUsedAndOtherwiseTakesItsRowsAlong) {
    // Book U's column looks up book T; T has its own column, link and panel menu.
    exec("insert into %1.FIELD (ID_FIELD, ID_FORM, NAME) values (901, 703, 'ID_T')");
    exec("insert into %1.FIELD (ID_FIELD, ID_FORM, NAME) values (902, 702, 'V')");
    // Lookup 911 belongs to column 901 of book U and points at book T; this reference is what
    // blocks the deletion of T.
    exec("insert into %1.LKP (ID_LKP, ID_FIELD, ID_FORM) values (911, 901, 702)");
    exec("insert into %1.LKPFL (ID_LKPFL, ID_LKP, ID_FIELD_MAIN, ID_FIELD_CHILD) values "
         "(921, 911, 901, 902)");
    exec("insert into %1.LINK (ID_LINK, ID_FORM, IO, ID_NODE) values (931, 702, 2, 501)");
    exec("insert into %1.NMENU (ID_NMENU, TYPE, ID_FORM) values (941, 6, 702)");
    s().commit();
    auto list = listOn(BookT);
    list->DeleteClick();
    // Exactly one text: the refusal comes before any question about deleting.
    EXPECT_EQ(boxes.texts, QStringList{"Справочник используется другими настройками"});
    EXPECT_EQ(scalar("select count(*) from %1.FORM where ID_FORM = 702").toInt(), 1);

    // Book U goes with its lookup; then T goes with its rows.
    boxes.texts.clear();
    ASSERT_TRUE(list->ODSSpr->locate("ID_FORM", BookU));
    // Removes U together with column 901, lookup 911 and its pair 921, after which nothing refers
    // to T.
    list->DeleteClick();
    ASSERT_TRUE(list->ODSSpr->locate("ID_FORM", BookT));
    list->DeleteClick();
    // The default answer of the boxes is OK, so each question is confirmed and no refusal is among
    // the texts.
    EXPECT_EQ(boxes.texts, QStringList({"Удалить запись?", "Удалить запись?"}));
    for (const char *t : {"LKPFL", "LKP", "FIELD", "LINK", "NMENU"})
        EXPECT_EQ(scalar(QStringLiteral("select count(*) from %1.") + t).toInt(), 0) << t;
    // Only book P remains, which neither deletion touched.
    EXPECT_EQ(scalar("select count(*) from %1.FORM").toInt(), 1);
    EXPECT_FALSE(list->ODSSpr->locate("ID_FORM", BookT));
}

TEST_F(SprDefs, LookupOfAForeignKeyNamesTheReferencedBookAndKeepsItsKeyPair) {
    auto list = listOn(BookT);
    auto editor = editorOn(*list, "ID_P");
    const ReferenceColumn fk = editor->CurrentColumn();
    TfrmEdSFld field(s(), *list->ODSSpr, fk);
    field.Prepare();
    // Preparing the field editor has already stored the FIELD row, whose key the lookup needs.
    const qint64 fieldId = field.ODSet->value("ID_FIELD").toLongLong();

    TfrmEdLkS lookup(s(), BookT, fieldId, fk.Constraint_Type, fk.lkptable_name, fk.lkpcolumn_name);
    lookup.Prepare();
    // Prepare stored the lookup at once, with book 701, found through the referenced table SPRP,
    // and version 1.
    EXPECT_EQ(scalar("select ID_FORM || ':' || VERSIONREC from %1.LKP").toString(), "701:1");
    // The foreign key dictates the book, so the user cannot choose another.
    EXPECT_FALSE(lookup.cbSpr->isEnabled());
    EXPECT_TRUE(lookup.CheckLookupReferenceChosen());
    // The key pair: the column with itself.
    onModal<TfrmEdLkFS>([fieldId](TfrmEdLkFS *e) {
        e->cbMain->choose(fieldId);
        e->btOk->click();
    });
    lookup.NewPair();
    ASSERT_EQ(lookup.ODSLkpFl->fetchedRows(), 1);
    EXPECT_TRUE(lookup.isKeyPair());
    EXPECT_FALSE(lookup.FGrid1->Delette()->isEnabled());
    // Runs the disabled action directly, to show that the pair survives even when the button is
    // bypassed.
    lookup.FGrid1->execute(lookup.FGrid1->Delette());
    EXPECT_EQ(scalar("select count(*) from %1.LKPFL").toInt(), 1);
    onModal<TfrmEdLkFS>([](TfrmEdLkFS *e) {
        // The key pair can be opened, but its main column is fixed.
        EXPECT_FALSE(e->cbMain->isEnabled());
        e->reject();
    });
    lookup.EditPair();
    // A new pair cancelled in its editor asks even without a change; No drops it.
    boxes.answer = forms::AnswerNo;
    // The new pair already exists as a pending insert, so cancelling leads to the question; with
    // the answer No, both the table and the grid go back to one row.
    onModal<TfrmEdLkFS>([](TfrmEdLkFS *e) { e->btCancel->click(); });
    lookup.NewPair();
    EXPECT_EQ(boxes.texts.value(0), "Запись изменена, сохранить?");
    EXPECT_EQ(scalar("select count(*) from %1.LKPFL").toInt(), 1);
    EXPECT_EQ(lookup.ODSLkpFl->fetchedRows(), 1);
}

TEST_F(SprDefs, LookupOfAnUnregisteredTableStoresNothingAndAPlainColumnStartsOnItsOwnBook) {
    // Describes a foreign key to a table that has no NTABLE row, so no book can be found for it.
    ReferenceColumn ghost;
    ghost.Column_Name = "X";
    ghost.Constraint_Type = "R";
    ghost.lkptable_name = "NOSUCH";
    ghost.lkpcolumn_name = "ID";
    TfrmEdLkS bad(s(), BookT, 5, ghost.Constraint_Type, ghost.lkptable_name, ghost.lkpcolumn_name);
    try {
        bad.Prepare();
        ADD_FAILURE() << "opened";
    } catch (const AppError &e) {
        EXPECT_EQ(ExceptionText(e), "Таблица выпадающего справочника не зарегистрирована либо "
                                    "отсутствует справочник");
    }
    // The search for the book fails before the insert, so no lookup row remains.
    EXPECT_EQ(scalar("select count(*) from %1.LKP").toInt(), 0);

    exec("insert into %1.FIELD (ID_FIELD, ID_FORM, NAME) values (902, 702, 'V')");
    s().commit();
    // Empty constraint, table and column names mean a plain column, for which the user chooses the
    // book.
    TfrmEdLkS plain(s(), BookT, 902, QString(), QString(), QString());
    plain.Prepare();
    EXPECT_EQ(scalar("select ID_FORM from %1.LKP").toInt(), BookT);
    // The stored row points at the book itself, 702, yet the box shows no choice.
    EXPECT_EQ(plain.cbSpr->currentIndex(), -1);
    EXPECT_TRUE(plain.cbSpr->isEnabled());
    EXPECT_TRUE(plain.CheckLookupReferenceChosen());
    // Choosing another book and applying stores it.
    plain.cbSpr->choose(BookP);
    // Choosing enables Apply and does not store by itself; ApplyClick writes 701 and closes the
    // button again.
    EXPECT_TRUE(plain.btApply->isEnabled());
    plain.ApplyClick();
    EXPECT_EQ(scalar("select ID_FORM from %1.LKP").toInt(), BookP);
    EXPECT_FALSE(plain.btApply->isEnabled());
}

TEST_F(SprDefs, ReplicationLinksWriteOneRowPerTickAndNothingWithoutAClick) {
    // IO 1 fills the incoming list and IO 2 the outgoing one. The row with IO 7 belongs to
    // neither, so the dialog must not touch it.
    exec("insert into %1.LINK (ID_LINK, ID_FORM, IO, ID_NODE) values (931, 702, 1, 501)");
    exec("insert into %1.LINK (ID_LINK, ID_FORM, IO, ID_NODE) values (932, 702, 7, 502)");
    s().commit();
    const auto links = [this] {
        db::Query q(s(), QStringLiteral("select ID_LINK, IO, ID_NODE, VERSIONREC, TS from "
                                        "%1.LINK order by IO, ID_NODE")
                             .arg(s().schema()));
        q.execute();
        QStringList out;
        // The time itself varies from run to run, so only its presence is shown: ":ts" when set,
        // ":-" when null.
        while (q.next())
            out << q.field(1).toString() + ':' + q.field(2).toString() + ':' +
                       q.field(3).toString() + (q.field(4).isNull() ? ":-" : ":ts");
        return out;
    };
    {
        TfrmSprLnk d(s(), BookT);
        d.Prepare();
        ASSERT_EQ(d.clInp->count(), 2);
        EXPECT_EQ(d.clInp->item(0)->checkState(), Qt::Checked);
        EXPECT_EQ(d.clOut->item(0)->checkState(), Qt::Unchecked);
        // No box was clicked, so OK writes nothing and the link keeps its key 931.
        d.OkClick();
    }
    EXPECT_EQ(scalar("select min(ID_LINK) from %1.LINK").toInt(), 931);
    {
        TfrmSprLnk d(s(), BookT);
        d.Prepare();
        d.clOut->item(0)->setCheckState(Qt::Checked);
        // setCheckState does not emit itemClicked, so the signal is raised by hand; a change of
        // state alone would not count as a click.
        d.clOut->itemClicked(d.clOut->item(0));
        d.OkClick();
        EXPECT_FALSE(d.Changed);
    }
    // Node 501 both ways; the IO 7 row is left alone.
    EXPECT_EQ(links(), QStringList({"1:501:1:ts", "2:501:1:ts", "7:502:1:-"}));
    // Saving replaces the book's links instead of updating them: the incoming link for node 501 is
    // still there, but under a new key.
    EXPECT_EQ(scalar("select count(*) from %1.LINK where ID_LINK = 931").toInt(), 0);
    // Closing with a change asks; No writes nothing.
    boxes.answer = forms::AnswerNo;
    {
        TfrmSprLnk d(s(), BookT);
        d.Prepare();
        d.clInp->item(0)->setCheckState(Qt::Unchecked);
        d.clInp->itemClicked(d.clInp->item(0));
        // Rejecting with an unsaved click leads to the question. After No, the unticked link is
        // still stored, so three rows remain.
        d.reject();
    }
    EXPECT_EQ(boxes.texts, QStringList{"Внесены изменения, сохранить?"});
    EXPECT_EQ(links().size(), 3);
}
