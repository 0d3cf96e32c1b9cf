// Bodies of the calendar package QVT_CALENDAR: the working flags of a month and the change of
// one day.
#include "server.h"
#include "serverutil.h"

#include "db/dberror.h"
#include "db/packages.h"
#include "db/query.h"
#include "db/session.h"

#include <QDate>

namespace server {

using detail::integerArg;
using detail::qualified;
using detail::requiredArg;

namespace {

// Returns the error instead of throwing it, so the throw stays visible at the point of each check;
// the procedure name in front tells which call refused its argument.
db::DbError callError(const QString &procedure, const QString &text) {
    return db::DbError(db::DbError::Generic, procedure + QStringLiteral(": ") + text);
}

// GETDAYSMONTH(P_T, P_M, P_Y) -> cursor DAYS: one row per day of the month in order, column
// WORKING: the stored flag, else 1 Monday to Friday and 0 Saturday and Sunday.
void daysOfMonth(db::Session &s, db::PackageCall &c) {
    static const QString proc = QStringLiteral("QVT_CALENDAR.GETDAYSMONTH");
    const qint64 calendar = integerArg(c, proc, QStringLiteral("P_T"));
    const qint64 month = integerArg(c, proc, QStringLiteral("P_M"));
    const qint64 year = integerArg(c, proc, QStringLiteral("P_Y"));
    // Month and year are checked while still 64-bit, so the narrowing to int below cannot turn a
    // huge number into a plausible date.
    if (month < 1 || month > 12)
        throw callError(proc, QStringLiteral("недопустимый номер месяца %1").arg(month));
    if (year < 1 || year > 9999)
        throw callError(proc, QStringLiteral("недопустимый год %1").arg(year));
    const QDate first(int(year), int(month), 1);
    // Going to the first of the next month and one day back gives the month's length without a
    // table: 2024-02-01 becomes 2024-03-01, then 2024-02-29.
    const QDate last = first.addMonths(1).addDays(-1);
    db::Query q(s, QStringLiteral("select DDATE, WORKING from %1 where ID_SCLNDR = :T and DDATE "
                                  "between :F and :L")
                       .arg(qualified(s, QStringLiteral("SCLNDRDAY"))));
    q.bind(QStringLiteral("T"), calendar);
    // Both bounds are midnights and BETWEEN includes them, which fits the midnight values
    // modifyCalendar writes, so the last day is found too.
    q.bind(QStringLiteral("F"), QDateTime(first, QTime(0, 0)));
    q.bind(QStringLiteral("L"), QDateTime(last, QTime(0, 0)));
    q.execute();
    // Keyed by day number alone, which is unambiguous because the query covers a single month.
    QHash<int, int> stored;
    while (q.next())
        stored.insert(q.field(0).toDateTime().date().day(), q.field(1).toInt());
    db::ResultSet days;
    days.columns = {QStringLiteral("DDAY"), QStringLiteral("WORKING")};
    for (QDate d = first; d <= last; d = d.addDays(1)) {
        // A stored flag wins even when it is 0, hence contains() and not a test of the value. Qt
        // counts Monday as 1 and Sunday as 7, so a Saturday (6) without a row gives 0, and with a
        // stored 1 it is a working day.
        const int working =
            stored.contains(d.day()) ? stored.value(d.day()) : (d.dayOfWeek() <= 5 ? 1 : 0);
        days.rows.append({d.day(), working});
    }
    c.cursors.insert(QStringLiteral("DAYS"), days);
}

// MODIFYCALENDAR(P_T, P_DAY, P_FLAG): stores the working flag (0 or 1) of one day.
void modifyCalendar(db::Session &s, db::PackageCall &c) {
    static const QString proc = QStringLiteral("QVT_CALENDAR.MODIFYCALENDAR");
    const qint64 calendar = integerArg(c, proc, QStringLiteral("P_T"));
    const QDate day = requiredArg(c, proc, QStringLiteral("P_DAY")).toDate();
    const qint64 flag = integerArg(c, proc, QStringLiteral("P_FLAG"));
    // A value that does not convert to a date arrives here as an invalid QDate and is refused
    // before any statement runs.
    if (!day.isValid())
        throw callError(proc, QStringLiteral("не задан день"));
    // daysOfMonth hands out the stored number unchanged, so this check keeps its WORKING column to
    // 0 or 1 for days set here.
    if (flag != 0 && flag != 1)
        throw callError(proc, QStringLiteral("недопустимый признак рабочего дня %1").arg(flag));
    const QString table = qualified(s, QStringLiteral("SCLNDRDAY"));
    // The update goes first and a row is inserted only if none matched, so setting the same day
    // twice changes its row and does not add a second one.
    db::Query q(s, QStringLiteral("update %1 set WORKING = :W where ID_SCLNDR = :T and DDATE = :D")
                       .arg(table));
    q.bind(QStringLiteral("W"), flag);
    q.bind(QStringLiteral("T"), calendar);
    q.bind(QStringLiteral("D"), QDateTime(day, QTime(0, 0)));
    q.execute();
    if (q.rowsAffected() > 0)
        return;
    q.setSql(QStringLiteral("insert into %1 (ID_SCLNDR, DDATE, WORKING) values (:T, :D, :W)")
                 .arg(table));
    q.bind(QStringLiteral("W"), flag);
    q.bind(QStringLiteral("T"), calendar);
    // Midnight again, the same value the update compares with; a time part here would keep later
    // updates from finding the row.
    q.bind(QStringLiteral("D"), QDateTime(day, QTime(0, 0)));
    q.execute();
}

} // namespace

namespace detail {

// The names repeat the proc constants of the two bodies, which serve only error texts, so a
// renaming has to change both places.
void registerCalendarPackage() {
    db::Packages::registerProcedure(QStringLiteral("QVT_CALENDAR.GETDAYSMONTH"), daysOfMonth);
    db::Packages::registerProcedure(QStringLiteral("QVT_CALENDAR.MODIFYCALENDAR"), modifyCalendar);
}

} // namespace detail

} // namespace server
