// Helpers of the bridge's built-in procedures: reading arguments of the current call, giving
// results and writing by-reference arguments, and texts across the engine boundary.
#pragma once

#include "macro.h"

#include <QByteArray>
#include <QString>

namespace vclkav {

// Texts of the engine's code page (866 with KAVCODEPAGE, else 1251) to and from program text.
QByteArray textToScript(const QString &text);
QString scriptToText(const QByteArray &bytes);

int argCount();
// Argument i of the current call, null when it does not exist.
KavValue *arg(int i);
bool isType(int i, int type);
bool isString(int i);
bool isInteger(int i);
QByteArray bytesOf(int i); // the text of a string argument, empty otherwise
int intOf(int i, int fallback = 0);

void returnUndefined();
void returnString(const QByteArray &text);
void returnInt(int value);
void returnBool(bool value);
void setString(int i, const QByteArray &text);
void setInt(int i, int value);

// A built-in's registration: AddStdProc with the handler.
void addProc(int resultType, const char *name, KavStdProc handler);

} // namespace vclkav

// Registration of the bridge's own built-ins (rows of the registration table).
void RegisterFileBuiltins();     // ViewTxtFile, FindFirst ... WriteStrToFile, MakeDir, RemoveDir,
                                 // Spawn, Sleep, GetInit, GetIniFile
void RegisterTextBuiltins();     // VclStrSubst, EncodeToBase64, DecodeFromBase64
void ReplaceTextBuiltins();      // Substr and Trim
void RegisterAscArray();         // class TKavAscArray and the built-in TAscArray
void RegisterProgressBuiltins(); // VclInitProgress, VclUseProgress, VclRemProgress
void RegisterChoiceBuiltins();   // VclMenu, VclChoice
void RegisterScreenBuiltins();   // ScrCreate ... ScrSetColor
void RegisterValueBuiltins();    // VclGetInt ... VclGetTime, VclGetTrue, VclMsgBox (order 390)

// Whether the built-in may show a window: not in a headless run, where it writes a log line
// naming itself instead.
bool windowsAllowed(const char *builtin);

// The value dialog for one kind (1 text, 2 money, 3 integer, 4 double, 5 date, 6 time) on the
// kind's current value; true after OK with an entry of the kind (an empty entry gives the
// kind's empty value). An empty prompt or caption and a width or maximum length of 0 keep the
// dialog's own.
bool RunValueDialog(int kind, const QString &prompt, const QString &caption, int width,
                    int maxLength, bool password);

// Built-in handlers (tests call some directly inside a frame).
void KavSubstr();
void KavTrim();
void KavVclStrSubst();
void KavEncodeToBase64();
void KavDecodeFromBase64();
