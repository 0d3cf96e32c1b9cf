// Packed dates and times, the MD5 digest, the address check and the column-type mappings.
#include "core/apperror.h"
#include "core/msguser.h"
#include "core/toolsbtr.h"
#include "core/toolsip.h"
#include "core/toolsora.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

// The packed form holds the year in the high 16 bits, then one byte for the month and one for the
// day: 0x07E8 is 2024, 0x03 is March and 0x1F is 31.
TEST(PackedDate, PacksAndUnpacks) {
    EXPECT_EQ(DateToPacked(QDate(2024, 3, 31)), 0x07E8031Fu);
    EXPECT_EQ(PackedToDate(0x07E8031F), QDate(2024, 3, 31));
    // Years 1 and 9999 are the ends of the range that survives a round trip; the loop below shows
    // year 10000 giving 0.
    EXPECT_EQ(PackedToDate(DateToPacked(QDate(1, 1, 1))), QDate(1, 1, 1));
    EXPECT_EQ(PackedToDate(DateToPacked(QDate(9999, 12, 31))), QDate(9999, 12, 31));
    // No date: the empty date and the whole year it falls in, and what a date cannot be.
    for (const QDate &d : {QDate(1899, 12, 30), QDate(1899, 1, 1), QDate(), QDate(10000, 1, 1)})
        EXPECT_EQ(DateToPacked(d), 0u) << d.toString().toStdString();
    // Unpacking checks the parts as a calendar date. In turn: zero, 30 February, day 0, month 0,
    // year 0 and month 13, each giving a null date.
    for (quint32 p : {0u, 2021u << 16 | 2 << 8 | 30, 2021u << 16 | 2 << 8, 2021u << 16 | 1,
                      0u << 16 | 1 << 8 | 1, 2021u << 16 | 13 << 8 | 1})
        EXPECT_TRUE(PackedToDate(p).isNull()) << std::hex << p;
}

TEST(PackedTime, PacksAndUnpacks) {
    // One byte each for hour, minute and second, from the top: 0x0D is 13, 0x2D is 45, 0x1E is 30.
    // The lowest byte is written as zero.
    EXPECT_EQ(TimeToPacked(QTime(13, 45, 30, 999)), 0x0D2D1E00u); // milliseconds dropped
    EXPECT_EQ(PackedToTime(0x0D2D1E00), QTime(13, 45, 30));
    EXPECT_EQ(PackedToTime(0x0D2D1E7F), QTime(13, 45, 30)); // low byte ignored
    // Midnight and a null time share the value 0, and 0 unpacks to a null time, so midnight does
    // not survive a round trip.
    EXPECT_EQ(TimeToPacked(QTime(0, 0)), 0u);
    EXPECT_EQ(TimeToPacked(QTime()), 0u);
    // After zero come hour 25, minute 60 and second 60, each one field out of range.
    for (quint32 p : {0u, 25u << 24, 23u << 24 | 60 << 16, 23u << 24 | 59 << 16 | 60 << 8})
        EXPECT_TRUE(PackedToTime(p).isNull()) << std::hex << p;
}

TEST(Md5Hex, DigestsOfRfc1321) {
    const struct {
        QByteArray text;
        const char *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Md5Hex(c.text), QLatin1String(c.digest)) << c.text.constData();
    // The explicit length 3 is needed to get the zero byte and the b into the array; without it
    // the constructor would stop at the zero.
    EXPECT_NE(Md5Hex(QByteArray("a\0b", 3)), Md5Hex("ab")); // zero bytes count
}

// The expected digest is computed before the threads start. Each of the 8 threads then alternates
// a 100000-byte text with a three-byte one, so digest state shared between calls would show up as
// a wrong result. Each pass adds at most 1 to the counter, which is atomic because all threads
// write to it.
TEST(Md5Hex, GivesTheSameDigestsOnManyThreadsAtOnce) {
    const QByteArray text(100000, 'x');
    const QString expected = Md5Hex(text);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                wrong +=
                    Md5Hex(text) != expected || Md5Hex("abc") != "900150983cd24fb0d6963f7d28e17f72";
        });
    }
    // The threads hold references to the locals above, so they must be joined before the count is
    // read and before those locals go away.
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(IsDottedIPv4, FourDecimalPartsUpTo255) {
    // Leading zeros are allowed, as in 001.010.
    for (const char *yes : {"10.0.0.1", "0.0.0.0", "255.255.255.255", "192.168.001.010"})
        EXPECT_TRUE(IsDottedIPv4(yes)) << yes;
    // Empty parts, a sign, a trailing blank and a wrong number of parts are all refused.
    for (const char *no : {"10.0.0", "10.0.0.1.5", "256.1.1.1", "1..1.1", "", "a.b.c.d", "1.2.3.",
                           ".1.2.3", "1.2.3.4 ", "-1.2.3.4", "host.example.org", "1.2.3.1000"})
        EXPECT_FALSE(IsDottedIPv4(no)) << no;
}

// For NUMBER, both precision and scale matter: scale 0 gives 2, while (32, 12) and (20, 12) have
// the same scale and still give 4 and 7.
TEST(FieldTypeOfOracleType, CodesOfTheDictionaryTypes) {
    const struct {
        const char *type;
        int precision, scale, code;
    } cases[] = {
        {"NUMBER", 10, 0, 2}, {"NUMBER", 0, 0, 2},        {"NUMBER", 32, 12, 4},
        {"NUMBER", 15, 2, 7}, {"NUMBER", 20, 12, 7},      {"VARCHAR2", 0, 0, 1},
        {"CHAR", 0, 0, 1},    {"CLOB", 0, 0, 11},         {"XMLTYPE", 0, 0, 13},
        {"BLOB", 0, 0, 12},   {"TIMESTAMP(6)", 0, 0, 10}, {"DATE", 0, 0, 9},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FieldTypeOfOracleType(QString::fromLatin1(c.type), 22, c.precision, c.scale),
                  c.code)
            << c.type << " " << c.precision << "," << c.scale;
    // Type names are matched exactly: TIMESTAMP(6) is known but TIMESTAMP(3) is not, and lower
    // case is refused. An unknown type throws an error that names it, so reaching the line after
    // the call is a failure.
    for (const char *type : {"TIMESTAMP(3)", "NVARCHAR2", "varchar2"}) {
        try {
            FieldTypeOfOracleType(QString::fromLatin1(type), 0, 0, 0);
            ADD_FAILURE() << type;
        } catch (const AppError &e) {
            EXPECT_EQ(e.message(), QStringLiteral("Тип данных %1 не поддерживается").arg(type));
        }
    }
}

// Field types without a variable type give -1 instead of throwing.
TEST(OracleVarTypeOfFieldType, VariableTypesOfFieldTypes) {
    const std::pair<TFieldType, int> cases[] = {
        {ftString, 5},    {ftWideString, 5}, {ftSmallint, 3}, {ftInteger, 3},   {ftWord, 3},
        {ftFloat, 4},     {ftCurrency, 4},   {ftBCD, 4},      {ftDate, 12},     {ftTime, 12},
        {ftDateTime, 12}, {ftBlob, 24},      {ftMemo, 8},     {ftCursor, 116},  {ftOraBlob, 113},
        {ftOraClob, 112}, {ftWideMemo, 112}, {ftBoolean, -1}, {ftLargeint, -1}, {ftTimeStamp, -1},
        {ftFMTBcd, -1},   {ftUnknown, -1},
    };
    for (const auto &[type, var] : cases)
        EXPECT_EQ(OracleVarTypeOfFieldType(type), var) << type;
}

// A lone CR or LF stays, and so does the reversed order LF CR.
TEST(RemoveCrLf, RemovesPairsOnly) {
    const struct {
        QString in, out;
    } cases[] = {
        {"a\r\n\r\nb", "ab"},   {"a\n\rb", "a\n\rb"},
        {"\r\r\n\n", ""}, // a pair that the removal of another one forms goes as well
        {"a\rb\nc", "a\rb\nc"}, {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(RemoveCrLf(c.in), c.out) << c.in.toStdString();
}
