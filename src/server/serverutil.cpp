// Small helpers shared by the server packages, the schema installer and the demo content.
#include "serverutil.h"

#include "db/dberror.h"
#include "db/dialect.h"
#include "db/packages.h"
#include "db/query.h"
#include "db/session.h"

#include "core/core.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <limits>

namespace server::detail {

// Neither part is quoted: the name goes into the SQL as given.
QString qualified(const db::Session &s, const QString &name) {
    return s.schema() + QLatin1Char('.') + name;
}

qint64 nextId(db::Session &s, const QString &table) {
    return s.dialect().nextSequenceValue(s, QStringLiteral("SEQUENCE_") + table);
}

namespace {

// The first of n keys of the table drawn as one block whose values follow each other; 0 when
// they do not (the values are left unused) or n is no block size.
qint64 drawBlock(db::Session &s, const QString &table, qint64 n) {
    // The dialect is asked for an int count, so a larger number is refused here instead of being
    // cut by the cast.
    if (n <= 0 || n > std::numeric_limits<int>::max())
        return 0;
    const QList<qint64> block =
        s.dialect().nextSequenceValues(s, QStringLiteral("SEQUENCE_") + table, int(n));
    // Five keys 101 to 105 pass, since 105 - 101 + 1 is 5. Had another session drawn 103, the
    // block would end at 106, the span would be 6, and the caller falls back to the column's
    // default.
    if (block.size() != n || block.last() - block.first() + 1 != n)
        return 0;
    return block.first();
}

} // namespace

BlockKeys blockKeys(db::Session &s, const QString &table, const QString &order,
                    const std::function<qint64()> &count) {
    BlockKeys k;
    // Tested before count is called, so a backend that does not draw in blocks is spared the
    // counting. The empty strings then drop out of the caller's INSERT.
    if (!s.dialect().drawsKeysInBlocks())
        return k;
    // Without a block the default keys the rows.
    k.first = drawBlock(s, table, count());
    if (k.first <= 0)
        return k;
    k.column = QStringLiteral("ID_") + table + QStringLiteral(", ");
    // row_number starts at 1, hence the - 1: with a block from 101 the first row gets 101.
    k.value = QStringLiteral(":FIRSTKEY + row_number() over (order by %1) - 1, ").arg(order);
    return k;
}

BlockKeys numberedKeys(db::Session &s, const QString &table, qint64 rows, const QString &number) {
    BlockKeys k;
    const qint64 first = drawBlock(s, table, rows);
    if (first <= 0)
        return k;
    // The caller's numbers start at 1, so the value to bind is one below the block: 100 for a
    // block from 101, and row 1 gets 101.
    k.first = first - 1;
    k.column = QStringLiteral("ID_") + table + QStringLiteral(", ");
    k.value = QStringLiteral(":FIRSTKEY + %1, ").arg(number);
    return k;
}

WorkTableKeys workTableKeys(db::Session &s, const QString &table, const QString &workTable,
                            const QString &alias, const QString &where, const QString &order) {
    WorkTableKeys k;
    k.order = order;
    if (!s.dialect().drawsKeysInBlocks())
        return k;
    db::Query q(s, QStringLiteral("select min(%1.rowid), max(%1.rowid) from %2 %1 where %3")
                       .arg(alias, workTable, where));
    q.execute();
    // An aggregate answers one row even when no row meets the condition; its null then means that
    // there is nothing to key.
    if (!q.next() || q.field(0).isNull())
        return k;
    const qint64 low = q.field(0).toLongLong();
    // The block covers the span of the row numbers, gaps included. For rows 7, 9 and 10 it is 4
    // keys; from 101 on, the rows get 101, 103 and 104, and 102 stays unused.
    const qint64 first = drawBlock(s, table, q.field(1).toLongLong() - low + 1);
    if (first <= 0)
        return k;
    // Shifted so that adding a rowid gives the key: 101 - 7 is 94, and row 7 gets 101. It can be
    // zero or negative when the row numbers exceed the keys, so callers must look at column, not
    // at first, to see whether there is a block.
    k.first = first - low;
    k.column = QStringLiteral("ID_") + table + QStringLiteral(", ");
    k.value = QStringLiteral(":FIRSTKEY + %1.rowid, ").arg(alias);
    k.order = alias + QStringLiteral(".rowid");
    return k;
}

bool makeOwnerOnlyPath(const QString &dir) {
    const QString path = QDir::cleanPath(QDir::current().absoluteFilePath(dir));
    QStringList missing;
    // Climbs until a directory exists, putting each missing one in front, so that the list runs
    // from the top down and every mkdir finds its parent.
    for (QString p = path; !QFileInfo::exists(p); p = QFileInfo(p).path()) {
        missing.prepend(p);
        // At the root the path is its own parent; without this stop the loop would not end when
        // the root does not exist.
        if (QFileInfo(p).path() == p)
            break;
    }
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    for (const QString &p : missing) {
        // A failed mkdir is accepted when the directory is there after all, as when another
        // process made it in between.
        if (!QDir().mkdir(p, ownerOnly) && !QFileInfo(p).isDir())
            return false;
    }
    // Also catches a path that existed from the start but is a file.
    return QFileInfo(path).isDir();
}

QDateTime nowSeconds() {
    QDateTime now = QDateTime::currentDateTime();
    // A QTime made of three parts has zero milliseconds: 12:00:05.789 becomes 12:00:05.000.
    now.setTime(QTime(now.time().hour(), now.time().minute(), now.time().second()));
    return now;
}

QString signaturesChecked(const QString &alias) {
    return QStringLiteral("exists (select 1 from TMP_STEPSIGN k where k.ID_PAYM = %1.ID_PAYM and "
                          "k.VR = %1.VERSIONREC)")
        .arg(alias);
}

// Only an absent argument throws; one passed as null is returned as null.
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
    // Taken before the text conversion, where a boolean would read as "true" and be refused as no
    // number.
    if (value.typeId() == QMetaType::Bool)
        return value.toBool() ? 1 : 0;
    bool ok = false;
    // Going through text accepts numbers and strings alike: " 42 " gives 42, while "12.5", empty
    // text or a value beyond 64 bits throws.
    const qint64 n = value.toString().trimmed().toLongLong(&ok);
    if (!ok)
        throw db::DbError(db::DbError::Generic,
                          QStringLiteral("%1: аргумент %2 должен быть целым числом, передано '%3'")
                              .arg(procedure, name, value.toString()));
    return n;
}

// An absent argument throws, but one passed as null counts as 0.
qint64 integerArg(const db::PackageCall &call, const QString &procedure, const QString &name) {
    return integerOf(requiredArg(call, procedure, name), procedure, name);
}

} // namespace server::detail
