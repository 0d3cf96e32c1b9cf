// Process-wide state of the step engine that the macro built-ins and other subsystems share.
#include "steps.h"

TStepResult StepResult;
TPostingContext PostingContext;
QString DeferredMessage;
bool StepStopRequested = false;
std::atomic<bool> StepTransactionActive{false};
SendStepFn SendStepHook = nullptr;
