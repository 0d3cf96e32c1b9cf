// The main window TForm1: the start-up of the program, the one-second timer with the
// background cycle, the operational-day commands and the shutdown.
#pragma once

#include "steps/steps.h"

#include <QMainWindow>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QAction;
class QLabel;
class QMenu;
class QStatusBar;
class QTimer;
class GateFile;
class TMainCommands;
class IpHostThread;

// The calls a background cycle makes into the other subsystems. The main window fills them
// with the real services; a test may put recorders in their place.
struct CycleStages {
    std::function<bool()> initAllCryptPlugins;
    // The exchange's key is open without asking (kept from the program's first sign-in).
    std::function<bool()> exchangeKeyReady;
    std::function<bool()> stepsLoaded;
    std::function<int(int)> loadSteps; // source state, 0 for all
    std::function<void()> runSteps;
    std::function<void()> receiveSessions; // file gate, all nodes
    std::function<void()> receiveOldGateRecords;
    // The same on the exchange's own session, leaving the records that go to macros for the
    // cycle: what a cycle stopped at a key dialog lets go on.
    std::function<void()> receiveGateDocuments;
    std::function<void()> sendSessions; // file gate, all nodes
    std::function<void()> callNodes;    // IP nodes this installation calls
    std::function<bool(const QString &, const QString &)> runMacro; // file, procedure
    std::function<void()> clearMacroContexts;
    std::function<bool()> holdsBackgroundRight; // right 130, asked anew
};

class TForm1 : public QMainWindow {
    Q_OBJECT
public:
    // The window and its widgets; the start-up is Create().
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override; // FormDestroy

    // The whole start-up; raises AppError prefixed "Ненормальный старт : " on failure.
    void Create();
    // The first step of every end of the program, the window's destruction included: the cycle
    // stops and the step workers end (EndStepWorkers; a headless job lets them finish its work
    // first). Once per window; later calls answer the same.
    StepWorkersEnd EndWorkers();

    CycleStages &stages() { return stages_; }

    // Timer, command "ZEZ-I" and one cycle.
    void tmTimer();
    void btARMClick();
    void RunArmCycle();
    // The next timer's cycle may show the key dialog again (a user signed on again).
    void AskKeyAgain() { keyRefused_ = false; }

    // Splash and caption.
    void ShowSplash();
    // The splash's step before longer work (TfrmLogo::Step) and before short work
    // (TfrmLogo::Note); nothing without a splash.
    void SplashStatus(const QString &text);
    void SplashNote(const QString &text);
    void CloseSplash();
    void UpdateCaption();

    // Status bar panel 2 and the enabling of the day actions.
    void ShowDayStatus();
    // Right 130, the background text of panel 1 and the day status; the full menu rebuild
    // belongs to the main-window commands.
    void ApplyRightsAndMenus();
    // The IP host of a run started with /S, at start and at each sign-on: started while the
    // signed-on user holds right 130 (as read by ApplyRightsAndMenus) and the key opens, stopped
    // with a log line once a user without it signs on.
    void ServeIpHost();

    // Commands "Открытие дня", "Закрытие дня" and "Выход".
    void mmDayOpClick();
    void mmDayClClick();
    void btExitClick();

    QString panelText(int panel) const;
    void setPanelText(int panel, const QString &text);
    QStatusBar *statusBarWidget() const { return sb; }
    QTimer *timer() const { return tm; }
    QAction *actionArm() const { return aARM; }
    QAction *actionDayOpen() const { return aDayOpen; }
    QAction *actionDayClose() const { return aDayClose; }
    int panelWidth(int panel) const;

    GateFile *Gate = nullptr;          // owned; none in the headless run
    TMainCommands *Commands = nullptr; // the fixed commands and the user menu (maincmds)
    IpHostThread *IpHost = nullptr;    // the running IP host, none when not started
    QString ExceptBatch;

protected:
    void closeEvent(QCloseEvent *event) override;   // FormClose
    void showEvent(QShowEvent *event) override;     // FormShow
    void resizeEvent(QResizeEvent *event) override; // FormResize

private:
    void buildWidgets(); // the status bar, the fixed menus and the one-second timer
    void defaultStages();
    void startupSteps();
    void reportDays();
    // A program serving exchange nodes without a background cycle exchanges nothing: said once
    // at start, with the reason.
    void reportBackgroundOff();
    void FormClose();
    void FormShow();
    void FormDestroy();
    void showBackgroundCountdown();
    // The timer's beat while a key dialog waits for its user: the exchange alone (sessions
    // received, sent and called for, received documents and receipts taken in), with the key kept
    // for it, never inside an exchange stage under way; dialog: the number of the one standing.
    void exchangeWhileKeyAsked(quint64 dialog);
    // One exchange stage of a cycle, marked as under way while it runs.
    void exchange(const std::function<void()> &stage);

    CycleStages stages_;
    bool exchangeSkipped_ = false; // the last cycle ran without its key
    bool exchanging_ = false;      // an exchange stage runs
    quint64 saidKeyAskedFor_ = 0;  // the key dialog the exchange alone was said for
    // The key dialog a cycle showed was cancelled or did not open the key: the timer's cycles
    // ask no more until the user asks for a cycle himself or signs on again.
    bool keyRefused_ = false;
    QStatusBar *sb = nullptr;
    QLabel *panels_[3] = {nullptr, nullptr, nullptr};
    QTimer *tm = nullptr;
    QMenu *mmOperations = nullptr;
    QAction *aARM = nullptr;
    QAction *aDayOpen = nullptr;
    QAction *aDayClose = nullptr;
    QAction *aExit = nullptr;
    QAction *mmDropContext = nullptr;
    bool destroyed_ = false;
    std::optional<StepWorkersEnd> workersEnd_;
};

// The one main window, none before its construction.
extern TForm1 *Form1;
// Status bar of the main window once the start-up is complete (macro built-ins write to it).
extern QStatusBar *MainStatusBar;

// The day check of the background cycle: the open day matches the core-banking day.
bool DayMatchesBankDay();
// " memsize  - " and the working-set size of the process in bytes.
QString MemSizeText();
// The root of the window layouts of one installation directory: "2.1/", a digest of the
// directory's path and "/", so that the installations of one system user keep their own
// layouts. Start-up makes it the layout root.
QString InstallationLayoutRoot(const QString &installDir);
// The logon values of [Common] in an installation directory's tarvolt.ini; the schema is the
// user's name in upper case when none is given.
struct ConfigLogon {
    QString Database, UserName, Password, Schema, NlsLang;
};
ConfigLogon ReadConfigLogon(const QString &installDir);
// NLS_LANG of the process's environment made the value given (AMERICAN_CIS.AL32UTF8 when empty),
// written only when it holds another; false when it cannot be set. The program sets it from
// tarvolt.ini before its first thread starts: a write of the environment may free what a getenv()
// of another thread (ICU's, libpq's, the font library's) is reading.
bool SetNlsLang(QString &nlsLang);
// Fills the data module's logon values from tarvolt.ini in the program's directory.
bool ReadConfigFile();
// QVT_ADM: SET_ISUSERADMIN and SET_USERID of the current user.
void SetUserContext();
