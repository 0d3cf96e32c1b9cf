// Small document forms over PAYM on the lane's backend: a root form, a middle form with one
// extension table and two sibling leaves with one more extension table each.
#pragma once

#include "macrofixture.h"

#include "core/datamodule.h"
#include "db/ddl.h"
#include "db/query.h"
#include "db/unitrule.h"
#include "documents/documents.h"
#include "macro/macro.h"
#include "references/references.h"
#include "server/server.h"
#include "testdb.h"

#include <QVariantMap>

// The right the units of work of a test are begun for (db::setActingCheck(&CountedRight)):
// refused from the ask numbered RefuseRightAt on (0: never); RightAsks counts the asks.
inline int RightAsks = 0, RefuseRightAt = 0;
// The ask is counted before the comparison, so RefuseRightAt = 1 refuses the very first one. The
// comparison is "at or after": with RefuseRightAt = 3, asks 1 and 2 pass, and ask 3 and those
// after it throw. Neither SetUp nor TearDown of DocTest sets the two counters back, so a test that
// uses them sets both itself.
inline void CountedRight(const QObject *) {
    if (++RightAsks >= RefuseRightAt && RefuseRightAt > 0)
        throw db::ActingRefused(QStringLiteral("Нет права на пункт меню «Ввод»"));
}

// Form ids of the fixture.
enum : int { RootForm = 1001, MiddleForm = 1002, LeafForm = 1003, SiblingForm = 1004 };

// Each test gets its own database with the server schema, three extension tables and four forms,
// all committed before the test body runs. A test's own rows go through the same session,
// DM->OSMain, and stay uncommitted unless the test commits them, so a rollback returns to the
// seeded forms.
class DocTest : public MacroTest {
protected:
    void SetUp() override {
        MacroTest::SetUp();
        RegisterDocumentMacros();
        CurrentUserId = QStringLiteral("TESTER");
        server::registerPackages();
        DM->OSMain.open(db.database(), db.schema());
        server::installSchema(DM->OSMain);
        DM->OSMain.commit();
        // The extension tables refer to PAYM, so the server schema has to be installed first. Each
        // one uses the payment's id both as its primary key and as a foreign key: a payment has at
        // most one row per extension table, and its PAYM row must be inserted before them.
        db::applyDdl(
            DM->OSMain,
            QStringLiteral(
                "CREATE TABLE PAYX1 (ID_PAYM NUMBER NOT NULL, NOTE1 VARCHAR2(100),\n"
                " PRIMARY KEY (ID_PAYM), FOREIGN KEY (ID_PAYM) REFERENCES PAYM(ID_PAYM));\n"
                "CREATE TABLE PAYX2 (ID_PAYM NUMBER NOT NULL, NOTE2 VARCHAR2(100), MEMO CLOB,\n"
                " VERSIONREC NUMBER DEFAULT 1,\n"
                " PRIMARY KEY (ID_PAYM), FOREIGN KEY (ID_PAYM) REFERENCES PAYM(ID_PAYM));\n"
                "CREATE TABLE PAYX3 (ID_PAYM NUMBER NOT NULL, NOTE3 VARCHAR2(100),\n"
                " PRIMARY KEY (ID_PAYM), FOREIGN KEY (ID_PAYM) REFERENCES PAYM(ID_PAYM));\n"));
        makeForms();
        DM->OSMain.commit();
    }

    // The pooled documents and reference books stand on this test's session, which ends here:
    // the next test builds its own.
    void TearDown() override {
        ReleaseAllDocs();
        ReleaseAllDocs();
        ResetAllSpr();
        // Work a test left pending is dropped before the session closes; the documents and
        // reference books that stand on the session are let go before that.
        DM->OSMain.rollback();
        DM->OSMain.close();
        MacroTest::TearDown();
    }

    QString table(const QString &name) const { return db.schema() + QLatin1Char('.') + name; }

    // The row is bound by name. A key may be a quoted identifier: the quotes stay in the column
    // list and are stripped from the placeholder, so "NUM" in quotes becomes the column "NUM" with
    // the mark :NUM. QVariantMap sorts its keys, so the columns and the marks come out in the same
    // order. Nothing is committed here.
    void insert(const QString &name, const QVariantMap &row) {
        QStringList marks;
        for (const QString &c : row.keys())
            marks << QLatin1Char(':') + QString(c).remove(QLatin1Char('"'));
        db::Query q(DM->OSMain, QStringLiteral("insert into %1 (%2) values (%3)")
                                    .arg(table(name), row.keys().join(QStringLiteral(", ")),
                                         marks.join(QStringLiteral(", "))));
        for (auto it = row.begin(); it != row.end(); ++it)
            q.bind(QString(it.key()).remove(QLatin1Char('"')), it.value());
        q.execute();
    }

    // Reads on the session the test writes with, so it also sees rows not committed yet.
    QVariant scalar(const QString &sql) { return db::Query(DM->OSMain).scalar(sql); }

    // One NFIELD row; extra columns override the defaults.
    void field(int id, int form, int ntable, const QString &name, QVariantMap extra = {}) {
        QVariantMap row{{"ID_NFIELD", id},    {"ID_NFORM", form}, {"ID_NTABLE", ntable},
                        {"NAME", name},       {"TEXT", name},     {"ORDERFIELD", id},
                        {"ID_STYPEFIELD", 1}, {"ISVISIBLE", 1}};
        // QVariantMap::insert replaces the value of an existing key, which is how an extra
        // {ISVISIBLE, 0} turns off the default 1.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            row.insert(it.key(), it.value());
        insert(QStringLiteral("NFIELD"), row);
    }

    // The payment columns every form opened as a payment shows.
    void paymentFields(int form, int firstId, int visible) {
        const QStringList columns{"ID_PAYM",   "ID_NFORM",  "ID_SSTATE",     "CURRSTATEDATE",
                                  "ID_SERROR", "NODEID",    "NODEPAYMENTID", "ISINF",
                                  "DC",        "INPUTDATE", "PRIORITY",      "AMOUNT",
                                  "VERSIONREC"};
        // The ids run on from firstId, one per column: with 3001 the thirteen columns take 3001 to
        // 3013. The fields of other tables therefore start at 3101 and above.
        int id = firstId;
        for (const QString &c : columns) {
            QVariantMap extra{{"ISVISIBLE", visible}};
            // The form id is the one column here with a reference field, so that the form can be
            // shown by its code.
            if (c == QLatin1String("ID_NFORM"))
                extra.insert("REFFIELD", "CODE");
            field(id++, form, 1, c, extra);
        }
    }

    // Rows are inserted from the referenced to the referring: field types, group items, states and
    // tables, then the forms from parent to child, then their fields.
    void makeForms() {
        insert("STYPEFIELD", {{"ID_STYPEFIELD", 1}, {"CODE", 1}, {"TEXT", "Строка"}});
        for (int code : {1, 2, 5})
            insert("SGROUPITEM", {{"ID_SGROUPITEM", code}, {"CODE", code}});
        for (int s : {1, 2, 3})
            insert("SSTATE",
                   {{"ID_SSTATE", s}, {"CODE", s}, {"TEXT", QStringLiteral("S%1").arg(s)}});
        insert("SERROR", {{"ID_SERROR", 7}, {"CODE", 7}, {"TEXT", "E7"}});
        const QStringList tables{"PAYM", "PAYX1", "PAYX2", "PAYX3", "SSTATE"};
        // A table's id is its place in the list plus one: PAYM 1, PAYX1 2, PAYX2 3, PAYX3 4,
        // SSTATE 5. The forms, fields and the reference book below use these numbers as literals,
        // so the order of the list must not change.
        for (int i = 0; i < tables.size(); ++i)
            insert("NTABLE", {{"ID_NTABLE", i + 1}, {"NAME", tables[i]}});
        insert("NFORM", {{"ID_NFORM", RootForm},
                         {"CODE", 101},
                         {"TEXT", "Root"},
                         {"ID_NTABLE", 1},
                         {"PRNFILE", "ROOT.MAC"},
                         {"PRNPROC", "PrintRoot"},
                         {"INITFILE", "INIT"},
                         {"INITPROC", "Init"}});
        insert("NFORM", {{"ID_NFORM", MiddleForm},
                         {"ID_NFORM_PARENT", RootForm},
                         {"CODE", 102},
                         {"TEXT", "Middle"},
                         {"ID_NTABLE", 2},
                         {"PRNPROC", "PrintMiddle"}});
        // Through its parents the leaf covers PAYM (root), PAYX1 (middle) and its own PAYX2. It
        // names a print procedure but no print file; only the root form has a PRNFILE.
        insert("NFORM", {{"ID_NFORM", LeafForm},
                         {"ID_NFORM_PARENT", MiddleForm},
                         {"CODE", 103},
                         {"TEXT", "Leaf"},
                         {"ID_NTABLE", 3},
                         {"PRNPROC", "PrintLeaf"},
                         {"FSTYLE", 12},
                         {"TABSIGN", "LEAFSIGN"}});
        insert("NFORM", {{"ID_NFORM", SiblingForm},
                         {"ID_NFORM_PARENT", MiddleForm},
                         {"CODE", 104},
                         {"TEXT", "Sibling"},
                         {"ID_NTABLE", 4}});

        paymentFields(LeafForm, 3001, 1);
        field(3101, LeafForm, 2, "ID_PAYM", {{"ISVISIBLE", 0}});
        field(3102, LeafForm, 2, "NOTE1");
        field(3201, LeafForm, 3, "ID_PAYM", {{"ISVISIBLE", 0}});
        field(3202, LeafForm, 3, "NOTE2");
        field(3203, LeafForm, 3, "VERSIONREC", {{"ISVISIBLE", 0}});
        // Two calculated fields read through one alias of SSTATE.
        field(3301, LeafForm, 5, "TEXT",
              {{"ISCALC", 1},
               {"ALIASTABLE", "ST"},
               {"CALCCONDITION", "ST.ID_SSTATE = PAYM.ID_SSTATE"}});
        // Only the field before this one carries the join condition. This one names the alias in
        // lower case, so the two share one join only if aliases are compared without regard to
        // case.
        field(3302, LeafForm, 5, "CODE", {{"ISCALC", 1}, {"ALIASTABLE", "st"}});

        // Every field of the sibling form is hidden, the payment columns as well as its own.
        paymentFields(SiblingForm, 4001, 0);
        field(4101, SiblingForm, 2, "ID_PAYM", {{"ISVISIBLE", 0}});
        field(4102, SiblingForm, 2, "NOTE1", {{"ISVISIBLE", 0}});
        field(4201, SiblingForm, 4, "ID_PAYM", {{"ISVISIBLE", 0}});
        field(4202, SiblingForm, 4, "NOTE3", {{"ISVISIBLE", 0}});

        paymentFields(MiddleForm, 2001, 1);
        field(2101, MiddleForm, 2, "ID_PAYM");
        field(2102, MiddleForm, 2, "NOTE1");
    }

    // Reference book 1 over SSTATE with the columns TEXT (field 11), CODE (12), ID_SSTATE (13).
    void stateBook() {
        // Not part of makeForms: a test that needs the book calls this itself. ID_NTABLE 5 is the
        // place of SSTATE in the table list there.
        insert("FORM", {{"ID_FORM", 1}, {"CODE", 1}, {"TEXT", "B"}, {"ID_NTABLE", 5}});
        const QStringList columns{"TEXT", "CODE", "ID_SSTATE"};
        for (int i = 0; i < columns.size(); ++i)
            insert("FIELD", {{"ID_FIELD", 11 + i},
                             {"ID_FORM", 1},
                             {"NAME", columns[i]},
                             {"TEXT", columns[i]},
                             {"ORDERFIELD", i},
                             {"ISGRID", 1}});
    }

    // One lookup of a form field into a reference book with its column pairs.
    struct Pair {
        int field, child, key;
    };
    void lookup(int id, int field, int book, const QList<Pair> &pairs) {
        insert("NLKP", {{"ID_NLKP", id}, {"ID_NFIELD", field}, {"ID_FORM", book}});
        // The id of a pair row is computed from its parts: lookup 1 with form field 3003 and book
        // column 13 gives 1 * 10 + 3 + 13 = 26.
        for (const Pair &p : pairs)
            insert("NLKPFL", {{"ID_NLKPFL", id * 10 + p.field % 10 + p.child},
                              {"ID_NLKP", id},
                              {"ID_NFIELD", p.field},
                              {"ID_FIELD", p.child},
                              {"ISKEY", p.key}});
    }

    // A payment of the leaf form written directly: main and both extension rows.
    qint64 makePayment(qint64 id, int state = 1, const QString &note = QStringLiteral("n")) {
        // The main row goes first because the extension rows refer to it. PAYX3 gets none, since
        // it belongs to the sibling form, and VERSIONREC of PAYX2 is left to its default 1.
        insert("PAYM", {{"ID_PAYM", id},
                        {"ID_NFORM", LeafForm},
                        {"ID_SSTATE", state},
                        {"NODEID", 5},
                        {"NODEPAYMENTID", 77},
                        {"AMOUNT", 10.5}});
        insert("PAYX1", {{"ID_PAYM", id}, {"NOTE1", note}});
        insert("PAYX2", {{"ID_PAYM", id}, {"NOTE2", note}});
        return id;
    }

    // Declared before dm, so it is built first and destroyed last: the database outlives the data
    // module that works on it.
    testdb::TestDatabase db;
    TDM dm;
};
