// The signed-on user of the program as the server-package context of its worker sessions takes
// him.
#pragma once

#include <QString>

namespace db {

class Session;

// The user who has just signed on to the program (at start-up or again), published by the main
// thread for the sessions of the worker threads; forgetContextUser() publishes nobody.
void publishContextUser(const QString &userId, bool isAdmin);
void forgetContextUser();

// Gives a worker thread's session, made while another user (or nobody) was signed on, the user
// published last (user id and administrator flag of its context), so that the rows and log lines
// it writes name the user signed on now. Costs no database call; while nobody is published it
// changes nothing. Any thread.
void refreshContextUser(Session &session);

} // namespace db
