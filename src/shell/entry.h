// Program entry: the command line, the choice between the interactive and the headless run,
// the creation of the application's forms and the exit code of the process.
#pragma once

#include <QString>
#include <QStringList>

namespace db {
class Session;
}

// Ends the process at once with the code, past every handler of the entry (a failed user
// registration at start, emergencies of the batch sign-in).
struct ProcessExit {
    int code;
};

// Options are whole arguments after the program name, compared without regard to case.
bool HasOption(const QStringList &args, const QString &option);
// The argument after the last occurrence of the option, unchanged; empty when the option is
// absent or is the last argument.
QString GetOptionValue(const QStringList &args, const QString &option);

// "TermZKB.Ini" in the current directory marks a terminal workstation.
bool IsTerminalWorkstation();

// /V and /M: the headless values; raises AppError with the fixed Russian texts.
void ReadHeadlessOptions(const QStringList &args);
// /S, /B with /L /P /U /C, /A; raises AppError when a headless run has no login. With /B, a /P
// or /C not given takes the value of TARV_PASSWORD or TARV_KEY_PASSWORD; both variables are
// removed from the environment once read.
void ReadSignInOptions(const QStringList &args);

// The splash of an interactive run, shown with its first steps before the main window starts.
void ShowStartSplash();

// Whether the logged-in user may run the procedure of the macro module headless (/M, /MF; an
// empty procedure runs the module's top level): an administrator with the administrator's
// powers, or a user who holds the right of a menu item (NMENU) that runs that module and that
// procedure.
bool MayRunHeadlessMacro(db::Session &s, const QString &module, const QString &procedure);

// True when the arguments ask for a headless run (/V or /M anywhere), before the application
// object exists: such a run starts Qt on the offscreen platform.
bool HeadlessRequested(int argc, char **argv);

// True when the arguments ask for a batch sign-in (/B anywhere), before the application object
// exists.
bool BatchRequested(int argc, char **argv);
// Whether a display can be had: a platform named in QT_QPA_PLATFORM, or an X or Wayland display
// named in the environment.
bool DisplayAvailable();
// Whether the application's platform shows nothing to anybody (offscreen, minimal): a batch
// sign-in there is a run nobody watches.
bool NoScreenPlatform();

// The whole program: the exit code of the process (-1 for any failure that reached it).
int TarvoltineMain(int argc, char **argv);
