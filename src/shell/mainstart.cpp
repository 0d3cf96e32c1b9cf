// The start-up of the main window TForm1 in its fixed order, the services a background cycle
// calls, the window's close and destruction, and the operational-day commands.
#include "maincnt.h"

#include "admin/admin.h"
#include "core/core.h"
#include "dayopcl.h"
#include "db/address.h"
#include "db/contextuser.h"
#include "db/packages.h"
#include "db/processlogin.h"
#include "db/query.h"
#include "db/session.h"
#include "db/unitrule.h"
#include "documents/documents.h"
#include "entry.h"
#include "exchange/exchange.h"
#include "forms/forms.h"
#include "frabout.h"
#include "frlogin.h"
#include "frlogo.h"
#include "maincmds.h"
#include "mainlinks.h"
#include "progend.h"
#include "server/server.h"
#include "steps/steps.h"

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLayout>
#include <QStatusBar>
#include <QSysInfo>
#include <QTimer>
#include <unistd.h>

namespace {

db::Session &shared() {
    return DM->OSMain;
}

// One QVT_ADM procedure with its one argument.
void callAdm(const QString &procedure, const QVariant &value) {
    db::Packages::call(shared(), QStringLiteral("QVT_ADM.") + procedure,
                       {{QStringLiteral("P_VALUE"), value}});
}

// The computer's name when it can be read, and the login of the account the process runs as
// (empty when the system's user database has none for it).
void GetMachineAndUser(QString &computer, QString &user) {
    const QString host = QSysInfo::machineHostName();
    if (!host.isEmpty())
        computer = host;
    user = db::processLogin();
}

} // namespace

// A missing key yields an empty string and no error here; startupSteps refuses an empty database
// or user name. Nothing global is touched, so the logon can be read without changing DM.
ConfigLogon ReadConfigLogon(const QString &installDir) {
    const IniFile ini(installDir + QStringLiteral("/tarvolt.ini"));
    const QString common = QStringLiteral("Common");
    ConfigLogon logon;
    logon.Database = ini.value(common, QStringLiteral("DATABASE"), {});
    logon.UserName = ini.value(common, QStringLiteral("USERNAME"), {});
    logon.Password = ini.value(common, QStringLiteral("_PASSWORD_"), {});
    logon.Schema = ini.value(common, QStringLiteral("SHEMA"), {}).toUpper();
    // Without SHEMA the schema is the user name in upper case: USERNAME=scott gives SCOTT.
    if (logon.Schema.isEmpty())
        logon.Schema = logon.UserName.toUpper();
    logon.NlsLang = ini.value(common, QStringLiteral("NLSLANG"), {});
    return logon;
}

// An empty argument is replaced by the default in the caller's own string, so DM->NlsLang
// afterwards shows the value in force. start-up calls this before it opens the database session.
bool SetNlsLang(QString &nlsLang) {
    if (nlsLang.isEmpty())
        nlsLang = QStringLiteral("AMERICAN_CIS.AL32UTF8");
    const QByteArray value = nlsLang.toLocal8Bit();
    // The environment is written only when the value differs; false therefore means that the write
    // itself failed.
    return qgetenv("NLS_LANG") == value || qputenv("NLS_LANG", value);
}

// This copies the values without judging them; the checks with their messages stand in
// startupSteps.
bool ReadConfigFile() {
    const ConfigLogon logon = ReadConfigLogon(ProgramDirectory());
    DM->Database = logon.Database;
    DM->UserName = logon.UserName;
    DM->Password = logon.Password;
    DM->Schema = logon.Schema;
    DM->NlsLang = logon.NlsLang;
    return true;
}

// This reads CurrentUserId and CurrentUserIsAdmin, so it has to follow the sign-on. The session's
// own context is set first, then the same two values are published for the other threads'
// sessions.
void SetUserContext() {
    callAdm(QStringLiteral("SET_ISUSERADMIN"), CurrentUserIsAdmin ? 1 : 0);
    callAdm(QStringLiteral("SET_USERID"), CurrentUserId);
    // The sessions of the worker threads (the gates, the IP host) work for him from now on.
    db::publishContextUser(CurrentUserId, CurrentUserIsAdmin);
}

// The services become replaceable callables in stages_. The lambdas that use Gate test it at each
// call, because this runs before startupSteps creates it, a headless run never does, and
// FormDestroy sets it back to null.
void TForm1::defaultStages() {
    stages_.initAllCryptPlugins = [] { return mainlinks::initAllCryptPlugins(); };
    stages_.exchangeKeyReady = [] { return mainlinks::exchangeKeyReady(); };
    stages_.stepsLoaded = [] { return StepsLoaded(); };
    stages_.loadSteps = [](int state) { return LoadSteps(state); };
    stages_.runSteps = [] { RunSteps(); };
    stages_.receiveSessions = [this] {
        if (Gate)
            Gate->ReceiveSessions(0);
    };
    // The two receiving stages share one function: this one passes a macro runner for the records,
    // while receiveGateDocuments passes the gate's work session and an empty runner.
    stages_.receiveOldGateRecords = [] { ReceiveOldGateRecords(mainlinks::runGateRecordMacro); };
    stages_.receiveGateDocuments = [this] {
        if (Gate)
            ReceiveOldGateRecords(Gate->WorkSession(), {});
    };
    stages_.sendSessions = [this] {
        if (Gate)
            Gate->SendSessions(0);
    };
    stages_.callNodes = [] { CallNodes(0); };
    stages_.runMacro = [](const QString &file, const QString &proc) {
        return mainlinks::runMacro(file, proc);
    };
    stages_.clearMacroContexts = [] { mainlinks::clearMacroCache(); };
    // The right is looked up when the stage is called; the BackgroundAllowed flag is not consulted
    // here.
    stages_.holdsBackgroundRight = [] {
        return HasRight(GetRightIdByCode(BackgroundRightCode)) != 0;
    };
}

// This wraps startupSteps: any standard exception from a step takes down the splash and comes out
// as an AppError with a common prefix. StartupComplete then stays false, which keeps FormClose
// from saving a layout.
void TForm1::Create() {
    defaultStages();
    ShowSplash();
    // Override cursors stack, so this one needs exactly one restore: startupSteps does it near its
    // end, the handler below does it after a failure.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QApplication::processEvents();
    try {
        startupSteps();
    } catch (const std::exception &e) {
        QApplication::restoreOverrideCursor();
        CloseSplash();
        throw AppError(QStringLiteral("Ненормальный старт : ") + ExceptionText(e));
    }
    // From here on every write of the workstation runs in a unit of work, and none begun
    // outside one is left open when control returns to the user.
    db::requireUnits(DM->OSMain, true);
    // The dispatcher emits aboutToBlock whenever the event loop is about to wait, which is the
    // moment control goes back to the user. DM is tested at each signal because it may already be
    // gone while the dispatcher still runs.
    connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, this,
            [] {
                if (DM)
                    db::endLeftOver(DM->OSMain);
            });
    StartupComplete = true;
}

// The order matters: the configuration leads to the session, the session to the settings, and
// these decide which services start. Sign-on comes after the banking interface is loaded, and the
// day, menus and host come after sign-on. A step that cannot go on throws and leaves the reporting
// to Create.
void TForm1::startupSteps() {
    GetMachineAndUser(ComputerName, WindowsUserName);
    // The binding comes first because the macro cache and LoadPostingEngine further down both work
    // with it.
    mainlinks::loadMacroEngine();

    SplashStatus(QStringLiteral("обработка файла конфигурации"));
    ReadConfigFile();
    const QString programDir = ProgramDirectory();
    // Relative paths count from the program's folder after this. A DATABASE given as a bare file
    // name is thus looked for there by the existence check below, wherever the program was started
    // from.
    if (!QDir::setCurrent(programDir))
        throw AppError(QStringLiteral("Не удалось изменить текущий каталог на ") + programDir);
    LayoutRoot = InstallationLayoutRoot(programDir);
    LoadStoredPassword(DM->Password);
    if (DM->Database.isEmpty())
        throw AppError(QStringLiteral("В конфигурационном файле не указано имя БД!") +
                       QDir::currentPath());
    if (DM->UserName.isEmpty())
        throw AppError(QStringLiteral("В конфигурационном файле не указано имя пользователя!"));
    if (!SetNlsLang(DM->NlsLang))
        throw AppError(QStringLiteral("Невозможно установить переменную NLS_LANG"));

    SplashStatus(QStringLiteral("Установка соединения с БД"));
    // A missing file would be opened as a new, empty database.
    if (!db::isPostgresAddress(DM->Database) &&
        !DM->Database.startsWith(QLatin1String("file:"), Qt::CaseInsensitive) &&
        !QFileInfo::exists(DM->Database))
        throw AppError(QStringLiteral("Не найден файл базы данных %1, указанный в tarvolt.ini "
                                      "(DATABASE)")
                           .arg(QFileInfo(DM->Database).absoluteFilePath()));
    // The packages are registered before the session opens, so that they are in place for the
    // first QVT_ADM call below.
    server::registerPackages();
    OpenStartSession(shared(), DM->Database, DM->Schema, DM->UserName, DM->Password);

    SplashNote(QStringLiteral("Получение информации о версии"));
    ReadVersionInfo();

    SplashNote(QStringLiteral("Инициализация контекста БД"));
    callAdm(QStringLiteral("SET_SHEMA"), DM->Schema);
    callAdm(QStringLiteral("SET_MODULE"), QStringLiteral("Tarvoltine"));
    callAdm(QStringLiteral("SET_COMPUTERNAME"), ComputerName);

    // The settings are loaded only now, as they come from a database table; code that depends on
    // NOFERROWIN, FRNABS, MACRODIR or the like belongs below this line.
    if (!LoadSettings())
        throw AppError(QStringLiteral("Не могу прочитать настройки из таблицы Setup! ") +
                       SettingsRefusal());
    // A database put back to an older copy goes on numbering its payments above those that left
    // the installation since.
    SentNumbersFile = programDir + QStringLiteral("/tarvolt.sent");
    const qint64 numberedFrom = ContinuePaymentNumbering(shared(), SentNumbersFile, DM->Database);
    // The numbering may leave a transaction open or not, so the commit is conditional. It closes
    // the work before the rest of the start goes on.
    if (shared().inTransaction())
        shared().commit();
    if (numberedFrom > 0)
        LogMessage(QStringLiteral("Нумерация платежных документов продолжена с %1: документы с "
                                  "меньшими номерами уже отправлены из этой установки, а в базе "
                                  "данных их нет (база восстановлена из копии?)")
                       .arg(numberedFrom));
    ExceptBatch = EXCEPTBATCH;
    callAdm(QStringLiteral("SET_NOFWN"), NOFERROWIN ? 1 : 0);
    callAdm(QStringLiteral("SET_ISFRNABS"), FRNABS ? 1 : 0);
    callAdm(QStringLiteral("SET_DISABLEAUDIT"), SettingToInt(DISABLEAUDIT).value_or(0));
    if (FULLTRACE)
        InstallSqlTrace();
    // The start stops here, before the macro cache is given MACRODIR and TEMPDIR.
    if (MissingDirCount != 0)
        throw AppError(QStringLiteral("Нет всех нужных каталогов!"));

    SplashStatus(QStringLiteral("Инициализация криптоплагинов"));
    mainlinks::loadCryptoPlugins();
    QString pluginInfo;
    // A missing plug-in is reported but does not end the start: the work that needs no key can
    // still be done.
    if (!mainlinks::activeCryptPlugin(pluginInfo))
        MessageOrLog(QStringLiteral("Не инициирован ни один криптоплагин"),
                     QStringLiteral("Ошибка"), MbIconError);
    else
        setPanelText(0, pluginInfo);

    // In a headless run Gate stays null, which the stages and FormDestroy allow for.
    if (!HeadlessMode) {
        SplashNote(QStringLiteral("Инициализация файлового шлюза"));
        Gate = new GateFile(DM->Schema);
        Gate->Start();
    }

    SplashNote(QStringLiteral("Инициализация KAV"));
    // This needs the binding loaded at the top and the directories from the settings. The send
    // step and the form designer are linked once the cache and its registrations exist.
    mainlinks::startMacroCache(MACRODIR, TEMPDIR);
    mainlinks::linkSendStep();
    mainlinks::linkFormDesigner();

    // With NOFERROWIN neither interface is loaded. Otherwise FRNABS chooses between the foreign
    // interface, whose bank day arrives with frnAbsLogin, and the posting engine, which tells its
    // bank day right here. Both come before the sign-on, because frnAbsLogin calls the loaded
    // functions.
    if (!NOFERROWIN) {
        if (FRNABS) {
            SplashStatus(QStringLiteral("Старт сопряжения с внешней АБС"));
            mainlinks::loadFrnAbs();
        } else {
            SplashStatus(QStringLiteral("Инициализация машины проводок"));
            LoadPostingEngine(mainlinks::macroEngine());
            BankDay = PostingEngineBankDay();
        }
    }

    SplashStatus(QStringLiteral("Регистрация пользователя"));
    // The window takes its style and lays itself out while the sign-on's digest may still be
    // worked out on its thread: its showing has that done.
    if (!HeadlessMode) {
        ensurePolished();
        if (layout())
            layout()->activate();
    }
    // A refused sign-on leaves through ProcessExit with code -1 and not through an AppError, as
    // there is no fault to describe.
    if (!LoginUser(shared()))
        throw ProcessExit{-1};
    // The sign-on's password of the command line or environment is needed no more.
    WipeSecret(BatchPassword);

    SplashNote(QStringLiteral("Инициализация контекста пользователя"));
    // The user's context goes to the database before the open day is read, so the queries from
    // here on run under the signed-on user.
    SetUserContext();

    SplashNote(QStringLiteral("Получение операционного дня"));
    OperationalDay = ReadOpenDay(shared());

    LogMessage(QStringLiteral("Начало работы"));
    SplashNote(QStringLiteral("Восстановление немодальных экранов"));
    mainlinks::loadFormPlacement(this, QStringLiteral("MainForm"));
    LogMessage(QStringLiteral("Версия: ") + mainlinks::productVersion());
    ShowDayStatus();
    // In an unattended run this may throw and so end the start, before menus, host and work beat
    // exist.
    reportDays();

    SplashStatus(QStringLiteral("Инициализация главного меню"));
    ApplyRightsAndMenus();
    reportBackgroundOff();

    // The key of /U is the installation's in the exchange for the run: opened at the start, it
    // stays so whoever signs on again before the first cycle.
    if (BatchSignIn && !HeadlessMode)
        mainlinks::initAllCryptPlugins();
    ServeIpHost();

    UpdateCaption();
    // Each program keeps its own row alive: it lists the programs at work on the installation,
    // and carries the request to end to the program, which ends by its one end at once.
    SetWorkEndHook([](const QString &reason) { RequestProgramEnd(reason); });
    // The hook is set before the beat starts, so even a request to end that arrives with the first
    // beat finds its receiver.
    StartWorkBeat(DM->Database, DM->Schema, DM->UserName, DM->Password);
    QApplication::restoreOverrideCursor();
    // The timer starts only once the services above are up; EndWorkers stops it again.
    tm->start();
    MainStatusBar = sb;
    mainlinks::registerMacroStatusBar(sb);
    CloseSplash();
}

// This may be called repeatedly and brings the host in line with the current user's right: it
// stops a running host when the right is missing, leaves a running one alone when the right is
// there, and starts one otherwise. A HOSTPORT of 0 means that no host is wanted.
void TForm1::ServeIpHost() {
    if (HeadlessMode || !IpHostMode || HOSTPORT == 0)
        return;
    // The host serves the nodes' calls as the background cycle does its exchange: under the
    // signed-on user's right to run it.
    if (!BackgroundAllowed) {
        const QString reason =
            QStringLiteral("у пользователя %1 нет права \"Запуск фоновой обработки\"")
                .arg(CurrentUserId);
        if (IpHost) {
            StopIpHost(IpHost);
            IpHost = nullptr;
            LogMessage(QStringLiteral("Хост IP остановлен: ") + reason);
        } else {
            LogMessage(QStringLiteral("Хост IP не запущен: ") + reason);
        }
        return;
    }
    if (IpHost)
        return;
    SplashStatus(QStringLiteral("Старт хоста IP"));
    // The host starts only with a working active plug-in. After a refusal IpHost stays null, so
    // the next call tries again.
    if (mainlinks::checkActiveCryptPlugin())
        IpHost = StartIpHost(HOSTPORT);
    else
        LogMessage(
            QStringLiteral("Старт хоста IP: старт без инициализации криптоплагина невозможен!"));
}

// The line is written only where it tells something: not in a headless run, not while the
// background cycle is on, and not when there are no exchange nodes to miss.
void TForm1::reportBackgroundOff() {
    if (HeadlessMode || (SLEEPTIME != 0 && BackgroundAllowed))
        return;
    const QList<int> nodes =
        ExchangeNodeCodes(shared(), ExchangeSettings::FromSettings(shared().schema()));
    if (nodes.isEmpty())
        return;
    QStringList numbers;
    for (int node : nodes)
        numbers << QString::number(node);
    // When both causes apply, only SLEEPTIME is named, since the right would change nothing while
    // it is 0. For nodes 3 and 7 the message lists "3, 7".
    const QString reason =
        SLEEPTIME == 0 ? QStringLiteral("SLEEPTIME = 0, \"Настройки системы\"")
                       : QStringLiteral("у пользователя %1 нет права \"Запуск фоновой обработки\"")
                             .arg(CurrentUserId);
    LogMessage(QStringLiteral("Фоновая обработка выключена (%1): узлы %2 не вызываются, сеансы "
                              "файлового шлюза не принимаются и не отправляются, принятые "
                              "документы не обрабатываются")
                   .arg(reason, numbers.join(QStringLiteral(", "))));
}

// The same findings have two outcomes: an unattended run has nobody to answer a warning, so it
// throws and the start fails; otherwise the user is warned and may go on.
void TForm1::reportDays() {
    if (!OperationalDay.isNull()) {
        LogMessage(QStringLiteral("Открыт день ") + DateText(OperationalDay));
    } else {
        LogMessage(QStringLiteral("День не открыт"));
        if (Unattended())
            throw AppError(QStringLiteral("Операционный день не открыт"));
        MessageOrLog(QStringLiteral("Операционный день не открыт"),
                     QStringLiteral("Предупреждение"), MbIconWarning);
    }
    // Without a banking interface there is no bank day to show or compare.
    if (NOFERROWIN)
        return;
    if (FRNABS)
        LogMessage(QStringLiteral("Работа с чужой АБС"));
    LogMessage(QStringLiteral("Банковский день ") + DateText(PackedToDate(BankDay)));
    // Both days are compared in packed form. A day that is not open is left out, because it was
    // reported above and would always differ.
    if (!OperationalDay.isNull() && DateToPacked(OperationalDay) != BankDay) {
        const QString text = QStringLiteral("Открытый операционный день не совпадает с банковским");
        if (Unattended())
            throw AppError(text);
        MessageOrLog(text, QStringLiteral("Предупреждение"), MbIconWarning);
    }
}

void TForm1::ShowDayStatus() {
    if (HeadlessMode)
        return;
    QString text = QStringLiteral("Опер.день: ");
    if (OperationalDay.isNull()) {
        // An action is enabled only if it is visible, so a command hidden from the user does not
        // become active through the day's state. Opening and closing are never enabled together.
        aDayOpen->setEnabled(aDayOpen->isVisible());
        aDayClose->setEnabled(false);
        text += QStringLiteral("не открыт");
    } else {
        aDayOpen->setEnabled(false);
        aDayClose->setEnabled(aDayClose->isVisible());
        text += DateText(OperationalDay);
    }
    // A BankDay of 0 stands for no known bank day, and that part of the text is then left out.
    if (BankDay != 0)
        text += QStringLiteral("  День в АБС: ") + DateText(PackedToDate(BankDay));
    setPanelText(2, text);
}

// The right is asked twice: by MayAct before anything happens, and again inside OpenDay through
// the object of the item's right. The inner braces end the acting scope before the follow-up work.
void TForm1::mmDayOpClick() {
    if (!Commands->MayAct(QStringLiteral("mmDayOp")))
        return;
    {
        // The day's unit of work asks the item's right after its lock.
        const ActingForRight acting(Commands->ItemRight(QStringLiteral("mmDayOp")));
        if (!OpenDay(shared(), acting.object()))
            return;
    }
    // If the foreign interface does not tell its day, the operational day just opened is taken as
    // the bank day.
    if (FRNABS)
        BankDay = mainlinks::frnAbsOperationalDay(DateToPacked(OperationalDay));
    ShowDayStatus();
    // Dropping the macro contexts keeps those made under the earlier day from being used in the
    // new one.
    mainlinks::clearMacroCache();
}

void TForm1::mmDayClClick() {
    if (!Commands->MayAct(QStringLiteral("mmDayCl")))
        return;
    if (OperationalDay.isNull()) {
        MessageOrLog(QStringLiteral("День не открыт!"), QStringLiteral("Tarvoltine"), 0);
        return;
    }
    // The flag is cleared before the macro runs, so that a request found at the end comes from
    // this closing and not from an earlier macro.
    ExitRequested = false;
    {
        // The day's macro and its unit of work ask the item's right.
        const ActingForRight acting(Commands->ItemRight(QStringLiteral("mmDayCl")));
        // An empty MACRODAYCLOSE means that there is no macro to run. A macro that answers false
        // stops the closing here, before CloseDay has been called, so the macro can act as a
        // check.
        if (!MACRODAYCLOSE.isEmpty() &&
            !mainlinks::runMacro(MACRODAYCLOSE, QStringLiteral("DayClose")))
            return;
        if (!CloseDay(shared(), acting.object()))
            return;
    }
    // The contexts are dropped only after the day is closed; a refusal above returns with them
    // still in place.
    mainlinks::clearMacroCache();
    ShowDayStatus();
    // the day's closing macro ended the work (ExitScreen)
    if (ExitRequested)
        EndProgram(QString());
}

// This reopens the windows that FormClose noted under the same keys, IsLog and IsDocs; a key
// renamed in one place must be renamed in the other.
void TForm1::FormShow() {
    if (mainlinks::loadLayoutFlag(QStringLiteral("MainForm"), QStringLiteral("IsLog")))
        mainlinks::showLogWindow();
    if (mainlinks::loadLayoutFlag(QStringLiteral("MainForm"), QStringLiteral("IsDocs"))) {
        // A monitor that cannot be opened costs only a log line, and the main window is still
        // shown.
        try {
            ShowDocPresenceMonitor();
        } catch (const std::exception &e) {
            LogMessage(QStringLiteral("Наличие документов: ") + ExceptionText(e));
        }
    }
}

// The macro structures are freed in every case, but the layout is saved only after a complete
// start. Otherwise a window that never got its stored placement would overwrite it.
void TForm1::FormClose() {
    mainlinks::freeKavStructs();
    if (!StartupComplete)
        return;
    if (FULLTRACE)
        LogMessage(QStringLiteral("Сохранение настроек"));
    mainlinks::saveLayoutFlag(mainlinks::logWindowOpen(), QStringLiteral("MainForm"),
                              QStringLiteral("IsLog"));
    mainlinks::saveLayoutFlag(MonitorOpen, QStringLiteral("MainForm"), QStringLiteral("IsDocs"));
    mainlinks::saveFormPlacement(this, QStringLiteral("MainForm"));
}

// The work is done once and its result kept in workersEnd_, so FormDestroy and any earlier caller
// get the same answer without ending the workers twice.
StepWorkersEnd TForm1::EndWorkers() {
    if (!workersEnd_) {
        // Stopping is raised and the timer halted before the wait, so that no further tick arrives
        // while the workers are being ended.
        Stopping = true;
        tm->stop();
        // A headless job's workers do its work before the program ends; the window's run stops
        // them.
        workersEnd_ = EndStepWorkers(HeadlessMode);
    }
    return *workersEnd_;
}

// This takes the start-up apart in a fixed order, users of a service before the service itself.
// The destroyed_ flag makes a second call do nothing.
void TForm1::FormDestroy() {
    if (destroyed_)
        return;
    destroyed_ = true;
    // The workers end first because the stages call into the gate and the macro cache, which are
    // deleted below.
    EndWorkers();
    StopWorkBeat();
    // Exceptions are caught here so that the closing line about the end of the program is still
    // reached.
    try {
        LogMessage(QStringLiteral("Окончание работы"));
        if (IpHost) {
            StopIpHost(IpHost);
            IpHost = nullptr;
        }
        if (FRNABS && mainlinks::frnAbsLoaded()) {
            if (FULLTRACE)
                LogMessage(QStringLiteral("Выгрузка сопряжения с чужой АБС"));
            mainlinks::unloadFrnAbs();
        }
        // The posting engine was given the macro binding when it was loaded, so it is released
        // before that binding is deleted.
        if (PostingEngineLoaded()) {
            if (FULLTRACE)
                LogMessage(QStringLiteral("Выгрузка сопряжения с АБС 5.0"));
            ReleasePostingEngine();
        }
        delete Gate;
        // The stages test Gate for null, so the pointer must not keep the deleted object's
        // address.
        Gate = nullptr;
        // The cache goes before the binding, since its compiled modules belong to that engine.
        mainlinks::stopMacroCache();
        mainlinks::unloadMacroEngine();
    } catch (const std::exception &e) {
        MessageOrLog(ExceptionText(e), QStringLiteral("Tarvoltine"), MbIconError);
        if (!HeadlessMode)
            LogMessage(ExceptionText(e));
    }
    // The end asked by another is said once it has happened: windows closed, workers joined.
    if (const std::optional<QString> reason = ProgramEndReason(); reason && !reason->isEmpty())
        LogAndTellUnattended(ProgramEndLine(*reason));
}

// This gives each installation folder its own root for stored layouts. The canonical path resolves
// symbolic links, so two routes to the same folder share one root.
QString InstallationLayoutRoot(const QString &installDir) {
    QString path = QFileInfo(installDir).canonicalFilePath();
    // canonicalFilePath is empty for a path that does not exist; the absolute path then stands in.
    if (path.isEmpty())
        path = QDir(installDir).absolutePath();
    // The first 16 of SHA-1's 40 hex digits make a short key of fixed length without path
    // separators, so the whole root has 21 characters: 4 for "2.1/", 16 digits and a slash.
    // Changing the hash, the cut or the prefix would leave layouts already stored under the old
    // root unfound.
    const QByteArray digest =
        QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha1).toHex().left(16);
    return QStringLiteral("2.1/") + QString::fromLatin1(digest) + QLatin1Char('/');
}
