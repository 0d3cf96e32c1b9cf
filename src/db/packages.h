// The registry of server-package procedures implemented in C++, called by name.
#pragma once

#include "session.h"

#include <QMap>
#include <QVariant>
#include <QVector>
#include <functional>

namespace db {

// A cursor result of a procedure: column names (upper case) and rows.
struct ResultSet {
    QStringList columns;
    QVector<QVector<QVariant>> rows;
    int column(const QString &name) const { return columns.indexOf(name.toUpper()); }
};

// One call: named in arguments, named out arguments, an optional result value (functions)
// and cursor out arguments. Names are upper case without colon.
struct PackageCall {
    QVariantMap in;
    QVariantMap out;
    QVariant result;
    QMap<QString, ResultSet> cursors;
    QVariant arg(const QString &name) const { return in.value(name.toUpper()); }
};

class Query;

// The remaining rows of an executed query as a cursor result (at most maxRows when >= 0).
ResultSet resultSetOf(Query &q, int maxRows = -1);

using Procedure = std::function<void(Session &, PackageCall &)>;

class Packages {
public:
    // "QVT_FORM.GET_MAINMENU_BY_USER"; a schema prefix in the name is ignored.
    static void registerProcedure(const QString &name, Procedure proc);
    static bool has(const QString &name);
    // Runs on the caller's session, in its transaction; never commits. Errors reach the caller
    // as DbError (NoSuchProcedure for an unknown name).
    static PackageCall call(Session &s, const QString &name, const QVariantMap &in = {});
};

} // namespace db
