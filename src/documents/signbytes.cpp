// The bytes of a document's signed values: the layout every installation signs and checks.
#include "documents.h"

#include "core/core.h"
#include "db/dictionary.h"

#include <QDateTime>
#include <QIODevice>
#include <QtEndian>
#include <cstring>

namespace {

// The display text of a value; dates the same on every machine, whatever the locale.
QString signText(const QVariant &v) {
    // Midnight counts as no time at all: 5 March 2024 gives "05.03.2024", and with 9:07 it gives
    // "05.03.2024 9:07:00", the hour without a leading zero. Any change of these patterns changes
    // the signed bytes.
    if (v.metaType().id() == QMetaType::QDateTime || v.metaType().id() == QMetaType::QDate) {
        const QDateTime dt = v.toDateTime();
        QString text = dt.date().toString(QStringLiteral("dd.MM.yyyy"));
        if (dt.time() != QTime(0, 0))
            text += dt.time().toString(QStringLiteral(" H:mm:ss"));
        return text;
    }
    return v.toString();
}

// Writes the full width of T in every case; a null value becomes zero bytes, not a gap.
template <typename T> void appendLE(QIODevice &out, const QVariant &v, T value) {
    T le = v.isNull() ? T(0) : qToLittleEndian(value);
    out.write(reinterpret_cast<const char *>(&le), sizeof le);
}

} // namespace

SignClass SignClassOf(const db::ColumnInfo &c) {
    const QString type = c.type.toUpper();
    if (type == QLatin1String("BLOB"))
        return SignClass::Raw;
    // A character large object gives its 8-bit text in code page 1251, a national one its
    // UTF-16 code units.
    if (type == QLatin1String("CLOB"))
        return SignClass::Ansi;
    if (type == QLatin1String("NCLOB"))
        return SignClass::Wide;
    if (type == QLatin1String("NUMBER") || type == QLatin1String("INTEGER")) {
        // Nine digits, at most 999999999, fit 32 bits, and eighteen fit 64. A scale other than 0,
        // an undeclared precision or one above 18 goes to Double: precision 15 with scale 2 is
        // signed as eight bytes of a double.
        if (c.scale == 0 && c.precision >= 1 && c.precision <= 9)
            return SignClass::Int32;
        if (c.scale == 0 && c.precision >= 10 && c.precision <= 18)
            return SignClass::Int64;
        return SignClass::Double;
    }
    return SignClass::Text;
}

// Puts down the bytes of the value alone, with no length and no separator, so a null raw or text
// value adds nothing.
void AppendSignValue(QIODevice &out, SignClass kind, const QVariant &v) {
    switch (kind) {
    case SignClass::Raw:
        out.write(v.toByteArray());
        break;
    case SignClass::Ansi:
        out.write(TextToAnsi(v.toString()));
        break;
    case SignClass::Int32:
        appendLE<qint32>(out, v, qint32(v.toLongLong()));
        break;
    case SignClass::Int64:
        appendLE<qint64>(out, v, v.toLongLong());
        break;
    case SignClass::Double: {
        const double d = v.isNull() ? 0.0 : v.toDouble();
        quint64 bits;
        std::memcpy(&bits, &d, sizeof bits);
        // The null case is already settled in d, so a non-null dummy is passed to keep appendLE
        // from zeroing the bits. The double travels as an integer so that its byte order can be
        // set.
        appendLE<quint64>(out, QVariant(1), bits);
        break;
    }
    case SignClass::Wide:
    case SignClass::Text: {
        const QString text = v.isNull()                ? QString()
                             : kind == SignClass::Wide ? v.toString()
                                                       : signText(v);
        // Two bytes for each UTF-16 unit, low byte first: "AB" gives 41 00 42 00.
        for (QChar ch : text) {
            const quint16 u = qToLittleEndian(ch.unicode());
            out.write(reinterpret_cast<const char *>(&u), 2);
        }
        break;
    }
    }
}
