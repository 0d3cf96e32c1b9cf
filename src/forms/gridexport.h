// Export of a list to an XML spreadsheet file (the 2003 workbook format) and its opening in the
// desktop's spreadsheet application.
#pragma once

#include <QString>
#include <QVariant>
#include <QVector>
#include <functional>

class QIODevice;

struct ExportColumn {
    int column = 0;      // the data-set column
    QString caption;     // the header cell
    bool number = false; // a column of the float kind: number cells
    int decimals = -1;   // the decimals the list shows (2 for amounts); -1: 15 significant digits
};

using ExportValue = std::function<QVariant(int row, int column)>;
using ExportText = std::function<QString(int row, int column)>;

// The text of a number cell: the value as the list shows it (rounded to `decimals`, or to 15
// significant digits when negative) with a dot as decimal separator, no thousands separator and
// no trailing zeros.
QString SpreadsheetNumber(const QVariant &v, int decimals = -1);
// Writes the workbook: header row, then one row per record.
void WriteSpreadsheetXml(QIODevice &out, const QVector<ExportColumn> &columns, int rows,
                         const ExportValue &value, const ExportText &text);
// Writes the workbook into a new file with the prefix "pmt" and the extension "xml" in the
// temporary directory, which stays there; answers its name, or empty after the message of a
// failure.
QString ExportGridToSpreadsheet(const QVector<ExportColumn> &columns, int rows,
                                const ExportValue &value, const ExportText &text);
// Opens the file in the desktop's spreadsheet application; false after a message when there
// is none.
bool OpenSpreadsheet(const QString &fileName);
// The spreadsheet program found on this machine (TARV_SPREADSHEET overrides); empty when none.
QString SpreadsheetProgram();
// The export files written by this run.
QStringList ExportFiles();
