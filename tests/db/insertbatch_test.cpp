// Rows gathered into multi-row INSERTs or COPY: every row once, in order, each value stored as its
// bind stores it, and nothing stale after a failed block.
#include "dbtest.h"

#include "db/copytext.h"

#include <deque>

using db::DbError;
using db::InsertBatch;
using db::Query;

namespace {

const char *kRowsTable = R"(
CREATE TABLE ROWSB (
    ID NUMBER(10) NOT NULL,
    KIND NUMBER(5),
    NAME VARCHAR2(40),
    TWICE NUMBER(10),
    PRIMARY KEY (ID)
);
)";

// Every kind of value in columns of every type, four times: ROWSB gets its rows from a batch of
// QVariants, ROWSV from a batch of RowValues, ROWSU from RowValues with the texts as UTF-8, ROWSR
// from one bound INSERT per row.
const char *kKindsTables = R"(
CREATE TABLE ROWSB (
    ID NUMBER(10) NOT NULL, K NUMBER(1), N NUMBER, A NUMBER(12,2), I INTEGER, F FLOAT,
    T VARCHAR2(200), C CLOB, B BLOB, D DATE, Z NUMBER, PRIMARY KEY (ID)
);
CREATE TABLE ROWSR (
    ID NUMBER(10) NOT NULL, K NUMBER(1), N NUMBER, A NUMBER(12,2), I INTEGER, F FLOAT,
    T VARCHAR2(200), C CLOB, B BLOB, D DATE, Z NUMBER, PRIMARY KEY (ID)
);
CREATE TABLE ROWSV (
    ID NUMBER(10) NOT NULL, K NUMBER(1), N NUMBER, A NUMBER(12,2), I INTEGER, F FLOAT,
    T VARCHAR2(200), C CLOB, B BLOB, D DATE, Z NUMBER, PRIMARY KEY (ID)
);
CREATE TABLE ROWSU (
    ID NUMBER(10) NOT NULL, K NUMBER(1), N NUMBER, A NUMBER(12,2), I INTEGER, F FLOAT,
    T VARCHAR2(200), C CLOB, B BLOB, D DATE, Z NUMBER, PRIMARY KEY (ID)
);
)";

// The values as RowValues: whole numbers, reals, texts and date-times as themselves (with utf8
// the texts' UTF-8, kept in it), a null as none, the rest as their QVariant.
std::vector<db::RowValue> rowValues(const QVector<QVariant> &values,
                                    std::deque<QByteArray> *utf8 = nullptr) {
    std::vector<db::RowValue> out;
    for (const QVariant &v : values) {
        switch (v.typeId()) {
        case QMetaType::Int:
        case QMetaType::LongLong:
            out.push_back(db::RowValue::of(v.toLongLong()));
            break;
        case QMetaType::Double:
            out.push_back(db::RowValue::of(v.toDouble()));
            break;
        case QMetaType::QString:
            if (utf8) {
                utf8->push_back(v.toString().toUtf8());
                out.push_back(db::RowValue::of(QUtf8StringView(utf8->back())));
                break;
            }
            out.push_back(
                db::RowValue::of(QStringView(*static_cast<const QString *>(v.constData()))));
            break;
        case QMetaType::QDateTime:
            out.push_back(db::RowValue::of(*static_cast<const QDateTime *>(v.constData())));
            break;
        default:
            out.push_back(v.isValid() ? db::RowValue::of(v) : db::RowValue::null());
        }
    }
    return out;
}

// Whether two tables hold the same rows, ID by ID: the columns given, each also as its text.
void expectSameRows(db::Session &s, const char *gotTable, const char *wantTable,
                    std::initializer_list<const char *> columns, int rows) {
    QString select = "SELECT ID";
    for (const char *c : columns)
        select += QStringLiteral(", %1, cast(%1 as varchar(4000))").arg(c);
    Query got(s, select + " FROM " + gotTable + " ORDER BY ID"),
        want(s, select + " FROM " + wantTable + " ORDER BY ID");
    got.execute();
    want.execute();
    for (int i = 0; i < rows; ++i) {
        ASSERT_TRUE(got.next());
        ASSERT_TRUE(want.next());
        for (int c = 0; c < want.fieldCount(); ++c)
            EXPECT_EQ(got.field(c), want.field(c))
                << "row " << i << ", " << want.fieldName(c).toStdString() << ": "
                << got.field(c).toString().toStdString() << " for "
                << want.field(c).toString().toStdString();
    }
    EXPECT_FALSE(got.next());
}

} // namespace

TEST_F(DbTest, GatheredRowsStoreEachValueAsItsBindStoresIt) {
    ddl(kKindsTables);
    // N, A, I, F, T, C, B, D: numbers with and without fractions, exponents and signs, texts
    // with Cyrillic letters, COPY's escapes and markers, blobs with zeros and backslashes, dates
    // with and without a time; empty texts and blobs are NULLs.
    const QVector<QVector<QVariant>> cases{
        {qint64(42), 1234.5, 7, 0.1, "Платёж №1", "a\\b\tc\nd\re", QByteArray("\0\1\xff\\", 4),
         QDate(2024, 3, 5)},
        {0.1, 0.125, 1e15, 1e20, "", QString(), QByteArray(),
         QDateTime(QDate(2026, 12, 14), QTime(23, 59, 59))},
        {1e20, -0.0, -5, 1.5e-7, "обратная \\ косая", "<X>Ёлка\tи\nтаб</X>", QByteArray(64, 'x'),
         QVariant()},
        {qint64(-123456789012345), 99.99, QVariant(), 3, "'кавычки' \"и\" ;", "\\N",
         QByteArray("\\."), QDateTime(QDate(1899, 12, 30), QTime(0, 0))},
        {true, 2, qint64(9007199254740993), 0.30000000000000004, "\\.", "конец\r\n", QByteArray(),
         QDate(1, 1, 1)},
        // Long texts: escapes and letters beyond ASCII at and across runs of eight characters,
        // characters outside the basic plane, a text ending in an escape.
        {7, 0.5, 1, 2.0, "abcdefg\\hijklmnopq\trstuvwx",
         QStringLiteral("<A>01234567\n89abcdef\r</A>Ж12345678𝄞abcdefgh€\\"), QByteArray(200, '\\'),
         QDate(2024, 2, 29)},
    };
    const QString columns = "(ID, K, N, A, I, F, T, C, B, D, Z)";
    const QString row = "(:ID, 3, :N, :A, :I, :F, :T, :C, :B, :D, null)";
    int copies = 0;
    s->setTraceHook([&](const db::TraceEvent &e) { copies += e.sql.startsWith("COPY"); });
    InsertBatch batch(*s, "insert into ROWSB " + columns, row),
        directBatch(*s, "insert into ROWSV " + columns, row),
        utf8Batch(*s, "insert into ROWSU " + columns, row);
    Query bound(*s, "insert into ROWSR " + columns + " values " + row);
    constexpr int Rows = 300, Fraction = 290; // a fraction into the INTEGER column near the end
    for (int i = 0; i < Rows; ++i) {
        QVector<QVariant> values{i};
        values += cases.at(i % cases.size());
        if (i == Fraction)
            values[3] = 2.5;
        batch.add(values);
        const std::vector<db::RowValue> direct = rowValues(values);
        directBatch.add(direct.data(), qsizetype(direct.size()));
        std::deque<QByteArray> texts;
        const std::vector<db::RowValue> utf8 = rowValues(values, &texts);
        utf8Batch.add(utf8.data(), qsizetype(utf8.size()));
        bound.bindInOrder(values);
        bound.execute();
    }
    batch.flush();
    directBatch.flush();
    utf8Batch.flush();
    s->setTraceHook({});
    if (pg()) {
        EXPECT_GE(copies, 3);
    }
    for (const char *table : {"ROWSB", "ROWSV", "ROWSU"}) {
        SCOPED_TRACE(table);
        expectSameRows(*s, table, "ROWSR", {"K", "N", "A", "I", "F", "T", "C", "B", "D", "Z"},
                       Rows);
    }
}

// Amounts handed over as whole hundredths store as the real amount bound by an INSERT does, in
// columns of every number type, whether they go by COPY or (a fraction into the integer column)
// by INSERT: signs, trailing zeros of the fraction, amounts past the exponent form of their real
// and past 2^53 hundredths.
TEST_F(DbTest, AmountsInHundredthsStoreAsTheirRealBoundDoes) {
    ddl(kKindsTables);
    const qint64 cases[] = {12345,
                            12300,
                            12340,
                            5,
                            -5,
                            -123450,
                            0,
                            10000000000,
                            100,
                            qint64(1) << 53,
                            (qint64(1) << 53) + 1,
                            -99999999999999,
                            700};
    const QString columns = "(ID, N, A, I, F)";
    const QString row = "(:ID, :N, :A, :I, :F)";
    InsertBatch batch(*s, "insert into ROWSV " + columns, row);
    Query bound(*s, "insert into ROWSR " + columns + " values " + row);
    constexpr int Rows = 300;
    for (int i = 0; i < Rows; ++i) {
        const qint64 w = cases[size_t(i) % std::size(cases)];
        // The integer column takes whole amounts only, but for one row near the end.
        const qint64 whole = i == Rows - 10 ? 12345 : w - w % 100;
        const qint64 fits = w % 1000000000000; // NUMBER(12,2)
        const db::RowValue values[] = {db::RowValue::of(qint64(i)), db::RowValue::hundredths(w),
                                       db::RowValue::hundredths(fits),
                                       db::RowValue::hundredths(whole),
                                       db::RowValue::hundredths(w)};
        batch.add(values, qsizetype(std::size(values)));
        bound.bindInOrder(
            {i, double(w) / 100.0, double(fits) / 100.0, double(whole) / 100.0, double(w) / 100.0});
        bound.execute();
    }
    batch.flush();
    expectSameRows(*s, "ROWSV", "ROWSR", {"N", "A", "I", "F"}, Rows);
}

// Rows a caller writes as COPY text while a batch's rows go by COPY store as the same values
// handed over as RowValues: whole numbers by their digits as a text holds them (leading zeros, a
// minus before zero), amounts in hundredths, escaped UTF-8, empty texts, and a date-time kept by
// the caller whose text is made once and made again when another comes. Before the COPY (and
// never on SQLite) the batch takes no lines.
TEST_F(DbTest, RowsWrittenAsCopyTextStoreAsTheirValuesDo) {
    ddl(kKindsTables);
    const QString columns = "(ID, N, A, T, D)", row = "(:ID, :N, :A, :T, :D)";
    InsertBatch lines(*s, "insert into ROWSU " + columns, row),
        values(*s, "insert into ROWSV " + columns, row);
    EXPECT_EQ(lines.copyColumns(), nullptr);
    const QDateTime day(QDate(2024, 3, 5), QTime(0, 0)), moment(QDate(2024, 3, 5), QTime(14, 7, 9));
    const struct {
        QByteArray digits;
        qint64 whole, hundredths;
        QByteArray text;
        const QDateTime *date;
    } cases[] = {
        {"7", 7, 12345, "Платёж №1", &day},
        {"007", 7, -5, "a\\b\tc\nd\re", &day},
        {"-0", 0, 100, "", &moment},
        {"-012", -12, 0, "\\N", &moment},
        {"0", 0, 12340, "\\.", &day},
        {"123456789012345678", 123456789012345678, -9999999999, "ё", nullptr},
        {"-98765", -98765, 1, "x", &day},
    };
    // Before the COPY: by values alike, the first block's rows.
    constexpr int First = 128, Rows = First + 2 * int(std::size(cases));
    for (int i = 0; i < First; ++i)
        for (InsertBatch *b : {&lines, &values}) {
            const db::RowValue v[] = {db::RowValue::of(qint64(i)), db::RowValue::of(qint64(i)),
                                      db::RowValue::null(), db::RowValue::null(),
                                      db::RowValue::null()};
            b->add(v, 5);
        }
    const QVector<db::CopyColumn> *copyColumns = lines.copyColumns();
    ASSERT_EQ(copyColumns != nullptr, pg());
    db::CopyText text;
    db::CopyDate memo;
    for (int i = First; i < Rows; ++i) {
        const auto &c = cases[size_t(i - First) % std::size(cases)];
        const db::RowValue v[] = {
            db::RowValue::of(qint64(i)), db::RowValue::of(c.whole),
            db::RowValue::hundredths(c.hundredths),
            db::RowValue::of(QUtf8StringView(c.text.constData(), c.text.size())),
            c.date ? db::RowValue::of(*c.date) : db::RowValue::null()};
        values.add(v, 5);
        if (!copyColumns) {
            lines.add(v, 5);
            continue;
        }
        const QVector<db::CopyColumn> &k = *copyColumns;
        ASSERT_EQ(k.size(), 5);
        text.whole(i, k[0], false);
        EXPECT_TRUE(text.digits(c.digits, c.whole, k[1], true)) << i;
        EXPECT_TRUE(text.hundredths(c.hundredths, k[2], true)) << i;
        EXPECT_TRUE(text.utf8(QUtf8StringView(c.text.constData(), c.text.size()), true)) << i;
        if (c.date)
            EXPECT_TRUE(text.keptDateTime(*c.date, k[4], true, memo)) << i;
        else
            text.null(true);
        text.put("\n", 1);
        // The date-time column takes no text in place of a number.
        EXPECT_FALSE(db::CopyText().digits("5", 5, k[4], false));
    }
    if (copyColumns)
        EXPECT_TRUE(lines.addLines(text, Rows - First));
    lines.flush();
    values.flush();
    expectSameRows(*s, "ROWSU", "ROWSV", {"N", "A", "T", "D"}, Rows);
}

// A batch told to expect a block of rows or more goes by COPY from its first row on PostgreSQL,
// so that its first rows too can be written as COPY text; told fewer, or once rows are queued,
// it waits for a full block as before. The lines store as the same rows by values do.
TEST_F(DbTest, ABatchExpectingABlockGoesByCopyFromItsFirstRow) {
    ddl(kKindsTables);
    const QString columns = "(ID, N, T)", row = "(:ID, :N, :T)";
    const struct {
        qsizetype expected;
        bool rowBefore; // a row added before expect()
        bool copies;    // on PostgreSQL
    } cases[] = {
        {127, false, false}, {128, true, false}, {128, false, true}, {1 << 20, false, true}};
    for (const auto &c : cases) {
        const QString at =
            QStringLiteral("expected %1, row before %2").arg(c.expected).arg(c.rowBefore);
        Query(*s, "delete from ROWSU").execute();
        Query(*s, "delete from ROWSV").execute();
        InsertBatch lines(*s, "insert into ROWSU " + columns, row),
            values(*s, "insert into ROWSV " + columns, row);
        qint64 id = 0;
        const auto add = [&](InsertBatch &b, qint64 n) {
            const db::RowValue v[] = {db::RowValue::of(n), db::RowValue::of(n * 7),
                                      db::RowValue::of(QStringView(u"ё\\t"))};
            b.add(v, 3);
        };
        if (c.rowBefore) {
            add(lines, id);
            add(values, id++);
        }
        lines.expect(c.expected);
        const QVector<db::CopyColumn> *k = lines.copyColumns();
        ASSERT_EQ(k != nullptr, c.copies && pg()) << qPrintable(at);
        db::CopyText text;
        for (int i = 0; i < 3; ++i, ++id) {
            add(values, id);
            if (!k) {
                add(lines, id);
                continue;
            }
            text.whole(id, (*k)[0], false);
            text.whole(id * 7, (*k)[1], true);
            text.text(QStringView(u"ё\\t"), true);
            text.put("\n", 1);
        }
        if (k) {
            EXPECT_TRUE(lines.addLines(text, 3)) << qPrintable(at);
        }
        lines.flush();
        values.flush();
        expectSameRows(*s, "ROWSU", "ROWSV", {"N", "T"}, int(id));
    }
}

TEST_F(DbTest, GatheredRowsGoInWholeAndInOrderWhateverTheirNumber) {
    ddl(kRowsTable);
    // A constant and a bind used twice in the row; the counts cross full blocks and the
    // halving sizes of the rest.
    InsertBatch batch(*s, "insert into ROWSB (ID, KIND, NAME, TWICE)", "(:ID, 7, :NAME, :ID * 2)");
    int next = 0;
    for (const int count : {1, 3, 128, 300}) {
        for (int i = 0; i < count; ++i, ++next)
            batch.add({next, next % 5 ? QStringLiteral("r%1").arg(next) : QString()});
        EXPECT_LT(batch.pending(), 128);
        batch.flush();
        EXPECT_EQ(batch.pending(), 0);
        EXPECT_EQ(scalar("SELECT count(*) FROM ROWSB").toInt(), next) << count;
    }
    Query r(*s, "SELECT ID, KIND, NAME, TWICE FROM ROWSB ORDER BY ID");
    r.execute();
    for (int i = 0; i < next; ++i) {
        ASSERT_TRUE(r.next());
        EXPECT_EQ(r.field(0).toInt(), i);
        EXPECT_EQ(r.field(1).toInt(), 7);
        EXPECT_EQ(r.field(2), i % 5 ? QVariant(QStringLiteral("r%1").arg(i)) : QVariant()) << i;
        EXPECT_EQ(r.field(3).toInt(), 2 * i);
    }
    EXPECT_FALSE(r.next());
}

TEST_F(DbTest, AFailedBlockDropsTheRowsNotYetSent) {
    ddl(kRowsTable);
    InsertBatch batch(*s, "insert into ROWSB (ID, NAME)", "(:ID, :NAME)");
    batch.add({1, "один"});
    batch.flush();
    s->commit();
    batch.add({2, "два"});
    batch.add({1, "снова"}); // the key is taken
    EXPECT_THROW(batch.flush(), DbError);
    EXPECT_EQ(batch.pending(), 0);
    s->rollback();
    batch.add({3, "три"});
    batch.flush();
    s->commit();
    EXPECT_EQ(scalar("SELECT count(*) FROM ROWSB").toInt(), 2);
    EXPECT_EQ(scalar("SELECT NAME FROM ROWSB WHERE ID = 3").toString(), "три");
}

TEST_F(DbTest, AFailedLargeBlockUndoesOnlyItselfAndTheBatchGoesOn) {
    ddl(kRowsTable);
    InsertBatch batch(*s, "insert into ROWSB (ID, KIND, NAME)", "(:ID, 1, :NAME)");
    batch.add({1, "первая"});
    batch.flush();
    s->commit();
    for (int i = 1000; i < 1200; ++i)
        batch.add({i, "ряд\t" + QString::number(i)});
    batch.add({1, "снова"}); // the key is taken
    try {
        batch.flush();
        ADD_FAILURE() << "the taken key went in";
    } catch (const DbError &e) {
        EXPECT_EQ(e.code(), DbError::UniqueViolation) << e.message().toStdString();
    }
    EXPECT_EQ(batch.pending(), 0);
    // The transaction goes on after the failed block.
    EXPECT_EQ(scalar("SELECT count(*) FROM ROWSB WHERE ID = 1").toInt(), 1);
    s->rollback();
    for (int i = 2000; i < 2200; ++i)
        batch.add({i, QString::number(i)});
    batch.flush();
    s->commit();
    EXPECT_EQ(scalar("SELECT count(*) FROM ROWSB").toInt(), 201);
    EXPECT_EQ(scalar("SELECT NAME FROM ROWSB WHERE ID = 2199").toString(), "2199");
}

// Rows sent ahead are answered before the session's next statement: those written are there for
// it, and a failed block (undone alone, the transaction going on) is thrown from it instead of
// its running. A rollback takes a failure not yet read with it.
TEST_F(DbTest, RowsSentAheadAreAnsweredByTheNextStatement) {
    ddl(kRowsTable);
    InsertBatch batch(*s, "insert into ROWSB (ID, KIND, NAME)", "(:ID, 1, :NAME)");
    batch.add({1, "первая"});
    batch.flush();
    s->commit();
    const auto rows = [&](int from, int to) {
        for (int i = from; i < to; ++i)
            batch.add({i, QString::number(i)});
    };
    rows(1000, 1200);
    batch.flushAhead();
    EXPECT_EQ(scalar("SELECT count(*) FROM ROWSB").toInt(), 201);
    rows(2000, 2200);
    batch.add({1, "снова"}); // the key is taken
    try {
        batch.flushAhead();
        Query(*s, "UPDATE ROWSB SET NAME = 'тронута' WHERE ID = 1").execute();
        ADD_FAILURE() << "the taken key went in";
    } catch (const DbError &e) {
        EXPECT_EQ(e.code(), DbError::UniqueViolation) << e.message().toStdString();
    }
    EXPECT_EQ(batch.pending(), 0);
    EXPECT_EQ(scalar("SELECT NAME FROM ROWSB WHERE ID = 1").toString(), "первая");
    EXPECT_EQ(scalar("SELECT count(*) FROM ROWSB WHERE ID < 2000").toInt(), 201);
    rows(3000, 3200);
    batch.add({1, "снова"});
    try {
        batch.flushAhead();
    } catch (const DbError &) {
        // where the rows go at once
    }
    s->rollback();
    EXPECT_EQ(scalar("SELECT count(*) FROM ROWSB").toInt(), 1);
}

// A long batch goes as its rows come (on PostgreSQL one COPY left open between them): a statement
// of the session in between finds the rows sent before it, the rows after it go on, and a row
// refused far into a long batch, with many rows after it, fails the batch at the latest by its
// flush(), the transaction going on without them.
TEST_F(DbTest, ALongBatchGoesAsItsRowsComeAndAStatementInBetweenFindsThem) {
    ddl(kRowsTable);
    InsertBatch batch(*s, "insert into ROWSB (ID, KIND, NAME)", "(:ID, 1, :NAME)");
    const QString name(36, QChar(u'ж'));
    const auto rows = [&](int from, int to) {
        for (int i = from; i < to; ++i)
            batch.add({i, name + QString::number(i % 1000)});
    };
    rows(1, 5001);
    Query touch(*s, "UPDATE ROWSB SET KIND = 2 WHERE ID = 1");
    touch.execute();
    EXPECT_EQ(touch.rowsAffected(), 1);
    rows(5001, 6000);
    batch.flush();
    s->commit();
    EXPECT_EQ(scalar("SELECT count(*) FROM ROWSB").toInt(), 5999);
    EXPECT_EQ(scalar("SELECT count(*) FROM ROWSB WHERE KIND = 2").toInt(), 1);
    EXPECT_EQ(scalar("SELECT NAME FROM ROWSB WHERE ID = 5999").toString(), name + "999");

    try {
        rows(10000, 15000);
        batch.add({1, "снова"}); // the key is taken
        rows(15000, 35000);
        batch.flush();
        ADD_FAILURE() << "the taken key went in";
    } catch (const DbError &e) {
        EXPECT_EQ(e.code(), DbError::UniqueViolation) << e.message().toStdString();
    }
    batch.clear();
    EXPECT_EQ(batch.pending(), 0);
    EXPECT_EQ(scalar("SELECT NAME FROM ROWSB WHERE ID = 1").toString(), name + "1");
    s->rollback();
    rows(40000, 40010);
    batch.flush();
    s->commit();
    EXPECT_EQ(scalar("SELECT count(*) FROM ROWSB").toInt(), 6009);
}
