// The file gate: sessions of the gate buffer delivered as files into each node's outgoing
// directory, and the session files of each node's incoming directory verified and loaded.
#include "exchange.h"
#include "gatebuf.h"
#include "seanscheck.h"

#include "core/core.h"
#include "db/contextuser.h"
#include "db/dberror.h"
#include "db/query.h"
#include "db/session.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/file.h>
#include <unistd.h>

namespace {

const QString NodeChanged = QStringLiteral("Запись узла изменена другим пользователем");
// What GateFile::askAgain answers when it queued a request.
const QString AskedNow = QStringLiteral("запрошен повтор сеанса");

// How long the gate waits for a session it asked for before it asks again, in milliseconds.
qint64 ResendWait(const ExchangeSettings &settings) {
    return qint64(settings.ResendRequestInterval) * 1000;
}

void commitIfOpen(db::Session &s) {
    if (s.inTransaction())
        s.commit();
}

void rollbackIfOpen(db::Session &s) {
    if (s.inTransaction())
        s.rollback();
}

// The placeholders ":A0, :A1, …" of the workstation numbers.
QString armsList(const QList<int> &arms) {
    QStringList parts;
    for (int i = 0; i < arms.size(); ++i)
        parts << QStringLiteral(":A%1").arg(i);
    return parts.join(QStringLiteral(", "));
}

} // namespace

struct GateFile::NodeRow {
    int Id = 0, Code = 0, LastOut = 0, LastInp = 0, LastSeen = 0, Crypt = 0;
    qint64 Version = 0;
    QString DirInp, DirOut, KeyId;
    // What the administrator sets on the row and the gate itself does not move: a change of it
    // ends the wait before a session is asked for again.
    QString Setup() const {
        return QStringLiteral("%1|%2|%3|%4|%5").arg(LastInp).arg(Crypt).arg(KeyId, DirInp, DirOut);
    }
};

GateFile::GateFile(const QString &schema)
    : own_(DM->NewPooledSession()), session_(own_.get()),
      settings_(ExchangeSettings::FromSettings(schema)) {
    // The pooled session is opened at the gate's first use, not while the program starts.
    if (settings_.Schema.isEmpty())
        readyOwnSession();
    if (settings_.Schema.isEmpty())
        settings_.Schema = own_->schema();
    log_ = DBLOGS ? std::make_unique<TThreadLog>(session_) : std::make_unique<TThreadLog>();
}

GateFile::GateFile(db::Session &session, ExchangeSettings settings, TReceiveCaches *caches)
    : session_(&session), settings_(std::move(settings)), caches_(caches) {
    if (settings_.Schema.isEmpty())
        settings_.Schema = session.schema();
    log_ = DBLOGS ? std::make_unique<TThreadLog>(session_) : std::make_unique<TThreadLog>();
}

GateFile::~GateFile() = default;

void GateFile::readyOwnSession() {
    if (!own_)
        return;
    if (!ownOpened_) {
        DM->OSPool.openPooled(*own_);
        ownOpened_ = true;
        PrepareWorkerSession(*own_, ProgramContext());
    }
    // its rows and log lines name the user signed on now
    db::refreshContextUser(*own_);
}

db::Session &GateFile::WorkSession() {
    readyOwnSession();
    return *session_;
}

void GateFile::Start() {
    current_ = std::make_unique<TSeansProcessor>(*session_, log_.get(), settings_, caches_);
    resend_ = std::make_unique<TSeansProcessor>(*session_, log_.get(), settings_, caches_);
    if (sink_) {
        current_->SetLogSink(sink_);
        resend_->SetLogSink(sink_);
    }
    active_ = current_.get();
}

void GateFile::Log(const QString &text) {
    if (DBLOGS && !ownOpened_) {
        // The line goes to the gate's session; one that does not open is the thread log's to
        // report.
        try {
            readyOwnSession();
        } catch (const std::exception &) {
        }
    }
    if (holdLog_) {
        heldLog_ << text;
        return;
    }
    if (sink_)
        sink_(text);
    else
        log_->Write(text, 0);
}

TSeansProcessor &GateFile::builder() {
    if (!active_)
        Start();
    return *active_;
}

QString GateFile::table(const char *name) const {
    return settings_.Schema + u'.' + QLatin1String(name);
}

bool GateFile::CheckDir(QString &dir) {
    QString text = dir;
    while (!text.isEmpty() && text.front() <= QChar(u' '))
        text.remove(0, 1);
    while (!text.isEmpty() && text.back() <= QChar(u' '))
        text.chop(1);
    text.replace(u'\\', u'/');
    // A directory out of reach stays so for many passes (a share not mounted, a folder moved
    // away): said when it goes missing, and again only after it was found in between.
    if (text.isEmpty() || !QFileInfo(text).isDir()) {
        if (!missingDirs_.contains(dir)) {
            missingDirs_.insert(dir);
            Log(QStringLiteral("Не найден каталог ") + dir);
        }
        return false;
    }
    missingDirs_.remove(dir);
    if (!text.endsWith(u'/'))
        text += u'/';
    dir = text;
    return true;
}

QList<GateFile::NodeRow> GateFile::nodeList(int node, bool receiving) {
    QString sql =
        QStringLiteral("select id_node, code, coalesce(lastout, 0), coalesce(lastinp, 0), "
                       "coalesce(lastseen, 0), coalesce(iscryp, 0), dirinp, dirout, "
                       "coalesce(%1, 0), keyid from %2 where coalesce(connecttype, 0) = 0 and ")
            .arg(settings_.VersionField, table("node"));
    sql += receiving ? QStringLiteral("coalesce(blkinp, 0) = 0")
                     : QStringLiteral("coalesce(blkout, 0) = 0");
    if (node > 0)
        sql += QStringLiteral(" and code = :p1");
    if (!settings_.Arms.isEmpty())
        sql += QStringLiteral(" and coalesce(armid, 0) in (") + armsList(settings_.Arms) + u')';
    sql += QStringLiteral(" order by code");
    db::Query q(*session_, sql);
    if (node > 0)
        q.bind(QStringLiteral("p1"), node);
    for (int i = 0; i < settings_.Arms.size(); ++i)
        q.bind(QStringLiteral("A%1").arg(i), settings_.Arms[i]);
    q.execute();
    QList<NodeRow> rows;
    while (q.next()) {
        NodeRow r;
        r.Id = q.field(0).toInt();
        r.Code = q.field(1).toInt();
        r.LastOut = q.field(2).toInt();
        r.LastInp = q.field(3).toInt();
        r.LastSeen = q.field(4).toInt();
        r.Crypt = q.field(5).toInt();
        r.DirInp = q.field(6).toString();
        r.DirOut = q.field(7).toString();
        r.Version = q.field(8).toLongLong();
        r.KeyId = q.field(9).toString();
        rows << r;
    }
    if (node > 0 && rows.isEmpty())
        throw AppError(
            QStringLiteral("Среди узлов, с которыми работает данный АРМ, не найден узел %1")
                .arg(node));
    return rows;
}

// ---------------------------------------------------------------------------------------------
// Sending

namespace {

// Writes the bytes into a new file at the path, flushed to disk (or, without flush, on its way
// there: flushFile() ends it). An entry of that name (a file, or a link planted there) is removed
// first and the new one is created exclusively, so that a link never leads the write out of the
// directory.
bool writeNewFile(const QString &path, const QByteArray &bytes, bool flush = true) {
    const QByteArray name = QFile::encodeName(path);
    ::unlink(name.constData());
    const int fd =
        ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        data += n;
        left -= n;
    }
    bool ok = left == 0;
    if (ok && flush)
        ok = ::fsync(fd) == 0;
#ifdef __linux__
    else if (ok) // the writing starts now, so that the flushes of several files overlap
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    ::close(fd);
    if (!ok)
        ::unlink(name.constData());
    return ok;
}

// Flushes to disk a file written without flush.
bool flushFile(const QString &path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Flushes the files of the sessions to disk at the same time, so that a busy disk takes their
// flushes together rather than one after the other; answers for each whether it was flushed.
QList<bool> flushFiles(const QList<int> &sessions, const std::function<QString(int)> &pathOf) {
    // Files flushed at the same time at the most.
    constexpr qsizetype Together = 16;
    QList<bool> flushed(sessions.size(), false);
    for (qsizetype from = 0; from < sessions.size(); from += Together) {
        std::vector<std::future<bool>> flushes;
        const qsizetype to = qMin(sessions.size(), from + Together);
        for (qsizetype i = from + 1; i < to; ++i)
            flushes.push_back(std::async(std::launch::async, flushFile, pathOf(sessions[i])));
        flushed[from] = flushFile(pathOf(sessions[from]));
        for (qsizetype i = from + 1; i < to; ++i)
            flushed[i] = flushes[size_t(i - from - 1)].get();
    }
    return flushed;
}

// Flushes to disk a directory's entries, so that the files moved into it keep their names after
// a power loss.
bool flushDirectory(const QString &dir) {
    const int fd = ::open(QFile::encodeName(dir.isEmpty() ? QStringLiteral(".") : dir).constData(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// The session number in the header of a session file, or -1 when it has none.
int sessionInFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray head = file.read(27);
    bool ok = false;
    const int seans = head.size() == 27 ? head.mid(18, 9).trimmed().toInt(&ok) : -1;
    return ok ? seans : -1;
}

} // namespace

QString GateFile::tempPath(const QString &name) const {
    QString dir = settings_.TempDir;
    dir.replace(u'\\', u'/');
    if (!dir.isEmpty() && !dir.endsWith(u'/'))
        dir += u'/';
    return dir + name;
}

void GateFile::WriteSessionFile(int node, int seans, const QString &name, bool flush) {
    builder().BuildSession(node, seans);
    writeBuiltSession(node, seans, name, flush);
}

void GateFile::writeBuiltSession(int node, int seans, const QString &name, bool flush) {
    const QString path = tempPath(name);
    if (!writeNewFile(path, builder().SessionBytes(), flush))
        throw AppError(QStringLiteral("Не открыт файл ") + path);
    Log(QStringLiteral("Сеанс %1 на узел %2 выгружен в файл %3").arg(seans).arg(node).arg(path));
}

void GateFile::MoveSessionFile(const QString &name, const QString &dir, int node, int seans) {
    const QString source = tempPath(name);
    const QString target = dir + name;
    const QString failed = QStringLiteral("Ошибка при переименовании файла ") + source +
                           QStringLiteral(" в ") + target;
    // An unread file of the same name may hold a session 4096 numbers older: it stays, and this
    // session waits until the node has read it.
    const QFileInfo existing(target);
    if (existing.exists() && !existing.isSymLink()) {
        const int other = sessionInFile(target);
        if (other >= 0 && other != seans)
            throw AppError(QStringLiteral("Сеанс %1 на узел %2 не выложен: в каталоге лежит "
                                          "непрочитанный сеанс %3")
                               .arg(seans)
                               .arg(node)
                               .arg(other));
    }
    if ((existing.exists() || existing.isSymLink()) && QFile::remove(target))
        Log(QStringLiteral("Удален файл ") + target);
    if (std::rename(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) !=
        0) {
        // Another file system: a hidden copy in the directory, flushed, then renamed there.
        const QString hidden = dir + u'.' + name;
        QFile in(source);
        if (!in.open(QIODevice::ReadOnly) || !writeNewFile(hidden, in.readAll()))
            throw AppError(failed);
        if (std::rename(QFile::encodeName(hidden).constData(),
                        QFile::encodeName(target).constData()) != 0) {
            QFile::remove(hidden);
            throw AppError(failed);
        }
        in.close();
        QFile::remove(source);
    }
    Log(QStringLiteral("Файл ") + source + QStringLiteral(" переименован в ") + target);
}

void GateFile::sendNode(NodeRow &node) {
    // The database went back to an older copy and the record beside it did not: the node holds
    // sessions of this node up to the recorded number, and the new ones go on after it, so that
    // none comes under the number of one the node loaded, whatever comes back from the node.
    if (const qint32 through = SessionsSentThrough(settings_, node.Code, node.LastOut);
        through > node.LastOut) {
        alignSentCounter(
            node, through,
            QStringLiteral("Узлу %1 отправлены сеансы по %2").arg(node.Code).arg(through));
        commitIfOpen(*session_);
    }
    // Sessions numbered and committed earlier whose file did not reach the directory go first,
    // again from the same rows under the same numbers.
    // By number, the key of each session's first row without a name.
    QList<int> sessions;
    QHash<int, qint64> unnamedFrom;
    {
        db::Query q(*session_, QStringLiteral("select seans, min(id_gbuf) from %1 where id_node = "
                                              ":id and io = 1 and seans > 0 and namefile is null "
                                              "group by seans order by seans")
                                   .arg(table("gbuf")));
        q.bind(QStringLiteral("id"), node.Id);
        q.execute();
        while (q.next()) {
            sessions << q.field(0).toInt();
            unnamedFrom.insert(sessions.last(), q.field(1).toLongLong());
        }
    }
    // The files leave in order; the first that cannot ends the node's pass, and the sessions
    // after it wait for the next one. They are all written first, each run of consecutive
    // numbers from one read, and flushed together, then moved into the directory.
    QList<int> written, delivered;
    std::exception_ptr failure;
    builder().SetNodeId(node.Id);
    const auto writeBuilt = [&](qint32 seans) {
        writeBuiltSession(node.Code, seans, SessionFileName(settings_.OwnNode, node.Code, seans),
                          false);
        written << seans;
    };
    // The rows waiting are numbered; on PostgreSQL, when no earlier session is due, their
    // sessions are written while the numbers are.
    const bool pending = HasPendingSessionRows(*session_, settings_, node.Id);
    db::Session *reader =
        pending && sessions.isEmpty() && !session_->inTransaction() ? readerSession() : nullptr;
    QList<bool> flushed; // of the files written, once they are flushed
    if (pending && !(reader && numberWhileWriting(node, *reader, unnamedFrom, written, writeBuilt,
                                                  flushed, failure))) {
        QList<qint64> lastKeys;
        const int last =
            MarkPassSessions(*session_, settings_, node.Id, node.Code, node.LastOut + 1, &lastKeys);
        if (last > node.LastOut) {
            MoveNodeCounter(*session_, settings_, node.Id, "lastout", node.LastOut, last,
                            &node.Version, NodeChanged);
            step(GateStep::SendMarked);
            // Every number of the pass is committed with its rows before any file leaves: a
            // failure after this point delivers the same rows again under the same numbers.
            commitIfOpen(*session_);
            step(GateStep::SendCommitted);
            for (int seans = node.LastOut + 1; seans <= last; ++seans) {
                sessions << seans;
                unnamedFrom.insert(seans, lastKeys.at(seans - node.LastOut - 1));
            }
            node.LastOut = last;
        }
        rollbackIfOpen(*session_);
    }
    for (qsizetype from = 0, to = 0; from < sessions.size() && !failure; from = to) {
        to = from + 1;
        while (to < sessions.size() && sessions[to] == sessions[to - 1] + 1)
            ++to;
        try {
            builder().BuildSessions(node.Code, sessions[from], sessions[to - 1], writeBuilt);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (flushed.size() != written.size())
        flushed = flushFiles(written, [&](int seans) {
            return tempPath(SessionFileName(settings_.OwnNode, node.Code, seans));
        });
    for (qsizetype i = 0; i < written.size(); ++i) {
        if (!flushed[i]) {
            const QString path =
                tempPath(SessionFileName(settings_.OwnNode, node.Code, written[i]));
            QFile::remove(path);
            failure = std::make_exception_ptr(AppError(QStringLiteral("Не открыт файл ") + path));
            written.resize(i);
            break;
        }
        step(GateStep::SendWritten);
    }
    // The record beside the database names the highest session that may have left before any
    // file leaves, and only numbers committed: a database put back to an older copy numbers its
    // new sessions after it (above), and a stop before the commit leaves no number recorded
    // that the node will never get.
    if (!written.isEmpty()) {
        try {
            RecordSessionsSent(settings_, node.Code, written.last());
        } catch (...) {
            for (int seans : std::as_const(written))
                QFile::remove(tempPath(SessionFileName(settings_.OwnNode, node.Code, seans)));
            written.clear();
            if (!failure)
                failure = std::current_exception();
        }
    }
    for (int seans : std::as_const(written)) {
        try {
            MoveSessionFile(SessionFileName(settings_.OwnNode, node.Code, seans), node.DirOut,
                            node.Code, seans);
        } catch (...) {
            failure = std::current_exception(); // an earlier session than a failed build
            break;
        }
        step(GateStep::SendRenamed);
        delivered << seans;
    }
    // The files moved stand in the directory on disk before their names are recorded: a session
    // named in the database is not lost with the directory's entries in a power loss.
    if (!delivered.isEmpty() && !flushDirectory(node.DirOut)) {
        if (!failure)
            failure = std::make_exception_ptr(
                AppError(QStringLiteral("Не сброшен на диск каталог ") + node.DirOut));
        delivered.clear();
    }
    // The names of the files that stand in the directory, committed together. Until then a
    // later pass delivers them again: an unread file is replaced by the same session, one
    // already read is refused by the node as a repeat.
    if (!delivered.isEmpty()) {
        QList<std::pair<int, qint64>> named;
        for (int seans : std::as_const(delivered))
            named.append({seans, unnamedFrom.value(seans)});
        NameDeliveredSessions(*session_, settings_, node.Id, node.Code, named);
        step(GateStep::SendNamed);
        commitIfOpen(*session_);
        step(GateStep::SendNamedCommitted);
    }
    if (failure)
        std::rethrow_exception(failure);
}

db::Session *GateFile::readerSession() {
    if (session_->backend() != db::Backend::PostgreSQL)
        return nullptr;
    // It works for the gate's user, who is named by its connection as by the gate's own.
    if (reader_ && reader_->isOpen()) {
        reader_->context() = session_->context();
        return reader_.get();
    }
    // Without a second session (the pool is spent, the server refuses one) the gate reads the
    // rows on its own after numbering them.
    try {
        reader_ = own_ ? DM->NewPooledSession() : std::make_shared<db::Session>();
        reader_->context() = session_->context();
        if (own_)
            DM->OSPool.openPooled(*reader_);
        else
            reader_->openLike(*session_);
    } catch (const std::exception &) {
        reader_.reset();
    }
    return reader_.get();
}

bool GateFile::numberWhileWriting(NodeRow &node, db::Session &reader,
                                  QHash<int, qint64> &unnamedFrom, QList<int> &written,
                                  const std::function<void(qint32)> &writeBuilt,
                                  QList<bool> &flushed, std::exception_ptr &failure) {
    WaitingSessions waiting;
    try {
        const QString view = session_->beginSharedSnapshot();
        waiting = WaitingSessionBounds(*session_, settings_, node.Id);
        if (waiting.LastKeys.isEmpty()) {
            rollbackIfOpen(*session_);
            return true;
        }
        reader.beginInSnapshot(view);
    } catch (const std::exception &) {
        // The gate numbers and reads on its own session, and opens the reader again next time.
        rollbackIfOpen(*session_);
        reader_.reset();
        return false;
    }
    // The gate's session numbers the rows, moves the counter and commits in a thread of its own;
    // meanwhile the reader reads the same rows as they were and the sessions are built and
    // written under TEMPDIR. Nothing leaves the directory before the numbers are committed.
    const int first = node.LastOut + 1;
    const int last = first + int(waiting.LastKeys.size()) - 1;
    qint64 version = node.Version;
    auto numbering = std::async(std::launch::async, [&] {
        NumberWaitingSessions(*session_, settings_, node.Id, node.Code, first, waiting);
        MoveNodeCounter(*session_, settings_, node.Id, "lastout", first - 1, last, &version,
                        NodeChanged);
        step(GateStep::SendMarked);
        // Every number of the pass is committed with its rows before any file leaves: a failure
        // after this point delivers the same rows again under the same numbers.
        commitIfOpen(*session_);
        step(GateStep::SendCommitted);
    });
    // The log lines wait for the numbering: a log kept in the database writes on its session.
    holdLog_ = true;
    std::exception_ptr built;
    try {
        builder().BuildWaitingSessions(reader, node.Code, first, waiting.LastKeys, writeBuilt);
    } catch (...) {
        built = std::current_exception();
    }
    try {
        reader.rollback();
    } catch (...) {
    }
    try {
        flushed = flushFiles(written, [&](int seans) {
            return tempPath(SessionFileName(settings_.OwnNode, node.Code, seans));
        });
    } catch (const std::exception &) { // no thread for the flushes: none is taken as flushed
        flushed = QList<bool>(written.size(), false);
    }
    std::exception_ptr numbered;
    try {
        numbering.get();
    } catch (...) {
        numbered = std::current_exception();
    }
    holdLog_ = false;
    for (const QString &line : std::exchange(heldLog_, {}))
        Log(line);
    if (numbered) {
        // Not numbered (or stopped before the files leave): the files written go, and the next
        // pass numbers the rows again or delivers the committed numbers.
        try {
            rollbackIfOpen(*session_);
        } catch (...) {
        }
        for (int seans : std::as_const(written))
            QFile::remove(tempPath(SessionFileName(settings_.OwnNode, node.Code, seans)));
        written.clear();
        flushed.clear();
        std::rethrow_exception(numbered);
    }
    node.Version = version;
    for (int seans = first; seans <= last; ++seans)
        unnamedFrom.insert(seans, waiting.LastKeys.at(seans - first));
    node.LastOut = last;
    failure = built;
    return true;
}

void GateFile::SendSessions(int nodeNumber) {
    QList<NodeRow> nodes;
    try {
        readyOwnSession();
        nodes = nodeList(nodeNumber, false);
    } catch (const std::exception &e) {
        if (const auto line = FailureLine(QStringLiteral("Формирование сеансов для узла 0: "), e))
            Log(*line);
        return;
    }
    // A failure with one node is logged and leaves the other nodes served.
    for (NodeRow &node : nodes) {
        try {
            if (CheckDir(node.DirOut))
                sendNode(node);
        } catch (const std::exception &e) {
            if (const auto line = FailureLine(
                    QStringLiteral("Формирование сеансов для узла %1: ").arg(node.Code), e))
                Log(*line);
            try {
                rollbackIfOpen(*session_);
            } catch (...) {
            }
        }
    }
}

void GateFile::ResendSession(int node, int seans, const QString &dir) {
    readyOwnSession();
    if (!dir.isEmpty())
        resendDir_ = dir;
    if (!active_)
        Start();
    TSeansProcessor *saved = active_;
    active_ = resend_.get();
    try {
        const QString name = SessionFileName(settings_.OwnNode, node, seans);
        QString target = resendDir_;
        if (!CheckDir(target))
            throw AppError(QStringLiteral("Не найден каталог ") + resendDir_);
        WriteSessionFile(node, seans, name);
        MoveSessionFile(name, target, node, seans);
    } catch (const std::exception &e) {
        active_ = saved;
        throw AppError(QStringLiteral("Повтор сеанса %1 на узел %2: ").arg(seans).arg(node) +
                       QString::fromUtf8(e.what()));
    }
    active_ = saved;
}

// ---------------------------------------------------------------------------------------------
// Receiving

namespace {

// The error directory of the settings, ending in '/'; empty when there is none.
QString errorDirectory(const ExchangeSettings &settings) {
    QString errorDir;
    if (settings.Daily && !settings.DailyDir.isEmpty() && !DailyDir(3, errorDir, settings.DailyDir))
        errorDir.clear();
    if (errorDir.isEmpty()) {
        errorDir = settings.ErrorDir;
        errorDir.replace(u'\\', u'/');
        if (!errorDir.isEmpty() && !errorDir.endsWith(u'/'))
            errorDir += u'/';
    }
    return errorDir;
}

bool taken(const QString &path) {
    return QFileInfo::exists(path) || QFileInfo(path).isSymLink();
}

// A free name for the file in the error directory of the settings; empty when there is none.
QString setAsideTarget(const ExchangeSettings &settings, const QString &fileName) {
    const QString errorDir = errorDirectory(settings);
    if (errorDir.isEmpty())
        return {};
    const QString base = errorDir + fileName;
    QString target = base;
    for (int i = 0; taken(target); ++i)
        target = base + u'.' + QString::number(i);
    return target;
}

} // namespace

namespace {

// The file of the error directory that holds the bytes under the name (or the name with a
// number after it); else the first free name there, as free. Empty when there is no directory.
QString keptCopy(const ExchangeSettings &settings, const QString &name, const QByteArray &bytes,
                 bool &free) {
    free = false;
    const QString errorDir = errorDirectory(settings);
    if (errorDir.isEmpty())
        return {};
    const QString base = errorDir + name;
    QString target = base;
    for (int i = 0; taken(target); ++i) {
        const QFileInfo info(target);
        if (!info.isSymLink() && info.size() == bytes.size()) {
            QFile kept(target);
            if (kept.open(QIODevice::ReadOnly) && kept.readAll() == bytes)
                return target;
        }
        target = base + u'.' + QString::number(i);
    }
    free = true;
    return target;
}

} // namespace

QString KeepRefusedSession(const ExchangeSettings &settings, const QString &name,
                           const QByteArray &bytes) {
    bool free = false;
    const QString target = keptCopy(settings, name, bytes, free);
    return !free || writeNewFile(target, bytes) ? target : QString();
}

QString SetAsideReceivedFile(const ExchangeSettings &settings, const QString &path) {
    const QString target = setAsideTarget(settings, QFileInfo(path).fileName());
    return !target.isEmpty() && QFile::rename(path, target) ? target : QString();
}

void DisposeReceivedFile(const ExchangeSettings &settings, const QString &path,
                         const QString &prefix, const std::function<void(const QString &)> &log) {
    const QString target = SetAsideReceivedFile(settings, path);
    if (!target.isEmpty())
        log(prefix + QStringLiteral(": файл ") + path + QStringLiteral(" переименован в ") +
            target);
    else if (QFile::remove(path))
        log(prefix + QStringLiteral(": удален файл ") + path);
    else
        log(prefix + QStringLiteral(": ошибка при удалении файла ") + path);
}

void GateFile::DisposeReceivedFile(const QString &path, const QString &prefix) {
    ::DisposeReceivedFile(settings_, path, prefix, [this](const QString &line) { Log(line); });
}

namespace {

// Loaded sessions are committed together: when the node's pass ends, before any other commit,
// and at least this often while they keep coming. Their files go once the commit is done.
constexpr std::chrono::milliseconds ReceivedBatch{1000};
const QString SessionSavepoint = QStringLiteral("GATEFL_SEANS");

QString bytesText(qint64 n) {
    return RuCount(n, QStringLiteral("байт"), QStringLiteral("байта"), QStringLiteral("байт"));
}

// The refusal of a session file longer than its header allows.
QString overlongFile(qint64 size, qint64 longest) {
    return QStringLiteral("файл длиной %1 длиннее, чем допускает заголовок сеанса (%2)")
        .arg(bytesText(size), bytesText(longest));
}

// Why the session of the open file, whose first bytes were read, is not one the node made: it
// is longer than its header allows, or its signatures do not hold under the key of the node's
// row. Empty when it is the node's own. The session is placed in the processor.
QString notTheNodesSession(TSeansProcessor &p, QFile &file, const QByteArray &start) {
    const qint64 longest = p.LongestSession();
    if (file.size() > longest)
        return overlongFile(file.size(), longest);
    try {
        p.PlaceSession(start + file.read(qMax<qint64>(longest - start.size(), 0)));
        p.VerifySignatures();
    } catch (const std::exception &e) {
        return ExceptionText(e);
    }
    return {};
}

} // namespace

bool GateFile::newsOf(const QFileInfo &info, const QString &line) {
    const QString told =
        QStringLiteral("%1 %2 ").arg(info.size()).arg(info.lastModified().toMSecsSinceEpoch()) +
        line;
    QString &before = toldFiles_[info.filePath()];
    if (before == told)
        return false;
    before = told;
    return true;
}

void GateFile::tellOnce(const QFileInfo &info, const QString &line) {
    if (newsOf(info, line))
        Log(line);
}

void GateFile::forgetGoneFiles(const QString &dir, const QList<QFileInfo> &entries) {
    if (toldFiles_.isEmpty())
        return;
    QSet<QString> listed;
    for (const QFileInfo &info : entries)
        listed.insert(info.filePath());
    for (auto it = toldFiles_.begin(); it != toldFiles_.end();) {
        if (it.key().startsWith(dir) && !listed.contains(it.key()))
            it = toldFiles_.erase(it);
        else
            ++it;
    }
}

void GateFile::receiveNode(NodeRow &node) {
    TSeansProcessor &p = builder();
    p.SetNodeId(node.Id);
    p.SetSentThrough(SessionsSentThrough(settings_, node.Code, node.LastOut));
    const QString prefix = SessionFileName(node.Code, settings_.OwnNode, 0).chopped(3);
    int expected = node.LastInp + 1;
    bool gap = false;
    bool waiting = false; // the expected session is there, refused in the pass before
    int candidate = 0;
    // The files of the sessions after the expected one, which wait for it.
    QList<std::pair<int, QString>> later;
    // The files of the sessions loaded and not yet committed, by number.
    QList<std::pair<int, QString>> loadedFiles;
    std::chrono::steady_clock::time_point batchStarted;
    const auto commitLoaded = [&] {
        commitIfOpen(*session_);
        if (loadedFiles.isEmpty())
            return;
        committed_ = true;
        step(GateStep::ReceiveCommitted);
        for (const auto &[seans, path] : std::as_const(loadedFiles)) {
            if (!QFile::remove(path))
                Log(QStringLiteral("Прием сеанса %1 от узла %2: невозможно удалить файл %3")
                        .arg(seans)
                        .arg(node.Code)
                        .arg(path));
            step(GateStep::ReceiveDeleted);
        }
        loadedFiles.clear();
    };
    for (;;) {
        bool loaded = false;
        gap = false;
        candidate = 0;
        later.clear();
        // System entries and directories too: a link that leads nowhere, a pipe, a socket or a
        // directory is told of, not passed by in silence.
        const auto entries =
            QDir(node.DirInp)
                .entryInfoList(QDir::Files | QDir::Dirs | QDir::System | QDir::NoDotAndDotDot);
        forgetGoneFiles(node.DirInp, entries);
        bool endScan = false, kept = false;
        for (const QFileInfo &info : entries) {
            const QString fileName = info.fileName();
            if (fileName.startsWith(u'.') || !fileName.startsWith(prefix, Qt::CaseInsensitive))
                continue;
            const QString path = node.DirInp + fileName;
            if (std::any_of(loadedFiles.cbegin(), loadedFiles.cend(),
                            [&](const auto &f) { return f.second == path; }))
                continue;
            // A link would have the gate read, and later remove or set aside, a file elsewhere.
            if (info.isSymLink()) {
                tellOnce(info, QStringLiteral("Прием сеансов от узла %1: файл %2 является ссылкой "
                                              "и не принимается")
                                   .arg(node.Code)
                                   .arg(path));
                continue;
            }
            // Opening a pipe would wait for its writer.
            if (!info.isFile()) {
                tellOnce(info, QStringLiteral("Прием сеансов от узла %1: %2 не является обычным "
                                              "файлом и не принимается")
                                   .arg(node.Code)
                                   .arg(path));
                continue;
            }
            // A file that cannot be opened (its writer holds it, it is not readable) is passed
            // by: the node's other files go on loading, and it is tried again in the next pass.
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly) || ::flock(file.handle(), LOCK_EX | LOCK_NB) != 0) {
                const int code = errno;
                file.close();
                tellOnce(info, QStringLiteral("Прием сеансов от узла %1: не могу открыть файл %2. "
                                              "Ошибка %3: ")
                                       .arg(node.Code)
                                       .arg(path)
                                       .arg(code) +
                                   FileErrorText(code) +
                                   QStringLiteral(". Файл пропущен, прием остальных файлов узла "
                                                  "продолжается"));
                continue;
            }
            QByteArray header(77, '\0');
            const QByteArray head = file.read(77);
            std::memcpy(header.data(), head.constData(), size_t(head.size()));
            try {
                p.ParseHeader(header.constData(), header.size(), node.Code);
            } catch (const std::exception &e) {
                file.close();
                tellOnce(info, QStringLiteral("Прием сеансов от узла %1: ").arg(node.Code) +
                                   QString::fromUtf8(e.what()) +
                                   QStringLiteral(" (файл %1)").arg(path));
                continue;
            }
            const int seans = p.SeansNumber();
            // A session loaded before that comes again (its file written again after a break)
            // is dropped: nothing of it is kept. Another session under its number is kept.
            if (seans < expected) {
                const qsizetype sumsAt = p.HeaderLength();
                const QByteArray start =
                    head + file.read(qMax<qint64>(sumsAt + 16 - head.size(), 0));
                const QByteArray sums = start.mid(sumsAt, 16);
                const auto loaded = LoadedSessionOf(*session_, node.Id, seans);
                if (loaded && loaded->Sums == QString::fromLatin1(sums)) {
                    file.close();
                    Log(QStringLiteral("Повторно пришел уже загруженный сеанс %1 от узла %2: файл "
                                       "%3 ")
                            .arg(seans)
                            .arg(node.Code)
                            .arg(path) +
                        (QFile::remove(path) ? QStringLiteral("удален")
                                             : QStringLiteral("не удалось удалить")));
                    continue;
                }
                // Another session under a number loaded before tells that the node went back
                // to a copy, and this node acts on it: only when the node made it, that is when
                // its signatures hold under the node's key. Any other file changes nothing.
                const QString notOwn = notTheNodesSession(p, file, start);
                file.close();
                if (!notOwn.isEmpty()) {
                    DisposeReceivedFile(path, QStringLiteral("Сеанс %1 от узла %2 под номером уже "
                                                             "загруженного сеанса не прошел "
                                                             "проверку (%3) и не принят")
                                                  .arg(seans)
                                                  .arg(node.Code)
                                                  .arg(notOwn));
                    continue;
                }
                commitLoaded();
                refuseOtherSession(node, seans, expected, path, loaded);
                continue;
            }
            // A session refused in the pass before (the other pass of the cycle) waits for the
            // next one: it is tried once per cycle.
            if (const auto r = refused_.constFind(node.Id);
                seans == expected && r != refused_.cend() && r->first == seans &&
                r->second == passes_ - 1) {
                file.close();
                waiting = true;
                continue;
            }
            if (seans > expected) {
                file.close();
                gap = true;
                later.append({seans, path});
                if (seans > node.LastSeen)
                    candidate = seans;
                continue;
            }
            // The header bounds the file: a longer one is refused unread.
            const qint64 longest = p.LongestSession();
            const qint64 fileSize = file.size();
            const QByteArray bytes = fileSize > longest
                                         ? QByteArray()
                                         : head + file.read(qMax<qint64>(longest - head.size(), 0));
            file.close();
            Log(QStringLiteral("Прием сеанса %1 от узла %2 файл %3")
                    .arg(seans)
                    .arg(node.Code)
                    .arg(path));
            // Each session loads under a savepoint of its own: one that fails is undone alone,
            // the ones loaded before it stay.
            if (loadedFiles.isEmpty())
                batchStarted = std::chrono::steady_clock::now();
            const qint64 versionBefore = node.Version;
            const int lastOutBefore = node.LastOut;
            bool lost = false;
            const auto undo = [&] {
                node.Version = versionBefore;
                node.LastOut = lastOutBefore;
                try {
                    session_->rollbackTo(SessionSavepoint);
                    session_->releaseSavepoint(SessionSavepoint);
                } catch (const std::exception &e) {
                    // Nothing can be kept apart: the whole transaction goes, and the files of
                    // its sessions stay for the next pass.
                    if (const auto line = FailureLine(QStringLiteral("Прием сеанса %1 от узла %2: ")
                                                          .arg(seans)
                                                          .arg(node.Code),
                                                      e))
                        Log(*line);
                    rollbackIfOpen(*session_);
                    loadedFiles.clear();
                    lost = true;
                }
            };
            try {
                session_->savepoint(SessionSavepoint);
                if (fileSize > longest)
                    throw SeansError(SeansError::Damaged, overlongFile(fileSize, longest));
                p.PlaceSession(bytes);
                askedInSession_ = 0;
                p.ParseSession(node.Crypt != 0, [this, &node, seans](qint32, qint32 number) {
                    // answered already while the session waited for an earlier one
                    if (answeredEarly_.erase({node.Id, seans, number}) == 0)
                        answerResendRequest(node, number);
                });
                MoveNodeCounter(*session_, settings_, node.Id, "lastinp", expected - 1, expected,
                                &node.Version, NodeChanged, &p.Kept());
                RecordLoadedSession(
                    *session_, node.Id, seans, QString::fromLatin1(bytes.mid(p.HeaderLength(), 16)),
                    p.AcknowledgementsCarried(), p.RecordCount(), p.RecordSums(), &p.Kept());
                // The node holds sessions of this node already that this node's counter would
                // number again: its database went back to a copy.
                if (!p.Acknowledged().isEmpty()) {
                    const qint32 highest =
                        *std::max_element(p.Acknowledged().cbegin(), p.Acknowledged().cend());
                    if (highest > node.LastOut)
                        alignSentCounter(node, highest,
                                         QStringLiteral("Узел %1 квитовал сеанс %2")
                                             .arg(node.Code)
                                             .arg(highest));
                }
                // The request sent for it when it was refused is not needed any more.
                if (refused_.value(node.Id).first == seans) {
                    WithdrawResendRequest(*session_, node.Id, seans);
                    refused_.remove(node.Id);
                }
                session_->releaseSavepoint(SessionSavepoint);
                asked_.remove(node.Id);
                step(GateStep::ReceiveLoaded);
                loadedFiles.append({seans, path});
                node.LastInp = expected;
                ++expected;
                loaded = true;
                if (std::chrono::steady_clock::now() - batchStarted >= ReceivedBatch)
                    commitLoaded();
            } catch (const std::exception &e) {
                undo();
                if (lost)
                    return;
                commitLoaded();
                const auto *refused = dynamic_cast<const SeansError *>(&e);
                const QString reason =
                    QStringLiteral("Прием сеанса %1 от узла %2: ").arg(seans).arg(node.Code) +
                    ExceptionText(e);
                endScan = true;
                if (refused && refused->kind() == SeansError::Unloadable) {
                    // Verified, yet a record was refused: nothing of it stays, the counter
                    // stands, and the file waits where it is for the cycle after this one.
                    keepRefused(node, seans, path, bytes, reason);
                    kept = true;
                } else {
                    Log(reason);
                }
            }
            if (kept)
                break;
            if (endScan) {
                try {
                    // The request is committed before the file goes: a stop in between finds
                    // the file again and the request waiting.
                    const QString asked = askAgain(node, seans);
                    commitIfOpen(*session_);
                    DisposeReceivedFile(path, QStringLiteral("Сеанс %1 от узла %2 не принят, %3")
                                                  .arg(seans)
                                                  .arg(node.Code)
                                                  .arg(asked));
                } catch (const std::exception &e) {
                    if (const auto line = FailureLine(
                            QStringLiteral("Формирование запроса сеанса %1 на узел %2: ")
                                .arg(seans)
                                .arg(node.Code),
                            e))
                        Log(*line);
                    rollbackIfOpen(*session_);
                }
                break;
            }
        }
        if (endScan || !(loaded && gap))
            break;
    }
    commitLoaded();
    if (gap)
        answerWaitingRequests(node, later);
    // Sessions after a missing one wait for it: it is asked for as askAgain allows, and the
    // highest number seen is kept.
    if (gap && !waiting) {
        try {
            const QString asked = askAgain(node, expected);
            if (node.LastSeen < candidate)
                MoveNodeCounter(*session_, settings_, node.Id, "lastseen", node.LastSeen, candidate,
                                &node.Version, NodeChanged);
            commitIfOpen(*session_);
            node.LastSeen = qMax(node.LastSeen, candidate);
            tellGap(node, expected, asked);
        } catch (const std::exception &e) {
            if (const auto line =
                    FailureLine(QStringLiteral("Формирование запроса сеанса %1 на узел %2: ")
                                    .arg(expected)
                                    .arg(node.Code),
                                e))
                Log(*line);
            rollbackIfOpen(*session_);
        }
    }
    if (!gap)
        gaps_.remove(node.Id);
}

QList<qint32> GateFile::requestsOf(const NodeRow &node, const QByteArray &bytes, bool *whole) {
    TSeansProcessor &p = builder();
    if (whole)
        *whole = false;
    const QString RequestsSavepoint = QStringLiteral("GATEFL_REQUESTS");
    QList<qint32> asked;
    const bool open = session_->inTransaction();
    // Read as a load would read it, and undone: its records wait for their turn, and its lines
    // are said when it loads.
    p.SetLogSink([](const QString &) {});
    try {
        p.PlaceSession(bytes);
        session_->savepoint(RequestsSavepoint);
        try {
            p.ParseSession(node.Crypt != 0, [&asked](qint32, qint32 number) { asked << number; });
            if (whole)
                *whole = true;
        } catch (const std::exception &) {
            asked.clear(); // not the node's session, or not whole: said when it loads
        }
        session_->rollbackTo(RequestsSavepoint);
        session_->releaseSavepoint(RequestsSavepoint);
    } catch (const std::exception &) {
        asked.clear();
    }
    p.SetLogSink(sink_);
    if (!open)
        rollbackIfOpen(*session_);
    return asked;
}

void GateFile::answerRequests(NodeRow &node, const QList<qint32> &asked, const QString &from) {
    askedInSession_ = 0;
    for (qint32 number : asked) {
        Log(from +
            QStringLiteral("; его запрос повтора сеанса %1 исполняется до загрузки").arg(number));
        try {
            answerResendRequest(node, number);
            commitIfOpen(*session_);
        } catch (const std::exception &e) {
            rollbackIfOpen(*session_);
            if (const auto line = FailureLine(
                    QStringLiteral("Повтор сеанса %1 на узел %2: ").arg(number).arg(node.Code), e))
                Log(*line);
        }
    }
}

void GateFile::answerWaitingRequests(NodeRow &node, const QList<std::pair<int, QString>> &later) {
    TSeansProcessor &p = builder();
    for (const auto &[seans, path] : later) {
        // Each file once as it stands under the node's row as it stands: a row corrected (a key)
        // reads it again.
        const QFileInfo info(path);
        const QString version =
            QStringLiteral("%1 %2 ").arg(info.size()).arg(info.lastModified().toMSecsSinceEpoch()) +
            node.Setup();
        if (std::exchange(requestsRead_[path], version) == version)
            continue;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly) || ::flock(file.handle(), LOCK_EX | LOCK_NB) != 0) {
            requestsRead_.remove(path);
            continue;
        }
        QByteArray bytes;
        try {
            QByteArray header(77, '\0');
            const QByteArray head = file.read(77);
            std::memcpy(header.data(), head.constData(), size_t(head.size()));
            p.ParseHeader(header.constData(), header.size(), node.Code);
            const qint64 longest = p.LongestSession();
            if (p.SeansNumber() == seans && file.size() <= longest)
                bytes = head + file.read(qMax<qint64>(longest - head.size(), 0));
        } catch (const std::exception &) {
        }
        file.close();
        if (bytes.isEmpty())
            continue;
        const QList<qint32> asked = requestsOf(node, bytes);
        for (qint32 number : asked)
            answeredEarly_.insert({node.Id, seans, number});
        answerRequests(node, asked,
                       QStringLiteral("Сеанс %1 от узла %2 ждет загрузки сеанса %3")
                           .arg(seans)
                           .arg(node.Code)
                           .arg(node.LastInp + 1));
    }
}

void GateFile::tellGap(const NodeRow &node, int expected, const QString &asked) {
    const qint64 now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    Gap &gap = gaps_[node.Id];
    if (gap.Seans != expected)
        gap = {expected, now, false};
    else if (asked != AskedNow && (gap.Advised || now - gap.Since < ResendWait(settings_)))
        return; // told already, and nothing new asked or to advise
    QString line =
        QStringLiteral("Прием сеансов от узла %1: ожидается сеанс %2, сеансы после него ждут, ")
            .arg(node.Code)
            .arg(expected) +
        asked;
    // Asked for and not come within the resend wait: the node may no longer hold it.
    if (!gap.Advised && now - gap.Since >= ResendWait(settings_)) {
        gap.Advised = true;
        line += QStringLiteral("; сеанс не пришел за %1 после запроса повтора: если узел %2 не "
                               "может его повторить (сеанс квитован этим узлом до восстановления "
                               "его базы из резервной копии), установите в списке узлов "
                               "\"Шлюзование\" для узла %2 счетчик принятых сеансов, названный в "
                               "журнале узла %2")
                    .arg(RuCount(settings_.ResendRequestInterval, QStringLiteral("секунду"),
                                 QStringLiteral("секунды"), QStringLiteral("секунд")))
                    .arg(node.Code);
    }
    Log(line);
}

void GateFile::refuseOtherSession(NodeRow &node, int seans, int expected, const QString &path,
                                  const std::optional<LoadedSession> &loaded) {
    const std::optional<QDateTime> loadedAt = loaded ? std::optional(loaded->Loaded) : std::nullopt;
    if (keptInPlace_.contains(path))
        return; // told already; the file waits for the administrator
    // The session set aside before, sent again: the node answered this node's request for it
    // under the same number. Nothing follows from it but asking again, with the session expected
    // before it, which tells the node that this node holds another session under the number.
    if (loadedAt) {
        QFile file(path);
        bool free = false;
        const QString copy =
            file.open(QIODevice::ReadOnly)
                ? keptCopy(settings_, QFileInfo(path).fileName(), file.readAll(), free)
                : QString();
        file.close();
        if (!copy.isEmpty() && !free) {
            QString asked;
            try {
                asked = askAgain(node, expected);
                if (asked == AskedNow)
                    askAfterExpected(node, seans, expected);
                commitIfOpen(*session_);
            } catch (const std::exception &e) {
                rollbackIfOpen(*session_);
                asked = QStringLiteral("запрос сеанса не сформирован: ") + ExceptionText(e);
            }
            Log(QStringLiteral("Повторно пришел сеанс %1 от узла %2, уже отложенный в %3: файл %4 ")
                    .arg(seans)
                    .arg(node.Code)
                    .arg(copy, path) +
                (QFile::remove(path) ? QStringLiteral("удален")
                                     : QStringLiteral("не удалось удалить")) +
                QStringLiteral(", ") + asked + QStringLiteral(" %1").arg(expected));
            return;
        }
    }
    // Read as a load would read it, nothing of it taken: what it asks and acknowledges.
    QList<qint32> requests, acknowledgedAgain, withdrawn;
    if (loaded) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = file.readAll();
            bool whole = false;
            requests = requestsOf(node, bytes, &whole);
            acknowledgedAgain = builder().Acknowledged();
            const QList<qint32> carried = builder().AcknowledgementsCarried();
            if (whole)
                withdrawn = WithdrawnAcknowledgements(*loaded, carried, builder().RecordCount(),
                                                      builder().RecordSums());
            // The session loaded, written again without acknowledgements the node withdrew: the
            // node never loaded the sessions this node holds under those numbers, whose rows go
            // back under them, and it is what this node now holds under the number.
            if (!withdrawn.isEmpty()) {
                try {
                    const int back = TakeBackAcknowledgements(*session_, node.Id, seans, withdrawn);
                    RecordLoadedSession(
                        *session_, node.Id, seans,
                        QString::fromLatin1(bytes.mid(builder().HeaderLength(), 16)), carried,
                        builder().RecordCount(), builder().RecordSums());
                    commitIfOpen(*session_);
                    if (back > 0)
                        Log(QStringLiteral("Узел %1 отозвал квитовки сеансов %2 этого узла, "
                                           "переданные в сеансе %3: он их не загружал, записи "
                                           "этих сеансов (%4) возвращены в буфер шлюза")
                                .arg(node.Code)
                                .arg(NumberRanges(
                                    QList<qint64>(withdrawn.cbegin(), withdrawn.cend())))
                                .arg(seans)
                                .arg(back));
                } catch (const std::exception &e) {
                    rollbackIfOpen(*session_);
                    Log(QStringLiteral("Возврат записей сеансов %1 узла %2 в буфер шлюза: ")
                            .arg(NumberRanges(QList<qint64>(withdrawn.cbegin(), withdrawn.cend())))
                            .arg(node.Code) +
                        ExceptionText(e));
                    return; // the file stays: tried again in the next pass
                }
            }
        }
        file.close();
    }
    // This node's own counters went back for the node, or the session is the one loaded without
    // the acknowledgements the node withdrew: the node writes again the sessions this node lost
    // when it sees a session of this node under a number it loaded. Such a session is no sign of
    // a restore of the node, and nothing is done about it but setting it aside.
    const bool resentToUs = loadedAt && (wentBack_.contains(node.Id) || !withdrawn.isEmpty());
    // What follows from the session is committed before its file leaves the directory: a stop in
    // between finds the file again and does the same once more, while a file set aside first
    // would leave the withdrawals and requests undone for good.
    QString asked;
    qint32 goOnFrom = 0;
    QList<qint32> held;
    if (loadedAt && !resentToUs) {
        // The node made it after its copy went back: what it asks of this node holds, such as the
        // session it waits for, which this node may no longer hold.
        answerRequests(node, requests,
                       QStringLiteral("Сеанс %1 от узла %2 под номером загруженного сеанса")
                           .arg(seans)
                           .arg(node.Code));
        try {
            WithdrawAcknowledgements(*session_, node.Id, seans);
            if (const QString resent = ResendAcknowledgedSince(*session_, node.Id, node.Code, seans,
                                                               expected - 1, acknowledgedAgain);
                !resent.isEmpty())
                Log(resent);
            // First the session expected, which moves the node's counter past what this node
            // holds, then this one, which the node then sends again under a new number.
            asked = askAgain(node, expected);
            askAfterExpected(node, seans, expected);
            goOnFrom = ReceivedCounterAfterRestore(*session_, node.Id, node.LastOut);
            held = HeldSessions(*session_, node.Id);
            commitIfOpen(*session_);
        } catch (const std::exception &e) {
            rollbackIfOpen(*session_);
            asked = QStringLiteral("запрос сеанса не сформирован: ") + ExceptionText(e);
        }
    }
    step(GateStep::RefusedCommitted);
    const QString target = SetAsideReceivedFile(settings_, path);
    if (target.isEmpty())
        keptInPlace_.insert(path);
    const QString where =
        target.isEmpty() ? QStringLiteral("оставлен в каталоге приема (каталог ошибок не задан)")
                         : QStringLiteral("отложен в ") + target;
    // Loaded before the journal was kept: which one it is cannot be told.
    if (!loadedAt) {
        Log(QStringLiteral("Повторно пришел сеанс %1 от узла %2, о загруженном сеансе с этим "
                           "номером сведений нет: файл %3 ")
                .arg(seans)
                .arg(node.Code)
                .arg(path) +
            where);
        return;
    }
    const QString loadedWhen = loadedAt->toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
    if (resentToUs) {
        Log(QStringLiteral("Повторно пришел сеанс %1 от узла %2, отличный от загруженного %3: узел "
                           "повторил его без квитовок, отозванных после восстановления базы "
                           "этого узла из копии; файл %4 ")
                .arg(seans)
                .arg(node.Code)
                .arg(loadedWhen, path) +
            where);
        return;
    }
    // What the node's administrator sets, told with the first such session and again only when
    // it changes: the node numbers its new sessions with numbers this node loaded (its record of
    // the sessions sent went back with its database), and it waits for sessions of this node
    // that it lost.
    const QString steps =
        QStringLiteral("; установите на узле %1 в списке узлов \"Шлюзование\" для узла %2 счетчик "
                       "отправленных сеансов %3")
            .arg(node.Code)
            .arg(settings_.OwnNode)
            .arg(expected - 1) +
        (goOnFrom > 0 ? QStringLiteral(", а если узел %1 ждет от этого узла сеанс меньше %2, и "
                                       "счетчик принятых сеансов %3")
                            .arg(node.Code)
                            .arg(goOnFrom + 1)
                            .arg(goOnFrom)
                      : QString());
    const bool tell = std::exchange(advised_[{node.Id, AdviceRestored}], steps) != steps;
    // The node lost what it loaded after its copy was taken: every session it has not
    // acknowledged goes to it again, without the acknowledgements withdrawn, once for what is
    // told.
    if (tell) {
        for (qint32 again : std::as_const(held)) {
            try {
                ResendSession(node.Code, again, node.DirOut);
            } catch (const AppError &e) {
                Log(e.message());
            }
        }
    }
    Log(QStringLiteral("Сеанс %1 от узла %2 не совпадает с сеансом %1, загруженным %3 (узел %2, "
                       "вероятно, восстановлен из резервной копии): файл %4 ")
            .arg(seans)
            .arg(node.Code)
            .arg(loadedWhen, path) +
        where + QStringLiteral(", ") + asked +
        QStringLiteral(" %1: по нему узел %2 продолжит нумерацию своих сеансов, а документы "
                       "отложенных сеансов придут в сеансах с новыми номерами")
            .arg(expected)
            .arg(node.Code) +
        (tell ? steps : QString()));
}

void GateFile::askAfterExpected(const NodeRow &node, int seans, int expected) {
    if (ResendRequestWaiting(*session_, node.Id, seans))
        return;
    if (!ResendRequestWaiting(*session_, node.Id, expected))
        QueueRequest(*session_, node.Id, node.Code, expected, true);
    QueueRequest(*session_, node.Id, node.Code, seans, true);
}

void GateFile::answerResendRequest(NodeRow &node, qint32 seans) {
    // A node asks for a session it set aside, under a number it loaded another one, right after
    // the session it expects, in the same session of its own.
    const bool afterExpected = qMax(askedInSession_, builder().AskedPastSent()) > seans;
    askedInSession_ = qMax(askedInSession_, seans);
    // The node expects a session this node has not formed: it holds every one before it.
    if (seans > node.LastOut) {
        qint32 &through = loadedThrough_[node.Id];
        through = qMax(through, seans - 1);
        if (seans - 1 > node.LastOut)
            alignSentCounter(node, seans - 1,
                             QStringLiteral("Узел %1 ждет сеанс %2").arg(node.Code).arg(seans));
        return;
    }
    // The node loaded a later session, or asked for one past this number, so it holds another
    // session under this number (a node asks for a session it loaded only when the one it got
    // again differs): this one's rows leave again in a new session.
    const bool held = SessionHeld(*session_, node.Id, seans);
    if (held && (afterExpected || loadedThrough_.value(node.Id) >= seans ||
                 LaterSessionAcknowledged(*session_, node.Id, seans, node.LastOut))) {
        ReturnSessionRows(*session_, node.Id, seans);
        Log(QStringLiteral("Узел %1 уже загрузил другой сеанс %2 этого узла (база этого узла "
                           "восстановлена из резервной копии?): записи сеанса %2 будут отправлены "
                           "в новом сеансе")
                .arg(node.Code)
                .arg(seans));
        return;
    }
    // Asked for after a later session, the session is one the node set aside because it loaded
    // another under its number. Not held, it was asked for before (its file came again, or the
    // request did) and its rows left in a new session then; or the node's acknowledgement of the
    // other one deleted it, and its rows leave now. The node lost nothing.
    if (!held && afterExpected) {
        if (const int back = ReturnAcknowledgedSessionRows(*session_, node.Id, seans); back > 0)
            Log(QStringLiteral("Узел %1 загрузил другой сеанс %2 этого узла, и его квитовка "
                               "сеанса %2 относилась к тому сеансу: записи сеанса %2 (%3) будут "
                               "отправлены в новом сеансе")
                    .arg(node.Code)
                    .arg(seans)
                    .arg(back));
        else
            Log(QStringLiteral("Узел %1 снова запросил сеанс %2 этого узла, под номером которого "
                               "загрузил другой сеанс: записи сеанса %2 уже отправлены в новом "
                               "сеансе, запрос не исполняется")
                    .arg(node.Code)
                    .arg(seans));
        return;
    }
    // A request this gate cannot serve is logged and dropped: the rest of the session loads.
    const QString lost =
        AcknowledgedSessionAdvice(*session_, settings_, node.Id, node.Code, seans, node.LastOut);
    if (!lost.isEmpty()) {
        // Told once: the node asks again until its administrator acts, and the line changes only
        // with the number it names.
        if (std::exchange(advised_[{node.Id, AdviceAcknowledged}], lost) != lost)
            Log(lost);
        return;
    }
    try {
        ResendSession(node.Code, seans, QString());
    } catch (const AppError &e) {
        Log(e.message() + QStringLiteral(". Запрос повтора отброшен"));
    }
}

void GateFile::alignSentCounter(NodeRow &node, qint32 seans, const QString &reason) {
    MoveNodeCounter(
        *session_, settings_, node.Id, "lastout", node.LastOut, seans, &node.Version,
        QStringLiteral("Выравнивание счетчика отправленных на узел %1 сеансов: ").arg(node.Code) +
            NodeChanged);
    Log(reason + QStringLiteral(", а счетчик отправленных ему сеансов стоял на %1 (база "
                                "восстановлена из копии?): счетчик передвинут на %2")
                     .arg(node.LastOut)
                     .arg(seans));
    node.LastOut = seans;
    wentBack_.insert(node.Id);
}

void GateFile::keepRefused(const NodeRow &node, int seans, const QString &path,
                           const QByteArray &bytes, const QString &reason) {
    refused_.insert(node.Id, {seans, passes_});
    const QString copy = KeepRefusedSession(settings_, QFileInfo(path).fileName(), bytes);
    QString line = reason + QStringLiteral(". Сеанс не загружен, счетчик принятых сеансов не "
                                           "изменен, файл оставлен в каталоге приема");
    if (!copy.isEmpty())
        line += QStringLiteral(", копия сохранена в ") + copy;
    QString asked;
    try {
        asked = askAgain(node, seans);
        commitIfOpen(*session_);
    } catch (const std::exception &e) {
        rollbackIfOpen(*session_);
        Log(line);
        Log(QStringLiteral("Формирование запроса сеанса %1 на узел %2: ")
                .arg(seans)
                .arg(node.Code) +
            QString::fromUtf8(e.what()));
        return;
    }
    // The file stays and is refused again cycle after cycle until its rule exists: told once for
    // the file as it is, and again when a resend request for it goes out.
    if (newsOf(QFileInfo(path), line) || asked == AskedNow)
        Log(line + QStringLiteral(", ") + asked);
}

QString GateFile::askAgain(const NodeRow &node, int seans) {
    if (ResendRequestWaiting(*session_, node.Id, seans))
        return QStringLiteral("запрос повтора сеанса уже ожидает отправки");
    const qint64 now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    if (const auto last = asked_.constFind(node.Id);
        last != asked_.cend() && last->Seans == seans && last->Setup == node.Setup() &&
        now - last->At < ResendWait(settings_))
        return QStringLiteral("повтор сеанса уже запрошен");
    QueueRequest(*session_, node.Id, node.Code, seans, true);
    asked_.insert(node.Id, {seans, now, node.Setup()});
    return AskedNow;
}

void GateFile::ReceiveSessions(int nodeNumber) {
    ++passes_;
    committed_ = false;
    int code = 0;
    try {
        readyOwnSession();
        auto nodes = nodeList(nodeNumber, true);
        for (NodeRow &node : nodes) {
            code = node.Code;
            if (!CheckDir(node.DirInp))
                continue;
            resendDir_ = node.DirOut;
            receiveNode(node);
        }
    } catch (const std::exception &e) {
        if (const auto line =
                FailureLine(QStringLiteral("Прием сеансов от узла %1: ").arg(code), e))
            Log(*line);
        try {
            rollbackIfOpen(*session_);
        } catch (...) {
        }
    }
    // The gate buffer has grown by the loaded sessions: the planner's statistics follow it.
    if (committed_)
        session_->refreshStatistics();
}
