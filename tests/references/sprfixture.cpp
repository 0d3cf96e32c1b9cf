// The installation of the reference-book tests: tables, definitions and rows.
#include "sprfixture.h"

// Builds one database per suite and describes its tables to the reference-book code through rows
// in FORM, FIELD, LKP and related tables. The suite setup writes and commits those definitions on
// a session of its own; each test then opens the data module's shared session on the same schema
// and refills the book tables. Definitions are not restored between tests, only the rows of the
// books and GBUF are.
testdb::TestDatabase *SprTest::database = nullptr;

namespace {

// SPRX is created before BOOKA, whose foreign keys name it. Its sequence starts at 100, so
// generated keys stay clear of the keys 1 to 4 that SetUp inserts itself.
const char *const Tables = R"(
CREATE SEQUENCE SEQUENCE_SPRX START WITH 100;
CREATE TABLE SPRX (
    ID_X NUMBER DEFAULT SEQUENCE_SPRX.NEXTVAL NOT NULL,
    CODE VARCHAR2(20),
    NAME VARCHAR2(100),
    VERSIONREC NUMBER DEFAULT 1,
    PRIMARY KEY (ID_X)
);
CREATE TABLE BOOKA (
    ID_A NUMBER NOT NULL,
    CODE VARCHAR2(20),
    NUM NUMBER(10),
    AMOUNT NUMBER(20,2),
    DT DATE,
    NOTE CLOB,
    ID_PARENT NUMBER,
    ID_X1 NUMBER,
    ID_X2 NUMBER,
    EXTRA VARCHAR2(10),
    VERSIONREC NUMBER DEFAULT 1,
    PRIMARY KEY (ID_A),
    FOREIGN KEY (ID_PARENT) REFERENCES BOOKA(ID_A),
    FOREIGN KEY (ID_X1) REFERENCES SPRX(ID_X),
    FOREIGN KEY (ID_X2) REFERENCES SPRX(ID_X)
);
CREATE TABLE BOOKC (
    ID_C NUMBER NOT NULL,
    XCODE VARCHAR2(20),
    XID NUMBER,
    YNAME VARCHAR2(100),
    VERSIONREC NUMBER DEFAULT 1,
    PRIMARY KEY (ID_C)
);
CREATE TABLE SMALL (
    ID_S NUMBER NOT NULL,
    N NUMBER(12),
    T VARCHAR2(100),
    K NUMBER(10),
    X8Y VARCHAR2(10),
    VERSIONREC NUMBER DEFAULT 1,
    PRIMARY KEY (ID_S)
);
CREATE TABLE CLOBT (
    ID NUMBER NOT NULL,
    C CLOB,
    VERSIONREC NUMBER DEFAULT 1,
    PRIMARY KEY (ID)
);
CREATE TABLE NOKEY (
    A NUMBER,
    B VARCHAR2(10)
);
)";

// id, code, table, order fields
struct FormRow {
    int id, code;
    const char *table, *order;
};
// The ids equal the values of SprTest::Form and also serve as ID_NTABLE, so the two lists must
// change together.
const FormRow Forms[] = {{1, 7, "BOOKA", "BOOKA.ID_A"}, {2, 8, "SPRX", "SPRX.ID_X"},
                         {3, 9, "BOOKC", ""},           {4, 10, "SMALL", ""},
                         {5, 11, "CLOBT", ""},          {6, 12, "NOKEY", ""}};

// id, form, name, order, type, repl, isLkp, caption
struct FieldRow {
    int id, form;
    const char *name;
    int order, type, repl, isLkp;
    const char *text;
};
// GHOST names a column BOOKA does not have, while EXTRA of BOOKA and X8Y of SMALL have no row
// here. NOKEY has no field rows at all.
const FieldRow Fields[] = {
    {11, 1, "code", 1, 1, 1, 0, "Код"},        {12, 1, "NUM", 2, 2, 1, 0, "Номер"},
    {13, 1, "AMOUNT", 3, 4, 1, 0, "Сумма"},    {14, 1, "DT", 4, 9, 1, 0, "Дата"},
    {15, 1, "NOTE", 5, 13, 1, 0, "Текст"},     {16, 1, "ID_PARENT", 6, 2, 1, 0, "Родитель"},
    {17, 1, "ID_X1", 7, 2, 1, 1, "X1"},        {18, 1, "ID_X2", 8, 2, 0, 0, "X2"},
    {19, 1, "GHOST", 9, 1, 1, 0, "Нет такой"}, {21, 2, "ID_X", 1, 2, 1, 0, "Ключ"},
    {22, 2, "CODE", 2, 1, 1, 0, "Код"},        {23, 2, "NAME", 3, 1, 1, 0, "Наименование"},
    {51, 3, "XCODE", 1, 1, 0, 1, "Код X"},     {52, 3, "XID", 2, 2, 0, 1, "Ключ X"},
    {53, 3, "YNAME", 3, 1, 0, 0, "Имя X"},     {61, 4, "N", 1, 2, 1, 0, "Число"},
    {62, 4, "T", 2, 1, 1, 0, "Текст"},         {63, 4, "K", 3, 3, 0, 0, "Короткое"},
    {71, 5, "C", 1, 13, 1, 0, "Текст"},
};

// lkp id, field, looked-up form
const int Lookups[][3] = {{31, 17, 2}, {32, 51, 2}, {33, 52, 2}};
// pair id, lkp, main field, child field, key
const int Pairs[][5] = {{41, 31, 17, 21, 1}, {42, 31, 17, 23, 0}, {43, 32, 51, 22, 1},
                        {44, 32, 52, 21, 0}, {45, 33, 52, 21, 1}, {46, 33, 53, 23, 0},
                        {47, 33, 51, 22, 0}};
// link id, form, io, node
const int Links[][4] = {{81, 4, 2, 501}, {82, 4, 1, 501}, {83, 4, 2, 502}, {84, 5, 2, 501}};

} // namespace

// Rows go in after the rows they refer to: types, tables and forms, fields, lookups, pairs, then
// nodes and links.
void SprTest::SetUpTestSuite() {
    database = new testdb::TestDatabase;
    auto s = database->open();
    server::installSchema(*s);
    s->commit();
    db::applyDdl(*s, QString::fromUtf8(Tables));
    const QString S = s->schema() + '.';
    // Values bind by position to :V0, :V1 and so on, so their order must follow the placeholders.
    const auto run = [&s](const QString &sql, const QVariantList &values) {
        db::Query q(*s, sql);
        for (int i = 0; i < values.size(); ++i)
            q.bind(QStringLiteral("V%1").arg(i), values[i]);
        q.execute();
    };
    // Holds each type code used in Fields, with its key 100 higher: code 13 gets key 113, which
    // the field insert computes again as f.type + 100. A new type in Fields needs its code here
    // too.
    for (int code : {1, 2, 3, 4, 9, 13})
        run("insert into " + S + "stypefield (ID_STYPEFIELD, CODE) values (:V0, :V1)",
            {code + 100, code});
    for (const FormRow &f : Forms) {
        run("insert into " + S + "ntable (ID_NTABLE, NAME) values (:V0, :V1)",
            {f.id, QString::fromLatin1(f.table)});
        run("insert into " + S +
                "form (ID_FORM, CODE, TEXT, ID_NTABLE, ORDERFIELDS, ID_SRIGHT_EDIT) "
                "values (:V0, :V1, :V2, :V3, :V4, 5)",
            {f.id, f.code, QStringLiteral("Справочник ") + f.table, f.id,
             QString::fromLatin1(f.order)});
    }
    // Every field is put on the grid, but only field 11, BOOKA's code, on the panel.
    for (const FieldRow &f : Fields)
        run("insert into " + S +
                "field (ID_FIELD, ID_FORM, NAME, ORDERFIELD, ID_STYPEFIELD, ISREPL, ISLKP, TEXT, "
                "ISGRID, ISPANEL) values (:V0, :V1, :V2, :V3, :V4, :V5, :V6, :V7, 1, :V8)",
            {f.id, f.form, QString::fromLatin1(f.name), f.order, f.type + 100, f.repl, f.isLkp,
             QString::fromUtf8(f.text), f.id == 11 ? 1 : 0});
    for (const auto &l : Lookups)
        run("insert into " + S + "lkp (ID_LKP, ID_FIELD, ID_FORM) values (:V0, :V1, :V2)",
            {l[0], l[1], l[2]});
    // Lookup 32 finds X by XCODE and fills XID; lookup 33 finds it by XID and fills XCODE and
    // YNAME, so each one writes the other's key.
    for (const auto &p : Pairs)
        run("insert into " + S +
                "lkpfl (ID_LKPFL, ID_LKP, ID_FIELD_MAIN, ID_FIELD_CHILD, ISKEY) "
                "values (:V0, :V1, :V2, :V3, :V4)",
            {p[0], p[1], p[2], p[3], p[4]});
    // Nodes 501 and 502 get the codes 5 and 6.
    for (int node : {501, 502})
        run("insert into " + S + "node (ID_NODE, CODE) values (:V0, :V1)", {node, node - 496});
    for (const auto &l : Links)
        run("insert into " + S + "link (ID_LINK, ID_FORM, IO, ID_NODE) values (:V0, :V1, :V2, :V3)",
            {l[0], l[1], l[2], l[3]});
    // The tests read through another session, which sees these rows only once they are committed.
    s->commit();
}

// The data module must exist before its session is opened, and the rows come after both.
void SprTest::SetUp() {
    dm = std::make_unique<TDM>();
    DM->OSMain.open(database->database(), database->schema());
    // BOOKA is emptied before SPRX, since its rows hold foreign keys to it. This also removes what
    // an earlier test committed.
    for (const char *t : {"GBUF", "BOOKA", "BOOKC", "SPRX", "SMALL", "CLOBT", "NOKEY"})
        exec(QStringLiteral("delete from %1.") + t);
    const auto x = [this](int id, const QString &code, const QString &name) {
        exec("insert into %1.sprx (ID_X, CODE, NAME) values (:V0, :V1, :V2)", {id, code, name});
    };
    x(1, "A1", "Первый");
    // The code holds a quote and both LIKE wildcards. Used unescaped as a pattern it would also
    // match O'Brien12 below, with % taking the 1 and _ the 2.
    x(2, "O'Brien%_", "Ирландец");
    x(3, "O'Brien12", "Другой");
    x(4, "B2", "Второй");
    const auto a = [this](const QVariantList &v) {
        exec("insert into %1.booka (ID_A, CODE, NUM, AMOUNT, DT, NOTE, ID_PARENT, ID_X1, ID_X2, "
             "EXTRA) values (:V0, :V1, :V2, :V3, :V4, :V5, :V6, :V7, :V8, :V9)",
             v);
    };
    // Row 1 goes first because rows 2 and 3 name it as their parent.
    a({1, "R1", 10, 12.34, QDateTime(QDate(2020, 1, 15), QTime(8, 30)), "note", QVariant(), 1, 1,
       "e"});
    a({2, "R2", 20, 0, QVariant(), QVariant(), 1, 2, 2, QVariant()});
    // The only row whose two keys to SPRX differ, so a mix-up of ID_X1 and ID_X2 shows here.
    a({3, "R3", 30, 1, QVariant(), QVariant(), 1, 1, 2, QVariant()});
    exec("insert into %1.bookc (ID_C) values (1)");
    exec("insert into %1.small (ID_S, N, T, K, X8Y) values (1, 15, 'AB', 0, 'x')");
    exec("insert into %1.clobt (ID, C) values (1, 'text')");
    exec("insert into %1.nokey (A, B) values (1, 'x')");
    DM->OSMain.commit();
}

// The books are reset while the session is still open and the data module alive. The rollback
// drops only uncommitted work.
void SprTest::TearDown() {
    ResetAllSpr();
    DM->OSMain.rollback();
    DM->OSMain.close();
    dm.reset();
}

// Every %1 in the text becomes the schema name, so data belongs in values, bound as :V0 onwards.
// Nothing is committed here.
void SprTest::exec(const QString &sql, const QVariantList &values) {
    db::Query q(DM->OSMain, sql.arg(DM->OSMain.schema()));
    for (int i = 0; i < values.size(); ++i)
        q.bind(QStringLiteral("V%1").arg(i), values[i]);
    q.execute();
}

// Runs on the same session as exec, so it also sees changes not yet committed.
QVariant SprTest::scalar(const QString &sql) {
    db::Query q(DM->OSMain);
    return q.scalar(sql.arg(DM->OSMain.schema()));
}
