// Deleting the current row of a list with the record-version check, and other work committed on
// its own without the pending work of the shared session.
#include "recdelete.h"

#include "actingright.h"

#include "core/core.h"

#include "db/dataset.h"
#include "db/query.h"
#include "db/session.h"
#include "db/unitrule.h"

namespace {

void deleteByKey(db::Session &own, db::DataSet &ds, const QString &table, const QString &keyColumn,
                 const QString &versionColumn) {
    const bool versioned = !versionColumn.isEmpty() && ds.fieldIndex(versionColumn) >= 0;
    const QVariant version = versioned ? ds.value(versionColumn) : QVariant();
    QString sql =
        QStringLiteral("DELETE FROM %1.%2 WHERE %3 = :K").arg(own.schema(), table, keyColumn);
    // A row that never had a version is still the row read: NULL equals nothing in SQL.
    if (versioned)
        sql += version.isNull() ? QStringLiteral(" AND %1 IS NULL").arg(versionColumn)
                                : QStringLiteral(" AND %1 = :V").arg(versionColumn);
    db::Query q(own, sql);
    q.bind(QStringLiteral("K"), ds.value(keyColumn));
    if (versioned && !version.isNull())
        q.bind(QStringLiteral("V"), version);
    q.execute();
    if (q.rowsAffected() == 0) {
        throw db::DbError(db::DbError::RecordChanged,
                          QStringLiteral("Запись изменена другим пользователем"), sql);
    }
}

} // namespace

void DeleteTarget::set(db::DataSet *ds, const QString &t, const QString &key,
                       const QString &version) {
    table = t;
    keyColumn = key;
    versionColumn = version;
    if (ds)
        ds->setUpdateTable(t, key, version);
}

void DeleteCurrentRecord(db::DataSet &ds, const DeleteTarget &target) {
    db::Session &s = ds.session();
    // The unit asks the right of the data set's window, on whichever session it runs.
    const db::ActingFor acting(&ds);
    CommitAlone(s, [&](db::Session &on) {
        if (&on == &s)
            ds.deleteCurrent();
        else
            deleteByKey(on, ds, target.table, target.keyColumn, target.versionColumn);
    });
}
