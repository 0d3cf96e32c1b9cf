// The spreadsheet file of a list export and the counts-and-sums table.
#include "forms/formsmsg.h"
#include "forms/frshamm.h"
#include "forms/gridexport.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDomDocument>
#include <QFile>
#include <QLocale>
#include <gtest/gtest.h>
#include <string>

namespace {

// Checks the list export and the counts-and-sums table through their public functions. The
// workbook is tested in two ways: writeSheet parses it back into a DOM, where cell, style and
// datum pick out the parts to compare, and one small workbook is compared byte for byte. Other
// tests cover the text of numbers, the exported files, the message shown when no spreadsheet
// program is found, and the table's cells. Some of them change process-wide state (default locale,
// PATH, message box hook), so the order of setting and restoring matters.
const QString Ss = QStringLiteral("urn:schemas-microsoft-com:office:spreadsheet");

struct Sheet {
    // The elements in rows are handles into this tree, not copies; tests also search the document
    // itself for the root and the styles.
    QDomDocument doc;
    // In document order with the header first, so data row r is rows[r + 1].
    QVector<QDomElement> rows;
};

// The callbacks index data by row, then column, so each data row needs a value for each column.
Sheet writeSheet(const QVector<ExportColumn> &cols, const QVector<QVector<QVariant>> &data) {
    QBuffer buf;
    buf.open(QIODevice::WriteOnly);
    WriteSpreadsheetXml(
        buf, cols, int(data.size()), [&](int r, int c) { return data[r][c]; },
        [&](int r, int c) { return data[r][c].toString(); });
    Sheet s;
    QString error;
    // Namespace processing is switched on by the true argument; the lookups by namespace URI
    // depend on it. ASSERT_TRUE can't be used in a function that returns a value, so after a parse
    // error the caller goes on with an empty sheet.
    EXPECT_TRUE(s.doc.setContent(buf.data(), true, &error)) << error.toStdString();
    const QDomNodeList rows = s.doc.elementsByTagNameNS(Ss, QStringLiteral("Row"));
    for (int i = 0; i < rows.size(); ++i)
        s.rows.append(rows.at(i).toElement());
    return s;
}

// An index past the last cell yields a null element, whose text and attributes read as empty,
// rather than a crash.
QDomElement cell(const QDomElement &row, int i) {
    return row.elementsByTagNameNS(Ss, QStringLiteral("Cell")).at(i).toElement();
}

// A cell without a StyleID gives an empty string, which is how an unstyled cell is recognised.
QString style(const QDomElement &cell) {
    return cell.attributeNS(Ss, QStringLiteral("StyleID"));
}

// Matches the tag name as written, prefix included: the writer puts out Data without a prefix,
// while Row and Cell carry ss: and are found by namespace.
QDomElement datum(const QDomElement &cell) {
    return cell.firstChildElement(QStringLiteral("Data"));
}

TEST(Export, WorkbookHasTheStylesHeaderAndTypedCells) {
    const QVector<ExportColumn> cols = {{0, QStringLiteral("Сумма"), true},
                                        {1, QStringLiteral("Курс"), true},
                                        {2, QStringLiteral("Номер"), false},
                                        {3, QStringLiteral("Назначение"), false}};
    // The text holds markup characters and "]]>", which would end a CDATA section early if written
    // as it stands. The second row puts a missing value in a number column and an empty string in
    // a text column.
    Sheet s = writeSheet(cols, {{-1234.5, 2.0, 17, QStringLiteral("a < b & \"c\" ]]> d")},
                                {QVariant(), 0.25, 3, QString()}});

    const QDomElement root = s.doc.documentElement();
    EXPECT_EQ(root.localName(), QStringLiteral("Workbook"));
    EXPECT_EQ(root.namespaceURI(), Ss);
    QStringList ids;
    const QDomNodeList styles = s.doc.elementsByTagNameNS(Ss, QStringLiteral("Style"));
    for (int i = 0; i < styles.size(); ++i)
        ids << styles.at(i).toElement().attributeNS(Ss, QStringLiteral("ID"));
    // The order is checked too, because the lookups below take the styles by position.
    EXPECT_EQ(ids, (QStringList{"Default", "Summ_style", "Head_style"}));
    const QDomElement fmt = styles.at(1).firstChildElement(QStringLiteral("NumberFormat"));
    EXPECT_EQ(fmt.attributeNS(Ss, QStringLiteral("Format")), QStringLiteral("0.00"));
    const QDomElement font = styles.at(2).firstChildElement(QStringLiteral("Font"));
    EXPECT_EQ(font.attributeNS(Ss, QStringLiteral("Bold")), QStringLiteral("1"));
    EXPECT_EQ(font.attributeNS(Ss, QStringLiteral("FontName")), QStringLiteral("Calibri"));

    // One header and two data rows. This must stop the test on failure, since the code below
    // indexes rows directly.
    ASSERT_EQ(s.rows.size(), 3);
    // Captions are strings even above number columns.
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(style(cell(s.rows[0], c)), QStringLiteral("Head_style"));
        EXPECT_EQ(datum(cell(s.rows[0], c)).attributeNS(Ss, QStringLiteral("Type")),
                  QStringLiteral("String"));
    }
    EXPECT_EQ(datum(cell(s.rows[0], 0)).text(), QStringLiteral("Сумма"));
    // A number column captioned with "Сум" gets the two-decimal style, another number none.
    EXPECT_EQ(style(cell(s.rows[1], 0)), QStringLiteral("Summ_style"));
    EXPECT_EQ(datum(cell(s.rows[1], 0)).attributeNS(Ss, QStringLiteral("Type")),
              QStringLiteral("Number"));
    // The cell keeps the plain value; the second decimal comes from the style's 0.00 format.
    EXPECT_EQ(datum(cell(s.rows[1], 0)).text(), QStringLiteral("-1234.5"));
    EXPECT_EQ(style(cell(s.rows[1], 1)), QString());
    EXPECT_EQ(datum(cell(s.rows[1], 1)).text(), QStringLiteral("2"));
    // The value is the integer 17, but the column isn't flagged as a number, and the flag decides
    // the type.
    EXPECT_EQ(datum(cell(s.rows[1], 2)).attributeNS(Ss, QStringLiteral("Type")),
              QStringLiteral("String"));
    EXPECT_EQ(datum(cell(s.rows[1], 3)).text(), QStringLiteral("a < b & \"c\" ]]> d"));
    // A missing number leaves the cell empty instead of showing 0.
    EXPECT_EQ(datum(cell(s.rows[2], 0)).text(), QString());
    EXPECT_EQ(datum(cell(s.rows[2], 1)).text(), QStringLiteral("0.25"));
}

TEST(Export, WorkbookBytesOfOneColumnAndOneRow) {
    QBuffer buf;
    buf.open(QIODevice::WriteOnly);
    // The text callback returns nothing, so the 2.5 expected in the cell can come only from the
    // value callback.
    WriteSpreadsheetXml(
        buf, {{0, QStringLiteral("Сумма"), true}}, 1, [](int, int) { return QVariant(2.5); },
        [](int, int) { return QString(); });
    const QString ss = QStringLiteral("\"urn:schemas-microsoft-com:office:spreadsheet\"");
    // Pins what a parsed comparison hides: prefixes, attribute order, repeated xmlns declarations,
    // the processing instruction and the final line break.
    const QString expected =
        QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                       "<?mso-application progid=\"Excel.Sheet\"?>"
                       "<Workbook xmlns=") +
        ss +
        QStringLiteral(" xmlns:o=\"urn:schemas-microsoft-com:office:office\""
                       " xmlns:x=\"urn:schemas-microsoft-com:office:excel\" xmlns:ss=") +
        ss + QStringLiteral(" xmlns:html=\"http://www.w3.org/TR/REC-html40\"><Styles xmlns=") + ss +
        QStringLiteral("><Style xmlns=") + ss +
        QStringLiteral(" ss:ID=\"Default\"><Alignment ss:Vertical=\"Bottom\"/><Borders/>"
                       "<Font ss:FontName=\"Arial Cyr\" x:CharSet=\"204\"/><Interior/>"
                       "<NumberFormat/><Protection/></Style><Style xmlns=") +
        ss + QStringLiteral(" ss:ID=\"Summ_style\"><NumberFormat xmlns=") + ss +
        QStringLiteral(" ss:Format=\"0.00\"/></Style><Style xmlns=") + ss +
        QStringLiteral(" ss:ID=\"Head_style\"><Borders xmlns=") + ss +
        QStringLiteral("><Border xmlns=") + ss +
        QStringLiteral(" ss:Position=\"Bottom\" ss:LineStyle=\"Continuous\" ss:Weight=\"1\"/>"
                       "</Borders><Font xmlns=") +
        ss +
        QStringLiteral(" ss:FontName=\"Calibri\" x:CharSet=\"204\" x:Family=\"Swiss\""
                       " ss:Size=\"11\" ss:Color=\"#000000\" ss:Bold=\"1\"/></Style></Styles>"
                       "<Worksheet xmlns=") +
        ss +
        QStringLiteral(" ss:Name=\"Sheet1\"><ss:Table x:FullRows=\"1\">"
                       "<ss:Row><ss:Cell ss:StyleID=\"Head_style\"><Data ss:Type=\"String\">"
                       "<![CDATA[Сумма]]></Data></ss:Cell></ss:Row>"
                       "<ss:Row><ss:Cell ss:StyleID=\"Summ_style\"><Data ss:Type=\"Number\">"
                       "<![CDATA[2.5]]></Data></ss:Cell></ss:Row>"
                       "</ss:Table></Worksheet></Workbook>\n");
    EXPECT_EQ(buf.data().toStdString(), expected.toStdString());
}

TEST(Export, NumbersIgnoreTheLocaleSeparators) {
    const QLocale before;
    // Russian formatting would give a decimal comma and grouped thousands; the expected text has a
    // dot and no grouping.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    EXPECT_EQ(SpreadsheetNumber(1234567.5), QStringLiteral("1234567.5"));
    // The sum is 0.30000000000000004 as a double.
    EXPECT_EQ(SpreadsheetNumber(0.1 + 0.2), QStringLiteral("0.3"));
    QLocale::setDefault(before);
}

// A number cell holds the value the list shows, never the binary double's tail.
TEST(Export, NumbersAreWrittenAsTheListShowsThem) {
    struct Case {
        QVariant value;
        int decimals;
        const char *text;
    };
    // With 2 decimals 5237.459 rounds to 5237.46, and trailing zeros are dropped, so 100.0 gives
    // 100. Numeric text is converted like a number, -0.001 rounds to 0 without its minus sign,
    // 1e15 is written without an exponent, and an empty value gives empty text.
    const Case cases[] = {
        {20946.8, 2, "20946.8"},
        {20946.8, -1, "20946.8"},
        {5237.459, 2, "5237.46"},
        {QStringLiteral("20946.80"), 2, "20946.8"},
        {100.0, 2, "100"},
        {-0.001, 2, "0"},
        {1e15 + 0.5, -1, "1000000000000000"},
        {0.000123, -1, "0.000123"},
        {QVariant(), 2, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SpreadsheetNumber(c.value, c.decimals).toStdString(), std::string(c.text))
            << c.value.toString().toStdString() << " " << c.decimals;
}

TEST(Export, FilesArePmtFilesInTheTemporaryDirectory) {
    const QVector<ExportColumn> cols = {{0, QStringLiteral("A"), false}};
    auto value = [](int, int) { return QVariant(QStringLiteral("x")); };
    auto text = [](int, int) { return QStringLiteral("x"); };
    const QString a = ExportGridToSpreadsheet(cols, 1, value, text);
    const QString b = ExportGridToSpreadsheet(cols, 1, value, text);
    // Equal input still gets a new file for each export.
    EXPECT_NE(a, b);
    for (const QString &f : {a, b}) {
        EXPECT_TRUE(QFile::exists(f));
        EXPECT_TRUE(f.section(QLatin1Char('/'), -1).startsWith(QStringLiteral("pmt")));
        EXPECT_TRUE(f.endsWith(QStringLiteral(".xml")));
        EXPECT_TRUE(ExportFiles().contains(f));
    }
    // the files stay when the program ends: the user was told where they are
    QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection);
    // The direct call runs connected slots before it returns, so a cleanup at exit would already
    // have removed the files.
    EXPECT_TRUE(QFile::exists(a) && QFile::exists(b));
    QFile::remove(a);
    QFile::remove(b);
}

TEST(Export, WithoutSpreadsheetProgramTheUserIsToldWhereTheFileIs) {
    QStringList said;
    // Takes the place of the message box, so the test doesn't wait for a click. It captures said
    // by reference and must be unset before said goes out of scope.
    forms::SetBoxHook([&](const QString &text, const QString &, int) {
        said << text;
        return int(forms::AnswerOk);
    });
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", "/nonexistent");
    qunsetenv("TARV_SPREADSHEET");
    EXPECT_TRUE(SpreadsheetProgram().isEmpty());
    EXPECT_FALSE(OpenSpreadsheet(QStringLiteral("/tmp/pmt1.xml")));
    // Restored before the ASSERT below, which would leave the test early on failure.
    qputenv("PATH", path);
    forms::SetBoxHook({});
    // Exactly one message for both calls: asking for the program is silent, and trying to open the
    // file speaks.
    ASSERT_EQ(said.size(), 1);
    EXPECT_TRUE(said[0].startsWith(
        QStringLiteral("Не найдена программа для работы с электронными таблицами")));
    EXPECT_TRUE(said[0].endsWith(QStringLiteral("/tmp/pmt1.xml")));
}

TEST(CountsAndSums, TableShowsSumsOnlyWhenOneIsNotZero) {
    QLocale::setDefault(QLocale::c()); // the table writes Russian whatever the locale
    TfrmShAmm with;
    // Three counts, then three sums. The second sum, 50.0, appears beside "Выделено", the last
    // row, so the order of the values differs from that of the rows.
    with.fill({3, 1, 0, 150.0, 50.0, 0.0});
    EXPECT_EQ(with.windowTitle(), QStringLiteral("Результат подсчета"));
    // Captions, counts and sums. The first index of cellText is the column, the second the row.
    EXPECT_EQ(with.columnCount(), 3);
    EXPECT_EQ(with.cellText(0, 1), QStringLiteral("Всего "));
    EXPECT_EQ(with.cellText(0, 2), QStringLiteral("До текущей "));
    EXPECT_EQ(with.cellText(0, 3), QStringLiteral("Выделено "));
    EXPECT_EQ(with.cellText(1, 0), QStringLiteral("Количество "));
    EXPECT_EQ(with.cellText(2, 0), QStringLiteral("Сумма "));
    EXPECT_EQ(with.cellText(1, 1), QStringLiteral("3"));
    EXPECT_EQ(with.cellText(2, 1), QStringLiteral("150,00"));
    EXPECT_EQ(with.cellText(2, 3), QStringLiteral("50,00"));
    // Refilling the same form replaces its values, and a single sum other than zero keeps the sums
    // column.
    with.fill({3, 1, 0, 1234567.5, 0.0, 0.0});
    EXPECT_EQ(with.cellText(2, 1),
              QString("1" + QString(QChar(0x00A0)) + "234" + QString(QChar(0x00A0)) + "567,50"));

    TfrmShAmm without;
    without.fill({12345, 0, 2, 0.0, 0.0, 0.0});
    // With all sums zero the third column goes; counts are still grouped with a no-break space.
    EXPECT_EQ(without.columnCount(), 2);
    EXPECT_EQ(without.cellText(1, 1), QString("12" + QString(QChar(0x00A0)) + "345"));
}

} // namespace
