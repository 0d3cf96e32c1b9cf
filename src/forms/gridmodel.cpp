// The grid's view of a data set: display formats, captions, column fonts and colours, row
// colours from the query, and the stop of a long fetch.
#include "gridmodel.h"

#include "core/core.h"
#include "db/dataset.h"

#include <QDateTime>

// Only the low 24 bits count, the lowest byte being red: 33023 is 0x80FF, which gives red 255,
// green 128, blue 0. Higher bits are masked off, so the parts stay within 0 to 255.
QColor WindowsColor(qint64 value) {
    return QColor(int(value & 0xFF), int((value >> 8) & 0xFF), int((value >> 16) & 0xFF));
}

namespace {

// Brings a date, a date-time or a text to one type for the date and time formats. A bare date
// becomes the start of its day; a text that fits neither pattern gives an invalid result, which
// callers must test.
QDateTime asDateTime(const QVariant &v) {
    if (v.metaType().id() == QMetaType::QDate)
        return v.toDate().startOfDay();
    if (v.metaType().id() == QMetaType::QDateTime)
        return v.toDateTime();
    QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODate);
    if (!t.isValid())
        t = QDateTime::fromString(v.toString(), QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    return t;
}

} // namespace

// Goes by the stored type and not the content: the text "12" is no number here, while a null of an
// integer type is one.
bool IsNumberValue(const QVariant &v) {
    switch (v.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

QString FieldDisplayText(const QVariant &v, FieldFormat f) {
    // The same test stands in GridModel::data for the display role. The two must change together,
    // or the search would match text other than what the list shows.
    if (f == FieldFormat::Plain && !IsNumberValue(v) && v.metaType().id() != QMetaType::QDate &&
        v.metaType().id() != QMetaType::QDateTime)
        return v.toString();
    return FormatFieldValue(v, f);
}

QString FormatFieldValue(const QVariant &v, FieldFormat f) {
    // Null gives an empty text in every format, before a conversion could turn it into a zero
    // amount.
    if (v.isNull())
        return {};
    switch (f) {
    case FieldFormat::Amount: {
        bool ok = false;
        const double d = v.toDouble(&ok);
        // A value that does not convert is shown as it stands, so a text such as "abc" in an
        // amount column stays readable. The date and time formats fall back the same way.
        return ok ? RuAmount(d) : v.toString();
    }
    case FieldFormat::Date: {
        const QDateTime t = asDateTime(v);
        return t.isValid() ? RuDate(t.date()) : v.toString();
    }
    case FieldFormat::Time: {
        const QDateTime t = asDateTime(v);
        return t.isValid() ? t.toString(QStringLiteral("hh:mm:ss")) : v.toString();
    }
    case FieldFormat::ShortTime: {
        const QDateTime t = asDateTime(v);
        return t.isValid() ? t.toString(QStringLiteral("hh:mm")) : v.toString();
    }
    case FieldFormat::Clob:
    case FieldFormat::Plain:
        break;
    }
    // a value without a format of its own is still written the Russian way
    switch (v.metaType().id()) {
    case QMetaType::QDate:
        return RuDate(v.toDate());
    case QMetaType::QDateTime:
        return RuDateTime(v.toDateTime());
    case QMetaType::Double:
    case QMetaType::Float:
        // Fifteen significant digits hide the binary tail of a double: 0.1 + 0.2 shows as three
        // tenths, without the stray 4 in the seventeenth decimal place.
        return RussianLocale().toString(v.toDouble(), 'g', 15);
    default:
        break;
    }
    return v.toString();
}

GridModel::GridModel(QObject *parent) : QIdentityProxyModel(parent) {}

QVariant GridModel::rawValue(int row, int column) const {
    // The row and column go to the data set unchanged, which holds only while the source model
    // shows the same rows in the same order. Without a data set the source's edit value is used.
    if (ds_)
        return ds_->value(row, column);
    return QIdentityProxyModel::data(index(row, column), Qt::EditRole);
}

void GridModel::setFormat(int column, FieldFormat f) {
    formats_[column] = f;
}

void GridModel::setCaption(int column, const QString &caption) {
    captions_[column] = caption;
    emit headerDataChanged(Qt::Horizontal, column, column);
}

QString GridModel::caption(int column) const {
    // Read through headerData, so a column without a caption set here answers with the source
    // model's heading.
    return headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
}

void GridModel::setColumnFont(int column, const QFont &font) {
    fonts_[column] = font;
    // With no rows there is no last row to name, so nothing is announced; the stored font is found
    // when rows arrive.
    if (rowCount() > 0)
        emit dataChanged(index(0, column), index(rowCount() - 1, column), {Qt::FontRole});
}

QFont GridModel::columnFont(int column) const {
    return fonts_.value(column, QFont());
}

void GridModel::setColumnColor(int column, const QColor &c) {
    // An invalid colour removes the entry instead of being stored, so that data() finds none and
    // goes on to the source model's background.
    if (c.isValid())
        colors_[column] = c;
    else
        colors_.remove(column);
    if (rowCount() > 0)
        emit dataChanged(index(0, column), index(rowCount() - 1, column), {Qt::BackgroundRole});
}

void GridModel::setRowColorColumns(int colorColumn, int backgroundColumn) {
    colorColumn_ = colorColumn;
    backgroundColumn_ = backgroundColumn;
}

void GridModel::clearColumns() {
    formats_.clear();
    captions_.clear();
    fonts_.clear();
    colors_.clear();
    colorColumn_ = backgroundColumn_ = -1;
}

// An empty result means no colour, and the caller then tries its next choice. Null gives none, but
// 0 is a real colour, black.
QVariant GridModel::rowColour(const QModelIndex &index, int column) const {
    if (column < 0)
        return {};
    const QVariant v = rawValue(index.row(), column);
    if (v.isNull())
        return {};
    return WindowsColor(v.toLongLong());
}

QVariant GridModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid())
        return {};
    switch (role) {
    case Qt::DisplayRole: {
        const FieldFormat f = format(index.column());
        const QVariant v = rawValue(index.row(), index.column());
        // Plain text leaves the switch and is answered by the source model; numbers, dates and
        // chosen formats are written here from the raw value.
        if (f == FieldFormat::Plain && !IsNumberValue(v) && v.metaType().id() != QMetaType::QDate &&
            v.metaType().id() != QMetaType::QDateTime)
            break;
        return FormatFieldValue(v, f);
    }
    case Qt::TextAlignmentRole: {
        // numbers and amounts stand to the right
        const FieldFormat f = format(index.column());
        // For a plain column the type is tested cell by cell, so one column may hold cells aligned
        // both ways.
        if (f == FieldFormat::Amount ||
            (f == FieldFormat::Plain && IsNumberValue(rawValue(index.row(), index.column()))))
            return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
        break;
    }
    case Qt::FontRole:
        if (fonts_.contains(index.column()))
            return fonts_.value(index.column());
        break;
    case Qt::ForegroundRole: {
        const QVariant c = rowColour(index, colorColumn_);
        if (c.isValid())
            return c;
        break;
    }
    case Qt::BackgroundRole: {
        // The row's colour from the query goes before the column's own, which shows only in rows
        // whose colour value is null or when no background column is set.
        const QVariant c = rowColour(index, backgroundColumn_);
        if (c.isValid())
            return c;
        if (colors_.contains(index.column()))
            return colors_.value(index.column());
        break;
    }
    default:
        break;
    }
    return QIdentityProxyModel::data(index, role);
}

QVariant GridModel::headerData(int section, Qt::Orientation o, int role) const {
    if (o == Qt::Horizontal && role == Qt::DisplayRole && captions_.contains(section))
        return captions_.value(section);
    return QIdentityProxyModel::headerData(section, o, role);
}

bool GridModel::canFetchMore(const QModelIndex &parent) const {
    // While the stop is on, the model reports no more rows, which also ends a loop that fetches
    // until this turns false, as GridSearch::findHere does.
    return !fetchStopped_ && QIdentityProxyModel::canFetchMore(parent);
}

void GridModel::fetchMore(const QModelIndex &parent) {
    // Tested again for callers that fetch without asking canFetchMore first; fetched() is not sent
    // then.
    if (fetchStopped_)
        return;
    const int have = ds_ ? ds_->fetchedRows() : 0;
    // The block is cut so that reading lands exactly on the cap: with a cap of 10000 and 9500 rows
    // read, 500 are asked for instead of 1000. With a cap of 0, or once it is reached, the source
    // model's own fetch runs.
    if (ds_ && !parent.isValid() && have < fetchCap_)
        ds_->fetchMore(std::min(FetchBlockRows, fetchCap_ - have));
    else
        QIdentityProxyModel::fetchMore(parent);
    emit fetched();
}
