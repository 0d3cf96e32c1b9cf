// How a run of the installed program ends, on the lane's backend: a headless step run over a step
// worked in a thread of its own waits for that worker's work and says by its exit code whether
// the work was done, also when a termination signal stops it; the IP host serves only while the
// signed-on user holds the right to run the background processing.
#include "demoinstall.h"
#include "documents/signinit.h"
#include "shell/frlogin.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QThread>
#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace demoinstall;

// Two states of the test's own and a stored-procedure step between them worked in a thread of
// its own, batch by batch; its function reads a reference book and leaves the batch as prepared,
// so that each batch moves on.
constexpr int HeldState = 9701;
constexpr int ReleasedState = 9702;
const QString WorkerLine = QStringLiteral("На шаге ХП состояние -%1 обработано платежей - ");

// Whether something listens on the loopback port.
bool listening(quint16 port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return connected;
}

// A loopback port nothing listens on now.
quint16 freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t size = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size);
    ::close(fd);
    return ntohs(a.sin_port);
}

class RunEnd : public DemoInstallation<60> {
protected:
    static void SetUpTestSuite() {
        DemoInstallation<60>::SetUpTestSuite();
        db::Session s;
        s.open(installed->database, installed->schema);
        const QString S = s.schema();
        db::Query q(s);
        const qint64 from =
            q.scalar(QStringLiteral("select max(ID_SSTATE) + 1 from %1.SSTATE").arg(S))
                .toLongLong();
        q.setSql(QStringLiteral("insert into %1.SSTATE (ID_SSTATE, CODE, TEXT) values (:F, %2, "
                                "'Задержан'), (:T, %3, 'Выпущен')")
                     .arg(S)
                     .arg(HeldState)
                     .arg(ReleasedState));
        q.bind(QStringLiteral("F"), from);
        q.bind(QStringLiteral("T"), from + 1);
        q.execute();
        q.setSql(QStringLiteral("insert into %1.NSTEP (ID_SSTATE_FROM, ID_SSTATE_TOOK, ID_SSTEP, "
                                "MACROFILE, MACROPROC, COUNTDOC, ISTREED, ISBLK, DETAILREPORT, "
                                "ARMID) select :F, :T, ID_SSTEP, 'QVT_FORM', "
                                "'GET_IDSFORM_BY_TABLENAME', 1, 1, 0, 0, 1 from %1.SSTEP where "
                                "CODE = 4")
                     .arg(S));
        q.bind(QStringLiteral("F"), from);
        q.bind(QStringLiteral("T"), from + 1);
        q.execute();
        s.commit();
    }

    // Every payment of the installation held; their number.
    int holdAll() {
        exec(QStringLiteral("update %S.PAYM set ID_SSTATE = :F"), {{"F", stateId(HeldState)}});
        DM->OSMain.commit();
        return scalar(QStringLiteral("select count(*) from %S.PAYM")).toInt();
    }
    int countIn(int state) {
        return scalar(QStringLiteral("select count(*) from %S.PAYM where ID_SSTATE = :S"),
                      {{"S", stateId(state)}})
            .toInt();
    }
    QStringList log() const { return logLines(installDir() + QStringLiteral("/Logs")); }
    int workerLines() const { return int(log().filter(WorkerLine.arg(HeldState)).size()); }

    // The installed program's headless run of the held state as the administrator with his key.
    void startStepRun(QProcess &p) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TARVOLTINE_HOME"), installDir());
        env.insert(QStringLiteral("TARV_PASSWORD"), Password);
        env.insert(QStringLiteral("TARV_KEY_PASSWORD"), Password);
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        p.setProcessEnvironment(env);
        p.start(QCoreApplication::applicationDirPath() + QStringLiteral("/tarvoltine"),
                {"/V", QString::number(HeldState), "/B", "/L", "admin", "/U",
                 testdb::demoKeyId(*installed, QStringLiteral("admin"))});
    }

    // The main window of the administrator, who signs his key in at its start.
    std::unique_ptr<TForm1> startWithKey(const QString &user) {
        BatchCryptoUser = testdb::demoKeyId(*installed, user);
        BatchCryptoPassword = passwordOf(user);
        return start(user);
    }
    void signOnAgain(TForm1 *form, const QString &user) {
        SetLoginDialogRunner([user](TfrmLogin &dialog) {
            dialog.edUser->setText(user);
            dialog.edPsw->setText(passwordOf(user));
            dialog.btOkClick();
            return dialog.result();
        });
        form->findChild<QAction *>(QStringLiteral("mmRelorin"))->trigger();
        SetLoginDialogRunner({});
    }
};

// The run ends once its worker has moved every payment, each once, with exit code 0 and the
// worker's lines in the log; run after run.
TEST_F(RunEnd, AHeadlessStepRunWaitsForItsWorkersWork) {
    TDM dm;
    auto form = start(QStringLiteral("admin"));
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        const int payments = holdAll();
        const int linesBefore = workerLines();
        QProcess p;
        startStepRun(p);
        ASSERT_TRUE(p.waitForFinished(120000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        EXPECT_EQ(countIn(ReleasedState), payments);
        EXPECT_EQ(workerLines() - linesBefore, payments) << "one batch of one payment each";
    }
    stop(form);
}

// A termination signal while the worker works: the program stops it, waits for it and ends
// normally; its exit code is 0 only when every payment moved, and none moved twice.
TEST_F(RunEnd, ATerminationSignalStopsTheWorkerAndTheExitCodeSaysWhetherTheWorkWasDone) {
    TDM dm;
    auto form = start(QStringLiteral("admin"));
    const int payments = holdAll();
    const qint64 versions =
        scalar(QStringLiteral("select sum(VERSIONREC) from %S.PAYM")).toLongLong();
    const int linesBefore = workerLines();
    QProcess p;
    startStepRun(p);
    QElapsedTimer waited;
    waited.start();
    while (workerLines() == linesBefore && p.state() != QProcess::NotRunning &&
           waited.elapsed() < 120000)
        QThread::msleep(5);
    ::kill(pid_t(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(120000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    const int moved = countIn(ReleasedState);
    EXPECT_EQ(moved + countIn(HeldState), payments);
    // Success is never said while work is left; a stop says so in the log.
    if (p.exitCode() == 0) {
        EXPECT_EQ(moved, payments);
    } else {
        EXPECT_EQ(p.exitCode(), 255);
        EXPECT_TRUE(anyContains(log(), QStringLiteral("Остановка потоков шагов ХП")));
    }
    // Whatever the work left, the stop is said on standard error as well as in the log.
    const QString why = QStringLiteral(
        "Работа программы завершена по требованию: получен сигнал завершения работы");
    EXPECT_TRUE(QString::fromLocal8Bit(p.readAllStandardError()).contains(why));
    EXPECT_TRUE(anyContains(log(), why));
    // A move raises the payment's version once.
    EXPECT_EQ(scalar(QStringLiteral("select sum(VERSIONREC) from %S.PAYM")).toLongLong(),
              versions + moved);
    stop(form);
}

// A step run one of whose steps fails (its procedure refused) says so by its exit code, 2, and
// on its standard error; the same run with the step whole ends with 0.
TEST_F(RunEnd, AStepRunWhoseStepFailsEndsWithItsOwnCode) {
    TDM dm;
    auto form = start(QStringLiteral("admin"));
    const auto stepProcedure = [&](const QString &procedure, int threaded) {
        exec(QStringLiteral("update %S.NSTEP set MACROPROC = :P, ISTREED = :T where "
                            "ID_SSTATE_FROM = :F"),
             {{"P", procedure}, {"T", threaded}, {"F", stateId(HeldState)}});
        DM->OSMain.commit();
    };
    stepProcedure(QStringLiteral("NO_SUCH_PROCEDURE"), 0);
    holdAll();
    QProcess p;
    startStepRun(p);
    ASSERT_TRUE(p.waitForFinished(120000));
    const QString stdErr = QString::fromLocal8Bit(p.readAllStandardError());
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 2) << stdErr.toStdString();
    EXPECT_TRUE(
        stdErr.contains(QStringLiteral("Шаги состояния %1 выполнены с ошибками").arg(HeldState)))
        << stdErr.toStdString();
    EXPECT_TRUE(anyContains(
        log(), QStringLiteral("Ошибка выполнения шага ХП состояние -%1").arg(HeldState)));
    EXPECT_TRUE(anyContains(log(), QStringLiteral("состояния %1 (ID-").arg(HeldState)))
        << "the step named";
    stepProcedure(QStringLiteral("GET_IDSFORM_BY_TABLENAME"), 1);
    QProcess whole;
    startStepRun(whole);
    ASSERT_TRUE(whole.waitForFinished(120000));
    EXPECT_EQ(whole.exitCode(), 0) << whole.readAllStandardError().toStdString();
    stop(form);
}

// A step run over a step that cannot do its work ends with 2 and names the step in its log: a
// routing, mass-macro or document-macro step whose module is missing, does not compile or fails
// as it runs, or that names no module. It moved nothing. A macro that refuses answers for the
// step, and the run that did its work ends with 0.
TEST_F(RunEnd, AStepRunWhoseStepCannotRunItsMacroEndsWith2NamingTheStep) {
    TDM dm;
    auto form = start(QStringLiteral("admin"));
    const auto macro = [](const QString &module, const QByteArray &text) {
        QFile mac(installDir() + QStringLiteral("/Macro/") + module + QStringLiteral(".MAC"));
        ASSERT_TRUE(mac.open(QIODevice::WriteOnly));
        mac.write(text);
    };
    macro(QStringLiteral("BROKEN"), "function Pass(t) return true\n");
    macro(QStringLiteral("FAILS"), "function Pass(t) error('macro failure') end\n");
    macro(QStringLiteral("GOOD"),
          "function Pass(t) return true end\nfunction Refuse(t) return false end\n");
    const auto restore = qScopeGuard([this] {
        exec(QStringLiteral("update %S.NSTEP set ID_SSTEP = (select ID_SSTEP from %S.SSTEP where "
                            "CODE = 4), MACROFILE = 'QVT_FORM', MACROPROC = "
                            "'GET_IDSFORM_BY_TABLENAME', ISTREED = 1 where ID_SSTATE_FROM = :F"),
             {{"F", stateId(HeldState)}});
        DM->OSMain.commit();
    });
    const QString routing = QStringLiteral("Маршрутизация");
    const QString mass = QStringLiteral("Макрос массовое выполнение");
    const QString perDocument = QStringLiteral("Макрос документа");
    const struct {
        const char *what;
        int kind;
        const char *file, *procedure;
        QString named; // empty: the run did its work
    } cases[] = {
        {"routing, module missing", 3, "NOSUCH", "Pass", routing},
        {"routing, module does not compile", 3, "BROKEN", "Pass", routing},
        {"routing, macro fails", 3, "FAILS", "Pass", routing},
        {"mass macro, no module named", 10, "", "Pass", mass},
        {"mass macro, module missing", 10, "NOSUCH", "Pass", mass},
        {"mass macro, module does not compile", 10, "BROKEN", "Pass", mass},
        {"mass macro, macro fails", 10, "FAILS", "Pass", mass},
        {"mass macro refuses", 10, "GOOD", "Refuse", {}},
        {"mass macro agrees", 10, "GOOD", "Pass", {}},
        {"document macro, no module named", 102, "", "Pass", perDocument},
        {"document macro, module missing", 102, "NOSUCH", "Pass", perDocument},
        {"document macro, module does not compile", 102, "BROKEN", "Pass", perDocument},
        {"document macro fails", 102, "FAILS", "Pass", perDocument},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        exec(QStringLiteral("update %S.NSTEP set ID_SSTEP = (select ID_SSTEP from %S.SSTEP where "
                            "CODE = :K), MACROFILE = :M, MACROPROC = :P, ISTREED = 0 where "
                            "ID_SSTATE_FROM = :F"),
             {{"K", c.kind},
              {"M", QString::fromLatin1(c.file)},
              {"P", QString::fromLatin1(c.procedure)},
              {"F", stateId(HeldState)}});
        const int payments = holdAll();
        const qsizetype linesBefore = log().size();
        QProcess p;
        startStepRun(p);
        ASSERT_TRUE(p.waitForFinished(120000)) << "the step run did not end";
        const QString stdErr = QString::fromLocal8Bit(p.readAllStandardError());
        const QStringList lines = log().mid(linesBefore);
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        if (c.named.isEmpty()) {
            EXPECT_EQ(p.exitCode(), 0) << stdErr.toStdString() << lines.join('\n').toStdString();
            continue;
        }
        EXPECT_EQ(p.exitCode(), 2) << stdErr.toStdString() << lines.join('\n').toStdString();
        EXPECT_TRUE(anyContains(
            lines, QStringLiteral("Шаг «%1» состояния %2 (ID-").arg(c.named).arg(HeldState)))
            << lines.join('\n').toStdString();
        EXPECT_EQ(countIn(HeldState), payments) << "the step moved payments";
    }
    stop(form);
}

// A program started with /S serves the nodes' calls only while its user holds the right to run
// the background processing: not started for the security officer, stopped when he signs on
// again after the administrator (whose key the plug-in then names no more), started again when
// the administrator signs on again.
TEST_F(RunEnd, TheIpHostServesOnlyWhileItsUserHoldsTheBackgroundRight) {
    const quint16 port = freePort();
    TDM dm;
    {
        auto form = start(QStringLiteral("admin"));
        exec(QStringLiteral("update %S.SETUP set VALUE = :P where NAME = 'HOSTPORT'"),
             {{"P", QString::number(port)}});
        DM->OSMain.commit();
        stop(form);
    }
    IpHostMode = true;
    struct HostModeOff {
        ~HostModeOff() { IpHostMode = false; }
    } hostModeOff;

    auto form = start(QStringLiteral("security"));
    EXPECT_EQ(form->IpHost, nullptr);
    EXPECT_FALSE(listening(port));
    EXPECT_TRUE(anyContains(log(), QStringLiteral("Хост IP не запущен: у пользователя security "
                                                  "нет права \"Запуск фоновой обработки\"")));
    stop(form);

    form = startWithKey(QStringLiteral("admin"));
    ASSERT_NE(form->IpHost, nullptr);
    EXPECT_TRUE(listening(port));
    signOnAgain(form.get(), QStringLiteral("security"));
    ASSERT_EQ(CurrentUserId, QStringLiteral("security"));
    EXPECT_EQ(form->IpHost, nullptr);
    EXPECT_FALSE(listening(port));
    // No key is signed in for him: the plug-in names none, not the administrator's.
    EXPECT_EQ(CryptPluginKeyText({}), QString());
    EXPECT_TRUE(anyContains(log(), QStringLiteral("Хост IP остановлен: у пользователя security "
                                                  "нет права \"Запуск фоновой обработки\"")));

    // The administrator opens his key again at the plug-in's sign-in.
    SetSignInDialogHook([](TfrmSignInit &dialog) {
        dialog.edUser->setText(testdb::demoKeyId(*installed, QStringLiteral("admin")));
        dialog.edPassw->setText(Password);
        return true;
    });
    signOnAgain(form.get(), QStringLiteral("admin"));
    SetSignInDialogHook({});
    EXPECT_NE(form->IpHost, nullptr);
    EXPECT_TRUE(listening(port));
    stop(form);
    EXPECT_FALSE(listening(port));
}

} // namespace
