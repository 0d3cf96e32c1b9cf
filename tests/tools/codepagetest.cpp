// Code-page conversions between 866, 1251 and the program's text, and fixed-width text trimming.
#include "core/settings.h"
#include "core/toolsbtr.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// Sets the two recoding settings for one test and puts the old values back.
class Recoding {
public:
    Recoding(bool noInternal, bool kavCodePage866)
        : oldNoInternal_(NOINTERNALRECODING), oldKav_(KAVCODEPAGE) {
        NOINTERNALRECODING = noInternal;
        KAVCODEPAGE = kavCodePage866;
    }
    ~Recoding() {
        NOINTERNALRECODING = oldNoInternal_;
        KAVCODEPAGE = oldKav_;
    }

private:
    bool oldNoInternal_;
    bool oldKav_;
};

QByteArray bytes(std::initializer_list<int> values) {
    QByteArray b;
    for (int v : values)
        b.append(char(v));
    return b;
}

int byteAt(const QByteArray &b, int i) {
    return uchar(b.at(i));
}

} // namespace

TEST(OwnCodePageTables, MapExactlyTheLettersAndNumeroSignAndBlankTheRest) {
    Recoding own(false, false);
    // 866 -> 1251 pairs the tables keep; everything else from 128 up becomes a blank.
    QMap<int, int> expected;
    for (int b = 128; b <= 175; ++b)
        expected[b] = b + 64;
    for (int b = 224; b <= 239; ++b)
        expected[b] = b + 16;
    const int extra[][2] = {{240, 168}, {241, 184}, {242, 165}, {243, 180}, {244, 170}, {245, 186},
                            {246, 178}, {247, 179}, {248, 175}, {249, 191}, {252, 185}};
    for (const auto &pair : extra)
        expected[pair[0]] = pair[1];
    ASSERT_EQ(expected.size(), 75);

    int keptOem = 0, keptAnsi = 0;
    for (int b = 128; b < 256; ++b) {
        const int ansi = byteAt(OemToAnsi(bytes({b})), 0);
        EXPECT_EQ(ansi, expected.value(b, 32)) << "866 byte " << b;
        keptOem += ansi != 32;
        const int oem = byteAt(AnsiToOem(bytes({b})), 0);
        keptAnsi += oem != 32;
        if (oem != 32) {
            EXPECT_EQ(expected.value(oem), b) << "1251 byte " << b << " is not the reverse";
        }
    }
    EXPECT_EQ(keptOem, 75);
    EXPECT_EQ(keptAnsi, 75);
}

TEST(OwnCodePageTables, KnownExamples) {
    Recoding own(false, false);
    EXPECT_EQ(OemToAnsi(bytes({176, 242, 252})), bytes({32, 165, 185}));   // ░ Ґ №
    EXPECT_EQ(AnsiToOem(bytes({171, 187, 179})), bytes({32, 32, 247}));    // « » і
    EXPECT_EQ(OemToAnsi(bytes({'A', 0x8F, 0, 0x8F})), bytes({'A', 0xCF})); // up to the zero byte
    EXPECT_EQ(AnsiToOem(QByteArray("x\0y", 3)), QByteArray("x"));
    EXPECT_EQ(OemToAnsi(QByteArray("plain ASCII 0-9")), QByteArray("plain ASCII 0-9"));
}

TEST(FullCodePageMapping, UsedWithNoInternalRecoding) {
    Recoding full(true, false);
    // Standard 866 puts Є at 242 (1251: 170) and a pseudo-graphic at 176, which 1251 lacks.
    EXPECT_EQ(OemToAnsi(bytes({242, 0x8F, 176})), bytes({170, 0xCF, '?'}));
    EXPECT_EQ(AnsiToOem(bytes({170, 0xCF, 171})), bytes({242, 0x8F, '?'}));
    EXPECT_EQ(OemToAnsi(bytes({0xE0, 0, 0xE0})), bytes({0xF0}));
}

TEST(ScriptCodePage, RecodesOnlyWhenTheMacroLanguageWorksIn866) {
    const QByteArray oem = bytes({0x8F, 0xE0, 0xA8, 0xA5, 0xAC});  // Прием in 866
    const QByteArray ansi = bytes({0xCF, 0xF0, 0xE8, 0xE5, 0xEC}); // Прием in 1251
    {
        Recoding kav866(false, true);
        EXPECT_EQ(ScriptToAnsi(oem), ansi);
        EXPECT_EQ(AnsiToScript(ansi), oem);
    }
    {
        Recoding kav1251(false, false);
        EXPECT_EQ(ScriptToAnsi(oem), oem);
        EXPECT_EQ(AnsiToScript(ansi), ansi);
    }
}

TEST(ProgramText, ToAndFromCodePage866UnderBothSettings) {
    const QString word = QStringLiteral("Прием №5 ЁёЇї");
    for (bool noInternal : {false, true}) {
        Recoding recoding(noInternal, false);
        const QByteArray oem = TextToOem(word);
        ASSERT_EQ(oem.size(), word.size()) << noInternal;
        EXPECT_EQ(oem.left(5), bytes({0x8F, 0xE0, 0xA8, 0xA5, 0xAC}));
        EXPECT_EQ(OemToText(oem), word) << noInternal;
    }
    // Where the two differ: Ґ has no place in standard 866; € none in either (one byte each).
    {
        Recoding own(false, false);
        EXPECT_EQ(TextToOem(u"Ґ€\U0001F600"), bytes({242, ' ', ' '}));
        EXPECT_EQ(OemToText(bytes({242, 176})), QStringLiteral("Ґ "));
    }
    {
        Recoding full(true, false);
        EXPECT_EQ(TextToOem(u"Ґ€\U0001F600"), QByteArray("???"));
        EXPECT_EQ(OemToText(bytes({242, 176})), QStringLiteral("Є░"));
    }
    EXPECT_EQ(TextToOem(QStringView(u"a\0b", 3)), QByteArray("a\0b", 3));
}

TEST(ProgramText, ToAndFromCodePage1251) {
    const QString text = QStringLiteral("Ввод «№1» — ok");
    const QByteArray ansi = TextToAnsi(text);
    EXPECT_EQ(ansi.size(), text.size());
    EXPECT_EQ(byteAt(ansi, 0), 0xC2);
    EXPECT_EQ(AnsiToText(ansi), text);
    EXPECT_EQ(TextToAnsi(u"░"), QByteArray("?"));
    // a surrogate pair is one character 1251 lacks, also inside a run of eight; zero stays
    EXPECT_EQ(TextToAnsi(QStringView(u"abcdefg\U0001F600hijklmnopЯ\0z", 21)),
              QByteArray("abcdefg?hijklmnop\xDF\0z", 20));
    EXPECT_EQ(TextToAnsi(u"\xD800x"), QByteArray("?x")); // an unpaired surrogate
}

TEST(StandardOem, DecodesTheWholeCodePage) {
    const QByteArray word = bytes({0x8F, 0xE0, 0xA8, 0xA5, 0xAC});
    EXPECT_EQ(StandardOemToText(word.constData(), word.size()), QStringLiteral("Прием"));
    const QByteArray rest = bytes({176, 242, 252, 255});
    EXPECT_EQ(StandardOemToText(rest.constData(), rest.size()), QStringLiteral("░Є№\u00A0"));
}

TEST(TrimmedFixedField, TrimsBackwardsFromTheFieldEndAndStopsAtZero) {
    struct Case {
        QByteArray field;
        QByteArray text;
    } cases[] = {
        {QByteArray("ABC  \t  "), "ABC"},
        {QByteArray("  AB    "), "  AB"},
        {QByteArray("AB\0xyzzz", 8), "AB"},
        {QByteArray("AB \0    ", 8), "AB "}, // the zero byte keeps the blank before it
        {QByteArray("        "), ""},
        {QByteArray("\t\t\t\t\t\t\t\t"), ""},
        {QByteArray("ABCDEFGH"), "ABCDEFGH"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TrimmedFixedField(c.field.constData(), 8), c.text) << c.field.toHex().constData();
    EXPECT_EQ(TrimmedFixedField("ABCDEFGH", 3), QByteArray("ABC")); // never past the width
}

// Fields of every width up to 40, their last letter or first zero byte at every place, with
// letters and zero bytes behind the width that do not count; decoded, they give the text of the
// bytes kept.
TEST(TrimmedFixedField, EveryWidthAndPlace) {
    QString text = QStringLiteral("a text whose storage is used again");
    const auto expectKept = [&](const QByteArray &field, qsizetype width, qsizetype kept) {
        EXPECT_EQ(TrimmedFixedFieldSize(field.constData(), width), kept) << width;
        StandardOemFieldToText(field.constData(), width, text);
        EXPECT_EQ(text, StandardOemToText(field.constData(), kept)) << field.toHex().constData();
        EXPECT_EQ(text.utf16()[text.size()], u'\0');
    };
    for (qsizetype width = 1; width <= 40; ++width) {
        for (qsizetype at = 0; at < width; ++at) {
            QByteArray field = QByteArray(width, ' ') + QByteArray("zz\0z", 4);
            for (qsizetype i = at + 1; i < width; i += 3)
                field[i] = '\t';
            for (qsizetype i = 0; i < at; i += 2)
                field[i] = i % 4 ? '\xA0' : 'b'; // letters of both halves in front
            field[at] = '\xE9';
            expectKept(field, width, at + 1);
            field[at] = '\0'; // ends the field there, blanks in front of it kept
            expectKept(field, width, at);
            if (at + 1 < width) { // a second zero byte behind the first changes nothing
                field[width - 1] = '\0';
                expectKept(field, width, at);
            }
        }
        expectKept(QByteArray(width, ' ') + "z", width, 0);
    }
}

TEST(ProgramText, ToCodePage866ThroughCodePage1251InOnePass) {
    const QStringView texts[] = {u"Прием №5 ЁёЇї Ґ€ «»", u"\U0001F600░╬ abc", u"", u"a\0b"};
    for (bool noInternal : {false, true}) {
        Recoding recoding(noInternal, false);
        for (QStringView text : texts) {
            QByteArray out(text.size(), '\0');
            out.truncate(WriteTextToOemThroughAnsi(text, out.data()));
            const QByteArray twoPasses = AnsiToOem(TextToAnsi(text));
            EXPECT_EQ(out.left(out.indexOf('\0') < 0 ? out.size() : out.indexOf('\0')), twoPasses)
                << noInternal << text.toString().toStdString();
        }
    }
}

// A text given as UTF-8 gives the bytes of its decoded text, well-formed or not.
TEST(ProgramText, FromUtf8ToCodePage866AsFromItsText) {
    std::vector<QByteArray> texts = {QStringLiteral("Прием №5 ЁёЇї Ґ€ «» abc").toUtf8(),
                                     QByteArray("\xF0\x9F\x98\x80\xE2\x96\x91 x"),
                                     QByteArray(),
                                     QByteArray("a\0b", 3),
                                     QByteArray("\xD0"),
                                     QByteArray("\xD0\x41\xC0\x80\xFF\xEF\xBB\xBF"),
                                     QByteArray("\xEF\xBB\xBFя")};
    // ASCII runs of every length around the writer's blocks of eight, zero and DEL among them,
    // between letters, cut sequences and the end.
    const QByteArray ascii = QByteArray("0123456789 abc\0~\x7F", 17).repeated(2);
    for (int n = 0; n <= 20; ++n)
        for (const QByteArray &behind : {QByteArray(), QByteArray("ж"), QByteArray("\xD1")})
            texts.push_back("я" + ascii.left(n) + behind);
    for (bool noInternal : {false, true}) {
        Recoding recoding(noInternal, false);
        for (const QByteArray &utf8 : texts) {
            QByteArray out(utf8.size(), '\0'), expected(utf8.size(), '\0');
            out.truncate(WriteUtf8ToOemThroughAnsi(utf8.constData(), utf8.size(), out.data()));
            expected.truncate(WriteTextToOemThroughAnsi(QString::fromUtf8(utf8), expected.data()));
            EXPECT_EQ(out, expected) << noInternal << ' ' << utf8.toHex().toStdString();
        }
    }
}

// Texts of every length up to 40 made of characters of every kind (ASCII, the letters and
// their neighbours, signs outside the alphabet, characters no code page has, a pair and a lone
// half): each character gives the byte it gives alone, and each byte of the result decodes to
// the character it decodes to alone, wherever they stand.
TEST(ProgramText, LongTextsGoCharacterByCharacter) {
    const QString kinds[] = {
        QStringLiteral("a"),   QStringLiteral("~"),    QString(QChar(0)),
        QString(QChar(0x7F)),  QString(QChar(0x80)),   QStringLiteral("А"),
        QStringLiteral("Я"),   QStringLiteral("а"),    QStringLiteral("п"),
        QStringLiteral("р"),   QStringLiteral("я"),    QString(QChar(0x40F)),
        QString(QChar(0x450)), QStringLiteral("Ё"),    QStringLiteral("ё"),
        QStringLiteral("№"),   QStringLiteral("Ґ"),    QStringLiteral("░"),
        QStringLiteral("€"),   QString(QChar(0xFFFF)), QString::fromUcs4(U"\U0001F600", 1),
        QString(QChar(0xDC00)) /* a lone low half */};
    quint64 seed = 88172645463325252ull;
    for (bool noInternal : {false, true}) {
        Recoding recoding(noInternal, false);
        for (int length = 0; length <= 40; ++length) {
            for (int round = 0; round < 8; ++round) {
                QString text;
                QByteArray oem, ansi;
                for (int i = 0; i < length; ++i) {
                    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
                    const QString &c = kinds[seed % std::size(kinds)];
                    text += c;
                    oem += TextToOem(c);
                    ansi += TextToAnsi(c);
                }
                ASSERT_EQ(TextToOem(text), oem) << noInternal << ' ' << text.toStdString();
                ASSERT_EQ(TextToAnsi(text), ansi) << text.toStdString();

                QString fromOem, standard, fromAnsi;
                for (const char b : oem) {
                    fromOem += OemToText(QByteArray(1, b));
                    standard += StandardOemToText(&b, 1);
                    fromAnsi += AnsiToText(QByteArray(1, b));
                }
                ASSERT_EQ(OemToText(oem), fromOem) << oem.toHex().constData();
                ASSERT_EQ(StandardOemToText(oem.constData(), oem.size()), standard);
                ASSERT_EQ(AnsiToText(oem), fromAnsi);
            }
        }
    }
    // Every byte, at every place of a long text.
    QByteArray all(256 + 15, ' ');
    for (int b = 0; b < 256; ++b)
        all[b + 7] = char(b);
    QString expected;
    for (const char b : all)
        expected += StandardOemToText(&b, 1);
    EXPECT_EQ(StandardOemToText(all.constData(), all.size()), expected);
}
