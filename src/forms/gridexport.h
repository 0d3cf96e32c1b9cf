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
};

using ExportValue = std::function<QVariant(int row, int column)>;
using ExportText = std::function<QString(int row, int column)>;

// The text of a number cell: a dot as decimal separator, no thousands separator.
QString SpreadsheetNumber(const QVariant &v);
// Writes the workbook: header row, then one row per record.
void WriteSpreadsheetXml(QIODevice &out, const QVector<ExportColumn> &columns, int rows,
                         const ExportValue &value, const ExportText &text);
// Writes the workbook into a new temporary file with the prefix "pmt" and the extension "xml",
// which is removed when the program ends; answers its name, or empty after the message of a
// failure.
QString ExportGridToSpreadsheet(const QVector<ExportColumn> &columns, int rows,
                                const ExportValue &value, const ExportText &text);
// Opens the file in the desktop's spreadsheet application; false after a message when there
// is none.
bool OpenSpreadsheet(const QString &fileName);
// The spreadsheet program found on this machine (TARV_SPREADSHEET overrides); empty when none.
QString SpreadsheetProgram();
// The export files of this run, removed when it ends.
QStringList ExportFiles();
