// The most an amount holds and the refusal of a larger one.
#include "amountroom.h"

#include "textroom.h"

#include <cmath>

namespace db {

QString tooLargeHundredths(const QString &field, double hundredths) {
    if (std::fabs(hundredths) <= double(MaxAmountHundredths))
        return {};
    return QStringLiteral("В поле \"%1\" сумма больше %2,99: большую сумму база данных не хранит "
                          "с точностью до копейки")
        .arg(field, RuInteger(MaxAmountHundredths / 100));
}

QString tooLargeAmount(const QString &field, const QVariant &value) {
    bool number = false;
    const double units = value.toDouble(&number);
    if (!number || !std::isfinite(units))
        return {};
    return tooLargeHundredths(field, std::round(units * 100));
}

} // namespace db
