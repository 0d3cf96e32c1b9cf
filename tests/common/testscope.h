// The object that lives as long as the running test, for the timers and connections a test sets,
// and the reset of the program's run state every test ends with.
#pragma once

class QObject;

// Lives from the start of the running test to its end; the next test gets a new one. A wait a
// test leaves behind (a window waited for that never opened) tied to it ends with the test,
// instead of acting in a later test on its windows with values gone out of scope.
QObject *TestScope();

// The state of the program's run that a test sets (the command line's values, the signed-in user
// and his day, the background cycle's flags, the end of the program, the hook answering boxes)
// goes back to what the program starts with. Every test ends with it; a table of cases calls it
// between its cases.
void ResetRunState();
