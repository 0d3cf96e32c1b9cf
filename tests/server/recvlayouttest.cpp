// A received record read by the layout of one read before: a record of the same markup gives the
// texts the plain reader's tree gives its leaves, and every other record is left to the tree.
#include "server/recvparse.h"

#include <gtest/gtest.h>

using namespace server::recv;

namespace {

// The layout of a record the plain reader reads, with the texts of its tree's leaves.
std::optional<Layout> layoutOf(const std::string &record, std::vector<Utf8> &texts) {
    XTree tree;
    if (!parsePlainXml(record, tree))
        return std::nullopt;
    std::vector<const XNode *> leaves;
    std::optional<Layout> layout = Layout::of(record, tree, leaves);
    texts.clear();
    for (const XNode *leaf : leaves)
        texts.push_back(leaf->text);
    return layout;
}

} // namespace

TEST(ReceivedLayout, ReadsWhatTheTreeReadsOrLeavesTheRecordToIt) {
    const std::string first =
        "<DATAREC><DATA><PAYM><NODEID>7</NODEID><ACC>счёт 1</ACC><EMPTY></EMPTY><ID_SFI><CODE>810"
        "</CODE></ID_SFI></PAYM>\n  </DATA><DATATYPE>D</DATATYPE></DATAREC>\n";
    std::vector<Utf8> firstTexts;
    const std::optional<Layout> layout = layoutOf(first, firstTexts);
    ASSERT_TRUE(layout);
    ASSERT_EQ(layout->texts(), 5u);
    const auto record = [](const char *id, const char *acc, const char *empty, const char *code) {
        return std::string("<DATAREC><DATA><PAYM><NODEID>") + id + "</NODEID><ACC>" + acc +
               "</ACC><EMPTY>" + empty + "</EMPTY><ID_SFI><CODE>" + code +
               "</CODE></ID_SFI></PAYM>\n  </DATA><DATATYPE>D</DATATYPE></DATAREC>\n";
    };
    const struct {
        std::string record;
        bool laid;
    } cases[] = {
        {first, true},
        {record("12345", "", "now a text", ""), true},
        {record(" 1 ", "tab\there\nand ж€ ] ]>", "x", "978"), true},
        // What the tree holds in a copy, or refuses, or reads otherwise.
        {record("1", "a&amp;b", "", "810"), false},
        {record("1", "a\r\nb", "", "810"), false},
        {record("1", "a]]>b", "", "810"), false},
        {record("1", "a\x01", "", "810"), false},
        {record("1", "\xed\xa0\x80", "", "810"), false},
        {record("1", "\xff", "", "810"), false},
        {record("1", "<B>2</B>", "", "810"), false},
        // Another markup.
        {record("1", "a", "", "810").substr(0, 60), false},
        {record("1", "a", "", "810") + " ", false},
        {std::string("<DATAREC><DATA><PAYM><NODEID>7</NODEID><ACX>1</ACX><EMPTY></EMPTY><ID_SFI>"
                     "<CODE>810</CODE></ID_SFI></PAYM>\n  </DATA><DATATYPE>D</DATATYPE>"
                     "</DATAREC>\n"),
         false},
        {std::string("<DATAREC><DATA><PAYM><NODEID>7</NODEID><ACC>1</ACC><EMPTY></EMPTY><ID_SFI>"
                     "<CODE>810</CODE></ID_SFI></PAYM>\n</DATA><DATATYPE>D</DATATYPE>"
                     "</DATAREC>\n"),
         false},
    };
    for (const auto &c : cases) {
        std::vector<Utf8> texts;
        EXPECT_EQ(layout->read(c.record, texts), c.laid) << c.record;
        if (!c.laid)
            continue;
        // The same texts as the tree's leaves, viewing the record's bytes.
        std::vector<Utf8> treeTexts;
        ASSERT_TRUE(layoutOf(c.record, treeTexts)) << c.record;
        ASSERT_EQ(texts.size(), layout->texts());
        for (size_t i = 0; i < texts.size(); ++i) {
            EXPECT_EQ(texts[i], treeTexts[i]) << c.record << ": text " << i;
            EXPECT_TRUE(texts[i].empty() || (texts[i].data() >= c.record.data() &&
                                             texts[i].data() < c.record.data() + c.record.size()));
        }
    }
}

// Only a tree whose every leaf views the record's bytes where it stands has a layout: not one
// with a reference in a text, nor one of the full reader.
TEST(ReceivedLayout, NoneForATextHeldInACopy) {
    std::vector<Utf8> texts;
    EXPECT_FALSE(layoutOf("<A><B>1&amp;2</B></A>", texts));
    EXPECT_TRUE(layoutOf("<A><B>1</B><C></C></A>", texts));
    XTree tree;
    const std::string declared = "<?xml version=\"1.0\"?><A><B>1</B></A>";
    ASSERT_TRUE(parseFullXml(declared, tree));
    std::vector<const XNode *> leaves;
    EXPECT_FALSE(Layout::of(declared, tree, leaves));
}
