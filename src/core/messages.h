// Message boxes and yes/no questions of the core, which become log lines in the headless run.
#pragma once

#include <QCursor>
#include <QList>
#include <QString>
#include <functional>

class QWidget;

// Windows message-box flags as the callers pass them.
enum MessageFlags : int {
    MbIconError = 16,
    MbIconQuestion = 32,
    MbIconWarning = 48,
    MbIconInfo = 64
};
enum MessageAnswer : int { AnswerOk = 1, AnswerYes = 6, AnswerNo = 7 };

// A box with the text while somebody watches the run; the text alone as a log line in a run
// nobody watches (also on standard error there) and while the program ends.
void MessageOrLog(const QString &text, const QString &caption, int flags);

// A log line that, in a run nobody watches, also goes to standard error, which whoever started
// the run reads.
void LogAndTellUnattended(const QString &text);

// A Yes/No question on the main thread. Where nobody can answer (a run nobody watches, another
// thread, the program ending) the answer is No without any box.
bool ConfirmYesNo(const QString &text, const QString &caption = QStringLiteral("Подтверждение"),
                  int flags = MbIconQuestion);

// While a box or a dialog asks the user something, the pointer is the ordinary arrow even
// inside a waited operation (the start-up, a long step); the wait cursors come back with the
// answer.
class AskingCursor {
public:
    AskingCursor();
    ~AskingCursor();
    AskingCursor(const AskingCursor &) = delete;
    AskingCursor &operator=(const AskingCursor &) = delete;

private:
    QList<QCursor> held_; // innermost first
};

// The width a small dialog needs for its whole title beside the window's icon and buttons (a
// window manager shortens a title that does not fit: "Инициализац…риптосистемы").
int WholeTitleWidth(const QWidget *dialog);

// True on the thread that initialised the application (the only one that may show a box).
bool OnMainThread();

// Replaces the boxes of both functions (tests, scripted runs): gets text, caption and flags
// and gives the answer. Unset: real boxes.
using MessageBoxHook = std::function<int(const QString &, const QString &, int)>;
void SetMessageBoxHook(MessageBoxHook hook);
