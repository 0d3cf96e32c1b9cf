// This program's row among the programs at work on the installation: kept alive by a thread of
// its own, which also reads whether another program asked this one to end.
#include "admin.h"

#include "core/core.h"
#include "db/dberror.h"
#include "db/dialect.h"
#include "db/processlogin.h"
#include "db/query.h"
#include "db/session.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QMutex>
#include <QSysInfo>
#include <QThread>
#include <QWaitCondition>
#include <memory>

namespace {

// Rows of programs silent for this long are taken away by any program's beat.
constexpr int ForgetAfterSeconds = 24 * 3600;

class WorkBeat final : public QThread {
public:
    WorkBeat(QString database, QString schema, QString user, QString password)
        : database_(std::move(database)), schema_(std::move(schema)), user_(std::move(user)),
          password_(std::move(password)) {}

    void setUser(const QString &userId) {
        QMutexLocker g(&mutex_);
        userId_ = userId;
    }

    std::optional<QString> endRequest() {
        QMutexLocker g(&mutex_);
        return endReason_;
    }

    void stop() {
        {
            QMutexLocker g(&mutex_);
            stopping_ = true;
        }
        wake_.wakeAll();
        wait();
    }

protected:
    void run() override {
        db::Session s;
        try {
            s.open(database_, schema_, user_, password_);
        } catch (const db::DbError &e) {
            LogFailure(QStringLiteral("Работающие пользователи: программа не отмечена как "
                                      "работающая: "),
                       e);
            return;
        }
        bool failing = false;
        QMutexLocker g(&mutex_);
        while (!stopping_) {
            const QString userId = userId_;
            g.unlock();
            try {
                const std::optional<QString> reason = beat(s, userId);
                failing = false;
                g.relock();
                if (reason && !endReason_)
                    endReason_ = reason;
            } catch (const db::DbError &e) {
                // A beat missed (the installation busy a long while) is made up by the next one.
                if (!failing)
                    LogFailure(QStringLiteral("Работающие пользователи: отметка программы не "
                                              "записана: "),
                               e);
                failing = true;
                g.relock();
            }
            if (!stopping_)
                wake_.wait(&mutex_, QDeadlineTimer(interval()));
        }
        g.unlock();
        try {
            db::Query q(
                s, QStringLiteral("DELETE FROM %1.WORKUSERS WHERE SERIAL = :OWN").arg(s.schema()));
            q.bind(QStringLiteral("OWN"), serial());
            q.execute();
            s.commit();
        } catch (const db::DbError &) {
            // a row left behind drops out of the list once it is no longer kept alive
        }
    }

private:
    // A beat a third of the time a program counts as at work.
    static qint64 interval() { return qMax<qint64>(200, db::programAliveSeconds() * 1000 / 3); }

    static QString serial() { return db::programSerial(); }

    // Marks the row alive (made first), answers the end request it holds, and takes away the rows
    // of programs long gone.
    std::optional<QString> beat(db::Session &s, const QString &userId) {
        const QString now = s.dialect().currentTimestamp();
        db::Transaction tr(s);
        db::Query q(s, QStringLiteral("UPDATE %1.WORKUSERS SET ALIVE = %2, USERID = :USERID "
                                      "WHERE SERIAL = :OWN")
                           .arg(s.schema(), now));
        q.bind(QStringLiteral("USERID"), userId);
        q.bind(QStringLiteral("OWN"), serial());
        q.execute();
        if (q.rowsAffected() == 0) {
            const qint64 pid = QCoreApplication::applicationPid();
            db::Query add(s,
                          QStringLiteral("INSERT INTO %1.WORKUSERS (SERIAL, SID, OSUSER, USERID, "
                                         "MACHINE, PROGRAM, PROCESS, STARTED, ALIVE) VALUES "
                                         "(:OWN, :SID, :OSUSER, :USERID, :MACHINE, :PROGRAM, "
                                         ":PROCESS, %2, %2)")
                              .arg(s.schema(), now));
            add.bind(QStringLiteral("OWN"), serial());
            add.bind(QStringLiteral("SID"), pid);
            add.bind(QStringLiteral("OSUSER"), db::processLogin());
            add.bind(QStringLiteral("USERID"), userId);
            add.bind(QStringLiteral("MACHINE"), QSysInfo::machineHostName());
            add.bind(QStringLiteral("PROGRAM"), QCoreApplication::applicationName());
            add.bind(QStringLiteral("PROCESS"), QString::number(pid));
            add.execute();
        }
        db::Query read(s, QStringLiteral("SELECT ENDREASON FROM %1.WORKUSERS WHERE SERIAL = :OWN")
                              .arg(s.schema()));
        read.bind(QStringLiteral("OWN"), serial());
        read.execute();
        std::optional<QString> reason;
        if (read.next() && !read.field(0).isNull())
            reason = read.field(0).toString();
        db::Query old(
            s, QStringLiteral("DELETE FROM %1.WORKUSERS WHERE ALIVE < :OLD").arg(s.schema()));
        old.bind(QStringLiteral("OLD"), QDateTime::currentDateTime().addSecs(-ForgetAfterSeconds));
        old.execute();
        tr.commit();
        return reason;
    }

    const QString database_, schema_, user_, password_;
    QMutex mutex_;
    QWaitCondition wake_;
    bool stopping_ = false;
    QString userId_;
    std::optional<QString> endReason_;
};

// Stopped at the latest when the program's statics go, so that no thread outlives its object.
struct BeatHolder {
    std::unique_ptr<WorkBeat> p;
    ~BeatHolder() {
        if (p)
            p->stop();
    }
} holder;
std::unique_ptr<WorkBeat> &beat = holder.p;

} // namespace

void StartWorkBeat(const QString &database, const QString &schema, const QString &user,
                   const QString &password) {
    StopWorkBeat();
    beat = std::make_unique<WorkBeat>(database, schema, user, password);
    beat->setUser(CurrentUserId);
    beat->start();
}

void SetWorkBeatUser(const QString &userId) {
    if (beat)
        beat->setUser(userId);
}

std::optional<QString> WorkEndRequest() {
    return beat ? beat->endRequest() : std::nullopt;
}

void StopWorkBeat() {
    if (!beat)
        return;
    beat->stop();
    beat.reset();
}
