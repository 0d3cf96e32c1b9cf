// Process-wide state of the step engine that other subsystems read.
#include "steps.h"

std::atomic<bool> StepTransactionActive{false};
