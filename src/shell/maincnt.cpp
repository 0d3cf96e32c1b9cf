// The main window TForm1: its widgets, the one-second timer with the background cycle, the
// "ZEZ-I" command, the status bar and the shutdown. The start-up itself is in mainstart.cpp.
#include "maincnt.h"

#include "admin/admin.h"
#include "core/core.h"
#include "dayopcl.h"
#include "db/dberror.h"
#include "db/unitrule.h"
#include "documents/documents.h"
#include "entry.h"
#include "frlogo.h"
#include "maincmds.h"
#include "progend.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenuBar>
#include <QStatusBar>
#include <QTimer>
#include <algorithm>
#include <optional>
#include <unistd.h>

TForm1 *Form1 = nullptr;
QStatusBar *MainStatusBar = nullptr;

namespace {

constexpr int PanelWidth = 200;

QString countdownText() {
    return QStringLiteral("Осталось ") + QString::number(BackgroundCountdown) +
           QStringLiteral(" секунд");
}

// Temporarily shows the hourglass while the IP nodes are called.
class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

} // namespace

bool DayMatchesBankDay() {
    if (NOFERROWIN)
        return true;
    const quint32 open = DateToPacked(OperationalDay);
    if (open == BankDay)
        return true;
    // The core-banking system marks the year's last closing day as December 32.
    return (BankDay & 0xFFFF) == 0x0C20 && (open & 0xFFFF) == 0x0C1F;
}

QString MemSizeText() {
    qint64 bytes = 0;
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (statm.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> parts = statm.readAll().split(' ');
        if (parts.size() > 1)
            bytes = parts[1].toLongLong() * sysconf(_SC_PAGESIZE);
    }
    return QStringLiteral(" memsize  - ") + QString::number(bytes);
}

TForm1::TForm1(QWidget *parent) : QMainWindow(parent) {
    Form1 = this;
    buildWidgets();
    // The start-up's own first steps: the form, the flags, the start directory.
    mmDropContext->setChecked(false);
    StartDir = QDir::currentPath();
    if (!StartDir.endsWith(QLatin1Char('/')))
        StartDir += QLatin1Char('/');
    Stopping = false;
    Gate = nullptr;
    IpHost = nullptr;
}

TForm1::~TForm1() {
    FormDestroy();
    if (Form1 == this)
        Form1 = nullptr;
    if (MainStatusBar == sb)
        MainStatusBar = nullptr;
}

void TForm1::buildWidgets() {
    setObjectName(QStringLiteral("Form1"));
    resize(900, 600);

    sb = new QStatusBar(this);
    sb->setObjectName(QStringLiteral("sb"));
    sb->setSizeGripEnabled(false);
    setStatusBar(sb);
    for (int i = 0; i < 3; ++i) {
        panels_[i] = new QLabel(sb);
        panels_[i]->setObjectName(QStringLiteral("sbPanel%1").arg(i));
        // Panel 1 takes what the window leaves beside the others (FormResize).
        if (i == 1)
            panels_[i]->setMinimumWidth(0);
        else
            panels_[i]->setFixedWidth(PanelWidth);
        panels_[i]->setFrameShape(QFrame::StyledPanel);
        sb->addWidget(panels_[i], i == 1 ? 1 : 0);
    }
    // Panel 3: the signed-on user, shown once a user has signed on.
    auto *user = new QLabel(sb);
    user->setObjectName(QStringLiteral("sbPanel3"));
    user->setFrameShape(QFrame::StyledPanel);
    sb->addWidget(user);
    user->hide();

    tm = new QTimer(this);
    tm->setObjectName(QStringLiteral("tm"));
    tm->setInterval(1000);
    // Queued, so that the beat runs after the timer's own event has returned: a timer does not
    // fire again inside its own event, and a key dialog a cycle opens stands as long as its user
    // lets it, while the beats that come meanwhile run the exchange.
    connect(tm, &QTimer::timeout, this, &TForm1::tmTimer, Qt::QueuedConnection);

    mmOperations = menuBar()->addMenu(QStringLiteral("Операции"));
    aARM = mmOperations->addAction(QStringLiteral("ZEZ-I"));
    aARM->setObjectName(QStringLiteral("aARM"));
    // Its hot key starts a cycle from whichever window of the program is active.
    aARM->setShortcutContext(Qt::ApplicationShortcut);
    connect(aARM, &QAction::triggered, this, [this] { btARMClick(); });
    mmOperations->addSeparator();
    QMenu *days = mmOperations->addMenu(QStringLiteral("Открытие / Закрытие дня"));
    aDayOpen = days->addAction(QStringLiteral("Открытие дня"));
    aDayOpen->setObjectName(QStringLiteral("mmDayOp"));
    connect(aDayOpen, &QAction::triggered, this, [this] { mmDayOpClick(); });
    aDayClose = days->addAction(QStringLiteral("Закрытие дня"));
    aDayClose->setObjectName(QStringLiteral("mmDayCl"));
    connect(aDayClose, &QAction::triggered, this, [this] { mmDayClClick(); });

    QMenu *admin = menuBar()->addMenu(QStringLiteral("Администрирование"));
    mmDropContext = admin->addAction(QStringLiteral("Сброс контекста "));
    mmDropContext->setObjectName(QStringLiteral("mmDropContext"));
    mmDropContext->setCheckable(true);

    QMenu *misc = menuBar()->addMenu(QStringLiteral("Разное"));
    misc->addSeparator();
    aExit = misc->addAction(QStringLiteral("Выход"));
    aExit->setObjectName(QStringLiteral("aExit"));
    connect(aExit, &QAction::triggered, this, [this] { btExitClick(); });
    Commands = new TMainCommands(this);
}

namespace {

QLabel *userPanel(const QStatusBar *sb) {
    return sb->findChild<QLabel *>(QStringLiteral("sbPanel3"));
}

// Panel 1 takes what the window leaves beside the others.
void followWidth(const QWidget *window, QLabel *const panels[3], const QLabel *user) {
    int others = 100; // the status bar's own margins and spacing
    for (const QLabel *p : std::initializer_list<const QLabel *>{panels[0], panels[2], user})
        if (!p->isHidden())
            others += p->width();
    panels[1]->setMaximumWidth(qMax(0, window->width() - others));
}

} // namespace

QString TForm1::panelText(int panel) const {
    return (panel == 3 ? userPanel(sb) : panels_[panel])->text();
}

void TForm1::setPanelText(int panel, const QString &text) {
    QLabel *label = panel == 3 ? userPanel(sb) : panels_[panel];
    label->setText(text);
    if (panel == 1)
        return;
    // The other panels show their whole text: at least their usual width, wider for a long
    // text; the user's panel is as wide as its text.
    const int textWidth = label->fontMetrics().horizontalAdvance(text) + 2 * label->frameWidth() +
                          2 * label->margin() + 8;
    label->setFixedWidth(panel == 3 ? textWidth : std::max(PanelWidth, textWidth));
    if (panel == 3)
        label->setVisible(!text.isEmpty());
    followWidth(this, panels_, userPanel(sb));
}

int TForm1::panelWidth(int panel) const {
    return (panel == 3 ? userPanel(sb) : panels_[panel])->width();
}

void TForm1::showBackgroundCountdown() {
    setPanelText(1, countdownText());
}

namespace {

// The documents' move mark taken before a cycle; once the cycle is over and Busy cleared, the
// open document lists read their rows again when documents moved meanwhile. A database out of
// reach is said by the database layer, once for the outage.
class ListsFollowCycle {
public:
    ListsFollowCycle() : before_(mark()) {}
    // Also after a cycle that failed part way: what it moved before the failure stays moved.
    void refresh() const {
        if (HeadlessMode || mark() == before_)
            return;
        try {
            RefreshOpenDocumentLists();
        } catch (const std::exception &e) {
            tell(e);
        }
    }

private:
    static qint64 mark() {
        if (HeadlessMode || !DM || !DM->OSMain.isOpen())
            return 0;
        try {
            return DocumentMovesMark();
        } catch (const std::exception &e) {
            tell(e);
            return -1;
        }
    }
    static void tell(const std::exception &e) {
        LogFailure(QStringLiteral("Обновление списков после фоновой обработки: "), e);
    }
    qint64 before_;
};

} // namespace

void TForm1::tmTimer() {
    if (!BackgroundAllowed || BackgroundPaused || SLEEPTIME == 0)
        return;
    if (const quint64 dialog = KeyDialogWaiting()) {
        exchangeWhileKeyAsked(dialog);
        return;
    }
    if (Busy)
        return;
    if (--BackgroundCountdown > 0) {
        showBackgroundCountdown();
        return;
    }
    BackgroundCountdown = SLEEPTIME;
    AutoProcessing = true;
    std::optional<ListsFollowCycle> lists;
    try {
        if (OperationalDay.isNull()) {
            LogMessage(
                QStringLiteral("Попытка запустить сеанс фоновой обработки при неоткрытом дне"));
            showBackgroundCountdown();
            AutoProcessing = false;
            return;
        }
        if (!DayMatchesBankDay()) {
            LogMessage(QStringLiteral("Попытка запустить сеанс фоновой обработки при "
                                      "несовпадении открытого дня с банковским"));
            showBackgroundCountdown();
            AutoProcessing = false;
            return;
        }
        if (!stages_.holdsBackgroundRight()) {
            LogMessage(QStringLiteral("Отобрали право запуска АРМ-Х"));
            AutoProcessing = false;
            if (HeadlessMode)
                throw AppError(QStringLiteral("Нет права запуска АРМ-Х"));
            return;
        }
        LogMessage(QStringLiteral("Сеанс фоновой обработки...") + MemSizeText());
        setPanelText(1, QStringLiteral("Фоновая обработка..."));
        const bool refresh = RefreshRequested;
        const bool exit = ExitRequested;
        RefreshRequested = false;
        ExitRequested = false;
        lists.emplace();
        Busy = true;
        if (PERIODCACHCLEARING != 0) {
            if (PERIODCACHCLEARING < 0 || PERIODCACHCLEARING > 23)
                throw AppError(QStringLiteral("Недопустимый период сброса контекстов: ") +
                               QString::number(PERIODCACHCLEARING) + QStringLiteral(" ч."));
            const QDateTime now = QDateTime::currentDateTime();
            if (LastContextDrop.addSecs(qint64(PERIODCACHCLEARING) * 3600) < now) {
                LogFormat("Сброс всех контекстов");
                stages_.clearMacroContexts();
                LastContextDrop = now;
            }
        }
        RunArmCycle();
        RefreshRequested = refresh;
        ExitRequested = exit;
        AutoProcessing = false;
        Busy = false;
        showBackgroundCountdown();
        lists->refresh();
    } catch (const std::exception &e) {
        LogFailure(QStringLiteral("Ошибка выполнения фоновой обработки - "), e);
        AutoProcessing = false;
        Busy = false;
        if (lists)
            lists->refresh();
    }
}

void TForm1::exchangeWhileKeyAsked(quint64 dialog) {
    if (HeadlessMode || exchanging_)
        return;
    if (--BackgroundCountdown > 0) {
        showBackgroundCountdown();
        return;
    }
    BackgroundCountdown = SLEEPTIME;
    if (OperationalDay.isNull() || !DayMatchesBankDay() || !stages_.exchangeKeyReady())
        return;
    // The gate and the calls write through sessions of their own: a transaction of the shared
    // session (a macro's that asks for a key after it wrote) could hold rows they wait for, while
    // the thread that would end it waits for them.
    const bool inUnit = DM && DM->OSMain.isOpen() && DM->OSMain.inTransaction();
    // Said once for each dialog, also for one shown the moment the one before it was closed.
    if (saidKeyAskedFor_ != dialog) {
        saidKeyAskedFor_ = dialog;
        LogMessage(inUnit ? QStringLiteral("Ожидается ввод ключа внутри незавершенной транзакции: "
                                           "прием и отправка сеансов ждут ответа")
                          : QStringLiteral("Ожидается ввод ключа: до ответа выполняются только "
                                           "прием и отправка сеансов"));
    }
    if (inUnit)
        return;
    // Nothing of this pass asks for a key: a dialog over the dialog would stop it again.
    const SignInWithheld noKeyAsked;
    try {
        for (const auto *stage : {&stages_.receiveSessions, &stages_.callNodes,
                                  &stages_.receiveGateDocuments, &stages_.sendSessions}) {
            if (Stopping)
                return;
            if (*stage)
                exchange(*stage);
        }
    } catch (const std::exception &e) {
        LogFailure(QStringLiteral("Ошибка выполнения фоновой обработки - "), e);
    }
}

void TForm1::exchange(const std::function<void()> &stage) {
    exchanging_ = true;
    struct Clear {
        bool &flag;
        ~Clear() { flag = false; }
    } clear{exchanging_};
    stage();
}

void TForm1::btARMClick() {
    if (Busy)
        return;
    if (OperationalDay.isNull()) {
        MessageOrLog(QStringLiteral("Не могу запустить ZEZ-I при неоткрытом дне!"),
                     QStringLiteral("Ошибка"), MbIconError);
        LogMessage(QStringLiteral("Попытка запустить ZEZ-I при неоткрытом дне"));
        return;
    }
    if (!DayMatchesBankDay()) {
        MessageOrLog(
            QStringLiteral("Не могу запустить ZEZ-I при несовпадении открытого дня с банковским!"),
            QStringLiteral("Ошибка"), MbIconError);
        LogMessage(
            QStringLiteral("Попытка запустить ZEZ-I при несовпадении открытого дня с банковским"));
        return;
    }
    if (!stages_.holdsBackgroundRight()) {
        LogMessage(QStringLiteral("Отобрали право запуска АРМ-Х"));
        // A headless run that cannot run its cycle must not end as a success.
        if (HeadlessMode)
            throw AppError(QStringLiteral("Нет права запуска АРМ-Х"));
        return;
    }
    LogMessage(QStringLiteral("Запуск ZEZ-I"));
    const ListsFollowCycle lists;
    try {
        Busy = true;
        ExitRequested = false;
        RefreshRequested = false;
        struct ClearBusy {
            ~ClearBusy() { Busy = false; }
        } clearBusy;
        RunArmCycle();
    } catch (...) {
        lists.refresh();
        throw;
    }
    lists.refresh();
}

void TForm1::RunArmCycle() {
    // Whatever the cycle moves is the background processing's, under right 130, asked where the
    // cycle starts; no window's.
    const db::ActingFor background(db::ActingFor::Background{});
    // The key is asked for at most once in a cycle: a cancelled or failed sign-in stands for the
    // whole cycle, and what it held back is logged once at its end.
    SignInRound round;
    // After a key dialog the user cancelled (or whose key did not open) the timer's cycles show
    // it no more: it comes back when he asks for a cycle himself or signs on again.
    std::optional<SignInWithheld> unasked;
    if (keyRefused_ && AutoProcessing)
        unasked.emplace();
    // Without a signed-in plug-in the cycle does what needs no key: its steps that sign wait
    // (conversion of received records and other steps run; a step that signs fails on its
    // documents; documents whose signatures a step checks wait where they are). The exchange
    // goes on with the key the program keeps for it (the one it first signed in with), whoever
    // is signed on now; without one it waits too.
    // A headless run, which runs the steps alone, does the same and then fails: what needed the
    // key was left undone.
    const bool keyReady = stages_.initAllCryptPlugins();
    if (keyReady)
        keyRefused_ = false;
    else if (!unasked && !BatchSignIn && !HeadlessMode)
        keyRefused_ = true;
    const bool exchangeReady = keyReady || stages_.exchangeKeyReady();
    // Said when the exchange starts being skipped and when it resumes, not at every cycle; a
    // headless run has no exchange to skip.
    if (!HeadlessMode && exchangeReady == exchangeSkipped_) {
        exchangeSkipped_ = !exchangeReady;
        LogMessage(exchangeReady ? QStringLiteral("Криптоплагины готовы к работе: прием и "
                                                  "отправка сеансов возобновлены")
                                 : QStringLiteral("Криптоплагины не готовы к работе: прием и "
                                                  "отправка сеансов пропущены"));
    }
    if (!stages_.stepsLoaded()) {
        const int loaded = stages_.loadSteps(HeadlessStateCode);
        if (HeadlessStateCode != 0 && loaded == 0)
            throw AppError(QStringLiteral("Не найден шаг состояния ") +
                           QString::number(HeadlessStateCode));
    }
    Stopping = false;
    auto stop = [] { return Stopping.load(); };
    if (!HeadlessMode) {
        if (!MACROBEFOREARM.isEmpty())
            stages_.runMacro(MACROBEFOREARM, QStringLiteral("BeforeARM"));
        if (stop())
            return;
        if (exchangeReady)
            exchange(stages_.receiveSessions);
        if (stop())
            return;
        stages_.receiveOldGateRecords();
        if (stop())
            return;
    }
    stages_.runSteps();
    if (HeadlessMode && !keyReady)
        throw AppError(QStringLiteral("Криптоплагины не готовы к работе: шаги состояния %1 "
                                      "выполнены без ключа подписи, документы, которым он нужен, "
                                      "не обработаны")
                           .arg(HeadlessStateCode));
    if (!HeadlessMode) {
        if (stop())
            return;
        if (exchangeReady)
            exchange(stages_.sendSessions);
        if (stop())
            return;
        if (exchangeReady) {
            WaitCursor hourglass;
            exchange(stages_.callNodes);
        }
        if (stop())
            return;
        if (!MACRODURINGARM.isEmpty())
            stages_.runMacro(MACRODURINGARM, QStringLiteral("DuringARM"));
        for (const auto *stage : {&stages_.receiveSessions, &stages_.receiveOldGateRecords,
                                  &stages_.runSteps, &stages_.sendSessions}) {
            if (stop())
                return;
            if (stage == &stages_.receiveSessions || stage == &stages_.sendSessions) {
                if (exchangeReady)
                    exchange(*stage);
            } else {
                (*stage)();
            }
        }
        if (stop())
            return;
        if (!MACROAFTERARM.isEmpty())
            stages_.runMacro(MACROAFTERARM, QStringLiteral("AfterARM"));
    }
    // a macro of the cycle asked the program to end (ExitScreen)
    if (ExitRequested)
        EndProgram(QString());
}

void TForm1::ShowSplash() {
    if (SplashWindow || HeadlessMode)
        return;
    SplashWindow = new TfrmLogo();
    SplashWindow->show();
}

void TForm1::SplashStatus(const QString &text) {
    if (!HeadlessMode && SplashWindow)
        SplashWindow->Step(text);
}

void TForm1::SplashNote(const QString &text) {
    if (!HeadlessMode && SplashWindow)
        SplashWindow->Note(text);
}

void TForm1::CloseSplash() {
    if (!SplashWindow)
        return;
    SplashWindow->close();
    delete SplashWindow;
    SplashWindow = nullptr;
}

void TForm1::UpdateCaption() {
    QString caption =
        MODULENAME + QStringLiteral(" (узел ") + QString::number(OWNNODE) + QLatin1Char(')');
    if (!ARMS.isEmpty()) {
        if (ARMSList.isEmpty())
            caption += QStringLiteral(" -- АРМы не заданы");
        else if (ARMSList.size() == 1)
            caption += QStringLiteral(" -- АРМ ") + ARMS;
        else
            caption += QStringLiteral(" -- АРМы ") + ARMS;
    }
    setWindowTitle(caption);
}

void TForm1::ApplyRightsAndMenus() {
    BackgroundAllowed = stages_.holdsBackgroundRight();
    SetWorkBeatUser(CurrentUserId);
    if (HeadlessMode)
        return;
    aARM->setEnabled(BackgroundAllowed);
    if (SLEEPTIME != 0 && BackgroundAllowed) {
        BackgroundCountdown = SLEEPTIME;
        setPanelText(1, BackgroundPaused ? QStringLiteral("Фоновая обработка приостановлена")
                                         : countdownText());
    } else {
        setPanelText(1, QStringLiteral("Нет фоновой обработки"));
    }
    setPanelText(3, CurrentUserId.isEmpty() ? QString()
                                            : QStringLiteral("Пользователь: ") + CurrentUserId);
    Commands->ApplyRightsAndMenus();
    ShowDayStatus();
}

void TForm1::btExitClick() {
    if (AskOkCancel(QStringLiteral("Выйти из программы ?"), QStringLiteral("Выход")))
        close();
}

void TForm1::closeEvent(QCloseEvent *event) {
    FormClose();
    QMainWindow::closeEvent(event);
    // the run ends with the main window, whatever other windows (the log window) are open
    if (event->isAccepted())
        QCoreApplication::quit();
}

void TForm1::showEvent(QShowEvent *event) {
    QMainWindow::showEvent(event);
    FormShow();
}

void TForm1::resizeEvent(QResizeEvent *event) {
    QMainWindow::resizeEvent(event);
    followWidth(this, panels_, userPanel(sb));
}
