// The compact row cache: every kind of value comes back as it went in, rows longer than a block,
// replaced rows and long lists in large blocks.
#include "db/rowcache.h"

#include <QDateTime>
#include <functional>
#include <gtest/gtest.h>

namespace {

using db::detail::RowCache;

// Gives n copies of s joined end to end, and an empty string when n is zero or less. With a
// ten-digit s and n = 4 the result has 40 digits, which a caller trims with left(39) to get the
// neighbouring length.
QString repeated(const QString &s, int n) {
    QString out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// Each value and what it reads back as (whole numbers come back as long long).
struct Case {
    // Used only in failure messages, so the repeated "negative int" does no harm; the values are
    // found by their position in the list.
    const char *what;
    QVariant in;
    QVariant out;
};

// The order matters. Each case becomes one column of a single row, so neighbours decide which
// values follow one another: the two nulls at the start and the two near the end make runs. Index
// 3, "small int", is overwritten with the row number by the test, so a case added before it moves
// that column and both uses of the 3 must change with it.
std::vector<Case> cases() {
    // The 250 milliseconds keep this value apart from the whole-second and midnight cases below.
    const QDateTime wall(QDate(2026, 12, 13), QTime(7, 5, 9, 250), Qt::UTC);
    return {
        {"null", QVariant(), QVariant()},
        {"typed null", QVariant(QMetaType(QMetaType::QString)), QVariant()},
        {"true", true, true},
        {"small int", 7, qlonglong(7)},
        {"largest int in the tag", 191, qlonglong(191)},
        {"int past the tag", 192, qlonglong(192)},
        {"negative int", -1, qlonglong(-1)},
        {"negative int", -129, qlonglong(-129)},
        {"int32", 70000, qlonglong(70000)},
        {"int64", qlonglong(1) << 40, qlonglong(1) << 40},
        {"real", 12.5, 12.5},
        {"amount", 51231.93, 51231.93},
        {"negative amount", -0.07, -0.07},
        {"real past whole hundredths", 0.125, 0.125},
        {"negative zero", -0.0, -0.0},
        {"amount too large for hundredths", 3e7, 3e7},
        {"int24", 1000000, qlonglong(1000000)},
        {"negative int24", -8388608, qlonglong(-8388608)},
        {"empty text", QString(""), QString("")},
        {"ascii", QString("AB"), QString("AB")},
        {"account digits", QString("40702810000000000001"), QString("40702810000000000001")},
        {"odd count of digits", QString("044525225"), QString("044525225")},
        {"few digits", QString("0000007"), QString("0000007")},
        {"digits and a letter", QString("1234567A"), QString("1234567A")},
        {"one digit", QString("5"), QString("5")},
        {"a sign before digits", QString("-12"), QString("-12")},
        // The most digits with their count in the tag, and one more.
        {"39 digits", repeated("0123456789", 4).left(39), repeated("0123456789", 4).left(39)},
        {"40 digits", repeated("9876543210", 4), repeated("9876543210", 4)},
        // Long enough for a length of two bytes.
        {"long cyrillic", repeated(QString::fromUtf8("Запись справочника "), 20),
         repeated(QString::fromUtf8("Запись справочника "), 20)},
        {"surrogate pair", QString::fromUtf8("a\xF0\x9F\x98\x80z"),
         QString::fromUtf8("a\xF0\x9F\x98\x80z")},
        {"three-byte letters", QString::fromUtf8("\u20AC\uFFFF"),
         QString::fromUtf8("\u20AC\uFFFF")},
        {"lone surrogates", QString(QChar(0xD800)) + "x" + QChar(0xDC00) + QChar(0xD801),
         QString(QChar(0xFFFD)) + "x" + QChar(0xFFFD) + QChar(0xFFFD)},
        {"blob", QByteArray("\0\1\2", 3), QByteArray("\0\1\2", 3)},
        {"date", QDate(2026, 2, 28), QDate(2026, 2, 28)},
        {"date-time", wall, wall},
        {"midnight", QDateTime(QDate(2026, 12, 13), QTime(0, 0), Qt::UTC),
         QDateTime(QDate(2026, 12, 13), QTime(0, 0), Qt::UTC)},
        {"midnight of the first day", QDateTime(QDate::fromJulianDay(0), QTime(0, 0), Qt::UTC),
         QDateTime(QDate::fromJulianDay(0), QTime(0, 0), Qt::UTC)},
        {"midnight far ahead", QDateTime(QDate(9999, 12, 31), QTime(0, 0), Qt::UTC),
         QDateTime(QDate(9999, 12, 31), QTime(0, 0), Qt::UTC)},
        {"before 1970", QDateTime(QDate(1969, 12, 31), QTime(23, 59), Qt::UTC),
         QDateTime(QDate(1969, 12, 31), QTime(23, 59), Qt::UTC)},
        {"whole seconds", QDateTime(QDate(2026, 12, 17), QTime(16, 22, 57), Qt::UTC),
         QDateTime(QDate(2026, 12, 17), QTime(16, 22, 57), Qt::UTC)},
        {"whole seconds long ago", QDateTime(QDate(1001, 1, 1), QTime(0, 0, 1), Qt::UTC),
         QDateTime(QDate(1001, 1, 1), QTime(0, 0, 1), Qt::UTC)},
        {"null after nulls", QVariant(), QVariant()},
        {"second null of a run", QVariant(), QVariant()},
        {"other type as text", QTime(10, 30), QString("10:30:00.000")},
    };
}

TEST(RowCache, EveryKindOfValueComesBackInEveryBlockSize) {
    const auto all = cases();
    // Built once and reused for every block size; only column 3 changes between appends.
    QVector<QVariant> row;
    for (const Case &c : all)
        row << c.in;
    // A block smaller than one row, one that holds a few rows, and the usual one.
    for (const qsizetype blockSize : {qsizetype(16), qsizetype(4096), qsizetype(1) << 20}) {
        // A fresh cache for each size, so no rows from the previous size are counted or read.
        RowCache cache(blockSize);
        for (int r = 0; r < 50; ++r) {
            // Puts the row's own number in column 3, so that reading a neighbouring row by mistake
            // shows up. Without it all 50 rows would be equal.
            row[3] = r;
            cache.append(row);
        }
        // An assertion that ends the test here, because the loop below asks for row 49 and needs
        // all 50 rows to be there.
        ASSERT_EQ(cache.size(), 50);
        for (int r : {0, 17, 49}) {
            const QVector<QVariant> back = cache.row(r);
            // Must hold before back[c] is indexed, since a shorter row would be read past its end.
            ASSERT_EQ(back.size(), row.size());
            for (int c = 0; c < int(all.size()); ++c) {
                // Column 3 is expected to hold the row number, not the 7 listed in its case: row
                // 17 reads back as 17.
                const QVariant want = c == 3 ? QVariant(qlonglong(r)) : all[c].out;
                EXPECT_EQ(back[c], want) << all[c].what << " row " << r << " block " << blockSize;
                // Asks for the same column on its own, so that the lookup of a single value is
                // checked against the same expectation as the reading of a whole row.
                EXPECT_EQ(cache.value(r, c), want) << all[c].what;
            }
        }
    }
}

TEST(RowCache, ReplacedInsertedAndRemovedRows) {
    RowCache cache(64);
    for (int r = 0; r < 3; ++r)
        cache.append({r, QString("row %1").arg(r)});
    // The new text has 200 characters in place of the 5 of "row 1", and is longer than the block
    // size of 64 given above, so the row can't simply be rewritten where it was.
    cache.setValue(1, 1, repeated("long ", 40));
    cache.insert(0, {-1, QString("first")});
    // After the insert the first column reads -1, 0, 1, 2, so index 1 is now the row that was
    // appended first. Removing it leaves -1, 1, 2, with the replaced text still belonging to row
    // 1.
    cache.remove(1);
    ASSERT_EQ(cache.size(), 3);
    EXPECT_EQ(cache.row(0), (QVector<QVariant>{qlonglong(-1), QString("first")}));
    EXPECT_EQ(cache.row(1), (QVector<QVariant>{qlonglong(1), repeated("long ", 40)}));
    EXPECT_EQ(cache.row(2), (QVector<QVariant>{qlonglong(2), QString("row 2")}));

    // Staged rows are no rows until committed; dropped ones are gone.
    cache.beginStaging();
    cache.append({3, QString("dropped")});
    EXPECT_EQ(cache.size(), 3);
    cache.dropStaged();
    cache.beginStaging();
    // 150 characters, again more than the block size, so a staged row is also tried at a length
    // past one block.
    cache.append({4, repeated("kept ", 30)});
    EXPECT_EQ(cache.size(), 3);
    cache.commitStaged();
    ASSERT_EQ(cache.size(), 4);
    EXPECT_EQ(cache.row(2), (QVector<QVariant>{qlonglong(2), QString("row 2")}));
    EXPECT_EQ(cache.row(3), (QVector<QVariant>{qlonglong(4), repeated("kept ", 30)}));
    // Once staging is committed, an append counts at once again and lands right after the
    // committed row, at index 4.
    cache.append({5, QString("after")});
    EXPECT_EQ(cache.row(4), (QVector<QVariant>{qlonglong(5), QString("after")}));
}

// A row written value by value, as a statement writes it, reads back as the same values appended
// do; the short forms and the ones past them alike, and its value() skips each of them.
TEST(RowCache, RowsWrittenValueByValueReadBackLikeAppendedRows) {
    // One column of the row: how it is written, how much room it may need and what it must read
    // back as.
    struct Value {
        const char *what;
        std::function<void(RowCache::RowWriter &)> write;
        // The most room this value may take, summed into the bound for the whole row. Text gives
        // its length in bytes to textBytes(); the other kinds use ScalarBytes.
        qsizetype bytes;
        QVariant want;
    };
    // wallClock() is given milliseconds since 1970, so times are made by adding to this: 1500 more
    // is 00:00:01.500, and 3723000 more is 01:02:03. The lambdas hold it by reference, so it has
    // to outlive the list.
    const qint64 midnight = QDateTime(QDate(2026, 3, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    // Order counts here too: three nulls stand together in the middle, and one more ends the row
    // with no value after it. Lengths passed to utf8() are bytes, not characters: "Счёт 7" is four
    // letters of two bytes each, a space and a digit, which makes 10. The same number goes to
    // textBytes(), and the two must be kept in step when a text is changed.
    const std::vector<Value> values = {
        {"small", [](auto &w) { w.integer(5); }, RowCache::ScalarBytes, qlonglong(5)},
        {"large", [](auto &w) { w.integer(1 << 20); }, RowCache::ScalarBytes, qlonglong(1 << 20)},
        {"null", [](auto &w) { w.null(); }, RowCache::ScalarBytes, QVariant()},
        {"second null", [](auto &w) { w.null(); }, RowCache::ScalarBytes, QVariant()},
        {"third null", [](auto &w) { w.null(); }, RowCache::ScalarBytes, QVariant()},
        {"amount", [](auto &w) { w.real(51231.93); }, RowCache::ScalarBytes, 51231.93},
        {"real", [](auto &w) { w.real(0.125); }, RowCache::ScalarBytes, 0.125},
        {"digits", [](auto &w) { w.utf8("30101810400000000225", 20); }, RowCache::textBytes(20),
         QString("30101810400000000225")},
        {"odd digits", [](auto &w) { w.utf8("044525225", 9); }, RowCache::textBytes(9),
         QString("044525225")},
        {"few digits", [](auto &w) { w.utf8("12", 2); }, RowCache::textBytes(2), QString("12")},
        {"one digit", [](auto &w) { w.utf8("0", 1); }, RowCache::textBytes(1), QString("0")},
        {"a document number", [](auto &w) { w.utf8("104729", 6); }, RowCache::textBytes(6),
         QString("104729")},
        {"a letter after few digits", [](auto &w) { w.utf8("12A", 3); }, RowCache::textBytes(3),
         QString("12A")},
        {"39 digits", [](auto &w) { w.utf8("012345678901234567890123456789012345678", 39); },
         RowCache::textBytes(39), QString("012345678901234567890123456789012345678")},
        {"40 digits", [](auto &w) { w.utf8("0123456789012345678901234567890123456789", 40); },
         RowCache::textBytes(40), QString("0123456789012345678901234567890123456789")},
        {"a letter among the first digits", [](auto &w) { w.utf8("4070281X000000000001", 20); },
         RowCache::textBytes(20), QString("4070281X000000000001")},
        {"a colon among the last digits", [](auto &w) { w.utf8("40702810000000000:01", 20); },
         RowCache::textBytes(20), QString("40702810000000000:01")},
        {"a colon after eight digits", [](auto &w) { w.utf8("12345678:", 9); },
         RowCache::textBytes(9), QString("12345678:")},
        {"text", [](auto &w) { w.utf8("Счёт 7", 10); }, RowCache::textBytes(10),
         QString::fromUtf8("Счёт 7")},
        {"midnight", [&](auto &w) { w.wallClock(midnight); }, RowCache::ScalarBytes,
         QDateTime(QDate(2026, 3, 1), QTime(0, 0), Qt::UTC)},
        {"time of day", [&](auto &w) { w.wallClock(midnight + 1500); }, RowCache::ScalarBytes,
         QDateTime(QDate(2026, 3, 1), QTime(0, 0, 1, 500), Qt::UTC)},
        {"whole seconds", [&](auto &w) { w.wallClock(midnight + 3723000); }, RowCache::ScalarBytes,
         QDateTime(QDate(2026, 3, 1), QTime(1, 2, 3), Qt::UTC)},
        {"null at the end", [](auto &w) { w.null(); }, RowCache::ScalarBytes, QVariant()},
    };
    RowCache cache(4096);
    QVector<QVariant> want;
    for (int r = 0; r < 3; ++r) {
        // The bound has to be known before the first value is written, so it starts from the room
        // for the row itself and adds the most each value can take.
        qsizetype bound = RowCache::RowBytes;
        for (const Value &v : values)
            bound += v.bytes;
        // The column count given here must match the number of writes that follow, one for each
        // entry of the list, nulls included.
        RowCache::RowWriter w = cache.beginRow(int(values.size()), bound);
        for (const Value &v : values)
            v.write(w);
        cache.endRow(w);
    }
    for (const Value &v : values)
        want << v.want;
    // The fourth row holds the expected values, appended in one go. One list of expectations then
    // serves both ways of writing, and rows 0 to 2 are compared with the same thing as row 3.
    cache.append(want);
    ASSERT_EQ(cache.size(), 4);
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(cache.row(r), want) << "row " << r;
        for (int c = 0; c < int(values.size()); ++c)
            EXPECT_EQ(cache.value(r, c), want[c]) << values[size_t(c)].what << " row " << r;
    }
}

// Nulls one after another, more than one count holds, read back as nulls by row and by column
// and leave the values after them where they were, written value by value or appended.
TEST(RowCache, LongRunsOfNulls) {
    // Column 0 holds the 7, columns 1 to 600 are the nulls and column 601 holds the text, which
    // makes Nulls + 2 columns in all.
    constexpr int Nulls = 600;
    // Default-made QVariants are null, so only the two ends need filling in.
    QVector<QVariant> want(Nulls + 2);
    want[0] = qlonglong(7);
    want[Nulls + 1] = QString("after");
    RowCache cache(4096);
    // 16 bytes for each of the 602 values gives a bound of 9632 bytes plus RowBytes, so this row
    // also asks for more than the block size of 4096.
    RowCache::RowWriter w = cache.beginRow(Nulls + 2, RowCache::RowBytes + (Nulls + 2) * 16);
    w.integer(7);
    for (int i = 0; i < Nulls; ++i)
        w.null();
    w.utf8("after", 5);
    cache.endRow(w);
    cache.append(want);
    for (int r = 0; r < 2; ++r) {
        EXPECT_EQ(cache.row(r), want) << "row " << r;
        // Both ends of the run, the values on either side of it, and columns close to 256 and 512,
        // where a run too long for one count may be split. A count wrong by one would shift the
        // text out of column 601.
        for (int c : {0, 1, 2, 254, 255, 256, 257, 510, 511, Nulls, Nulls + 1})
            EXPECT_EQ(cache.value(r, c), want[c]) << "row " << r << " column " << c;
    }
}

// A list long enough for its index to be given room ahead keeps its rows in order as they are
// appended, committed from staging, inserted and removed.
TEST(RowCache, ALongIndexKeepsItsRowsInOrder) {
    constexpr int Rows = 150000;
    RowCache cache;
    for (int r = 0; r < Rows / 2; ++r)
        cache.append({r});
    cache.beginStaging();
    // The second half goes in through staging and carries on the numbering, so after the commit
    // row i holds i throughout.
    for (int r = Rows / 2; r < Rows; ++r)
        cache.append({r});
    cache.commitStaged();
    // The -1 goes in at index 1000 and moves to 999 when row 0 is removed. Rows before it hold
    // their index plus one (998 holds 999), while rows after it moved up and back down, so 1000
    // holds 1000 again and the total is unchanged.
    cache.insert(1000, {-1});
    cache.remove(0);
    ASSERT_EQ(cache.size(), Rows);
    EXPECT_EQ(cache.value(0, 0), qlonglong(1));
    EXPECT_EQ(cache.value(998, 0), qlonglong(999));
    EXPECT_EQ(cache.value(999, 0), qlonglong(-1));
    EXPECT_EQ(cache.value(1000, 0), qlonglong(1000));
    EXPECT_EQ(cache.value(Rows - 1, 0), qlonglong(Rows - 1));
    RowCache other;
    // Takes everything from index 10 to the end, 149990 rows. The last of them was at index 149999
    // and is now at 149989, which is Rows - 11.
    other.takeRows(cache, 10, Rows - 10);
    ASSERT_EQ(other.size(), Rows - 10);
    EXPECT_EQ(other.value(Rows - 11, 0), qlonglong(Rows - 1));
    cache.clear();
    EXPECT_TRUE(cache.isEmpty());
}

// A long list outgrows its first blocks into the large mapped ones: its rows read back after it
// settles (the pages past its last row given back) and goes on growing, after another cache took
// them over, and in the next long list.
TEST(RowCache, LongListsKeepTheirRowsAcrossLargeBlocks) {
    const QString text = repeated(QString::fromUtf8("Платёж "), 12); // about 160 bytes a row
    // Row r depends only on r and salt, so check() can work out what to expect without a stored
    // copy. This holds only if from equals the number of rows already in the cache.
    auto fill = [&](RowCache &cache, int from, int count, int salt) {
        for (int r = from; r < from + count; ++r)
            cache.append({r * salt, text, QDate(2026, 1, 1).addDays(r % 365)});
    };
    // Samples both ends and two places inside; for 40000 rows these are 0, 1, 13333, 20000, 39998
    // and 39999. Needs count to be at least 2. A failed assertion leaves only this lambda, and the
    // test goes on.
    auto check = [&](const RowCache &cache, int count, int salt) {
        for (int r : {0, 1, count / 3, count / 2, count - 2, count - 1}) {
            const QVector<QVariant> want{qlonglong(r * salt), text,
                                         QDate(2026, 1, 1).addDays(r % 365)};
            ASSERT_EQ(cache.row(r), want) << "row " << r << " of " << count;
        }
    };
    const int rows = 40000; // about 6 MiB: three large blocks past the first small ones
    // The second pass starts after both caches of the first are destroyed. The other salt changes
    // the first column, so row 2 holds 6 instead of 2, and contents left over from the first list
    // could not pass for the new ones.
    for (int salt : {1, 3}) {
        RowCache cache(4096);
        fill(cache, 0, rows, salt);
        check(cache, rows, salt);
        cache.settle();
        check(cache, rows, salt);
        // Numbering continues from the settled rows, so the next check reads the new rows at the
        // end as well as old ones in the middle.
        fill(cache, rows, 100, salt);
        check(cache, rows + 100, salt);

        RowCache taken;
        // From here the rows are read only through the new cache, with the same expectations, so
        // their order and contents must survive the change of owner.
        taken.takeRows(cache, 0, cache.size());
        check(taken, rows + 100, salt);
    }
}

} // namespace
