// The one end of the program, which nothing refuses: what the disconnect, a termination signal,
// a failed start and a macro's exit all use.
#pragma once

#include <QString>
#include <optional>

class QWidget;

// Asks the program to end, from any thread (the work beat, the termination watch): at once the
// running macro stops, the cycle stops at its next test and the step workers are told to stop;
// the main thread then ends the program (EndProgram). The first request's reason and code stand.
// A reason is told to the user on screen and written as the program's last log line.
void RequestProgramEnd(const QString &reason, int exitCode = 0);
// The end itself, on the main thread: the user is told why (for a few seconds, while the program
// ends), every window closes without asking (what was typed and not stored is named in the log
// and given up), and every event loop ends, with none started again; the entry then joins the
// workers and writes the last line. Once per run.
void EndProgram(const QString &reason, int exitCode = 0);
// Whether an end was asked, and why (empty for an end without a reason).
std::optional<QString> ProgramEndReason();
int ProgramEndCode();
// The end's notice stays up until it has stood a few seconds (the program's windows and data
// still there, the event loops ended).
void HoldProgramEndNotice();
// Windows left open after the event loops ended (a failed start's splash, a box) close without
// asking, and the end's notice goes.
void FinishProgramEnd();
// The window that tells the user why the program ends; none before the end or where nobody
// watches.
QWidget *ProgramEndNotice();
// The log line of an end asked with a reason: "Работа программы завершена по требованию: ".
QString ProgramEndLine(const QString &reason);
// A program started again in the same process (a test's) ends anew: the end's request, reason
// and flags are forgotten.
void ForgetProgramEnd();
