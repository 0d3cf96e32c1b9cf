// The room of an amount: the most hundredths an amount holds on every database and between
// installations, and the Russian refusal of a larger one.
#pragma once

#include <QString>
#include <QVariant>

namespace db {

// The most hundredths an amount holds, in units 9 999 999 999 999,99: fifteen digits, which a
// double keeps to the hundredth (SQLite keeps a number with a fraction as one, and so does the
// exchange's reading of a record's amount). Amounts travel between installations in hundredths.
constexpr qint64 MaxAmountHundredths = 999'999'999'999'999;

// The refusal of an amount of that many hundredths past MaxAmountHundredths, naming the field;
// empty when it fits.
QString tooLargeHundredths(const QString &field, double hundredths);
// The same of an amount in units; empty when it fits or is no number.
QString tooLargeAmount(const QString &field, const QVariant &value);

} // namespace db
