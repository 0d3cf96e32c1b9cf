// Each SQLite session holds a write lock on one byte of <database>-sessions; the locks are
// per open file description, so sessions of one process count each other, and a process
// that dies releases its bytes with it.
#include "sessionlock.h"

#include "sessionstate.h"

#include <QFileInfo>
#include <fcntl.h>
#include <unistd.h>

namespace db::detail {

namespace {

constexpr int Slots = 1024;

QString lockPath(const QString &database) {
    QString path = database;
    if (path.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
        path = path.mid(5);
        const qsizetype q = path.indexOf(u'?');
        if (q >= 0)
            path.truncate(q);
    }
    if (path.isEmpty() || path == u":memory:")
        return {};
    return QFileInfo(path).absoluteFilePath() + QStringLiteral("-sessions");
}

struct flock byteLock(int slot) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = slot;
    fl.l_len = 1;
    return fl;
}

} // namespace

void takeSessionSlot(SessionState &st) {
    const QString path = lockPath(st.database);
    if (path.isEmpty())
        return;
    st.lockFd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (st.lockFd < 0)
        return;
    for (int slot = 0; slot < Slots; ++slot) {
        struct flock fl = byteLock(slot);
        if (fcntl(st.lockFd, F_OFD_SETLK, &fl) == 0) {
            st.lockSlot = slot;
            return;
        }
    }
}

void releaseSessionSlot(SessionState &st) {
    if (st.lockFd >= 0)
        ::close(st.lockFd);
    st.lockFd = -1;
    st.lockSlot = -1;
}

int countOtherSessions(const SessionState &st) {
    if (st.lockFd < 0)
        return 0;
    int count = 0;
    for (int slot = 0; slot < Slots; ++slot) {
        if (slot == st.lockSlot)
            continue;
        struct flock fl = byteLock(slot);
        if (fcntl(st.lockFd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK)
            ++count;
    }
    return count;
}

} // namespace db::detail
