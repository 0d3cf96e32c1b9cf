// Engine values as Variants, for the built-ins that hand a macro's value to the database or a
// reference book.
#include "macro.h"

#include "core/toolsbtr.h"

#include <QDateTime>

QVariant KavValueToVariant(const KavValue *value) {
    if (!value)
        return {};
    switch (value->type) {
    case KAV_INTEGER:
        return QVariant(int(value->u.i));
    case KAV_DOUBLE:
        return QVariant(value->u.d);
    case KAV_STRING:
        return QVariant(value->u.s ? OemToText(QByteArray(value->u.s)) : QString());
    case KAV_BOOL:
        return QVariant(int(value->u.b));
    case KAV_DATE:
        return QVariant(QDateTime(PackedToDate(value->u.date), QTime(0, 0)));
    case KAV_TIME:
        return QVariant(QDateTime(QDate(1899, 12, 30), PackedToTime(value->u.time)));
    case KAV_TIMESTAMP:
        return QVariant(QDateTime(PackedToDate(value->u.ts.date), PackedToTime(value->u.ts.time)));
    default:
        return {};
    }
}
