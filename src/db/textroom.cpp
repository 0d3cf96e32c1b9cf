// The room of a text column and the refusal of a longer text; whole numbers and counted nouns as
// the program's Russian texts write them.
#include "textroom.h"

#include "sqltext.h"

#include <cmath>

// Builds the Russian wording for values that do not fit their column. The functions that check a
// value return an empty string when there is nothing to refuse, so doesNotFit can try the text
// check and fall through to the number check. The counts that carry a noun go through RuCount,
// which picks the noun form and writes the number with RuInteger and RuDigitGroups. Nothing here
// keeps state between calls.
QString RuDigitGroups(QString digits) {
    // Going from the right keeps the positions still to come valid: "1234567" is split at 4, then
    // at 1, giving "1 234 567".
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QChar(0x00A0));
    return digits;
}

QString RuInteger(qint64 value) {
    // Negating the lowest qint64 would overflow, so one is added first and given back in unsigned
    // arithmetic.
    const QString digits = QString::number(value < 0 ? -(value + 1) + 1ULL : quint64(value));
    return value < 0 ? QLatin1Char('-') + RuDigitGroups(digits) : RuDigitGroups(digits);
}

QString RuCount(qint64 n, const QString &one, const QString &few, const QString &many) {
    const qint64 a = n < 0 ? -n : n;
    const qint64 last = a % 10, lastTwo = a % 100;
    // The teens are tested before the last digit: 112 ends in 2 but takes many, while 22 takes
    // few.
    const QString &noun = lastTwo >= 11 && lastTwo <= 14 ? many
                          : last == 1                    ? one
                          : last >= 2 && last <= 4       ? few
                                                         : many;
    return RuInteger(n) + QLatin1Char(' ') + noun;
}

namespace db {

qsizetype textLength(QStringView text) {
    qsizetype n = text.size();
    for (const QChar c : text)
        if (c.isLowSurrogate())
            --n;
    return n;
}

QString tooLongText(const QString &field, const QVariant &value, int room) {
    if (room <= 0 || detail::valueKind(value) != detail::ValueKind::Text)
        return {};
    const qsizetype length = textLength(value.toString());
    if (length <= room)
        return {};
    return QStringLiteral("В поле \"%1\" %2, а помещается не более %3")
        .arg(field, RuCount(length, QStringLiteral("символ"), QStringLiteral("символа"),
                            QStringLiteral("символов")))
        .arg(room);
}

QString tooLongForColumnText(int room) {
    if (room <= 0)
        return QStringLiteral("Текст не помещается в поле");
    // After "не более" the noun is genitive, so the few and many forms are the same: 1 символа,
    // but 3 символов.
    return QStringLiteral("Текст не помещается в поле: в поле помещается не более %1")
        .arg(RuCount(room, QStringLiteral("символа"), QStringLiteral("символов"),
                     QStringLiteral("символов")));
}

QString tooWideNumber(const QString &field, const QVariant &value, int precision, int scale) {
    if (precision <= 0)
        return {};
    QString digits;
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float: {
        const double v = std::abs(value.toDouble());
        if (!std::isfinite(v))
            return {};
        // Rounding can add a digit: 9.99 at scale 1 becomes "10.0", so two digits are counted.
        digits = QString::number(v, 'f', std::max(scale, 0)).section(QLatin1Char('.'), 0, 0);
        break;
    }
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        digits = value.toString().remove(QLatin1Char('-'));
        break;
    default:
        return {};
    }
    // A lone zero takes no place before the point, so 0.5 fits NUMBER(2, 2), whose room is 0.
    const qsizetype wide = digits == QLatin1String("0") ? 0 : digits.size();
    const int room = std::max(precision - scale, 0);
    if (wide <= room)
        return {};
    return QStringLiteral("В поле \"%1\" %2 до запятой, а помещается не более %3")
        .arg(field, RuCount(wide, QStringLiteral("знак"), QStringLiteral("знака"),
                            QStringLiteral("знаков")))
        .arg(room);
}

QString doesNotFit(const QString &field, const QVariant &value, int length, int precision,
                   int scale) {
    // A value is either text or a number, so at most one of the two checks can answer.
    const QString text = tooLongText(field, value, length);
    return text.isEmpty() ? tooWideNumber(field, value, precision, scale) : text;
}

QString tooWideForColumnText(int digits) {
    if (digits <= 0)
        return QStringLiteral("Число не помещается в поле");
    return QStringLiteral("Число не помещается в поле: до запятой в поле помещается не более %1")
        .arg(RuCount(digits, QStringLiteral("знака"), QStringLiteral("знаков"),
                     QStringLiteral("знаков")));
}

} // namespace db
