// Russian texts of refused data changes (a required field left empty, a value another record of
// the table holds already, a reference to a record that does not exist, a record still referenced,
// a text that is no number or date), naming the field or the record that blocks.
#include "sessionstate.h"
#include "uniquekey.h"

#include <QRegularExpression>
#include <sqlite3.h>

namespace db::detail {

// The columns of the unique key a refused change found taken, upper case, from SQLite's text
// ("UNIQUE constraint failed: SBANK.BIC") or PostgreSQL's detail ("Key (bic)=(…) already
// exists."); empty when the text names none.
QStringList sqliteUniqueColumns(const QString &native);
QStringList pgUniqueColumns(const QString &detail);
QString changedTable(const QString &sql);

namespace {

struct Target {
    QString verb; // DELETE, INSERT, UPDATE or empty
    QString schema;
    QString table;
};

// The statement's verb and the table it changes.
Target targetOf(const QString &sql) {
    static const QRegularExpression re(
        QStringLiteral(
            R"re(^\s*(delete\s+from|insert\s+into|update)\s+(?:"?(\w+)"?\.)?"?(\w+)"?)re"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = re.match(sql);
    if (!m.hasMatch())
        return {};
    return {m.captured(1).section(QLatin1Char(' '), 0, 0).toUpper(), m.captured(2).toUpper(),
            m.captured(3).toUpper()};
}

QString notNullText(const QString &table, const QString &column) {
    return QStringLiteral("Не заполнено обязательное поле %1 таблицы %2").arg(column, table);
}

// A value of a unique key that another record holds: "поля BIC", "полей CODE, ID_SFI".
QString takenText(const QString &table, const QStringList &columns) {
    return QStringLiteral("В таблице %1 уже есть запись с таким значением %2")
        .arg(table, columns.size() == 1
                        ? QStringLiteral("поля ") + columns.first()
                        : QStringLiteral("полей ") + columns.join(QStringLiteral(", ")));
}

QString referencedText(const QString &table, const QString &record, const QString &children) {
    return QStringLiteral("Запись %1 таблицы %2 нельзя удалить или изменить: на неё ссылаются "
                          "записи таблицы %3")
        .arg(record, table, children);
}

QString missingText(const QString &table, const QString &columns, const QString &value,
                    const QString &parent) {
    return QStringLiteral("Поле %1 таблицы %2 ссылается на запись %3, которой нет в таблице %4")
        .arg(columns, table, value, parent);
}

// PostgreSQL's detail of a key whose value names no record: the key's columns, the value and
// the table without the record ('Key (id_node)=(902) is not present in table "node".').
const QRegularExpression &notPresentKey() {
    static const QRegularExpression re(
        QStringLiteral(R"re(Key \((.+)\)=\((.*)\) is not present in table "?([\w.]+)"?)re"));
    return re;
}

// Rows of one text column of a query on the connection; empty after any failure.
QStringList sqliteColumn(sqlite3 *db, const QString &sql, const QString &arg) {
    QStringList out;
    sqlite3_stmt *st = nullptr;
    const QByteArray text = sql.toUtf8();
    if (sqlite3_prepare_v2(db, text.constData(), int(text.size()), &st, nullptr) != SQLITE_OK)
        return out;
    const QByteArray a = arg.toUtf8();
    sqlite3_bind_text(st, 1, a.constData(), int(a.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW)
        out << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)))
                   .toUpper();
    sqlite3_finalize(st);
    return out;
}

// SQLite names no table or column of a failed foreign key: they come from the statement and the
// schema's declared keys (in the statement's schema, else in every attached one): for a delete
// the tables whose keys point at its table, otherwise its own key columns with their tables.
QStringList sqliteForeignKeyNames(sqlite3 *db, const Target &t) {
    QStringList schemas{t.schema};
    if (t.schema.isEmpty())
        schemas = sqliteColumn(db,
                               QStringLiteral("select name from pragma_database_list "
                                              "where ? is not null order by seq"),
                               QStringLiteral("x"));
    const bool deleting = t.verb == QLatin1String("DELETE");
    QStringList found;
    for (QString schema : schemas) {
        schema.replace(u'"', u'_').replace(u'\'', u'_');
        found =
            deleting
                ? sqliteColumn(db,
                               QStringLiteral("select distinct m.name from \"%1\".sqlite_master "
                                              "m, pragma_foreign_key_list(m.name, '%1') f "
                                              "where m.type = 'table' and "
                                              "upper(f.\"table\") = upper(?) order by m.name")
                                   .arg(schema),
                               t.table)
                : sqliteColumn(db,
                               QStringLiteral("select f.\"from\" || ' (' || f.\"table\" || ')' "
                                              "from pragma_foreign_key_list(?, '%1') f "
                                              "order by f.id, f.seq")
                                   .arg(schema),
                               t.table);
        if (!found.isEmpty())
            break;
    }
    return found;
}

QString sqliteForeignKeyText(sqlite3 *db, const QString &sql) {
    const Target t = targetOf(sql);
    if (t.table.isEmpty() || !db)
        return QStringLiteral("Изменение отклонено: нарушена связь между записями таблиц");
    const QStringList found = sqliteForeignKeyNames(db, t);
    const bool deleting = t.verb == QLatin1String("DELETE");
    if (deleting)
        return QStringLiteral(
                   "Запись таблицы %1 нельзя удалить: на неё ссылаются записи таблицы %2")
            .arg(t.table, found.isEmpty() ? QStringLiteral("другой таблицы")
                                          : found.join(QStringLiteral(", ")));
    return QStringLiteral("Запись таблицы %1 ссылается на несуществующую запись: проверьте поля %2")
        .arg(t.table,
             found.isEmpty() ? QStringLiteral("связей") : found.join(QStringLiteral(", ")));
}

} // namespace

QString changedTable(const QString &sql) {
    return targetOf(sql).table;
}

void pgNameMissingParent(DbError &e, const QString &table, const QString &detail) {
    const QRegularExpressionMatch m = notPresentKey().match(detail);
    if (!m.hasMatch() || table.isEmpty())
        return;
    QStringList columns;
    for (const QString &c : m.captured(1).split(u','))
        columns << c.trimmed().remove(u'"').toUpper();
    e.setRefusedColumns(table.toUpper(), columns, m.captured(3).section(u'.', -1).toUpper());
}

void sqliteNameMissingParent(sqlite3 *db, sqlite3_stmt *stmt, DbError &e) {
    const Target t = targetOf(e.sql());
    if (!db || !stmt || t.table.isEmpty() ||
        (t.verb != QLatin1String("INSERT") && t.verb != QLatin1String("UPDATE")))
        return;
    // The table is named even when the key is not found: the refusal is not a delete's.
    e.setRefusedColumns(t.table, {});
    const auto run = [db](const char *sql) {
        return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    if (!run("SAVEPOINT TARV_KEY_NAMES"))
        return;
    QString from, parent;
    if (run("PRAGMA defer_foreign_keys = ON")) {
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
        sqlite3_reset(stmt);
        // The keys of the table its new rows break, each key's columns in their order (in the
        // statement's schema, else in the first attached one that has the table).
        const QStringList schemas =
            !t.schema.isEmpty() ? QStringList{t.schema}
                                : sqliteColumn(db,
                                               QStringLiteral("select name from "
                                                              "pragma_database_list where ? is "
                                                              "not null order by seq"),
                                               QStringLiteral("x"));
        for (QString schema : rc == SQLITE_DONE ? schemas : QStringList()) {
            schema.replace(u'"', u'_').replace(u'\'', u'_');
            const QStringList broken = sqliteColumn(
                db,
                QStringLiteral("select group_concat(f.\"from\", ',') || ' ' || f.\"table\" "
                               "from (select distinct fkid from pragma_foreign_key_check(?1, "
                               "'%1')) c join (select * from pragma_foreign_key_list(?1, '%1') "
                               "order by id, seq) f on f.id = c.fkid group by f.id order by f.id")
                    .arg(schema),
                t.table);
            if (broken.size() == 1) {
                from = broken.first().section(u' ', 0, 0);
                parent = broken.first().section(u' ', 1);
            }
            if (!broken.isEmpty())
                break;
        }
    }
    run("ROLLBACK TO TARV_KEY_NAMES");
    run("RELEASE TARV_KEY_NAMES");
    run("PRAGMA defer_foreign_keys = OFF");
    if (parent.isEmpty())
        return;
    e.setRefusedColumns(t.table, from.split(u','), parent);
}

QStringList sqliteReferringTables(sqlite3 *db, const QString &sql) {
    const Target t = targetOf(sql);
    if (t.table.isEmpty() || !db || t.verb != QLatin1String("DELETE"))
        return {};
    return sqliteForeignKeyNames(db, t);
}

QStringList pgReferringTables(const QString &detail) {
    // 'Key (id_sfi)=(5) is still referenced from table "nks".'
    static const QRegularExpression from(
        QStringLiteral(R"re(is still referenced from table "?([\w.]+)"?)re"));
    const QString table = from.match(detail).captured(1).section(u'.', -1).toUpper();
    return table.isEmpty() ? QStringList() : QStringList{table};
}

QString sqliteConstraintText(sqlite3 *db, int extendedCode, const QString &native,
                             const QString &sql) {
    if (extendedCode == SQLITE_CONSTRAINT_NOTNULL) {
        static const QRegularExpression re(
            QStringLiteral(R"re(NOT NULL constraint failed: (\S+))re"));
        const QRegularExpressionMatch m = re.match(native);
        if (m.hasMatch()) {
            const QString name = m.captured(1).toUpper();
            return notNullText(name.section(u'.', -2, -2), name.section(u'.', -1));
        }
    } else if (extendedCode == SQLITE_CONSTRAINT_UNIQUE ||
               extendedCode == SQLITE_CONSTRAINT_PRIMARYKEY) {
        const QString first = native.section(QLatin1String(": "), 1).toUpper().section(u',', 0, 0);
        if (!first.isEmpty())
            return takenText(first.section(u'.', -2, -2), sqliteUniqueColumns(native));
    } else if (extendedCode == SQLITE_CONSTRAINT_FOREIGNKEY) {
        return sqliteForeignKeyText(db, sql);
    } else if (extendedCode == SQLITE_CONSTRAINT_CHECK) {
        // "CHECK constraint failed: NUMBER AMOUNT"
        const QStringList check = native.section(QLatin1String(": "), 1).split(u' ');
        if (check.size() == 2 &&
            (check[0] == QLatin1String(NumberCheck) || check[0] == QLatin1String(DateCheck)))
            return badValueText(check[0] == QLatin1String(DateCheck),
                                QStringLiteral("столбца ") + check[1]);
    }
    return native;
}

QStringList sqliteUniqueColumns(const QString &native) {
    // "UNIQUE constraint failed: SBANK.BIC" or "… failed: T.A, T.B"
    const QString names = native.section(QLatin1String(": "), 1).toUpper();
    QStringList columns;
    if (names.isEmpty())
        return columns;
    for (const QString &name : names.split(QStringLiteral(", ")))
        columns << name.section(u'.', -1);
    return columns;
}

QStringList pgUniqueColumns(const QString &detail) {
    // 'Key (bic)=(044525001) already exists.', 'Key (code, id_sfi)=(…) already exists.'
    static const QRegularExpression key(QStringLiteral(R"re(Key \((.+?)\)=)re"));
    const QString names = key.match(detail).captured(1);
    QStringList columns;
    if (names.isEmpty())
        return columns;
    for (const QString &c : names.split(QLatin1Char(',')))
        columns << c.trimmed().remove(u'"').toUpper();
    return columns;
}

QString badValueText(bool date, const QString &what) {
    return QStringLiteral("Значение %1 не является %2")
        .arg(what, date ? QStringLiteral("датой") : QStringLiteral("числом"));
}

QString pgConstraintText(const QString &sqlState, const QString &native, const QString &detail,
                         const QString &table, const QString &column) {
    if (sqlState == u"23502" && !column.isEmpty())
        return notNullText(table.toUpper(), column.toUpper());
    if (sqlState == u"23505") {
        const QStringList columns = pgUniqueColumns(detail);
        if (table.isEmpty())
            return QStringLiteral("Такая запись уже есть");
        if (columns.isEmpty())
            return QStringLiteral("Такая запись уже есть в таблице %1").arg(table.toUpper());
        return takenText(table.toUpper(), columns);
    }
    if (sqlState != u"23503")
        return native;
    static const QRegularExpression stillReferenced(
        QStringLiteral(R"re(Key \((.+)\)=\((.*)\) is still referenced from table "?([\w.]+)"?)re"));
    static const QRegularExpression onTable(QStringLiteral(R"re(on table "?(\w+)"?)re"));
    const QString changed = onTable.match(native).captured(1).toUpper();
    if (const QRegularExpressionMatch m = stillReferenced.match(detail); m.hasMatch())
        return referencedText(
            changed, QStringLiteral("(%1 = %2)").arg(m.captured(1).toUpper(), m.captured(2)),
            m.captured(3).toUpper());
    if (const QRegularExpressionMatch m = notPresentKey().match(detail); m.hasMatch())
        return missingText(changed, m.captured(1).toUpper(), m.captured(2),
                           m.captured(3).toUpper());
    return QStringLiteral("Изменение отклонено: нарушена связь записей таблицы %1")
        .arg(table.toUpper());
}

} // namespace db::detail

namespace db {

QString ChangedTable(const DbError &e) {
    return detail::changedTable(e.sql());
}

QStringList UniqueKeyColumns(const DbError &e) {
    if (e.code() != DbError::UniqueViolation)
        return {};
    const QString &native = e.serverText();
    return native.contains(QLatin1String("Key (")) ? detail::pgUniqueColumns(native)
                                                   : detail::sqliteUniqueColumns(native);
}

} // namespace db
