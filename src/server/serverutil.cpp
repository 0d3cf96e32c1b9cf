// Small helpers shared by the server packages, the schema installer and the demo content.
#include "serverutil.h"

#include "db/dberror.h"
#include "db/dialect.h"
#include "db/packages.h"
#include "db/session.h"

#include "core/core.h"

#include <limits>

namespace server::detail {

QString qualified(const db::Session &s, const QString &name) {
    return s.schema() + QLatin1Char('.') + name;
}

qint64 nextId(db::Session &s, const QString &table) {
    return s.dialect().nextSequenceValue(s, QStringLiteral("SEQUENCE_") + table);
}

BlockKeys blockKeys(db::Session &s, const QString &table, const QString &order,
                    const std::function<qint64()> &count) {
    BlockKeys k;
    if (!s.dialect().drawsKeysInBlocks())
        return k;
    const qint64 n = count();
    if (n <= 0 || n > std::numeric_limits<int>::max())
        return k;
    const QList<qint64> block =
        s.dialect().nextSequenceValues(s, QStringLiteral("SEQUENCE_") + table, int(n));
    // Values that do not follow each other are left unused: the default keys the rows.
    if (block.size() != n || block.last() - block.first() + 1 != n)
        return k;
    k.first = block.first();
    k.column = QStringLiteral("ID_") + table + QStringLiteral(", ");
    k.value = QStringLiteral(":FIRSTKEY + row_number() over (order by %1) - 1, ").arg(order);
    return k;
}

QDateTime nowSeconds() {
    QDateTime now = QDateTime::currentDateTime();
    now.setTime(QTime(now.time().hour(), now.time().minute(), now.time().second()));
    return now;
}

QString md5Hex(const QString &text) {
    // The login window digests the password in code page 1251: so must the installer.
    return Md5Hex(TextToAnsi(text));
}

QVariant requiredArg(const db::PackageCall &call, const QString &procedure, const QString &name) {
    const auto it = call.in.constFind(name);
    if (it == call.in.constEnd())
        throw db::DbError(db::DbError::Generic,
                          QStringLiteral("%1: не задан аргумент %2").arg(procedure, name));
    return it.value();
}

QVariant onlyArg(const db::PackageCall &call, const QString &procedure) {
    if (call.in.size() != 1)
        throw db::DbError(db::DbError::Generic,
                          QStringLiteral("%1: ожидается один аргумент, передано %2")
                              .arg(procedure)
                              .arg(call.in.size()));
    return call.in.first();
}

qint64 integerOf(const QVariant &value, const QString &procedure, const QString &name) {
    if (value.isNull())
        return 0;
    if (value.typeId() == QMetaType::Bool)
        return value.toBool() ? 1 : 0;
    bool ok = false;
    const qint64 n = value.toString().trimmed().toLongLong(&ok);
    if (!ok)
        throw db::DbError(db::DbError::Generic,
                          QStringLiteral("%1: аргумент %2 должен быть целым числом, передано '%3'")
                              .arg(procedure, name, value.toString()));
    return n;
}

qint64 integerArg(const db::PackageCall &call, const QString &procedure, const QString &name) {
    return integerOf(requiredArg(call, procedure, name), procedure, name);
}

} // namespace server::detail
