// The signed-on user of the program as the server-package context of its worker sessions takes
// him.
#include "contextuser.h"

#include "session.h"

#include <mutex>

namespace db {

namespace {

// Holds one process-wide record of the signed-on user. Publishing replaces the id, flag and
// published mark under the lock, and a refresh copies them under the same lock, so a session
// cannot get one user's id with another's administrator flag.
struct ContextUser {
    std::mutex lock;
    bool published = false;
    QString userId;
    bool isAdmin = false;
};

ContextUser &contextUser() {
    // Built on the first call; the language makes that safe when several threads arrive at once.
    static ContextUser u;
    return u;
}

void setContextUser(bool published, const QString &userId, bool isAdmin) {
    ContextUser &u = contextUser();
    std::lock_guard g(u.lock);
    u.published = published;
    u.userId = userId;
    u.isAdmin = isAdmin;
}

} // namespace

void publishContextUser(const QString &userId, bool isAdmin) {
    setContextUser(true, userId, isAdmin);
}

void forgetContextUser() {
    setContextUser(false, {}, false);
}

void refreshContextUser(Session &session) {
    ContextUser &u = contextUser();
    std::lock_guard g(u.lock);
    // After forgetContextUser() a session keeps the user it already had instead of taking the
    // emptied id.
    if (!u.published)
        return;
    PackageContext &c = session.context();
    if (c.userId != u.userId)
        c.userId = u.userId;
    c.isUserAdmin = u.isAdmin;
}

} // namespace db
