// The room of a text column: characters counted as both databases count them, and the Russian
// refusal of a text longer than its column or of a number wider than its column; with the written
// forms of whole numbers and the nouns they count, which these texts and the program's other
// Russian texts use.
#pragma once

#include <QString>
#include <QVariant>

// A whole number grouped by threes with a no-break space: "1 100".
QString RuInteger(qint64 value);
// A count and its noun in the form Russian takes after that number: one for 1, 21, 101 …,
// few for 2–4, 22–24 …, many for 0, 5–20, 25–30, 111–114 …:
// RuCount(3, "документ", "документа", "документов") is "3 документа".
QString RuCount(qint64 n, const QString &one, const QString &few, const QString &many);
// Digits grouped by threes from the right with a no-break space.
QString RuDigitGroups(QString digits);

namespace db {

// The characters of a text as the databases count them: one for a character that takes two
// UTF-16 units (outside the basic plane).
qsizetype textLength(QStringView text);

// The refusal of a value longer than the room of its text column (in characters; 0: not
// bounded), naming the field; empty when the value fits or is no text.
QString tooLongText(const QString &field, const QVariant &value, int room);

// The refusal of a text the server found longer than its column of `room` characters (0: not
// told), whose field it does not name.
QString tooLongForColumnText(int room);

// The refusal of a number with more digits before the decimal point than its NUMBER(precision,
// scale) column holds (precision 0: not bounded), naming the field; empty when the value fits
// or is no number. Both databases round to the scale first, and so does the count.
QString tooWideNumber(const QString &field, const QVariant &value, int precision, int scale);

// The refusal of a value its column cannot hold: a text longer than `length` characters or a
// number wider than NUMBER(precision, scale), naming the field; empty when it fits.
QString doesNotFit(const QString &field, const QVariant &value, int length, int precision,
                   int scale);

// The refusal of a number the server found wider than its column of `digits` places before the
// decimal point (0: not told), whose field it does not name.
QString tooWideForColumnText(int digits);

} // namespace db
