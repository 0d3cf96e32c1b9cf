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
#include <functional>
#include <memory>
#include <utility>

namespace {

// Rows of programs silent for this long are taken away by any program's beat.
constexpr int ForgetAfterSeconds = 24 * 3600;
// How often the row is read for a request to end between the beats.
constexpr qint64 EndPollMs = 1000;

class WorkBeat final : public QThread {
public:
    WorkBeat(QString database, QString schema, QString user, QString password)
        : database_(std::move(database)), schema_(std::move(schema)), user_(std::move(user)),
          password_(std::move(password)) {}

    // The row names the user signed on from the next beat, which comes at once.
    void setUser(const QString &userId) {
        {
            QMutexLocker g(&mutex_);
            if (userId_ == userId)
                return;
            userId_ = userId;
            beatNow_ = true;
        }
        wake_.wakeAll();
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
        // The row is marked alive at each beat; between the beats it is only read, so that a
        // request to end is obeyed within about a second of being written.
        QDeadlineTimer nextBeat(0);
        QMutexLocker g(&mutex_);
        while (!stopping_) {
            const QString userId = userId_;
            const bool beatNow = std::exchange(beatNow_, false);
            g.unlock();
            std::optional<QString> reason;
            try {
                if (beatNow || nextBeat.hasExpired()) {
                    reason = beat(s, userId);
                    nextBeat.setRemainingTime(interval());
                } else {
                    reason = readEndReason(s);
                }
                failing = false;
            } catch (const db::DbError &e) {
                // A beat missed (the installation busy a long while) is made up by the next one.
                if (!failing && e.code() == db::DbError::NoSuchTable)
                    LogMessage(QStringLiteral("Работающие пользователи: отметка программы не "
                                              "записана: ") +
                               e.message() +
                               QStringLiteral(" (установка не обновлена до этой версии "
                                              "программы: сообщите администратору)"));
                else if (!failing)
                    LogFailure(QStringLiteral("Работающие пользователи: отметка программы не "
                                              "записана: "),
                               e);
                failing = true;
            }
            g.relock();
            if (reason && !endReason_) {
                endReason_ = reason;
                const std::function<void(const QString &)> hook = endHook_;
                g.unlock();
                if (hook)
                    hook(*reason);
                g.relock();
            }
            if (!stopping_ && !beatNow_)
                wake_.wait(&mutex_, QDeadlineTimer(qMin<qint64>(EndPollMs, interval())));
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
        const std::optional<QString> reason = endReasonOf(s);
        db::Query old(
            s, QStringLiteral("DELETE FROM %1.WORKUSERS WHERE ALIVE < :OLD").arg(s.schema()));
        old.bind(QStringLiteral("OLD"), QDateTime::currentDateTime().addSecs(-ForgetAfterSeconds));
        old.execute();
        tr.commit();
        return reason;
    }

    // The end request the program's row holds, read alone between the beats.
    static std::optional<QString> readEndReason(db::Session &s) {
        const std::optional<QString> reason = endReasonOf(s);
        if (s.inTransaction())
            s.commit();
        return reason;
    }
    static std::optional<QString> endReasonOf(db::Session &s) {
        db::Query read(s, QStringLiteral("SELECT ENDREASON FROM %1.WORKUSERS WHERE SERIAL = :OWN")
                              .arg(s.schema()));
        read.bind(QStringLiteral("OWN"), serial());
        read.execute();
        std::optional<QString> reason;
        if (read.next() && !read.field(0).isNull())
            reason = read.field(0).toString();
        while (read.next()) {
        }
        return reason;
    }

public:
    void setEndHook(std::function<void(const QString &)> hook) {
        QMutexLocker g(&mutex_);
        endHook_ = std::move(hook);
    }

private:
    const QString database_, schema_, user_, password_;
    std::function<void(const QString &)> endHook_;
    QMutex mutex_;
    QWaitCondition wake_;
    bool stopping_ = false;
    QString userId_;
    std::optional<QString> endReason_;
    bool beatNow_ = false;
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

static std::function<void(const QString &)> &workEndHook() {
    static std::function<void(const QString &)> hook;
    return hook;
}

void StartWorkBeat(const QString &database, const QString &schema, const QString &user,
                   const QString &password) {
    StopWorkBeat();
    beat = std::make_unique<WorkBeat>(database, schema, user, password);
    beat->setUser(CurrentUserId);
    beat->setEndHook(workEndHook());
    beat->start();
}

void SetWorkEndHook(std::function<void(const QString &)> hook) {
    workEndHook() = hook;
    if (beat)
        beat->setEndHook(std::move(hook));
}

void SetWorkBeatUser(const QString &userId) {
    if (beat)
        beat->setUser(userId);
}

void StopWorkBeat() {
    if (!beat)
        return;
    beat->stop();
    beat.reset();
}
