// Per-document steps: each document of the state in its own coordinated transaction.
#include "steplist.h"

void RunPerDocument(const StepStateNode &) {}
