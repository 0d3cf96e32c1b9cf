// Services of the step engine to the other subsystems: the step list of the background cycle.
#pragma once

#include <atomic>

// Loads the automatic steps of this workstation for one source state (0: every state) and
// answers the number of source states loaded; frees the previous list first.
int LoadSteps(int stateCode);
// True while the step list has an entry.
bool StepsLoaded();
// One pass over the loaded step list; the failure of one step is logged and the pass goes on.
void RunSteps();
// Stops every step worker thread, waiting for each within its limits, and frees the list.
void FreeSteps();

// Set while the step engine runs a macro or a posting inside its transaction: the macro bridge
// then neither commits nor rolls back the shared session.
extern std::atomic<bool> StepTransactionActive;

// Creates and shows the positioning screen of a menu item, modeless.
void OpenPositioning(int menuItemId);
