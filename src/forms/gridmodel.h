// The grid's view of a data set: display formats, captions, column fonts and colours, row
// colours from the query, and the stop of a long fetch.
#pragma once

#include <QColor>
#include <QFont>
#include <QHash>
#include <QIdentityProxyModel>

namespace db {
class DataSet;
}

enum class FieldFormat { Plain, Amount, Date, Time, ShortTime, Clob };

// A Windows colour value (red in bits 0-7, green 8-15, blue 16-23) as a colour.
QColor WindowsColor(qint64 value);
// Whether a value is a number (integer or float), which a list aligns right.
bool IsNumberValue(const QVariant &v);
// The displayed text of a value in a format; dates, date-times and numbers without a format are
// written the Russian way too.
QString FormatFieldValue(const QVariant &v, FieldFormat f);
// The text a list shows for a value in a format (a plain text as it stands).
QString FieldDisplayText(const QVariant &v, FieldFormat f);

class GridModel : public QIdentityProxyModel {
    Q_OBJECT
public:
    explicit GridModel(QObject *parent = nullptr);

    // The data set whose values the formats read (the source model shows the same rows).
    void setDataSet(db::DataSet *ds) { ds_ = ds; }
    QVariant rawValue(int row, int column) const;

    void setFormat(int column, FieldFormat f);
    FieldFormat format(int column) const { return formats_.value(column, FieldFormat::Plain); }
    void setCaption(int column, const QString &caption);
    QString caption(int column) const;
    void setColumnFont(int column, const QFont &font);
    bool hasColumnFont(int column) const { return fonts_.contains(column); }
    QFont columnFont(int column) const;
    void setColumnColor(int column, const QColor &c); // invalid colour: the window colour
    QColor columnColor(int column) const { return colors_.value(column); }
    // Columns whose values colour the row's text and background; -1 for none.
    void setRowColorColumns(int colorColumn, int backgroundColumn);
    void setFetchStopped(bool stopped) { fetchStopped_ = stopped; }
    bool fetchStopped() const { return fetchStopped_; }
    static constexpr int FetchBlockRows = 1000; // rows the view reads at a time
    // The view's reading stops at this many rows (0: no stop), so that a question asked there
    // is asked about exactly them.
    void setFetchCap(int rows) { fetchCap_ = rows; }
    // Forgets captions, formats, fonts and colours (a new field list).
    void clearColumns();

    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation o, int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex &parent) const override;
    void fetchMore(const QModelIndex &parent) override;

signals:
    void fetched();

private:
    QVariant rowColour(const QModelIndex &index, int column) const;

    db::DataSet *ds_ = nullptr;
    QHash<int, FieldFormat> formats_;
    QHash<int, QString> captions_;
    QHash<int, QFont> fonts_;
    QHash<int, QColor> colors_;
    int colorColumn_ = -1;
    int backgroundColumn_ = -1;
    bool fetchStopped_ = false;
    int fetchCap_ = 0;
};
