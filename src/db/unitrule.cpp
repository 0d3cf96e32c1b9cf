// Whether a write outside any unit of work is refused, alone in its file so that a test program
// can link its own answer in its place.
#include "unitrule.h"

bool db::OutsideUnitsRefused() {
    return false;
}
