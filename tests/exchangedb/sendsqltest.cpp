// The fixed-width record SQL of a form: document and extension records read back byte for
// byte, fields of other tables and references, the cache per form and version, and refusals.
#include "seanstest.h"

using namespace seanstest;

namespace {

// Checks the SQL that BuildSendSql generates for a form by running it against real rows and
// comparing the resulting record character by character. The suite setup fills one shared
// installation with forms, fields and reference rows. A test then adds a document or an extension,
// and record() joins the generated Select, From and Where into one query and returns its text. The
// last test goes through TQrySendList instead, for caching and refusals. Documents are deleted
// after each test, but form and field rows last for the whole suite, so a test that changes them
// must put them back.
class SendSql : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        I = new Installation(1);
        auto &i = *I;
        for (int code : {0, 1, 2, 4, 5, 6, 7, 8, 9})
            i.exec(
                QStringLiteral("insert into %1.stypefield (ID_STYPEFIELD, CODE) values (:C, :C)"),
                {{"C", code}});
        i.exec(QStringLiteral("create table %1.PAYMNOTE (ID_PAYM numeric primary key, "
                              "NOTE varchar(100), DAY date)"));
        i.exec(QStringLiteral("create table %1.OTHERT (ID_OTHERT numeric primary key)"));
        // The position in this array plus one becomes ID_NTABLE, and the form and field rows below
        // refer to tables by that number, so reordering the names would silently point them
        // elsewhere.
        const char *tables[] = {"PAYM", "PEXP", "PAYMNOTE", "OTHERT", "NOKEY"};
        for (int t = 0; t < 5; ++t)
            i.exec(QStringLiteral("insert into %1.ntable (ID_NTABLE, NAME) values (:I, :N)"),
                   {{"I", t + 1}, {"N", QString::fromLatin1(tables[t])}});
        // Root forms 1 (PAYM), 10 (PEXP), 20 (OTHERT), 30 (no such table); documents of
        // code 5 (no send fields) and 6 (fields), an extension of code 11.
        const int forms[][4] = {{1, 0, 1, 1},    {2, 1, 5, 1},    {3, 1, 6, 1},
                                {10, 0, 10, 2},  {11, 10, 11, 2}, {20, 0, 20, 4},
                                {21, 20, 21, 4}, {30, 0, 30, 5},  {31, 30, 31, 5}};
        // The columns are ID, parent, code and table. A parent of 0 stands for a root form and is
        // bound as NULL.
        for (const auto &f : forms)
            i.exec(
                QStringLiteral("insert into %1.nform (ID_NFORM, ID_NFORM_PARENT, CODE, "
                               "ID_NTABLE) values (:I, :P, :C, :T)"),
                {{"I", f[0]}, {"P", f[1] ? QVariant(f[1]) : QVariant()}, {"C", f[2]}, {"T", f[3]}});
        // The order column sets the sequence of the values in the variable part. AMOUNT is listed
        // twice on purpose, as types 4 and 7, to show one column written in two formats.
        const struct {
            int id, form, table, order, type, len;
            const char *name, *ref;
        } fields[] = {
            // A field of the root form is not sent.
            {1, 1, 1, 1, 1, 10, "PAYERACCOUNT", ""}, {2, 3, 1, 1, 1, 40, "NUMREFERDOC", ""},
            {3, 3, 3, 2, 1, 10, "NOTE", ""},         {4, 3, 3, 3, 5, 0, "DAY", ""},
            {5, 3, 1, 4, 2, 0, "ID_NFORM", "CODE"},  {6, 3, 1, 5, 0, 0, "ID_NFORM", "TEXT"},
            {7, 3, 1, 6, 8, 0, "NUMPACK", ""},       {8, 3, 1, 7, 4, 0, "AMOUNT", ""},
            {9, 3, 1, 8, 7, 0, "AMOUNT", ""},        {10, 11, 2, 1, 2, 0, "ID_PEXP", ""},
        };
        // ISSEND is 1 on each row, the root form's PAYERACCOUNT included, so that field stays out
        // of the record because of the form it belongs to and not because of its flag.
        for (const auto &f : fields)
            i.exec(QStringLiteral("insert into %1.nfield (ID_NFIELD, ID_NFORM, ID_NTABLE, NAME, "
                                  "ORDERFIELD, ID_STYPEFIELD, LEN, ISSEND, REFFIELD) values "
                                  "(:I, :F, :T, :N, :O, :Y, :L, 1, :R)"),
                   {{"I", f.id},
                    {"F", f.form},
                    {"T", f.table},
                    {"N", QString::fromLatin1(f.name)},
                    {"O", f.order},
                    {"Y", f.type},
                    {"L", f.len},
                    {"R", QString::fromLatin1(f.ref)}});
        // Field 6 sends this text through its reference from ID_NFORM.
        i.exec(QStringLiteral("update %1.nform set TEXT = 'Платёж' where ID_NFORM = 3"));
        i.exec(QStringLiteral("insert into %1.spclass (ID_SPCLASS, CODE) values (1, 2)"));
        i.exec(
            QStringLiteral("insert into %1.sfi (ID_SFI, CODE, TEXT) values (1, '810', 'Рубль')"));
        i.session->commit();
    }
    static void TearDownTestSuite() {
        delete I;
        I = nullptr;
    }
    // Extensions and notes carry the ID_PAYM of a document, so they are deleted before the
    // documents.
    void TearDown() override {
        I->exec(QStringLiteral("delete from %1.pexp"));
        I->exec(QStringLiteral("delete from %1.paymnote"));
        I->exec(QStringLiteral("delete from %1.paym"));
        I->session->commit();
    }
    // The record of the row with the id, by the form's generated SQL; the length the SQL counts
    // for it without making it must be the record's.
    static QString record(int formId, const QString &table, int id) {
        // The SQL is built anew on each call, without the cache of TQrySendList, so it follows the
        // current form and field rows.
        const TSendSql sql = BuildSendSql(*I->session, formId, QStringLiteral("1"));
        // One tail serves both queries below, so the text and its counted length come from the
        // same row. The key column is given with its table name because the joined tables can have
        // columns of the same name.
        const QString where = QStringLiteral(" from ") + sql.From + QStringLiteral(" where ") +
                              sql.Where + QStringLiteral(" and ") + table +
                              QStringLiteral(" = :ID");
        const QString text =
            I->scalar(QStringLiteral("select ") + sql.Select + where, {{"ID", id}}).toString();
        // EXPECT is needed here: the ASSERT macros return without a value and do not compile in a
        // function that returns a QString.
        EXPECT_EQ(I->scalar(QStringLiteral("select ") + sql.Length + where, {{"ID", id}}).toInt(),
                  text.size())
            << "form " << formId;
        return text;
    }
    // The references all use key 1, while the record shows the codes behind them: class 1 is sent
    // as 2 and currency 1 as 810.
    static void insertDocument(int id, int form) {
        I->exec(
            QStringLiteral(
                "insert into %1.paym (ID_PAYM, ID_NFORM, NODEID, NODEPAYMENTID, ID_SPCLASS, DC, "
                "ID_SFI, AMOUNT, VALUEDATE, INPUTDATE, PRIORITY) values (:I, :F, 1, 100, 1, 1, "
                "1, 123.45, :V, :D, 5)"),
            {{"I", id},
             {"F", form},
             {"V", QDateTime(QDate(2024, 3, 5), QTime(0, 0))},
             {"D", QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9))}});
    }
    static Installation *I;
};

Installation *SendSql::I = nullptr;

TEST_F(SendSql, DocumentWithoutSendFieldsIsTheHeaderAlone) {
    insertDocument(7, 2);
    // The amount travels in hundredths, 123.45 as 12345 in 20 places. The two zeros closing the
    // first piece are the number of variable fields and their total width, both 0 for this form.
    const QString expected =
        QStringLiteral("        1      100        5        2    0    0") + QStringLiteral("01810") +
        QStringLiteral("               12345") + QString(20, ' ') + QStringLiteral("    0") +
        QString(25, ' ') + QString(20, ' ') + QStringLiteral("    0") + QString(25, ' ') +
        QStringLiteral("2024.03.05") + QString(20, ' ') + QStringLiteral("0000.00.00") +
        QStringLiteral("        0") + QStringLiteral("2024.03.0514-07-09") +
        QStringLiteral("    5") + QStringLiteral("        0") + QStringLiteral("        0");
    // Checks the literal itself, so a miscounted space is not mistaken for a fault in the SQL.
    EXPECT_EQ(expected.size(), 261);
    EXPECT_EQ(record(2, QStringLiteral("PAYM.ID_PAYM"), 7), expected);
}

TEST_F(SendSql, EmptyHeaderColumnsKeepTheirWidth) {
    I->exec(QStringLiteral("insert into %1.paym (ID_PAYM, ID_NFORM) values (8, 2)"));
    const QString r = record(2, QStringLiteral("PAYM.ID_PAYM"), 8);
    ASSERT_EQ(r.size(), 261);
    // The node, document number and class are blank at 9 places each, while the form code and the
    // two counters are still written.
    EXPECT_EQ(r.left(46), QStringLiteral("                          5             0    0"));
    // Starts at the currency: three blanks, then an empty amount as 0 in 20 places.
    EXPECT_EQ(r.mid(48, 23), QStringLiteral("                      0"));
    EXPECT_EQ(r.mid(171, 10), QStringLiteral("0000.00.00"));
    EXPECT_EQ(r.mid(220, 18), QStringLiteral("0000.00.0000-00-00"));
}

TEST_F(SendSql, VariablePartOfFieldsOfOtherTablesAndReferences) {
    insertDocument(9, 3);
    I->exec(QStringLiteral("update %1.paym set NUMREFERDOC = :T, NUMPACK = 12, AMOUNT = -2.5 "
                           "where ID_PAYM = 9"),
            {{"T", QStringLiteral("а\nб")}});
    // DAY is left NULL. In the variable part an empty date is written as 1899.12.30, unlike the
    // 0000.00.00 of the header.
    I->exec(QStringLiteral("insert into %1.paymnote (ID_PAYM, NOTE) values (9, 'x')"));
    const QString r = record(3, QStringLiteral("PAYM.ID_PAYM"), 9);
    // Eight fields of widths 45 + 15 + 10 + 9 + 0 + 1 + 20 + 20.
    EXPECT_EQ(r.mid(36, 10), QStringLiteral("    8  120"));
    // The text's length prefix is 4 for three characters because the line feed counts twice.
    // NUMPACK 12 comes out as the flag 1, and -2.5 as -250 in hundredths and as -2.500000 with six
    // decimals.
    EXPECT_EQ(r.mid(261), QStringLiteral("    4а\nб") + QStringLiteral("    1x") +
                              QStringLiteral("1899.12.30") + QStringLiteral("        6") +
                              QStringLiteral("Платёж") + QStringLiteral("1") +
                              QStringLiteral("                -250") +
                              QStringLiteral("           -2.500000"));
    // The other table joins once; the form code's table of the header serves the reference.
    const TSendSql sql = BuildSendSql(*I->session, 3, QStringLiteral("1"));
    EXPECT_EQ(sql.From.count(QStringLiteral(" PAYMNOTE on ")), 1);
    EXPECT_EQ(sql.From.count(QStringLiteral(" ID_NFORM8PAYM on ")), 1);
    EXPECT_EQ(sql.From.count(QStringLiteral(" left join ")), 4);
}

TEST_F(SendSql, ExtensionRecord) {
    insertDocument(10, 2);
    I->exec(QStringLiteral("insert into %1.pexp (ID_PEXP, ID_PAYM, ID_NFORM, ID_SFI, AMOUNT, "
                           "TEXT) values (44, 10, 11, 1, 0.5, 'текст')"));
    // The extension row holds no node numbers of its own: 1 and 100 come from document 10 through
    // ID_PAYM. The text is padded to 80 places, and the closing 44 is the form's one variable
    // field.
    const QString r = record(11, QStringLiteral("PEXP.ID_PEXP"), 44);
    EXPECT_EQ(r, QStringLiteral("        1      100       44       11810") +
                     QStringLiteral("                  50") + QStringLiteral("текст") +
                     QString(75, ' ') + QStringLiteral("       44"));
    // The document counts its extension.
    EXPECT_EQ(record(2, QStringLiteral("PAYM.ID_PAYM"), 10).mid(243, 9),
              QStringLiteral("        1"));
}

TEST_F(SendSql, CacheByFormAndVersionAndRefusals) {
    TQrySendList list;
    const TSendSql first = list.GetSendSql(*I->session, 3, QStringLiteral("1.10"));
    // Drops the second AMOUNT field behind the cache's back. The old Select must still come back,
    // and for version 1 as well as 1.10, until Clear() makes the list read the fields again.
    I->exec(QStringLiteral("update %1.nfield set ISSEND = 0 where ID_NFIELD = 9"));
    EXPECT_EQ(list.GetSendSql(*I->session, 3, QStringLiteral("1")).Select, first.Select);
    list.Clear();
    EXPECT_NE(list.GetSendSql(*I->session, 3, QStringLiteral("1")).Select, first.Select);
    // TearDown does not restore field rows, and the variable part test expects eight fields, so
    // the flag is set back here.
    I->exec(QStringLiteral("update %1.nfield set ISSEND = 1 where ID_NFIELD = 9"));
    I->session->commit();
    // Each case fails for a different reason: a version other than 1, a root table that is neither
    // PAYM nor PEXP, and a table name that was registered but never created, hence has no primary
    // key.
    const struct {
        int form;
        const char *version;
        QString message;
    } refusals[] = {
        {3, "2", QStringLiteral("Функционал отправки данной версии форматов не реализован")},
        {21, "1", QStringLiteral("Форма 21 не может быть отправлена: основная таблица OTHERT")},
        {31, "1", QStringLiteral("Отсутствует первичный ключ у таблицы NOKEY")},
    };
    for (const auto &r : refusals) {
        try {
            list.GetSendSql(*I->session, r.form, QString::fromLatin1(r.version));
            // Reached when nothing was thrown. ADD_FAILURE records it without leaving the loop, so
            // the remaining cases still run.
            ADD_FAILURE() << r.form << r.version;
        } catch (const AppError &e) {
            EXPECT_EQ(e.message(), r.message);
        }
    }
}

} // namespace
