// Services of users, rights and menus to the other subsystems: the rights checks and the
// account's security identifier.
#pragma once

#include <QString>

// The id of the right with SRIGHT.CODE = code; 0 when there is none.
int GetRightIdByCode(int code);
// 1 when the current user holds the right, else 0; asked anew at every call. With the own
// user registry and nobody logged in (the first administrator) 1 without asking.
int HasRight(int rightId);
// The account's security identifier in its S-1- text form; on this platform the local
// account's stand-in S-1-22-1-<uid>. Empty when it cannot be read.
QString CurrentUserSid();
