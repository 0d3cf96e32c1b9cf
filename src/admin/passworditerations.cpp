// The iteration count of the user registry's password digests, alone in its file so that a test
// program can link its own count in its place.
#include "admin.h"

int PasswordIterations() {
    return PasswordIterationsDefault;
}
