// The session checksum, the session file names and the XML text helpers.
#include "exchange/exchange.h"
#include "exchange/seanscheck.h"

#include <gtest/gtest.h>

namespace {

QByteArray hex8(quint32 value) {
    // PutHex8 gets a buffer of exactly eight characters with no room for a terminator, so the
    // length is given explicitly when the result is built.
    char field[8];
    PutHex8(field, value);
    return QByteArray(field, 8);
}

} // namespace

TEST(SeansChecksum, KnownValues) {
    const std::pair<QByteArray, const char *> cases[] = {
        {"abc", "EE578426"},
        {"", "00000000"},
        {QByteArray(1, '\x80'), "80018080"}, // the rotation carries bit 7 to bit 0
        {QByteArray(4096, '\0'), "00000000"},
    };
    for (const auto &[bytes, form] : cases)
        EXPECT_EQ(hex8(SeansChecksum(bytes)), QByteArray(form))
            << bytes.left(8).toHex().constData();
    // The checksum's two halves on their own: 0xEE57 is the high word and 0x8426 the low word of
    // EE578426. For the low word the running sums are 61, C3 and 26 (126 cut to a byte), and their
    // xor is 84.
    EXPECT_EQ(SumXor("abc", 3), 0x8426);
    EXPECT_EQ(RotXor("abc", 3), 0xEE57);
}

// Long and unaligned runs of every byte value against the checksum's definition byte by byte.
TEST(SeansChecksum, LongRunsAgreeWithTheDefinitionByteByByte) {
    QByteArray bytes(5000, '\0');
    quint32 state = 12345;
    for (char &b : bytes) {
        // The fixed seed and the wrap modulo 2^32 give the same bytes on every run. Bits 16 to 23
        // are taken because the lowest bits of such a generator repeat with a short period.
        state = state * 1103515245 + 12345;
        b = char(state >> 16);
    }
    const auto defined = [](const char *data, qsizetype size) {
        uchar s1 = 0, x1 = 0, s2 = 0, x2 = 0;
        for (qsizetype i = 0; i < size; ++i) {
            s1 = uchar(s1 + uchar(data[i]));
            x1 ^= s1;
            s2 = uchar(s2 + uchar(data[i]));
            x2 ^= s2;
            // The rotation follows the xor, so x2 takes in the sum before it is rotated, while the
            // s2 returned is the rotated one. For the single byte 80 that gives x2 = 80 and s2 =
            // 01.
            s2 = uchar(s2 << 1 | s2 >> 7);
        }
        return quint32(x2 << 8 | s2) << 16 | quint32(x1 << 8 | s1);
    };
    // The sizes lie on both sides of 16 and 32, where block-wise code would switch paths. The
    // longest run ends exactly at the buffer's end: 15 + 4985 = 5000.
    for (qsizetype from : {0, 1, 7, 15})
        for (qsizetype size : {15, 16, 17, 31, 32, 33, 100, 4985})
            EXPECT_EQ(SeansChecksum(bytes.constData() + from, size),
                      defined(bytes.constData() + from, size))
                << from << "+" << size;
    // The largest byte value 4096 times adds up to 1044480, so sums kept in wider units must still
    // come out modulo 256.
    const QByteArray ones(4096, '\xff');
    EXPECT_EQ(SeansChecksum(ones), defined(ones.constData(), ones.size()));
}

TEST(SeansChecksum, SeesZeroFillOrderAndSingleBitDamage) {
    const QByteArray body("1        7\r\n");
    const quint32 sum = SeansChecksum(body);
    // Zeros leave the plain sum, 7F here, as it is, but an odd number of them xors it in once
    // more. Only when the sums are still zero, as in the all-zero case above, do zeros go unseen.
    EXPECT_NE(SeansChecksum(body + QByteArray(3, '\0')), sum); // zero fill is covered
    QByteArray swapped = body;
    // The plain sum of the bytes is the same after a swap; the xor of the running sums is what
    // depends on order.
    std::swap(swapped[0], swapped[9]);
    EXPECT_NE(SeansChecksum(swapped), sum);
    for (int i = 0; i < body.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            QByteArray damaged = body;
            damaged[i] = char(damaged[i] ^ (1 << bit));
            EXPECT_NE(SeansChecksum(damaged), sum) << i << ":" << bit;
        }
    }
}

TEST(SessionNames, ThreeHexDigitsOfEachNumberModulo4096) {
    EXPECT_EQ(SessionFileName(2, 1, 5), QStringLiteral("GT002001.005"));
    EXPECT_EQ(SessionFileName(26, 300, 4095), QStringLiteral("GT01A12C.FFF"));
    // Session numbers 4096 apart share a file name, so the name alone does not identify a session.
    EXPECT_EQ(SessionFileName(2, 1, 4097), SessionFileName(2, 1, 1));
    EXPECT_EQ(IpSessionName(2, 161, 4097), QStringLiteral("IP0020A1.001"));
    EXPECT_EQ(IpSessionName(0, 4096, 0), QStringLiteral("IP000000.000"));
}

TEST(XmlText, EscapesFiveCharactersAndTheControlCharactersATextCannotHold) {
    EXPECT_EQ(XmlEscape(QStringLiteral("\"&<>/")), QStringLiteral("&#34;&#38;&#60;&#62;&#47;"));
    EXPECT_EQ(XmlEscape(QStringLiteral("///")), QStringLiteral("&#47;&#47;&#47;"));
    EXPECT_EQ(XmlEscape(QStringLiteral("a'b\tПрием;#\r\n")), QStringLiteral("a'b\tПрием;#\r\n"));
    // Text that already looks like a reference is escaped again, so that reading it back yields
    // the same five characters and not a bare ampersand.
    EXPECT_EQ(XmlEscape(QStringLiteral("&#38;")), QStringLiteral("&#38;#38;"));
    EXPECT_EQ(XmlEscape(QString::fromUtf8("a\x01"
                                          "b\x0b\x1f\x7f")),
              QString::fromUtf8("a&#1;b&#11;&#31;\x7f"));
}

// What XmlEscape writes, an XML reader's view of element content gives back exactly: every
// character up to 255, the line ends as a reader takes them; a reference of nothing is refused.
TEST(XmlText, ContentComesBackAsItWasWritten) {
    QString all;
    for (char16_t c = 1; c < 256; ++c)
        if (c != u'\r')
            all += QChar(c);
    all += QStringLiteral("Прием №5 ☺");
    QString back;
    ASSERT_TRUE(XmlAppendContent(back, XmlEscape(all)));
    EXPECT_EQ(back, all);
    // A literal carriage return becomes a line feed, but one written as a reference stays. Refused
    // are zero, a surrogate, a negative or missing number, an unknown entity name, and a bare
    // ampersand or less-than sign.
    const struct {
        const char *content;
        const char *text; // nullptr: refused
    } cases[] = {
        {"a\r\nb\rc", "a\nb\nc"}, {"&#13;&#x41;&lt;&gt;&amp;&quot;&apos;", "\rA<>&\"'"},
        {"&#0;", nullptr},        {"&#xD800;", nullptr},
        {"&#-1;", nullptr},       {"&#;", nullptr},
        {"&nbsp;", nullptr},      {"a & b", nullptr},
        {"a<b", nullptr},
    };
    for (const auto &c : cases) {
        QString out;
        const bool taken = XmlAppendContent(out, QString::fromUtf8(c.content));
        EXPECT_EQ(taken, c.text != nullptr) << c.content;
        if (c.text) {
            EXPECT_EQ(out, QString::fromUtf8(c.text)) << c.content;
        }
    }
}

TEST(XmlText, Elements) {
    EXPECT_EQ(XmlElement("A", "a<b"), QStringLiteral("<A>a&#60;b</A>"));
    // An empty value drops the whole element, whereas XmlWrap keeps the empty pair of tags and
    // inserts its content unescaped.
    EXPECT_EQ(XmlElement("A", ""), QString());
    EXPECT_EQ(XmlWrap("DATA", ""), QStringLiteral("<DATA></DATA>"));
    EXPECT_EQ(XmlWrap("DATA", "<X>1</X>"), QStringLiteral("<DATA><X>1</X></DATA>"));

    // The second closing PAYM tag shows that the insertion goes before the first one only.
    const QString xml("<PAYM><A>1</A></PAYM><T></T></PAYM>");
    EXPECT_EQ(XmlInsertBeforeClose(xml, "PAYM", "<B>2</B>"),
              QStringLiteral("<PAYM><A>1</A><B>2</B></PAYM><T></T></PAYM>"));
    EXPECT_EQ(XmlInsertBeforeClose(xml, "NONE", "<B>2</B>"), xml);
    EXPECT_TRUE(XmlHasElement(xml, "T"));
    EXPECT_FALSE(XmlHasElement(xml, "t")); // names compare with their letter case
    EXPECT_FALSE(XmlHasElement(xml, "B"));
}
