// Deleting the current row of a list with the record-version check, committed on its own without
// the pending work of the shared session.
#pragma once

#include <QString>
#include <functional>

#include "db/dberror.h"

#include <QVariant>

namespace db {
class DataSet;
class Session;
} // namespace db

// The table a list deletes its rows from, with its key and record-version columns.
struct DeleteTarget {
    QString table, keyColumn, versionColumn;
    bool isSet() const { return !table.isEmpty(); }
    // Remembers the target and hands it to the data set for its own writes.
    void set(db::DataSet *ds, const QString &t, const QString &key, const QString &version);
};

// The refusal of a delete that records of other tables still refer to (DbError::ForeignKey), in
// the screens' words: "Запись из «Валюты» нельзя удалить: на неё ссылаются записи из «Схемы
// корреспондентов»", each table as the screens call its records (TableScreenName); the row's key
// narrows the tables the database named to those holding such records. Empty for another error.
QString ReferredRecordText(db::Session &s, const db::DbError &e, const QString &table,
                           const QVariant &key);

// Deletes the data set's current row and commits that delete alone: when other work is
// pending on the data set's session, the delete runs on a session of its own, so that the
// pending work is neither committed nor rolled back with it. Throws db::DbError
// (RecordChanged when the row was changed or deleted by someone else).
void DeleteCurrentRecord(db::DataSet &ds, const DeleteTarget &target);
