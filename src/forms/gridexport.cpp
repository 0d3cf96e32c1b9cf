// Export of a list to an XML spreadsheet file (the 2003 workbook format) and its opening in the
// desktop's spreadsheet application.
#include "gridexport.h"

#include "core/core.h"
#include "formsmsg.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QXmlStreamWriter>
#include <cerrno>

namespace {

// Writes a list as an XML workbook into a temporary file and starts a spreadsheet program on it.
// ExportGridToSpreadsheet creates the file and hands it to WriteSpreadsheetXml, which writes the
// styles, a header row and the records, fetching values and texts through the caller's two
// callbacks. Opening is a separate step that takes the returned name, which is empty when no file
// could be created. Written names are collected in one list for the run. A failed launch leaves
// the file in place, and the message says where it is.
const QString SpreadsheetNs = QStringLiteral("urn:schemas-microsoft-com:office:spreadsheet");

// The export files written by this run. They stay on disk after the program ends: the user was
// told where the file is and may open it again later.
QStringList &exportFiles() {
    // Built on the first call. The reference lets the export append to the list, while the public
    // ExportFiles() returns a copy.
    static QStringList files;
    return files;
}

// Must run inside the Workbook element, which declares the ss and x prefixes used here as plain
// text. The IDs Summ_style and Head_style are repeated as literals where the cells are written, so
// a rename has to be made in both places.
void writeStyles(QXmlStreamWriter &w) {
    w.writeStartElement(QStringLiteral("Styles"));
    w.writeAttribute(QStringLiteral("xmlns"), SpreadsheetNs);

    w.writeStartElement(QStringLiteral("Style"));
    w.writeAttribute(QStringLiteral("xmlns"), SpreadsheetNs);
    w.writeAttribute(QStringLiteral("ss:ID"), QStringLiteral("Default"));
    // An empty element stays open for the attributes written right after it and closes itself at
    // the next element. It therefore needs no writeEndElement(), unlike Style and the Borders
    // block that holds a Border.
    w.writeEmptyElement(QStringLiteral("Alignment"));
    w.writeAttribute(QStringLiteral("ss:Vertical"), QStringLiteral("Bottom"));
    w.writeEmptyElement(QStringLiteral("Borders"));
    w.writeEmptyElement(QStringLiteral("Font"));
    w.writeAttribute(QStringLiteral("ss:FontName"), QStringLiteral("Arial Cyr"));
    w.writeAttribute(QStringLiteral("x:CharSet"), QStringLiteral("204"));
    w.writeEmptyElement(QStringLiteral("Interior"));
    w.writeEmptyElement(QStringLiteral("NumberFormat"));
    w.writeEmptyElement(QStringLiteral("Protection"));
    w.writeEndElement();

    w.writeStartElement(QStringLiteral("Style"));
    w.writeAttribute(QStringLiteral("xmlns"), SpreadsheetNs);
    w.writeAttribute(QStringLiteral("ss:ID"), QStringLiteral("Summ_style"));
    w.writeEmptyElement(QStringLiteral("NumberFormat"));
    w.writeAttribute(QStringLiteral("xmlns"), SpreadsheetNs);
    // Shows two decimals in the cell; the stored number keeps the text that SpreadsheetNumber
    // gave.
    w.writeAttribute(QStringLiteral("ss:Format"), QStringLiteral("0.00"));
    w.writeEndElement();

    w.writeStartElement(QStringLiteral("Style"));
    w.writeAttribute(QStringLiteral("xmlns"), SpreadsheetNs);
    w.writeAttribute(QStringLiteral("ss:ID"), QStringLiteral("Head_style"));
    w.writeStartElement(QStringLiteral("Borders"));
    w.writeAttribute(QStringLiteral("xmlns"), SpreadsheetNs);
    w.writeEmptyElement(QStringLiteral("Border"));
    w.writeAttribute(QStringLiteral("xmlns"), SpreadsheetNs);
    w.writeAttribute(QStringLiteral("ss:Position"), QStringLiteral("Bottom"));
    w.writeAttribute(QStringLiteral("ss:LineStyle"), QStringLiteral("Continuous"));
    w.writeAttribute(QStringLiteral("ss:Weight"), QStringLiteral("1"));
    w.writeEndElement();
    w.writeEmptyElement(QStringLiteral("Font"));
    w.writeAttribute(QStringLiteral("xmlns"), SpreadsheetNs);
    w.writeAttribute(QStringLiteral("ss:FontName"), QStringLiteral("Calibri"));
    w.writeAttribute(QStringLiteral("x:CharSet"), QStringLiteral("204"));
    w.writeAttribute(QStringLiteral("x:Family"), QStringLiteral("Swiss"));
    w.writeAttribute(QStringLiteral("ss:Size"), QStringLiteral("11"));
    w.writeAttribute(QStringLiteral("ss:Color"), QStringLiteral("#000000"));
    w.writeAttribute(QStringLiteral("ss:Bold"), QStringLiteral("1"));
    w.writeEndElement();

    w.writeEndElement();
}

void writeCell(QXmlStreamWriter &w, const QString &style, const QString &type,
               const QString &text) {
    w.writeStartElement(QStringLiteral("ss:Cell"));
    // A cell without a style gets no attribute at all rather than an empty ID, which would name no
    // style.
    if (!style.isEmpty())
        w.writeAttribute(QStringLiteral("ss:StyleID"), style);
    w.writeStartElement(QStringLiteral("Data"));
    w.writeAttribute(QStringLiteral("ss:Type"), type);
    // A CDATA section cannot hold its own end marker: such a text is split in two sections.
    const QStringList parts = text.split(QStringLiteral("]]>"));
    // The marker is cut between its brackets and the final sign: "a]]>b" splits into "a" and "b"
    // and is written as "a]]" and ">b", which read back as the same text. A text without the
    // marker makes one section.
    for (qsizetype i = 0; i < parts.size(); ++i) {
        QString part = parts[i];
        if (i > 0)
            part.prepend(QStringLiteral(">"));
        if (i + 1 < parts.size())
            part.append(QStringLiteral("]]"));
        w.writeCDATA(part);
    }
    w.writeEndElement();
    w.writeEndElement();
}

} // namespace

QString SpreadsheetNumber(const QVariant &v, int decimals) {
    // A null gives an empty text, so a missing value is not exported as 0.
    if (v.isNull())
        return {};
    bool ok = false;
    const double d = v.toDouble(&ok);
    if (!ok)
        return v.toString();
    // The value the list shows (its decimals, or 15 significant digits), then the shortest text
    // that reads back as that value: 20946.8, never 20946.799999999999.
    const QString shown =
        decimals >= 0 ? QString::number(d, 'f', decimals) : QString::number(d, 'g', 15);
    // The rounded text is read back to drop trailing zeros: 1234.5 with 2 decimals becomes
    // "1234.50" and then "1234.5". The 'f' format also removes an exponent that the 15-digit form
    // may hold, so "1e+20" is written out in digits.
    const QString s = QString::number(shown.toDouble(), 'f', QLocale::FloatingPointShortest);
    // A small negative can round to minus zero: -0.001 with 2 decimals gives "-0.00", which reads
    // back as "-0".
    return s == QLatin1String("-0") ? QStringLiteral("0") : s;
}

// The device must already be open for writing. The order of `columns` is the order of the cells,
// while c.column is the index passed to the callbacks, so the two may differ. With no rows the
// sheet holds just the header.
void WriteSpreadsheetXml(QIODevice &out, const QVector<ExportColumn> &columns, int rows,
                         const ExportValue &value, const ExportText &text) {
    QXmlStreamWriter w(&out);
    w.writeStartDocument(QStringLiteral("1.0"));
    // the writer puts the one blank between the target and its data
    w.writeProcessingInstruction(QStringLiteral("mso-application"),
                                 QStringLiteral("progid=\"Excel.Sheet\""));
    w.writeStartElement(QStringLiteral("Workbook"));
    // The default namespace and the ss prefix name the same one, so plain Data and prefixed
    // ss:Cell belong to the same vocabulary. The prefixes are written as literal text and have to
    // be declared on this root element.
    w.writeAttribute(QStringLiteral("xmlns"), SpreadsheetNs);
    w.writeAttribute(QStringLiteral("xmlns:o"),
                     QStringLiteral("urn:schemas-microsoft-com:office:office"));
    w.writeAttribute(QStringLiteral("xmlns:x"),
                     QStringLiteral("urn:schemas-microsoft-com:office:excel"));
    w.writeAttribute(QStringLiteral("xmlns:ss"), SpreadsheetNs);
    w.writeAttribute(QStringLiteral("xmlns:html"),
                     QStringLiteral("http://www.w3.org/TR/REC-html40"));
    writeStyles(w);

    w.writeStartElement(QStringLiteral("Worksheet"));
    w.writeAttribute(QStringLiteral("xmlns"), SpreadsheetNs);
    w.writeAttribute(QStringLiteral("ss:Name"), QStringLiteral("Sheet1"));
    w.writeStartElement(QStringLiteral("ss:Table"));
    w.writeAttribute(QStringLiteral("x:FullRows"), QStringLiteral("1"));

    w.writeStartElement(QStringLiteral("ss:Row"));
    for (const ExportColumn &c : columns)
        writeCell(w, QStringLiteral("Head_style"), QStringLiteral("String"), c.caption);
    w.writeEndElement();

    for (int row = 0; row < rows; ++row) {
        w.writeStartElement(QStringLiteral("ss:Row"));
        for (const ExportColumn &c : columns) {
            if (c.number) {
                // The caption decides the two-decimal style, and the match is case-sensitive:
                // "Сумма" gets it, "сумма" does not.
                const bool sum = c.caption.contains(QStringLiteral("Сум"));
                writeCell(w, sum ? QStringLiteral("Summ_style") : QString(),
                          QStringLiteral("Number"),
                          SpreadsheetNumber(value(row, c.column), c.decimals));
            } else {
                writeCell(w, {}, QStringLiteral("String"), text(row, c.column));
            }
        }
        w.writeEndElement();
    }
    w.writeEndElement(); // ss:Table
    w.writeEndElement(); // Worksheet
    w.writeEndElement(); // Workbook
    w.writeEndDocument();
}

// Fails in two ways that a caller must handle: an empty name after a message when the file cannot
// be created, and an AppError when writing it fails.
QString ExportGridToSpreadsheet(const QVector<ExportColumn> &columns, int rows,
                                const ExportValue &value, const ExportText &text) {
    const QString dir = QDir::tempPath();
    if (dir.isEmpty() || !QDir(dir).exists()) {
        forms::Box(QStringLiteral("Ошибка определения пути ко временным файлам. \r\n Код ошибки ") +
                       QString::number(errno),
                   QStringLiteral("Ошибка"), forms::BoxOk | forms::BoxError);
        return {};
    }
    QTemporaryFile file(QDir(dir).filePath(QStringLiteral("pmtXXXXXX.xml")));
    // Without this the file would be deleted when `file` goes out of scope, before a program could
    // open it.
    file.setAutoRemove(false);
    if (!file.open()) {
        forms::Box(QStringLiteral(
                       "Ошибка определения полного пути ко временному файлу. \r\n Код ошибки ") +
                       QString::number(int(file.error())),
                   QStringLiteral("Ошибка"), forms::BoxOk | forms::BoxError);
        return {};
    }
    const QString name = file.fileName();
    // Entered before the writing starts, so a file whose writing fails is in the list too.
    exportFiles().append(name);
    WriteSpreadsheetXml(file, columns, rows, value, text);
    // Closing flushes what is still buffered, so a failure of that last write shows in error()
    // only afterwards.
    file.close();
    if (file.error() != QFileDevice::NoError)
        throw AppError(QStringLiteral("Не удалось записать файл ") + name + QStringLiteral(": ") +
                       FileErrorText(errno));
    return name;
}

QString SpreadsheetProgram() {
    const QString forced = qEnvironmentVariable("TARV_SPREADSHEET");
    // The override is taken as it stands, without a search for the program.
    if (!forced.isEmpty())
        return forced;
    // The order is the preference: the first name found wins, so localc is taken even when
    // gnumeric is installed too.
    for (const char *name : {"localc", "libreoffice", "soffice", "gnumeric"}) {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!path.isEmpty())
            return path;
    }
    return {};
}

bool OpenSpreadsheet(const QString &fileName) {
    const QString program = SpreadsheetProgram();
    if (program.isEmpty()) {
        forms::Box(QStringLiteral("Не найдена программа для работы с электронными таблицами "
                                  "(например, LibreOffice Calc). Файл выгрузки сохранен: ") +
                       QDir::toNativeSeparators(fileName),
                   QStringLiteral("Экспорт в XML"), forms::BoxOk | forms::BoxWarning);
        return false;
    }
    QStringList args;
    const QString base = QFileInfo(program).fileName();
    // These two start the whole office suite and need to be told to use the spreadsheet part. Only
    // the file name is compared, so /usr/bin/soffice matches, while localc gets no option.
    if (base == QLatin1String("libreoffice") || base == QLatin1String("soffice"))
        args << QStringLiteral("--calc");
    args << fileName;
    // The program runs on its own and is not waited for, so true means that it started, not that
    // it could read the file. The name is a separate argument, so blanks in the path need no
    // quotes.
    if (!QProcess::startDetached(program, args)) {
        LogMessage(QStringLiteral("Не удалось запустить ") + program);
        forms::Box(QStringLiteral("Не удалось запустить программу ") + program +
                       QStringLiteral(". Файл выгрузки сохранен: ") +
                       QDir::toNativeSeparators(fileName),
                   QStringLiteral("Экспорт в XML"), forms::BoxOk | forms::BoxWarning);
        return false;
    }
    return true;
}

QStringList ExportFiles() {
    return exportFiles();
}
