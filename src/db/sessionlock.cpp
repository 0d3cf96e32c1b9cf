// Each SQLite session holds a write lock on one byte of <database>-sessions; the locks are
// per open file description, so sessions of one process count each other, and a process
// that dies releases its bytes with it. Each process that has a session open holds one more
// byte, past the sessions' bytes, through a descriptor of its own: the programs at work. Named
// locks are whole-file locks on files beside the database, alike per open file description.
#include "sessionlock.h"

#include "sessionstate.h"

#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace db::detail {

namespace {

constexpr int Slots = 1024;

// The byte of this process in each lock file it has sessions on, held while one is open.
struct ProcessSlot {
    int fd = -1;
    int slot = -1;
    int sessions = 0;
};
QMutex processSlotsMutex;
QHash<QString, ProcessSlot> processSlots;

QString databasePath(const QString &database) {
    QString path = database;
    if (path.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
        path = path.mid(5);
        const qsizetype q = path.indexOf(u'?');
        if (q >= 0)
            path.truncate(q);
    }
    if (path.isEmpty() || path == u":memory:")
        return {};
    return QFileInfo(path).absoluteFilePath();
}

QString lockPath(const QString &database) {
    const QString path = databasePath(database);
    return path.isEmpty() ? path : path + QStringLiteral("-sessions");
}

// Names held by the sessions of in-memory databases, which have no file to lock beside them.
QMutex memoryLocksMutex;
QSet<QString> memoryLocks;

struct flock byteLock(int slot) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = slot;
    fl.l_len = 1;
    return fl;
}

// Takes the first free byte of [first, first + Slots) on fd; -1 when all are taken.
int takeByte(int fd, int first) {
    for (int slot = first; slot < first + Slots; ++slot) {
        struct flock fl = byteLock(slot);
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0)
            return slot;
    }
    return -1;
}

int countLocked(int fd, int first, int except) {
    int count = 0;
    for (int slot = first; slot < first + Slots; ++slot) {
        if (slot == except)
            continue;
        struct flock fl = byteLock(slot);
        if (fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK)
            ++count;
    }
    return count;
}

void enterProcessSlot(const QString &path) {
    QMutexLocker g(&processSlotsMutex);
    ProcessSlot &p = processSlots[path];
    if (p.sessions++ > 0)
        return;
    p.fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (p.fd >= 0)
        p.slot = takeByte(p.fd, Slots);
}

void leaveProcessSlot(const QString &path) {
    QMutexLocker g(&processSlotsMutex);
    const auto it = processSlots.find(path);
    if (it == processSlots.end() || --it->sessions > 0)
        return;
    if (it->fd >= 0)
        ::close(it->fd);
    processSlots.erase(it);
}

} // namespace

void takeSessionSlot(SessionState &st) {
    const QString path = lockPath(st.database);
    if (path.isEmpty())
        return;
    st.lockFd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (st.lockFd < 0)
        return;
    st.lockSlot = takeByte(st.lockFd, 0);
    enterProcessSlot(path);
}

void releaseSessionSlot(SessionState &st) {
    for (const QString &name : st.heldLocks.keys())
        releaseFileLock(st, name);
    if (st.lockFd >= 0) {
        ::close(st.lockFd);
        leaveProcessSlot(lockPath(st.database));
    }
    st.lockFd = -1;
    st.lockSlot = -1;
}

int countOtherSessions(const SessionState &st) {
    return st.lockFd < 0 ? 0 : countLocked(st.lockFd, 0, st.lockSlot);
}

int countOtherPrograms(const SessionState &st) {
    if (st.lockFd < 0)
        return 0;
    int own = -1;
    {
        QMutexLocker g(&processSlotsMutex);
        own = processSlots.value(lockPath(st.database)).slot;
    }
    return countLocked(st.lockFd, Slots, own);
}

bool holdFileLock(SessionState &st, const QString &name) {
    if (st.heldLocks.contains(name))
        return true;
    const QString database = databasePath(st.database);
    if (database.isEmpty()) {
        QMutexLocker g(&memoryLocksMutex);
        if (memoryLocks.contains(name))
            return false;
        memoryLocks.insert(name);
        st.heldLocks.insert(name, -1);
        return true;
    }
    const QString path = database + u'-' + name + QStringLiteral(".lock");
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw DbError(DbError::Generic, QStringLiteral("Не могу открыть файл блокировки ") + path);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    st.heldLocks.insert(name, fd);
    return true;
}

void releaseFileLock(SessionState &st, const QString &name) {
    const auto it = st.heldLocks.constFind(name);
    if (it == st.heldLocks.cend())
        return;
    if (it.value() >= 0) {
        ::close(it.value());
    } else if (it.value() == -1) {
        QMutexLocker g(&memoryLocksMutex);
        memoryLocks.remove(name);
    }
    st.heldLocks.erase(it);
}

} // namespace db::detail
