// The object that lives as long as the running test, for the timers and connections a test sets.
#pragma once

class QObject;

// Lives from the start of the running test to its end; the next test gets a new one. A wait a
// test leaves behind (a window waited for that never opened) tied to it ends with the test,
// instead of acting in a later test on its windows with values gone out of scope.
QObject *TestScope();
