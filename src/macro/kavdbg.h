// The debugger link's operations, which the engine-message handling reaches through the four
// debugger links of macroLinks().
#pragma once

#include "macro.h"

// The library file in the program's directory ("libkavdbg.so"; tests name their own).
void SetDebuggerLibraryName(const QString &fileName);
// Loads the library when needed and attaches a new bridge; none on any failure.
void *CreateDebugBridge(KavInstance *instance, void *engineDebugTable);
// Runs a debugging session on the main thread until the library stops it; 3 for no bridge or
// a session the library does not start.
int RunDebugSession(void *bridge, void *data);
void NotifyDebugger(void *bridge, void *data);
// Detaches and frees the bridge; the library unloads when its last user has gone.
void FreeDebugBridge(void *bridge);
