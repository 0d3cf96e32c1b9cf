// Writers and readers of the fixed-width fields: forms written, values read back, rejects.
#include "exchange/fieldcodec.h"
#include "core/apperror.h"
#include "core/toolsbtr.h"

#include <QLocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace {

template <typename T> using Reader = bool (*)(FieldCursor &, T &);

// Bytes that may stand behind a field: the end of the buffer, one byte, or digits enough for
// a reader that looks sixteen bytes ahead; none of them may change what is read.
const QByteArray Behind[] = {QByteArray(), QByteArray("#"), QByteArray(24, '7')};

// The reader takes exactly the field and stands behind it, whatever follows.
template <typename T> T readWhole(Reader<T> read, const QByteArray &field) {
    T first{};
    for (const QByteArray &behind : Behind) {
        const QByteArray buffer = field + behind;
        FieldCursor cursor(buffer);
        T value{};
        EXPECT_TRUE(read(cursor, value)) << '"' << field.constData() << '"';
        EXPECT_EQ(cursor.pos() - buffer.constData(), field.size())
            << '"' << field.constData() << '"';
        if (behind.isEmpty())
            first = value;
        else
            EXPECT_EQ(value, first) << '"' << field.constData() << "\" + " << behind.size();
    }
    return first;
}

// Rejected at the end of the buffer and with bytes behind it; a field cut short by the end of
// the buffer is rejected there and, with a byte that no field holds behind it, too.
template <typename T> void expectRejected(Reader<T> read, const QByteArray &field) {
    for (const QByteArray &behind : {QByteArray(), "#" + QByteArray(23, '7')}) {
        const QByteArray buffer = field + behind;
        FieldCursor cursor(buffer);
        T value{};
        EXPECT_FALSE(read(cursor, value)) << '"' << field.constData() << "\" + " << behind.size();
        EXPECT_EQ(cursor.pos(), buffer.constData())
            << "cursor moved on \"" << field.constData() << '"';
    }
}

// The writer's text in code page 866; its byte-buffer twin must give the same bytes.
template <typename Write> QByteArray written(const Write &write) {
    QString text;
    write(text);
    QByteArray bytes = "head";
    write(bytes);
    const QByteArray oem = TextToOem(text);
    EXPECT_EQ(bytes, "head" + oem);
    return oem;
}

} // namespace

TEST(IntegerFields, WrittenFormsReadBack) {
    const struct {
        int width;
        qint32 value;
        const char *form;
    } cases[] = {
        {9, 0, "        0"},
        {9, -5, "       -5"},
        {9, 1, "        1"},
        {9, 123456789, "123456789"},
        {9, 999999999, "999999999"},
        {9, -99999999, "-99999999"},
        {5, 0, "    0"},
        {5, -12, "  -12"},
        {5, -9999, "-9999"},
        {5, 99999, "99999"},
        {5, 32768, "32768"},
        {5, 54321, "54321"},
    };
    for (const auto &c : cases) {
        const QByteArray form(c.form);
        EXPECT_EQ(written([&](auto &t) {
                      c.width == 9 ? AppendInt9(t, c.value) : AppendInt5(t, c.value);
                  }),
                  form);
        EXPECT_EQ(readWhole<qint32>(c.width == 9 ? GetInt9 : GetInt5, form), c.value) << c.form;
    }
    char buffer[10] = {};
    EXPECT_EQ(PutInt9(buffer, -5), buffer + 9);
    EXPECT_EQ(QByteArray(buffer), QByteArray("       -5"));
}

// Numbers of every length and both signs: written as printf writes them, or refused when they
// do not fit; read back from that form and from the zero-padded one.
TEST(IntegerFields, EveryLengthAndSignAsPrintf) {
    for (const int width : {5, 9, 20}) {
        qint64 power = 1;
        for (int digits = 1; digits <= qMin(width, 15); ++digits, power *= 10) {
            for (const qint64 magnitude : {power, power * 10 - 1, power * 10 / 3}) {
                for (const qint64 value : {magnitude, -magnitude}) {
                    char form[32], padded[32];
                    std::snprintf(form, sizeof form, "%*lld", width, value);
                    std::snprintf(padded, sizeof padded, "%0*lld", width, value);
                    const auto write = [&](auto &t) {
                        if (width == 5)
                            AppendInt5(t, qint32(value));
                        else if (width == 9)
                            AppendInt9(t, qint32(value));
                        else
                            AppendNum20(t, double(value));
                    };
                    if (qsizetype(std::strlen(form)) > width) {
                        QString text;
                        EXPECT_THROW(write(text), AppError) << form;
                        continue;
                    }
                    EXPECT_EQ(written(write), QByteArray(form));
                    for (const QByteArray &field : {QByteArray(form), QByteArray(padded)}) {
                        if (width == 20)
                            EXPECT_EQ(readWhole<double>(GetNum20, field), double(value)) << form;
                        else
                            EXPECT_EQ(readWhole<qint32>(width == 5 ? GetInt5 : GetInt9, field),
                                      value)
                                << form;
                    }
                }
            }
        }
    }
}

TEST(IntegerFields, AcceptBlanksZerosAndOneSignBeforeTheFirstDigit) {
    const std::pair<const char *, qint32> int5[] = {
        {"     ", 0},   {"    0", 0},  {"00000", 0},  {"  -12", -12},
        {"-0012", -12}, {"-   7", -7}, {" - 07", -7}, {"0-  3", -3},
    };
    for (const auto &[field, value] : int5)
        EXPECT_EQ(readWhole<qint32>(GetInt5, field), value) << field;
    EXPECT_EQ(readWhole<qint32>(GetInt9, "000000-05"), -5);
    EXPECT_EQ(readWhole<qint32>(GetInt9, "        1"), 1);
}

TEST(IntegerFields, RejectsLeaveTheCursor) {
    for (const char *field :
         {" 12 3", "12   ", "+  12", "   +1", "  1-2", "  1.5", "  12a", "\0\0\0\0\0"})
        expectRejected<qint32>(GetInt5, QByteArray(field, 5));
    for (const char *field : {"1234 5678", "      1 2", "  0x1F   "})
        expectRejected<qint32>(GetInt9, field);
    expectRejected<qint32>(GetInt9, "12345678"); // the buffer ends inside the field
}

// The readers of numbers decide most fields by masks of sixteen bytes at a time; the byte-by-byte
// readers are the rule. Every byte value in every place of written and padded fields, with the
// buffer ending at the field (the readers then cannot look ahead) and with bytes behind it:
// read or rejected alike, the same value, and the cursor behind the field or unmoved.
TEST(IntegerFields, EveryByteInEveryPlaceReadsAsTheByteByByteRule) {
    const struct {
        int width;
        std::vector<QByteArray> forms;
    } fields[] = {
        {5, {"  -12", "-0012", "99999", "     "}},
        {9, {"-12345678", "000000-05", "        7", "123456789"}},
        {20, {"    1234567890123456", "-0000000000000000042", "                   0"}},
    };
    const auto read = [](int width, FieldCursor &cursor, double &value) {
        if (width == 20)
            return GetNum20(cursor, value);
        qint32 whole = 0;
        const bool ok = width == 5 ? GetInt5(cursor, whole) : GetInt9(cursor, whole);
        value = whole;
        return ok;
    };
    for (const auto &[width, forms] : fields) {
        for (const QByteArray &form : forms) {
            ASSERT_EQ(form.size(), width);
            for (int at = 0; at < width; ++at) {
                for (int byte = 0; byte < 256; ++byte) {
                    QByteArray field = form;
                    field[at] = char(byte);
                    double expected = 0;
                    bool expectedOk;
                    if (width == 20) {
                        expectedOk = fieldbytes::readDecimal(field.constData(), width, expected);
                    } else {
                        qint32 whole = 0;
                        expectedOk = fieldbytes::readDecimal(field.constData(), width, whole);
                        expected = whole;
                    }
                    for (const QByteArray &behind : Behind) {
                        const QByteArray buffer = field + behind;
                        FieldCursor cursor(buffer);
                        double value = 0;
                        const bool ok = read(width, cursor, value);
                        ASSERT_EQ(ok, expectedOk)
                            << width << " \"" << field.toPercentEncoding().constData() << "\" + "
                            << behind.size();
                        ASSERT_EQ(cursor.pos() - buffer.constData(), ok ? width : 0);
                        if (ok) {
                            ASSERT_EQ(value, expected) << field.toPercentEncoding().constData();
                        }
                    }
                }
            }
        }
    }
    // "%20.6lf" fields: the writer's own form is read by masks, any other by the text's rule.
    for (const QByteArray &form :
         {QByteArray("         1234.567890"), QByteArray("           -0.000001"),
          QByteArray("    123456789.000000")}) {
        ASSERT_EQ(form.size(), 20);
        for (int at = 0; at < 20; ++at) {
            for (int byte = 0; byte < 256; ++byte) {
                QByteArray field = form;
                field[at] = char(byte);
                double expected = 0;
                fieldbytes::readFloat20Text(field.constData(), expected);
                for (const QByteArray &behind : Behind) {
                    const QByteArray buffer = field + behind;
                    FieldCursor cursor(buffer);
                    double value = 0;
                    ASSERT_TRUE(GetFloat20(cursor, value));
                    ASSERT_EQ(cursor.pos() - buffer.constData(), 20);
                    ASSERT_EQ(value, expected) << field.toPercentEncoding().constData();
                }
            }
        }
    }
}

TEST(DigitField, LastDecimalDigit) {
    const std::pair<qint32, const char *> cases[] = {{7, "7"}, {12, "2"}, {0, "0"}, {1239, "9"}};
    for (const auto &[value, form] : cases) {
        EXPECT_EQ(written([&](auto &t) { AppendDigit(t, value); }), QByteArray(form));
        EXPECT_EQ(readWhole<int>(GetDigit, form), value % 10);
    }
    for (const char *field : {" ", "-", "a"})
        expectRejected<int>(GetDigit, field);
    expectRejected<int>(GetDigit, "");
}

TEST(Hex8Field, UpperCaseOutTwoCasesIn) {
    char buffer[9] = {};
    const std::pair<quint32, const char *> cases[] = {
        {0xFFFFFFFFu, "FFFFFFFF"}, {0, "00000000"}, {0xEE578426u, "EE578426"}, {65535, "0000FFFF"}};
    for (const auto &[value, form] : cases) {
        EXPECT_EQ(PutHex8(buffer, value), buffer + 8);
        EXPECT_EQ(QByteArray(buffer), QByteArray(form));
        EXPECT_EQ(readWhole<quint32>(GetHex8, form), value);
    }
    EXPECT_EQ(qint32(readWhole<quint32>(GetHex8, "ffffffff")), -1);
    EXPECT_EQ(readWhole<quint32>(GetHex8, "0000ffFF"), 65535u);
    for (const char *field : {"0000 FFF", "       1", "0000FFFG", "-0000001"})
        expectRejected<quint32>(GetHex8, field);
}

TEST(Num20Field, WholeNumbersOfHundredths) {
    const std::pair<double, const char *> cases[] = {{12345, "               12345"},
                                                     {-1050, "               -1050"},
                                                     {0, "                   0"}};
    EXPECT_EQ(written([](auto &t) { AppendNum20(t, 123.45 * 100); }),
              QByteArray("               12345"));
    for (const auto &[value, form] : cases) {
        EXPECT_EQ(written([&](auto &t) { AppendNum20(t, value); }), QByteArray(form));
        EXPECT_EQ(readWhole<double>(GetNum20, form), value);
    }
    EXPECT_EQ(readWhole<double>(GetNum20, "                1050"), 1050);
    EXPECT_EQ(readWhole<double>(GetNum20, "000000000000000-1050"), -1050);
    EXPECT_EQ(readWhole<double>(GetNum20, "    9007199254740991"), 9007199254740991.0);
    for (const char *field :
         {"              123.45", "             1 2 3 4", "                 1e5"})
        expectRejected<double>(GetNum20, field);
}

TEST(Float20Field, SixDecimalsWithThePointAtOffset13) {
    const std::pair<double, const char *> cases[] = {{3.5, "            3.500000"},
                                                     {-123.5, "         -123.500000"},
                                                     {0, "            0.000000"},
                                                     {123456789012.25, "123456789012.250000"}};
    for (const auto &[value, form] : cases) {
        const QByteArray field = written([&](auto &t) { AppendFloat20(t, value); });
        EXPECT_EQ(field, QByteArray(form).rightJustified(20, ' '));
        EXPECT_EQ(field.at(13), '.');
        EXPECT_EQ(readWhole<double>(GetFloat20, field), value);
    }
}

TEST(Float20Field, ReadsTheDatabaseFormNeverFailsAndIgnoresTheLocale) {
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia)); // comma as separator
    const std::pair<const char *, double> cases[] = {
        {"          123.500000", 123.5}, // ten blanks and the value
        {"            3,500000", 3.5},   // the reader puts its own separator at offset 13
        {"                    ", 0},
        {"          12x.500000", 0}, // no number
        {"\t  -0000000001.250000", -1.25},
        {"   -123456789.250000", -123456789.25}, // the sign in the fourth byte
        {"1234567890123.250000", 1234567890123.25},
        {"   -       12.500000", 0}, // a blank after the sign
    };
    for (const auto &[field, value] : cases)
        EXPECT_EQ(readWhole<double>(GetFloat20, QByteArray(field).right(20)), value) << field;
    EXPECT_EQ(written([](auto &t) { AppendFloat20(t, 3.5); }), QByteArray("            3.500000"));
    QLocale::setDefault(before);
    const QByteArray cutField("    3.5"); // only the end of the buffer stops it
    FieldCursor cut(cutField);
    double value = 1;
    EXPECT_FALSE(GetFloat20(cut, value));
    EXPECT_EQ(cut.remaining(), 7);
}

TEST(DateTimeFields, FixedFormsAndTheEmptyDate) {
    EXPECT_EQ(written([](auto &t) { AppendDate(t, QDate(2012, 3, 1)); }), QByteArray("2012.03.01"));
    EXPECT_EQ(written([](auto &t) { AppendDate(t, QDate()); }), QByteArray("1899.12.30"));
    EXPECT_EQ(written([](auto &t) { AppendDate(t, QDate(33, 1, 2)); }), QByteArray("0033.01.02"));
    EXPECT_EQ(written([](auto &t) { AppendTime(t, QTime(12, 0)); }), QByteArray("12-00-00"));
    EXPECT_EQ(written([](auto &t) { AppendTime(t, QTime(23, 59, 59, 999)); }),
              QByteArray("23-59-59"));
    EXPECT_EQ(written([](auto &t) { AppendTime(t, QTime()); }), QByteArray("00-00-00"));
    EXPECT_EQ(
        written([](auto &t) { AppendDateTime(t, QDateTime(QDate(2012, 3, 1), QTime(14, 30))); }),
        QByteArray("2012.03.0114-30-00"));
    EXPECT_EQ(written([](auto &t) { AppendDateTime(t, QDateTime()); }),
              QByteArray("1899.12.3000-00-00"));

    EXPECT_EQ(readWhole<QDate>(GetDate, "2012.03.01"), QDate(2012, 3, 1));
    EXPECT_EQ(readWhole<QDate>(GetDate, "1899.12.30"), QDate(1899, 12, 30));
    EXPECT_EQ(readWhole<QDate>(GetDate, "2012.02.29"), QDate(2012, 2, 29));
    EXPECT_EQ(readWhole<QTime>(GetTime, "23-59-59"), QTime(23, 59, 59));
    EXPECT_EQ(readWhole<QTime>(GetTime, "00-00-00"), QTime(0, 0));
    EXPECT_EQ(readWhole<QDateTime>(GetDateTime, "2012.03.0114-30-00"),
              QDateTime(QDate(2012, 3, 1), QTime(14, 30), Qt::UTC));
}

TEST(DateTimeFields, Rejects) {
    for (const char *field :
         {"2012-03-01", "2012.13.01", "2011.02.29", "0000.00.00", "2012.3.01.", " 2012.3.01",
          "2012.03.+1", "2012.03.0", "2012.03.0/", "2012.03.0:", "2012.0\xB3.01",
          "\xB2"
          "012.03.01",
          "2012,03.01", "2012.03/01"})
        expectRejected<QDate>(GetDate, field);
    for (const char *field : {"24-00-00", "12:00:00", "12-60-00", "12-00-60", " 1-00-00", "12-00-0",
                              "12-0/-00", "12-00-0:", "1\xB9-00-00",
                              "12-00\xAD"
                              "00"})
        expectRejected<QTime>(GetTime, field);
    expectRejected<QDateTime>(GetDateTime, "2012.13.0114-30-00");
    const QByteArray cut("2012.03.0114-30-0"); // shorter than the field: nothing is read
    FieldCursor cutCursor(cut);
    QDateTime unread;
    EXPECT_FALSE(GetDateTime(cutCursor, unread));
    EXPECT_EQ(cutCursor.pos(), cut.constData());

    // A read date with an unreadable time: the cursor stays behind the date.
    const QByteArray field("2012.03.0114:30:00");
    FieldCursor cursor(field);
    QDateTime value;
    EXPECT_FALSE(GetDateTime(cursor, value));
    EXPECT_EQ(cursor.pos(), field.constData() + 10);
}

// Every day number of every month number in years on both sides of each leap rule, the first
// and the last year, and the year 0 that no date has: read exactly when the calendar has that
// day, as that day.
TEST(DateTimeFields, ReadsExactlyTheDaysOfTheCalendar) {
    for (const int year : {0, 1, 4, 99, 100, 400, 1899, 1900, 2000, 2023, 2024, 2100, 9996, 9999}) {
        for (const int month : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 99}) {
            for (int day = 0; day <= 33; ++day) {
                const int shown = day == 33 ? 99 : day;
                char field[16];
                std::snprintf(field, sizeof field, "%04d.%02d.%02d", year, month, shown);
                const QDate date(year, month, shown);
                if (year >= 1 && date.isValid())
                    EXPECT_EQ(readWhole<QDate>(GetDate, field), date) << field;
                else
                    expectRejected<QDate>(GetDate, field);
            }
        }
    }
}

// Each part of a time on both sides of its bound, and at 99: read exactly when all are within.
TEST(DateTimeFields, ReadsATimeExactlyWhenEveryPartIsWithinItsBound) {
    for (const int hour : {0, 9, 10, 19, 20, 23, 24, 29, 30, 99}) {
        for (const int minute : {0, 9, 50, 59, 60, 99}) {
            for (const int second : {0, 9, 50, 59, 60, 99}) {
                char field[16];
                std::snprintf(field, sizeof field, "%02d-%02d-%02d", hour, minute, second);
                if (hour <= 23 && minute <= 59 && second <= 59)
                    EXPECT_EQ(readWhole<QTime>(GetTime, field), QTime(hour, minute, second));
                else
                    expectRejected<QTime>(GetTime, field);
            }
        }
    }
}

TEST(TextFields, CutPaddedAndTrimmedOnReading) {
    char buffer[8] = {};
    EXPECT_EQ(PutString(buffer, "AB", 5), buffer + 5);
    EXPECT_EQ(QByteArray(buffer, 5), QByteArray("AB   "));
    EXPECT_EQ(PutString(buffer, "ABCDEFG", 5), buffer + 5);
    EXPECT_EQ(QByteArray(buffer, 5), QByteArray("ABCDE"));

    const struct {
        QByteArray field;
        QString text;
    } cases[] = {
        {"ABC  \t  ", "ABC"},
        {"  AB    ", "  AB"},
        {QByteArray("AB\0xyzzz", 8), "AB"},
        {QByteArray("AB \0    ", 8), "AB "},
        {"        ", ""},
        {QByteArray("\x8F\xE0\xA8\xA5\xAC   "), QStringLiteral("Прием")},
    };
    for (const auto &c : cases) {
        QString text;
        FieldCursor cursor(c.field);
        EXPECT_TRUE(GetOemString(cursor, 8, text));
        EXPECT_EQ(text, c.text) << c.field.toHex().constData();
        EXPECT_EQ(cursor.remaining(), 0);
    }
    // Long fields decode the same whether a stretch is plain ASCII or not.
    const QString mixed = QStringLiteral("Invoice INV-2024-0042 Прием 1234567890 Оплата №17, НДС");
    const QByteArray mixedField = TextToOem(mixed) + QByteArray(11, ' ');
    QString mixedText;
    FieldCursor mixedCursor(mixedField);
    EXPECT_TRUE(GetOemString(mixedCursor, int(mixedField.size()), mixedText));
    EXPECT_EQ(mixedText, mixed);

    // The string read into keeps its storage when it has room, and a copy sharing it keeps its
    // text.
    QString reused = QStringLiteral("прежний текст, длиннее следующих");
    const QString copy = reused;
    for (const QByteArray &field : {QByteArray("ABC     "), QByteArray("\x8F\xE0\xA8\xA5\xAC"),
                                    QByteArray(40, 'x') + "   ", QByteArray()}) {
        FieldCursor reusedCursor(field);
        EXPECT_TRUE(GetOemString(reusedCursor, int(field.size()), reused));
        EXPECT_EQ(reused,
                  StandardOemToText(field.constData(),
                                    TrimmedFixedFieldSize(field.constData(), field.size())));
        EXPECT_EQ(reused.utf16()[reused.size()], u'\0');
    }
    EXPECT_EQ(copy, QStringLiteral("прежний текст, длиннее следующих"));

    QByteArray raw;
    const QByteArray key("KEY-1\xA0  ", 8);
    FieldCursor cursor(key);
    EXPECT_TRUE(GetOemText(cursor, 8, raw));
    EXPECT_EQ(raw, QByteArray("KEY-1\xA0")); // bytes as they came

    QString text;
    FieldCursor shortField("ABC", 3);
    EXPECT_FALSE(GetOemString(shortField, 4, text));
    EXPECT_EQ(shortField.remaining(), 3);
}

TEST(LenTextField, LengthInCharactersThenTheText) {
    const QByteArray field =
        written([](auto &t) { AppendLenString(t, QStringLiteral("Прием №1")); });
    EXPECT_EQ(field.left(5), QByteArray("    8"));
    EXPECT_EQ(field.size(), 13);
    QString text;
    const QByteArray buffer = field + "rest"; // the cursor points into it: it must outlive it
    FieldCursor cursor(buffer);
    EXPECT_TRUE(GetLenString(cursor, text));
    EXPECT_EQ(text, QStringLiteral("Прием №1"));
    EXPECT_EQ(cursor.remaining(), 4);

    EXPECT_EQ(written([](auto &t) { AppendLenString(t, {}); }), QByteArray("    0"));

    // A character outside the basic plane is one byte and one in the length, wherever it
    // stands; so is a lone half of a pair.
    const QString lone(QChar(0xD83D));
    const QString wide = QStringLiteral("Абвгдеж") + QString::fromUcs4(U"\U0001F600", 1) +
                         QStringLiteral("зийклмнопрстуф") + lone;
    const QByteArray other = TextToOem(lone);
    ASSERT_EQ(other.size(), 1);
    EXPECT_EQ(written([&](auto &t) { AppendLenString(t, wide); }),
              "   23" + TextToOem(QStringLiteral("Абвгдеж")) + other +
                  TextToOem(QStringLiteral("зийклмнопрстуф")) + other);
    for (const char *bad : {"    9short", "   -1x", "  x  abc"}) {
        const QByteArray badField(bad);
        FieldCursor c(badField);
        const char *start = c.pos();
        EXPECT_FALSE(GetLenString(c, text)) << bad;
        EXPECT_EQ(c.pos(), start) << bad;
    }
}

TEST(FieldWriters, RefuseValuesThatDoNotFitTheirWidth) {
    const std::function<void(QString &)> writers[] = {
        [](auto &t) { AppendInt5(t, 100000); },
        [](auto &t) { AppendInt5(t, -10000); },
        [](auto &t) { AppendInt9(t, 1000000000); },
        [](auto &t) { AppendInt9(t, -100000000); },
        [](auto &t) { AppendDigit(t, -3); },
        [](auto &t) { AppendNum20(t, 1e20); },
        [](auto &t) { AppendNum20(t, std::nan("")); },
        [](auto &t) { AppendFloat20(t, 1e13); },
        [](auto &t) { AppendFloat20(t, -1e12); },
        [](auto &t) { AppendFloat20(t, HUGE_VAL); },
        [](auto &t) { AppendDate(t, QDate(10000, 1, 1)); },
        [](auto &t) { AppendLenString(t, QString(100000, u'x')); },
    };
    for (const auto &write : writers) {
        QString text = QStringLiteral("kept");
        EXPECT_THROW(write(text), AppError);
        EXPECT_EQ(text, QStringLiteral("kept"));
    }
    char buffer[10] = "unchanged";
    EXPECT_THROW(PutInt9(buffer, 1000000000), AppError);
    EXPECT_EQ(QByteArray(buffer), QByteArray("unchanged"));
    // The largest values that fit.
    EXPECT_EQ(written([](auto &t) { AppendFloat20(t, -99999999999.5); }).size(), 20);
    EXPECT_EQ(written([](auto &t) { AppendNum20(t, -1e18); }).size(), 20);
}

// A record written by one writer has the bytes of its fields written one by one, whatever room
// its buffer had: none, less than the record, or shared with a copy that must stay as it was. A
// refused value ends the record behind the fields before it.
TEST(RecordWriterTest, WritesTheFieldsBytesIntoRoomTakenOnce) {
    const QString purpose = QStringLiteral("Оплата по счету №17");
    QString text;
    AppendDigit(text, 7);
    AppendInt9(text, -1234);
    AppendInt5(text, 99999);
    AppendNum20(text, 12345);
    AppendFloat20(text, 3.25);
    AppendDate(text, QDate(2024, 3, 5));
    AppendTime(text, QTime(10, 20, 30));
    AppendDateTime(text, QDateTime(QDate(2023, 12, 31), QTime(23, 59, 59), Qt::UTC));
    AppendDateTime(text, QDateTime());
    AppendLenString(text, purpose);
    const QByteArray expected =
        "head" + TextToOem(text) + QByteArray("40702810  ") + QByteArray("ABCDE");
    const auto write = [&](QByteArray &bytes, qsizetype width) {
        RecordWriter(bytes, width)
            .digit(7)
            .int9(-1234)
            .int5(99999)
            .num20(12345)
            .float20(3.25)
            .date(QDate(2024, 3, 5))
            .time(QTime(10, 20, 30))
            .dateTime(QDateTime(QDate(2023, 12, 31), QTime(23, 59, 59), Qt::UTC))
            .dateTime(QDateTime())
            .lenString(purpose)
            .text("40702810", 10)
            .text("ABCDEFGH", 5);
    };
    for (const qsizetype width : {qsizetype(0), qsizetype(12), expected.size()}) {
        QByteArray bytes("head");
        const QByteArray copy = bytes; // shared until written
        write(bytes, width);
        EXPECT_EQ(bytes, expected) << width;
        EXPECT_EQ(bytes.constData()[bytes.size()], '\0');
        EXPECT_EQ(copy, QByteArray("head"));
        QByteArray roomy;
        roomy.reserve(1000);
        roomy = "head";
        write(roomy, width);
        EXPECT_EQ(roomy, expected) << width;
    }
    QByteArray none; // no bytes and no room: a writer that writes nothing leaves it empty
    { RecordWriter empty(none, 0); }
    EXPECT_EQ(none, QByteArray());
    QByteArray bytes("head");
    EXPECT_THROW(RecordWriter(bytes, 30).int5(42).int9(1000000000).int5(1), AppError);
    EXPECT_EQ(bytes, QByteArray("head   42"));
    EXPECT_EQ(bytes.constData()[bytes.size()], '\0');
}

// A wall time that a daylight-saving change skips on this machine is a valid banking time all
// the same: it is read and written back unchanged whatever TZ says.
TEST(DateTimeFields, WallTimeInADaylightSavingGapRoundTrips) {
    const QByteArray oldTz = qgetenv("TZ");
    qputenv("TZ", "Europe/Berlin");
    tzset();
    const QDateTime value = readWhole<QDateTime>(GetDateTime, "2021.03.2802-30-00");
    EXPECT_TRUE(value.isValid());
    EXPECT_EQ(value.time(), QTime(2, 30));
    EXPECT_EQ(written([&](auto &t) { AppendDateTime(t, value); }), "2021.03.2802-30-00");
    if (oldTz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", oldTz);
    tzset();
}

// The writers' own number and calendar arithmetic gives printf's "%20.0f"/"%20.6f" and the
// calendar's own date text over values of every magnitude, halves, signs and both sides of
// 1970; the readers give back what strtod and the calendar read there.
TEST(FieldWriters, NumbersAndDatesMatchPrintfAndTheCalendar) {
    std::vector<double> values = {0.0,         -0.0,        0.5,
                                  1.5,         2.5,         0.1,
                                  0.0000005,   0.0000015,   -0.0000004,
                                  1e-320,      -1e-320,     3.25,
                                  1234567.125, -42.0000005, 99999999999.999999,
                                  1e15 + 1,    4.5e15,      -9007199254740993.0};
    quint64 seed = 88172645463325252ull;
    for (int i = 0; i < 20000; ++i) {
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        const double unit = double(seed >> 11) / double(1ull << 53);
        const int exponent = int(seed % 33) - 12;
        values.push_back((seed & 1 ? -1 : 1) * unit * std::pow(10.0, exponent));
        values.push_back(std::round(unit * 1e8) / 1e6); // whole numbers of millionths
    }
    char expected[64];
    for (double value : values) {
        std::snprintf(expected, sizeof expected, "%20.6f", value);
        if (std::strlen(expected) == 20) {
            QByteArray bytes;
            AppendFloat20(bytes, value);
            ASSERT_EQ(bytes, QByteArray(expected)) << value;
            ASSERT_EQ(readWhole<double>(GetFloat20, bytes), std::strtod(expected, nullptr))
                << expected;
        }
        std::snprintf(expected, sizeof expected, "%20.0f", value);
        if (std::strlen(expected) == 20) {
            QByteArray bytes;
            AppendNum20(bytes, value);
            ASSERT_EQ(bytes, QByteArray(expected)) << value;
        }
    }
    for (qint64 day = QDate(1, 1, 1).toJulianDay(); day <= QDate(9999, 12, 31).toJulianDay();
         day += 97) {
        const QDate date = QDate::fromJulianDay(day);
        const QTime time = QTime::fromMSecsSinceStartOfDay(int(day * 7919 % 86400000));
        QByteArray bytes;
        const QDateTime stamp(date, QTime(time.hour(), time.minute(), time.second()), Qt::UTC);
        AppendDateTime(bytes, stamp);
        ASSERT_EQ(bytes, (date.toString(QStringLiteral("yyyy.MM.dd")) +
                          time.toString(QStringLiteral("HH-mm-ss")))
                             .toLatin1());
        ASSERT_EQ(readWhole<QDateTime>(GetDateTime, bytes), stamp) << bytes.constData();
    }
}

// Values at the edges of every field's form keep the bytes printf, the calendar and the code
// page give them: signs, zero, the widest numbers, halves of amounts, the first and last days,
// and texts of every length around the writers' blocks of 8 and 16 in fields narrower and
// wider than them, with nothing written past a field.
TEST(FieldWriters, EdgeValuesKeepTheirForms) {
    char form[64];
    for (const qint32 value : {0, 1, -1, 9, -9, 10, -10, 12345678, -12345678, 99999999, -99999999,
                               100000000, 123456789, 999999999, 1000000, -1000000}) {
        std::snprintf(form, sizeof form, "%9d", value);
        EXPECT_EQ(written([&](auto &t) { AppendInt9(t, value); }), QByteArray(form)) << value;
    }
    for (const qint32 value : {0, 1, -1, 9999, -9999, 10000, 99999, 54321, -123}) {
        std::snprintf(form, sizeof form, "%5d", value);
        EXPECT_EQ(written([&](auto &t) { AppendInt5(t, value); }), QByteArray(form)) << value;
    }
    for (const double value :
         {0.0, -0.0, 1.0, -1.0, 0.5, 1.5, 2.5, -2.5, 12345.5, 123456789012345.0, -99999999999999.0,
          4503599627370496.0, 9007199254740992.0, 1e18, -1e18, 99999999999999999.0, 0.49999999}) {
        std::snprintf(form, sizeof form, "%20.0f", value);
        EXPECT_EQ(written([&](auto &t) { AppendNum20(t, value); }), QByteArray(form)) << value;
    }
    for (const double value : {0.0, -0.0, 0.0000005, -0.0000005, 0.0000015, 1e-7, 0.1, 123.4567,
                               -0.9999995, 1234567.5, 999999999999.999999, -99999999999.999999}) {
        std::snprintf(form, sizeof form, "%20.6f", value);
        EXPECT_EQ(written([&](auto &t) { AppendFloat20(t, value); }), QByteArray(form)) << value;
    }
    for (const QDate &date : {QDate(1, 1, 1), QDate(9999, 12, 31), QDate(2000, 2, 29),
                              QDate(1900, 2, 28), QDate(1900, 3, 1), QDate(2024, 2, 29),
                              QDate(2023, 12, 31), QDate(2024, 1, 1), QDate(1969, 12, 31)}) {
        for (const QTime &time : {QTime(0, 0), QTime(23, 59, 59, 999), QTime(12, 0, 1)}) {
            const QByteArray expected =
                (date.toString(QStringLiteral("yyyy.MM.dd")) + time.toString(u"HH-mm-ss"))
                    .toLatin1();
            EXPECT_EQ(written([&](auto &t) { AppendDateTime(t, QDateTime(date, time, Qt::UTC)); }),
                      expected);
            EXPECT_EQ(written([&](auto &t) { AppendTime(AppendDate(t, date), time); }), expected);
        }
    }

    const QString sample =
        QStringLiteral("Оплата №17 Invoice 2024-0042, НДС 20% Ёё Payment в т.ч.");
    for (qsizetype n = 0; n <= sample.size(); ++n) {
        const QString text = sample.left(n);
        std::snprintf(form, sizeof form, "%5d", int(n));
        EXPECT_EQ(written([&](auto &t) { AppendLenString(t, text); }),
                  QByteArray(form) + TextToOem(text))
            << n;
    }
    const QByteArray oem = TextToOem(sample) + "0123456789";
    for (const int width : {5, 10, 15, 16, 17, 25, 31, 32, 33, 40}) {
        for (qsizetype n = 0; n <= width + 8 && n <= oem.size(); ++n) {
            const QByteArray text = oem.left(n);
            QByteArray buffer(width + 24, '#');
            EXPECT_EQ(PutString(buffer.data() + 4, text, width), buffer.data() + 4 + width);
            const QByteArray expected = QByteArray(4, '#') +
                                        text.left(width).leftJustified(width, ' ') +
                                        QByteArray(20, '#');
            EXPECT_EQ(buffer, expected) << width << ' ' << n;
        }
    }
}

// Texts of every length in fields around the readers' blocks of 16, blank- and tab-filled or
// cut by a zero byte, read back as the text without its trailing blanks and tabs.
TEST(TextFields, EveryLengthInFieldsAroundTheBlockSize) {
    const QString sample = QStringLiteral("Оплата №17\tInvoice 2024-0042 НДС Ёё ПРИЕМ ");
    const QByteArray oem = TextToOem(sample);
    QString text;
    for (const int width : {1, 8, 15, 16, 17, 25, 31, 32, 33, 48}) {
        for (int n = 0; n <= width && n <= oem.size(); ++n) {
            QString expected = sample.left(n);
            while (!expected.isEmpty() && (expected.back() == u' ' || expected.back() == u'\t'))
                expected.chop(1);
            for (const char fill : {' ', '\t', '\0'}) {
                const QByteArray field = oem.left(n) + QByteArray(width - n, fill);
                FieldCursor cursor(field);
                EXPECT_TRUE(GetOemString(cursor, width, text));
                EXPECT_EQ(text, fill == '\0' && n < width ? sample.left(n) : expected)
                    << width << ' ' << n << ' ' << int(fill);
                EXPECT_EQ(cursor.remaining(), 0);
            }
        }
    }
}
