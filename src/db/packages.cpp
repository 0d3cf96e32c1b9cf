// The process-wide registry of server-package procedures and the call by name.
#include "packages.h"
#include "query.h"

#include <QHash>
#include <mutex>

namespace db {

namespace {

// Procedures are kept in one process-wide map under a normalised name, and a call looks its
// procedure up, runs it on the caller's session and returns what it left in the PackageCall. The
// mutex guards the map alone, so registering and looking up may happen on several threads.
struct Registry {
    std::mutex mutex;
    QHash<QString, Procedure> procs;
};

Registry &registry() {
    static Registry r;
    return r;
}

// "SCHEMA.PACKAGE.PROCEDURE" and "PACKAGE.PROCEDURE" name the same procedure.
QString key(const QString &name) {
    QStringList parts = name.trimmed().toUpper().split(u'.');
    // Keeps the last two parts: "a.b.c" becomes "B.C", the key "b.c" gets too.
    if (parts.size() > 2)
        parts = parts.mid(parts.size() - 2);
    return parts.join(u'.');
}

Procedure find(const QString &name) {
    Registry &r = registry();
    std::lock_guard g(r.mutex);
    return r.procs.value(key(name));
}

} // namespace

void Packages::registerProcedure(const QString &name, Procedure proc) {
    Registry &r = registry();
    std::lock_guard g(r.mutex);
    r.procs.insert(key(name), std::move(proc));
}

bool Packages::has(const QString &name) {
    return bool(find(name));
}

PackageCall Packages::call(Session &s, const QString &name, const QVariantMap &in) {
    // This is a copy taken under the lock, which is free again here, so a procedure may itself
    // call or register others without deadlock.
    const Procedure proc = find(name);
    if (!proc)
        throw DbError(DbError::NoSuchProcedure,
                      QStringLiteral("Процедура %1 не найдена в серверных пакетах").arg(key(name)));
    PackageCall call;
    for (auto it = in.cbegin(); it != in.cend(); ++it) {
        QString k = it.key().toUpper();
        if (k.startsWith(u':'))
            k.remove(0, 1);
        call.in.insert(k, it.value());
    }
    try {
        proc(s, call);
    } catch (const DbError &) {
        // Rethrown as it is, since the next handler would reduce its code to Generic.
        throw;
    } catch (const std::exception &e) {
        throw DbError(DbError::Generic, QString::fromUtf8(e.what()));
    }
    return call;
}

ResultSet resultSetOf(Query &q, int maxRows) {
    ResultSet r;
    for (int i = 0; i < q.fieldCount(); ++i)
        r.columns << q.fieldName(i);
    // The limit is tested before next(), so no row is fetched and then dropped; a maxRows of 0
    // reads none.
    while ((maxRows < 0 || r.rows.size() < maxRows) && q.next()) {
        QVector<QVariant> row;
        row.reserve(q.fieldCount());
        for (int i = 0; i < q.fieldCount(); ++i)
            row << q.field(i);
        r.rows << row;
    }
    return r;
}

} // namespace db
