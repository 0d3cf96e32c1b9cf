// The step list of the background cycle. Empty until the step engine lands: no step is ever
// loaded, so a cycle moves no document.
#include "steps.h"

int LoadSteps(int) {
    return 0;
}

bool StepsLoaded() {
    return false;
}

void RunSteps() {}

void FreeSteps() {}
