// Program entry: the choice between the interactive and the headless run, the creation of the
// application's forms, the headless job and the exit code of the process.
#include "entry.h"

#include "admin/admin.h"
#include "core/core.h"
#include "db/dberror.h"
#include "db/query.h"
#include "db/session.h"
#include "db/unitrule.h"
#include "frlogin.h"
#include "frlogo.h"
#include "maincnt.h"
#include "mainlinks.h"
#include "progend.h"

#include <QApplication>
#include <QFile>
#include <QProgressBar>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

// The exit code of a step run (/V) one of whose steps failed.
constexpr int StepsFailedExitCode = 2;

// The failure of the whole run: a box where somebody watches, the standard error stream where
// nobody does, a log line always.
void reportFailure(const QString &text) {
    if (Unattended())
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    else
        MessageOrLog(text, QStringLiteral("Tarvoltine"), MbIconError);
    LogMessage(text);
}

void runStoredPasswordOptions(const QStringList &args) {
    if (HasOption(args, QStringLiteral("/I"))) {
        const int stored =
            SetStoredPassword([] { return AskNewPassword(StoredPasswordMaxLength); });
        if (stored == 1)
            throw ProcessExit{1};
        if (stored == -1)
            throw AppError(QStringLiteral("Ошибка при сохранении настроек"));
    }
    if (HasOption(args, QStringLiteral("/J")))
        RemoveStoredPasswordTemp();
}

void runHeadlessJob(TForm1 &form) {
    LogMessage(QStringLiteral("Безинтерфейсный режим"));
    if (HeadlessStateCode != 0) {
        form.btARMClick();
    } else if (!HeadlessMacroFile.isEmpty()) {
        if (!MayRunHeadlessMacro(DM->OSMain, HeadlessMacroFile, HeadlessMacroProc))
            throw AppError(
                QStringLiteral("Нет права запуска макрофайла %1 для пользователя %2")
                    .arg(mainlinks::macroModuleFileName(HeadlessMacroFile), CurrentUserId) +
                (HeadlessMacroProc.isEmpty()
                     ? QString()
                     : QStringLiteral(" (процедура «%1»)").arg(HeadlessMacroProc)));
        Busy = true;
        struct ClearBusy {
            ~ClearBusy() { Busy = false; }
        } clearBusy;
        QStringList params;
        if (!HeadlessMacroParam.isEmpty())
            params << HeadlessMacroParam;
        // The job is the background processing's, under the right its run was allowed by.
        const db::ActingFor job(db::ActingFor::Background{});
        mainlinks::runMacroStrings(HeadlessMacroFile, HeadlessMacroProc, params);
        // a module that is missing, does not compile, fails or is stopped fails the job; the
        // procedure's own answer does not
        if (mainlinks::lastMacroRunFailed())
            throw ProcessExit{-1};
    }
}

// The forms of the application, destroyed in the reverse order of their creation.
struct Forms {
    std::unique_ptr<TDM> dataModule;
    std::unique_ptr<TForm1> mainWindow;
    // The end of the run: the main window ends the step workers and goes, then the data module
    // with the database sessions. Workers that did not end are left what they use: the caller
    // ends the process at once.
    StepWorkersEnd close() {
        const StepWorkersEnd workers =
            mainWindow ? mainWindow->EndWorkers() : EndStepWorkers(HeadlessMode);
        if (workers == StepWorkersEnd::Left)
            return workers;
        mainWindow.reset();
        dataModule.reset();
        return workers;
    }
    ~Forms() { close(); }
};

// SIGINT and SIGTERM end the program by its one end (RequestProgramEnd): the running macro stops,
// the cycle stops at its next test, the step workers are told to stop, the windows close without
// asking and the event loops end, and the program goes through its shutdown. The handler notes
// the signal, which is all it may do, and wakes a thread of the watch that does the rest.
class TerminationWatch {
public:
    TerminationWatch() {
        if (pipe2(fds_, O_CLOEXEC) != 0)
            return;
        wakeFd = fds_[1];
        thread_ = std::thread([this] { watch(); });
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        for (int signal : {SIGINT, SIGTERM})
            sigaction(signal, &sa, &saved_[signal == SIGINT ? 0 : 1]);
    }
    ~TerminationWatch() {
        if (!thread_.joinable())
            return;
        sigaction(SIGINT, &saved_[0], nullptr);
        sigaction(SIGTERM, &saved_[1], nullptr);
        const char quit = 'q';
        while (write(fds_[1], &quit, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
        wakeFd = -1;
        close(fds_[0]);
        close(fds_[1]);
    }
    TerminationWatch(const TerminationWatch &) = delete;
    TerminationWatch &operator=(const TerminationWatch &) = delete;

private:
    static void onSignal(int) {
        const int saved = errno;
        mainlinks::requestMacroTermination();
        const char signalled = 's';
        if (wakeFd >= 0 && write(wakeFd, &signalled, 1) < 0) {
            // a full pipe holds a wake-up already
        }
        errno = saved;
    }
    void watch() {
        for (;;) {
            char c = 0;
            const ssize_t n = read(fds_[0], &c, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n != 1 || c == 'q')
                return;
            RequestProgramEnd(QStringLiteral("получен сигнал завершения работы"));
        }
    }

    static inline volatile sig_atomic_t wakeFd = -1;
    int fds_[2] = {-1, -1};
    struct sigaction saved_[2]{};
    std::thread thread_;
};

// The font configuration, which the first text shown (the splash's) would otherwise load on the
// main thread, is loaded on a thread of its own while Qt connects to the display and loads its
// platform plug-in. The font library loads it once in the process, whoever asks first, and Qt's
// own request then finds it loaded. Nothing is done where that library is not the one Qt was
// loaded with, or where no thread is to be had.
class FontConfigurationAhead {
public:
    FontConfigurationAhead() {
        library_ = dlopen("libfontconfig.so.1", RTLD_LAZY | RTLD_NOLOAD);
        if (!library_)
            return;
        if (auto *load = reinterpret_cast<int (*)()>(dlsym(library_, "FcInit"))) {
            try {
                thread_ = std::thread(load);
            } catch (const std::system_error &) {
            }
        }
    }
    ~FontConfigurationAhead() {
        if (thread_.joinable())
            thread_.join();
        if (library_)
            dlclose(library_);
    }
    FontConfigurationAhead(const FontConfigurationAhead &) = delete;
    FontConfigurationAhead &operator=(const FontConfigurationAhead &) = delete;

private:
    void *library_ = nullptr;
    std::thread thread_;
};

// Why the X display the program's windows would go to cannot be opened; empty when it can, when
// the windows go to another platform, or when the X library is not to be had (the platform's
// own start then says why). A connection is tried and closed at once, as the X platform would
// open it: a display named in DISPLAY that no running X server answers fails here, before the
// platform would end the process with no word in the log.
QString unreachableDisplay() {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform.isEmpty() ? !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
                           : !platform.startsWith("xcb"))
        return {};
    void *library = dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (!library)
        return {};
    using Connect = void *(*)(const char *, int *);
    using HasError = int (*)(void *);
    using Disconnect = void (*)(void *);
    auto connect = reinterpret_cast<Connect>(dlsym(library, "xcb_connect"));
    auto hasError = reinterpret_cast<HasError>(dlsym(library, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(dlsym(library, "xcb_disconnect"));
    QString refusal;
    if (connect && hasError && disconnect) {
        void *connection = connect(nullptr, nullptr);
        if (const int error = hasError(connection); error != 0) {
            const QString display = qEnvironmentVariable("DISPLAY");
            refusal = display.isEmpty()
                          ? QStringLiteral("Не задан дисплей X (переменная DISPLAY пуста)")
                          : QStringLiteral("Не могу подключиться к дисплею X «%1» (ошибка "
                                           "подключения %2)")
                                .arg(display)
                                .arg(error);
        }
        disconnect(connection);
    }
    dlclose(library);
    return refusal;
}

int runApplication(TApplication &app, const QStringList &args, Forms &forms) {
    ReadHeadlessOptions(args);
    TerminalWorkstation = IsTerminalWorkstation();
    ReadSignInOptions(args);
    PrepareBatchSignIn();
    if (!HeadlessMode)
        ShowStartSplash();
    runStoredPasswordOptions(args);

    forms.dataModule = std::make_unique<TDM>();
    forms.mainWindow = std::make_unique<TForm1>();
    try {
        forms.mainWindow->Create();
    } catch (...) {
        // A window whose start-up failed is released before the failure is reported.
        forms.mainWindow.reset();
        throw;
    }

    if (HeadlessMode) {
        runHeadlessJob(*forms.mainWindow);
        return 0;
    }
    // An end asked during the start (a termination signal, a request) does not go on into the
    // event loop, which would take no notice of it.
    if (ProgramEnding)
        return ProgramEndCode();
    forms.mainWindow->show();
    return app.exec();
}

} // namespace

void ShowStartSplash() {
    SplashWindow = new TfrmLogo();
    SplashWindow->show();
    SplashWindow->PB->setRange(0, 27);
    SplashWindow->PB->setValue(0);
    // painted by the start-up's first processing of events
    SplashWindow->Note(QStringLiteral("Инициализация приложения"));
    SplashWindow->Note(QStringLiteral("Установка пароля"));
}

bool MayRunHeadlessMacro(db::Session &s, const QString &module, const QString &procedure) {
    if (AdministratorPowers())
        return true;
    const QString file = mainlinks::macroModuleFileName(module);
    db::Query q(s, QStringLiteral("select MACROFILE, MACROPROC, ID_SRIGHT from ") + s.schema() +
                       QStringLiteral(".NMENU where MACROFILE is not null and ID_SRIGHT is not "
                                      "null"));
    q.execute();
    while (q.next()) {
        if (mainlinks::macroModuleFileName(q.field(0).toString().trimmed()) == file &&
            q.field(1).toString().trimmed() == procedure.trimmed() &&
            HasRight(q.field(2).toInt()) == 1)
            return true;
    }
    return false;
}

int TarvoltineMain(int argc, char **argv) {
    // Without TZ glibc reads the zone file again for every local-time conversion of a fetch.
    if (qEnvironmentVariableIsEmpty("TZ"))
        qputenv("TZ", ":/etc/localtime");
    // Every variable the program sets is set here, while this is its only thread: the start-up
    // finds NLS_LANG set as tarvolt.ini names it and writes no more.
    QString nlsLang = ReadConfigLogon(ProgramDirectory()).NlsLang;
    SetNlsLang(nlsLang);
    const bool headless = HeadlessRequested(argc, argv);
    // A batch sign-in where no display is to be had runs on the offscreen platform too: nobody
    // watches it.
    if (headless || (BatchRequested(argc, argv) && !DisplayAvailable()))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // A display named that cannot be opened fails the start: on the offscreen platform, where
    // nobody sees a box, its reason goes to the log and the standard error stream.
    const QString displayRefusal = headless ? QString() : unreachableDisplay();
    if (!displayRefusal.isEmpty())
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // A headless run shows no text.
    std::optional<FontConfigurationAhead> fonts;
    if (!headless)
        fonts.emplace();
    TApplication app(argc, argv);
    // Qt's standard buttons and dialogs in Russian and Russian formats, before the first window
    UseRussianTexts();
    // Nobody watches: every box goes to the log and the standard error stream.
    UnattendedRun =
        headless || (BatchRequested(argc, argv) && NoScreenPlatform()) || !displayRefusal.isEmpty();
    const TerminationWatch terminationWatch;
    int code = 0;
    // The forms outlive the entry's handler: the failure is logged before the windows go.
    Forms forms;
    try {
        if (!displayRefusal.isEmpty())
            throw AppError(displayRefusal);
        code = runApplication(app, app.arguments(), forms);
    } catch (const ProcessExit &exit) {
        code = exit.code;
    } catch (const std::exception &e) {
        reportFailure(ExceptionText(e));
        code = -1;
    }
    if (SplashWindow) {
        delete SplashWindow;
        SplashWindow = nullptr;
    }
    // A start that failed early may leave the batch sign-in's digest still being worked out, or
    // the session it read the user's row on not taken: both end before the process's static
    // state goes.
    DropBatchSignInPreparation();
    // Every end of the run comes here, a failed start and a termination signal included: the
    // windows still open close without asking.
    HoldProgramEndNotice();
    ProgramEnding = true;
    switch (forms.close()) {
    case StepWorkersEnd::Finished:
        break;
    case StepWorkersEnd::Stopped:
        // the headless job's workers were stopped before their work was done
        if (HeadlessMode && code == 0)
            code = -1;
        break;
    case StepWorkersEnd::Left: {
        // What the workers still use cannot be released under them: the process ends here.
        if (const std::optional<QString> reason = ProgramEndReason(); reason && !reason->isEmpty())
            LogAndTellUnattended(ProgramEndLine(*reason));
        std::_Exit(code == 0 ? 255 : code & 0xff);
    }
    }
    // A step run whose steps did not all do their work (a lock waited for past its time-out, a
    // document a step could not move) says so by its code, once its workers have ended.
    if (HeadlessMode && HeadlessStateCode != 0 && code == 0 && StepFailureCount() > 0) {
        const QString text =
            QStringLiteral("Шаги состояния %1 выполнены с ошибками (%2), код завершения %3")
                .arg(HeadlessStateCode)
                .arg(StepFailureCount())
                .arg(StepsFailedExitCode);
        LogAndTellUnattended(text);
        code = StepsFailedExitCode;
    }
    FinishProgramEnd();
    return code;
}
