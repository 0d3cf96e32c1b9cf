// The foreign core-banking interface library: its function table, session state and result
// buffer, filled once at start and called through by every subsystem.
#pragma once

#include "frnabs_abi.h"

#include <cstdint>

// The function table in its fixed slot order (slot 0 the module handle), then the session
// state and the result buffer with its four typed cursors. Optional entries the library does
// not export stay null; every caller of one tests it first.
struct TFrnAbsFunctions {
    void *Module;                        // 0
    FrnABSLoginFn FrnABSLogin;           // 1
    FrnABSCloseFn FrnABSClose;           // 2
    FrnABSBufferFn FrnABSPrvDo;          // 3
    FrnABSBufferFn FrnABSPrvBak;         // 4
    FrnABSBufferFn FrnABSPrvChg;         // 5
    FrnABSBufferFn FrnABSPrvState;       // 6
    FrnABSBufferFn FrnABSPrvStatus;      // 7
    FrnABSPrvGetFn FrnABSPrvGet;         // 8
    FrnABSBufferFn FrnABSUnload;         // 9
    FrnABSBufferFn FrnABSLoad;           // 10
    FrnABSBufferFn FrnABSAccInfo;        // 11
    FrnABSBufferFn FrnABSCliInfo;        // 12
    FrnABSSQLTextFn FrnABSSQLQuery;      // 13
    FrnABSSQLDropFn FrnABSSQLDrop;       // 14
    FrnABSSQLMoveFn FrnABSSQLFirst;      // 15
    FrnABSSQLMoveFn FrnABSSQLLast;       // 16
    FrnABSSQLMoveFn FrnABSSQLNext;       // 17
    FrnABSSQLMoveFn FrnABSSQLPrev;       // 18
    FrnABSSQLByNameFn FrnABSSQLByName;   // 19
    FrnABSSQLByNumFn FrnABSSQLByNum;     // 20
    FrnABSSQLTrnFn FrnABSSQLTrn;         // 21
    FrnABSSQLTrnFn FrnABSSQLCommit;      // 22
    FrnABSSQLTrnFn FrnABSSQLRollBk;      // 23
    FrnABSGetErrorFn FrnABSGetError;     // 24
    FrnABSGetUsersFn FrnABSGetUsers;     // 25
    FrnABSGetODBDateFn FrnABSGetODBDate; // 26
    FrnABSSLoginFn FrnABSSLogin;         // 27
    FrnABSVersionFn FrnABSVersion;       // 28
    FrnABSSQLTextFn FrnABSSQLChange;     // 29
    // Beyond the library's own slots: the run-time class of the object behind a query handle, which
    // the SQL built-ins test in session state 1. Optional.
    FrnABSSQLClassFn FrnABSSQLClass;

    FrnAbsSessionState State; // filled by the logins
    alignas(8) unsigned char Buffer[FRNABS_RESULT_BUFFER_SIZE];
    // Typed views of the posting record at the buffer's start, one per record layout.
    FrnAbsPostingHead *PostingHead;
    FrnAbsPostingFull *PostingFull;
    FrnAbsPostingSides *PostingSides;
    FrnAbsPostingSingle *PostingSingle;
};

extern TFrnAbsFunctions FrnAbsFunctions;

// The table size: the module handle and 29 entry points.
inline constexpr int FrnAbsSlotCount = 30;

// Loads FrnAbs.Dll (libfrnabs.so in the library directory) and fills the table. Raises AppError
// with the fixed Russian text when the library cannot be used.
void LoadFrnAbs();
// True after a successful LoadFrnAbs until UnloadFrnAbs.
bool FrnAbsLoaded();
// Ends the work with the library ("_FrnABSClose"), unloads it and empties the table.
void UnloadFrnAbs();
// True when the session-state byte says a session is open (1 or 2).
bool FrnAbsSessionOpen(std::uint8_t state);
