// Message boxes and questions of the list frames and dialogs, with a hook for scripted runs.
#pragma once

#include <QString>
#include <exception>
#include <functional>

class QWidget;

namespace forms {

// Windows message-box flags as the callers pass them: buttons | icon.
enum BoxFlags : int {
    BoxOk = 0,
    BoxOkCancel = 1,
    BoxYesNoCancel = 3,
    BoxYesNo = 4,
    BoxError = 16,
    BoxQuestion = 32,
    BoxWarning = 48,
    BoxInfo = 64,
};
enum BoxAnswer : int { AnswerOk = 1, AnswerCancel = 2, AnswerYes = 6, AnswerNo = 7 };

// Shows the box and answers the button pressed; closing the box answers Cancel (No for a
// Yes/No box). In the headless run the text becomes a log line and the answer is Cancel/No.
int Box(const QString &text, const QString &caption, int flags);
// The application's display of an error: the message in an error box and a log line.
void ShowError(const QString &message);
// The same for a failure; a lost server goes to the log once for its outage, not with each box.
void ShowError(const std::exception &e);
// The text of a failure as a user reads it: a change the database refused (a required field left
// empty, a value of a unique key another record holds, a reference to a record that does not
// exist, a record still referred to) told as the screens call the table, its fields and the other
// table (TableScreenName, the columns' comments); else ExceptionText. Names a transaction the
// refusal broke cannot read are read on a session of their own. Main thread only.
QString RefusalText(const std::exception &e);

// Replaces the boxes (tests): gets text, caption and flags, gives the answer.
using BoxHook = std::function<int(const QString &, const QString &, int)>;
void SetBoxHook(BoxHook hook);

} // namespace forms

namespace db {
class DataSet;
}

// Asks "Запись изменена, сохранить?" for an edited record: 0 nothing to ask, 1 stay on the
// record, 2 posted or cancelled. check: may the record be posted.
int AskSaveModifiedRecord(db::DataSet *dataSet, const std::function<bool()> &check = {});
