// The posting engine's table of operations checked before its first call.
#include "ledgmornops.h"

#include "apperror.h"
#include "dynlib.h"

#include "ledgmorn_abi.h"

namespace {

AppError notFound(const QString &name) {
    return AppError(QStringLiteral("Ошибка %1 при поиске функции '%2' в Ledgmorn.dll")
                        .arg(dynlib::EntryMissingCode)
                        .arg(name));
}

} // namespace

void CheckLedgmornOperations(const ILedgmorn *object) {
    if (!object || !object->ops)
        throw notFound(QStringLiteral("GetILedgmorn"));
    // The operations are called by position without a test: an engine with a shorter table
    // or an empty position would be called into nowhere.
    const auto *table = reinterpret_cast<const void *const *>(object->ops);
    for (int i = 0; i < LEDGMORN_OPERATION_COUNT; ++i) {
        if (i >= object->operationCount || !table[i])
            throw notFound(QStringLiteral("ILedgmorn[%1]").arg(i));
    }
}
