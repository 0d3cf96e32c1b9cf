// Deleting the current row of a list with the record-version check, and other work committed on
// its own without the pending work of the shared session.
#include "recdelete.h"

#include "actingright.h"
#include "formquery.h"

#include "core/core.h"

#include "db/dataset.h"
#include "db/dictionary.h"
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

// Of the tables the database named, those holding a record whose key points at the row (all of
// them when it cannot tell).
QStringList referringNow(db::Session &s, const QString &table, const QVariant &key,
                         const QStringList &named) {
    if (named.size() < 2 || !key.isValid() || key.isNull())
        return named;
    QStringList holding;
    const db::Dictionary dictionary(s);
    for (const QString &child : named) {
        for (const db::ForeignKey &fk : dictionary.foreignKeys(child)) {
            if (fk.refTable != table || fk.columns.size() != 1)
                continue;
            db::Query q(s, QStringLiteral("select count(*) from %1.%2 where %3 = :K")
                               .arg(s.schema(), child, fk.columns.first()));
            q.bind(QStringLiteral("K"), key);
            q.execute();
            if (q.next() && q.field(0).toLongLong() > 0 && !holding.contains(child))
                holding << child;
            while (q.next()) {
            }
        }
    }
    return holding.isEmpty() ? named : holding;
}

} // namespace

QString ReferredRecordText(db::Session &s, const db::DbError &e, const QString &storedIn,
                           const QVariant &key) {
    if (e.code() != db::DbError::ForeignKey || e.referringTables().isEmpty())
        return {};
    const QString table = storedIn.section(u'.', -1).toUpper();
    QStringList referring;
    for (const QString &child : referringNow(s, table, key, e.referringTables()))
        if (const QString name = TableScreenName(s, child);
            !name.isEmpty() && !referring.contains(name))
            referring << name;
    const QString what = TableScreenName(s, table);
    return (what.isEmpty() ? QStringLiteral("Запись нельзя удалить")
                           : QStringLiteral("Запись из «%1» нельзя удалить").arg(what)) +
           (referring.isEmpty() ? QStringLiteral(": на неё ссылаются другие записи")
                                : QStringLiteral(": на неё ссылаются записи из «%1»")
                                      .arg(referring.join(QStringLiteral("», «"))));
}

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
    const QVariant key =
        ds.fieldIndex(target.keyColumn) >= 0 ? ds.value(target.keyColumn) : QVariant();
    try {
        CommitAlone(s, [&](db::Session &on) {
            if (&on == &s)
                ds.deleteCurrent();
            else
                deleteByKey(on, ds, target.table, target.keyColumn, target.versionColumn);
        });
    } catch (const db::DbError &e) {
        const QString said = ReferredRecordText(s, e, target.table, key);
        if (said.isEmpty())
            throw;
        // Told once: the refusal carries no tables to be told again.
        throw db::DbError(e.code(), said, e.sql(), e.serverText());
    }
}
