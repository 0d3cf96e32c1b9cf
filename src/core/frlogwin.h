// The log window TfrmLog: the operation log as the main thread writes it, with a line limit.
#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QToolButton;

class TfrmLog : public QWidget {
    Q_OBJECT
public:
    explicit TfrmLog(QWidget *parent = nullptr);
    ~TfrmLog() override; // FormDestroy and the closed mark

    QPlainTextEdit *me = nullptr;
    QToolButton *ToolButton1 = nullptr; // "Очистить"
    QLabel *Label1 = nullptr;
    QLineEdit *edStr = nullptr;
    QWidget *UpDown1 = nullptr; // the up-down pair beside edStr

    // The line limit as the field shows it; 0 or less: none.
    int LineLimit() const;
    // Lines the memo holds.
    int LineCount() const;
    void Append(const QString &text);
    void Button1Click();
    void edStrExit();

protected:
    void closeEvent(QCloseEvent *event) override; // FormClose
    void keyPressEvent(QKeyEvent *e) override;

private:
    // Moves the limit by step within 0..10 000, writes it in edStr and trims the memo.
    void stepLimit(int step);
};

// Opens the log window, or brings the open one to the front.
void ShowLogWindow();
// Adds a stamped line to the open window; nothing when it is closed or the caller is not the
// main thread.
void AppendToLogWindow(const QString &text);
// The open window, or none.
TfrmLog *LogWindow();
bool LogWindowOpen();
