// The demo rows of the correspondent network and the bank calendar: made once, linked, and
// kept as they are by a second run.
#include "netfixture.h"

#include "db/query.h"

#include <QDateTime>
#include <QTemporaryDir>

namespace {

// Runs on the bare schema without the fixture's reference rows, so the counts below are the demo's
// own rows. The second round repeats the same checks: a run that added its rows again would show 4
// counterparties instead of 2.
TEST_F(NetTest, DemoNetworkIsMadeOnceWithItsLinks) {
    QTemporaryDir dir;
    server::DemoOptions o;
    o.installDir = dir.path();
    o.adminPassword = QStringLiteral("Demo-1234");
    o.network = true;
    for (int run = 0; run < 2; ++run) {
        server::createDemo(s(), o);
        s().commit();
        // The inner joins drop a row whose key finds no partner, so each joined count proves the
        // links as well as the number of rows.
        const struct {
            const char *sql;
            int count;
        } checks[] = {
            {"select count(*) from %1.nkorr", 2},
            {"select count(*) from %1.nks k join %1.sfi f on f.ID_SFI = k.ID_SFI", 2},
            {"select count(*) from %1.nksa a join %1.sacc c on c.ID_SACC = a.ID_SACC", 2},
            {"select count(*) from %1.nroute where ID_NKORR is null", 1},
            {"select count(*) from %1.nroute r join %1.stbic b on b.ID_STBIC = r.ID_STBIC", 3},
            {"select count(*) from %1.lnkrct l join %1.scat c on c.ID_SCAT = l.ID_SCAT", 3},
        };
        for (const auto &c : checks)
            EXPECT_EQ(scalar(QString::fromLatin1(c.sql)).toInt(), c.count) << run << c.sql;
        // The calendar holds every day of this year: weekends and holidays off.
        const QDate first(QDate::currentDate().year(), 1, 1);
        EXPECT_EQ(scalar(QStringLiteral("select count(*) from %1.sclndrday")).toInt(),
                  first.daysInYear());
        // Starts on 11 January, clear of the first days of the year, and steps over a weekend: a
        // Saturday the 11th gives Monday the 13th.
        QDate workday = first.addDays(10);
        while (workday.dayOfWeek() >= 6)
            workday = workday.addDays(1);
        QDate saturday = first;
        while (saturday.dayOfWeek() != 6)
            saturday = saturday.addDays(1);
        // If the year begins on a Saturday, two of these dates are the same day; both expect 0, so
        // the check still holds.
        for (const auto &[day, working] :
             {std::pair{first, 0}, std::pair{QDate(first.year(), 3, 8), 0}, std::pair{saturday, 0},
              std::pair{workday, 1}}) {
            db::Query q(s(), QStringLiteral("select WORKING from %1.sclndrday where DDATE = :D")
                                 .arg(s().schema()));
            // Days are compared for equality, so the date is bound with a time of midnight.
            q.bind(QStringLiteral("D"), QDateTime(day, QTime(0, 0)));
            q.execute();
            ASSERT_TRUE(q.next()) << day.toString(Qt::ISODate).toStdString();
            EXPECT_EQ(q.field(0).toInt(), working) << day.toString(Qt::ISODate).toStdString();
        }
    }
}

} // namespace
