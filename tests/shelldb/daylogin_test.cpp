// The operational day in table DATES and the user registration over the own user registry,
// on the lane's database backend.
#include "core/datamodule.h"
#include "core/frlog.h"
#include "core/frnabs.h"
#include "core/globals.h"
#include "core/ledgmornload.h"
#include "core/messages.h"
#include "core/msguser.h"
#include "core/settings.h"
#include "core/toolsbtr.h"
#include "db/query.h"
#include "server/server.h"
#include "shell/dayopcl.h"
#include "shell/entry.h"
#include "shell/frlogin.h"
#include "shell/maincnt.h"
#include "shell/mainlinks.h"
#include "testdb.h"

#include "admin/admin.h"
#include "saveddirs.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>

namespace {

// Runs the day commands and the sign-in against a real database that is installed anew for each
// test. SetUp opens the shared session, installs the schema and replaces the dialogs with hooks:
// what the program would show lands in boxes, what it logs lands in logged, and the replies come
// from answer and chosenDay. The commands report through the globals OperationalDay, CurrentUserId
// and CurrentUserIsAdmin, so tests check these next to the table rows. Since those globals outlive
// a test, SetUp puts them into a known state and TearDown takes the hooks away.
class DayAndLogin : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(logs.isValid());
        server::registerPackages();
        // s() reaches the session through the global DM, so the data module has to exist before
        // the first use of s().
        dm = std::make_unique<TDM>();
        s().open(database.database(), database.schema());
        server::installSchema(s());
        // Ends the installing transaction, so that other sessions and the child program see the
        // tables, and a later rollback in a test does not take them away.
        s().commit();
        LOGSDIR = logs.path() + QLatin1Char('/');
        SetLogWindowSink([this](const QString &line) { logged << line; });
        // The reply is read from answer at the moment of the call, so a test can change it between
        // two commands.
        SetMessageBoxHook([this](const QString &text, const QString &, int) {
            boxes << text;
            return answer;
        });
        SetDayPicker([this](const QDate &) { return chosenDay; });
        SetOkCancelHook([this](const QString &text, const QString &) {
            boxes << text;
            // Both kinds of question share one answer: the default AnswerYes agrees to OK/Cancel
            // questions as well, and AnswerNo declines them.
            return answer == AnswerOk || answer == AnswerYes;
        });
        // Puts the process-wide switches to the plain case: own user registry, no system or batch
        // sign-in, no macro at day opening. Tests of other ways to sign in change them after this
        // point.
        HeadlessMode = false;
        NOFERROWIN = true;
        FRNABS = false;
        SYSINPUT = 0;
        BatchSignIn = false;
        MACRODAYOPEN.clear();
        OperationalDay = QDate();
        CurrentUserId.clear();
        CurrentUserIsAdmin = false;
    }

    void TearDown() override {
        // The hooks capture this fixture, so they must be gone before it is destroyed; a later
        // call would reach a dead object.
        SetLogWindowSink({});
        SetMessageBoxHook({});
        SetDayPicker({});
        SetOkCancelHook({});
        SetLoginDialogRunner({});
        OperationalDay = QDate();
        BatchSignIn = false;
        SYSINPUT = 0;
        // Destroys the module that owns the session while the database member still exists.
        dm.reset();
    }

    db::Session &s() { return DM->OSMain; }

    // The text must hold %1 where the schema name belongs. It runs on the shared session, so it
    // also sees that session's uncommitted work.
    QVariant scalar(const QString &sql) {
        db::Query q(s());
        return q.scalar(sql.arg(s().schema()));
    }

    // Writes a registry row the way old installations hold it: PAROL is a plain MD5 of the
    // password, without salt. The sid and its proof are needed only for the system sign-in by SID.
    // The row is committed at once, so a rollback during a later sign-in cannot remove it.
    void addUser(int id, const QString &nick, const QString &password, bool admin,
                 const QString &sid = {}, const QString &sidProof = {}) {
        db::Query q(s(), QStringLiteral("insert into %1.USERS (ID_USERS, USERNICK, PAROL, SEEK, "
                                        "DOMENSSID, DOMENSPAROL) values (:ID, :NICK, :PAROL, "
                                        ":SEEK, :SID, :PROOF)")
                             .arg(s().schema()));
        q.bind(QStringLiteral("ID"), id);
        q.bind(QStringLiteral("NICK"), nick);
        // The digest is taken over the code page 1251 bytes, so a Cyrillic password such as
        // "пароль" gives another value than its UTF-8 bytes would.
        q.bind(QStringLiteral("PAROL"), Md5Hex(TextToAnsi(password))); // code page 1251
        q.bind(QStringLiteral("SEEK"), admin ? 1 : 0);
        q.bind(QStringLiteral("SID"), sid);
        q.bind(QStringLiteral("PROOF"), sidProof);
        q.execute();
        s().commit();
    }

    // Signs in without a dialog. BatchSignIn stays set afterwards, so a test that wants the login
    // dialog next has to clear it itself.
    bool batchLogin(const QString &login, const QString &password) {
        BatchSignIn = true;
        BatchLogin = login;
        BatchPassword = password;
        return LoginUser(s());
    }

    // Declared first and so destroyed last, after the data module whose session is open on it.
    testdb::TestDatabase database;
    QTemporaryDir logs;
    std::unique_ptr<TDM> dm;
    QStringList logged, boxes;
    int answer = AnswerYes;
    // An empty value stands for a cancelled day dialog.
    std::optional<QDate> chosenDay = QDate(2024, 3, 29);
    SavedDirs savedDirs; // the folder settings put back right after TearDown
};

TEST_F(DayAndLogin, OpenCloseAndReopenADay) {
    ASSERT_TRUE(OpenDay(s()));
    // The opened day has to show in both places: the global the program works with and the row in
    // DATES.
    EXPECT_EQ(OperationalDay, QDate(2024, 3, 29));
    EXPECT_EQ(ReadOpenDay(s()), QDate(2024, 3, 29));
    EXPECT_EQ(boxes.last(), QStringLiteral("День открыт!"));
    EXPECT_TRUE(logged.last().startsWith(QStringLiteral("Открыт день ")));

    // A second day is never opened while one is open.
    EXPECT_FALSE(OpenDay(s()));
    EXPECT_TRUE(boxes.last().startsWith(QStringLiteral("И так открыт день ")));

    ASSERT_TRUE(CloseDay(s()));
    EXPECT_TRUE(OperationalDay.isNull());
    EXPECT_TRUE(ReadOpenDay(s()).isNull());
    EXPECT_EQ(boxes.last(), QStringLiteral("День закрыт!"));

    // Reopening asks and sets the same row open again; No leaves it closed.
    answer = AnswerNo;
    // The day picked is the one just closed, so the command finds its row and asks before using it
    // again.
    EXPECT_FALSE(OpenDay(s()));
    EXPECT_TRUE(boxes.last().startsWith(QStringLiteral("Уже был такой день. Все равно открыть ")));
    EXPECT_TRUE(ReadOpenDay(s()).isNull());
    answer = AnswerYes;
    ASSERT_TRUE(OpenDay(s()));
    // Still one row after opening twice, so reopening changed the old row and added none.
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from %1.DATES")).toInt(), 1);
    EXPECT_EQ(ReadOpenDay(s()), QDate(2024, 3, 29));
}

TEST_F(DayAndLogin, DayDialogCancelAndRefusedCloseChangeNothing) {
    // With no day picked the command stops before it writes anything, hence the count of zero
    // below.
    chosenDay.reset();
    EXPECT_FALSE(OpenDay(s()));
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from %1.DATES")).toInt(), 0);

    chosenDay = QDate(2024, 3, 29);
    ASSERT_TRUE(OpenDay(s()));
    // The refusal comes after the question, and the row must still be open when read back from the
    // table.
    answer = AnswerNo;
    EXPECT_FALSE(CloseDay(s()));
    EXPECT_EQ(ReadOpenDay(s()), QDate(2024, 3, 29));
    EXPECT_TRUE(boxes.last().startsWith(QStringLiteral("Закрыть день ")));
}

// The program's own sessions (the shared one, the gate's pooled one, a worker's) are one user;
// another running program keeps the day from changing, however many sessions it holds.
TEST_F(DayAndLogin, OnlyAnotherRunningProgramRefusesTheChange) {
    // Together with the shared session this program now holds three, and they must count as one
    // user. The two variables are kept alive to the end of the test for that reason.
    const auto gate = database.open();
    const auto worker = database.open();
    EXPECT_EQ(ActiveSessionCount(s()), 1);
    ASSERT_TRUE(OpenDay(s()));

    QProcess other;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The child finds the same installation through these two variables; the first one is also
    // what tells it to run at all.
    env.insert(QStringLiteral("TARV_DAYCHILD_DB"), database.database());
    env.insert(QStringLiteral("TARV_DAYCHILD_SCHEMA"), database.schema());
    other.setProcessEnvironment(env);
    // Starts this very test program again, with the filter leaving only the child's test to run.
    other.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=DayChild.HoldsTwoSessionsUntilItsInputEnds")});
    QByteArray out;
    // The word may come in pieces and after the test framework's own output, so the text is
    // collected until it holds "ready". The loop also ends when nothing arrives for 30 seconds or
    // the child exits, and the check below then reports what came.
    while (!out.contains("ready") && other.waitForReadyRead(30000))
        out += other.readAllStandardOutput();
    ASSERT_TRUE(out.contains("ready")) << out.toStdString();
    // Two, not three: the child's two sessions count once, and this program's three count once.
    EXPECT_EQ(ActiveSessionCount(s()), 2);
    EXPECT_FALSE(CloseDay(s()));
    EXPECT_EQ(boxes.last(), QStringLiteral("Не могу перейти в монопольный режим! Есть 2 "
                                           "пользователей, работающие с системой "));
    EXPECT_TRUE(logged.last().startsWith(
        QStringLiteral("Не могу перейти в монопольный режим для закрытия дня ")));
    EXPECT_EQ(ReadOpenDay(s()), QDate(2024, 3, 29));
    // A program that is killed keeps the day from changing no longer.
    other.kill();
    ASSERT_TRUE(other.waitForFinished(30000));

    QElapsedTimer t; // a server backend may take a moment to go away
    t.start();
    // Asks again every 20 ms for up to 5 seconds. If the count does not fall in that time, the
    // closing below fails and shows it.
    while (ActiveSessionCount(s()) != 1 && t.elapsed() < 5000)
        QThread::msleep(20);
    ASSERT_TRUE(CloseDay(s()));
    EXPECT_TRUE(ReadOpenDay(s()).isNull());
    // The closed day opens again from the workstation.
    answer = AnswerYes;
    ASSERT_TRUE(OpenDay(s()));
    EXPECT_EQ(ReadOpenDay(s()), QDate(2024, 3, 29));
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from %1.DATES")).toInt(), 1);
}

// The other program of the test above: two sessions on the installation it is given, held until
// its standard input ends or it is killed. Without that environment it does nothing.
TEST(DayChild, HoldsTwoSessionsUntilItsInputEnds) {
    // The child's test is also part of an ordinary full run; the missing variable makes it skip
    // there.
    const QString database = qEnvironmentVariable("TARV_DAYCHILD_DB");
    if (database.isEmpty())
        GTEST_SKIP() << "run by OnlyAnotherRunningProgramRefusesTheChange";
    const QString schema = qEnvironmentVariable("TARV_DAYCHILD_SCHEMA");
    // Both sessions live until the end of the test body, so they stay open for as long as the
    // reading loop below waits.
    db::Session first, second;
    first.open(database, schema);
    second.open(database, schema);
    std::fputs("ready\n", stdout);
    // Output to a pipe is buffered in blocks; without the flush the parent would wait for a word
    // that is still in this process.
    std::fflush(stdout);
    // Blocks until the parent closes its end of the pipe, so the child does not outlive a parent
    // that stops early.
    while (std::getchar() != EOF) {
    }
}

TEST_F(DayAndLogin, FailedOpeningUndoesOnlyItsOwnWork) {
    // Work of the session pending before the command survives the command's failure.
    db::Query pending(s(), QStringLiteral("insert into %1.SRIGHT (ID_SRIGHT, CODE, TEXT) "
                                          "values (900, 900, 'pending')")
                               .arg(s().schema()));
    // Left uncommitted on purpose: a command that undid the whole transaction on failure would
    // take this row with it, and the count below would be 0.
    pending.execute();
    db::Query drop(s());
    // Without its table the opening is bound to fail in the database, past the questions to the
    // user.
    drop.execute(QStringLiteral("drop table %1.DATES").arg(s().schema()));
    EXPECT_FALSE(OpenDay(s()));
    // The backend's text may span lines; the first one carries the program's prefix.
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const QString &line) {
        // Searches all lines instead of the last one, because further lines of the backend's
        // message may follow the prefixed one.
        return line.startsWith(QStringLiteral("Не могу открыть день !"));
    }));
    EXPECT_TRUE(OperationalDay.isNull());
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from %1.SRIGHT where CODE = 900")).toInt(), 1);
    // Drops the pending row and whatever else the session has not committed, so the test ends with
    // no open work.
    s().rollback();
}

TEST_F(DayAndLogin, DayOpenMacroMayVetoTheDay) {
    QTemporaryDir macros;
    MACRODIR = macros.path() + QLatin1Char('/');
    TEMPDIR = MACRODIR;
    // The engine is loaded before the cache is started, and at the end of the test the two go in
    // the opposite order.
    mainlinks::loadMacroEngine();
    mainlinks::startMacroCache(MACRODIR, TEMPDIR);
    auto writeMacro = [&](const char *body) {
        // The file is called DAY.MAC while the setting says day.mac, so on a case-sensitive file
        // system the test passes only if the lookup bridges the case.
        QFile f(MACRODIR + QStringLiteral("DAY.MAC"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(body);
    };
    MACRODAYOPEN = QStringLiteral("day.mac");
    writeMacro("function DayOpen(d) return false end\n");
    EXPECT_FALSE(OpenDay(s()));
    // The macro's false has to come before the row is written: the table stays empty, not merely
    // closed.
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from %1.DATES")).toInt(), 0);
    EXPECT_TRUE(boxes.isEmpty()); // the veto tells nothing of its own

    // The file is rewritten under the same name, so the cached first version has to go, or its
    // veto could be used again.
    mainlinks::clearMacroCache();
    // Answers true only when a value is passed in, so a successful opening also proves that the
    // macro received the day.
    writeMacro("function DayOpen(d) return d ~= nil end\n");
    EXPECT_TRUE(OpenDay(s()));
    EXPECT_EQ(ReadOpenDay(s()), QDate(2024, 3, 29));
    MACRODAYOPEN.clear();
    mainlinks::stopMacroCache();
    mainlinks::unloadMacroEngine();
}

TEST_F(DayAndLogin, OwnRegistryBatchSignIn) {
    addUser(1, QStringLiteral("admin"), QStringLiteral("secret"), true);
    // The Cyrillic password checks that the sign-in takes its digest over the same code page 1251
    // bytes as addUser.
    addUser(2, QStringLiteral("oper"), QStringLiteral("пароль"), false);

    // Spaces around the name and the password do not count, and the name kept afterwards is the
    // trimmed one.
    EXPECT_TRUE(batchLogin(QStringLiteral("  admin "), QStringLiteral(" secret ")));
    EXPECT_EQ(CurrentUserId, QStringLiteral("admin"));
    EXPECT_TRUE(CurrentUserIsAdmin);

    // A refused sign-in leaves the signed-in user as he was.
    EXPECT_FALSE(batchLogin(QStringLiteral("oper"), QStringLiteral("wrong")));
    EXPECT_EQ(CurrentUserId, QStringLiteral("admin"));
    EXPECT_TRUE(CurrentUserIsAdmin);
    EXPECT_EQ(logged.last(), QStringLiteral("Неверный пароль пользователя oper"));

    EXPECT_FALSE(batchLogin(QStringLiteral("nobody"), QStringLiteral("x")));
    EXPECT_EQ(logged.last(), QStringLiteral("Не найден пользователь nobody"));
    EXPECT_TRUE(boxes.isEmpty()); // the batch sign-in shows nothing

    EXPECT_TRUE(batchLogin(QStringLiteral("oper"), QStringLiteral("пароль")));
    // Signing in as an ordinary user must also take back the administrator flag left by the
    // sign-in before.
    EXPECT_EQ(CurrentUserId, QStringLiteral("oper"));
    EXPECT_FALSE(CurrentUserIsAdmin);
}

// A row with an old unsalted digest is accepted once and keeps the salted digest from then on.
TEST_F(DayAndLogin, AnOldDigestIsRewrittenAtTheLogOnThatProvesIt) {
    addUser(1, QStringLiteral("admin"), QStringLiteral("adminpw"), true);
    addUser(2, QStringLiteral("oper"), QStringLiteral("oper1"), false);
    // Reads the stored digest itself, since the change of its form is what this test follows from
    // step to step.
    const auto parol = [this](const char *nick) {
        return scalar(QStringLiteral("select PAROL from %1.USERS where USERNICK = '") +
                      QLatin1String(nick) + QLatin1Char('\''))
            .toString();
    };
    // The password is plain ASCII, so its bytes are the same in code page 1251 and this equals
    // what addUser stored.
    const QString old = Md5Hex("adminpw");
    ASSERT_EQ(parol("admin"), old);

    EXPECT_FALSE(batchLogin(QStringLiteral("admin"), QStringLiteral("wrong")));
    // Only a proven password may change the row; a rewrite on a wrong one would lock the user out.
    EXPECT_EQ(parol("admin"), old);

    EXPECT_TRUE(batchLogin(QStringLiteral("admin"), QStringLiteral("adminpw")));
    const QString rewritten = parol("admin");
    EXPECT_TRUE(PasswordDigestIsCurrent(rewritten)) << rewritten.toStdString();
    EXPECT_TRUE(PasswordMatches(QStringLiteral("adminpw"), rewritten));
    // The other user has not signed in, so his row must still hold the old form: the rewrite
    // touches one row, not the table.
    EXPECT_EQ(parol("oper"), Md5Hex("oper1"));
    // Committed: another session reads the new form.
    auto other = database.open();
    db::Query q(*other, QStringLiteral("select PAROL from %1.USERS where USERNICK = 'admin'")
                            .arg(database.schema()));
    EXPECT_EQ(q.scalar(q.sql()).toString(), rewritten);

    // The rewritten row logs on as before and is not rewritten again.
    EXPECT_TRUE(batchLogin(QStringLiteral("admin"), QStringLiteral("adminpw")));
    // A new digest of the same password could come out as another text because of the salt, so
    // equal text shows that the row was left alone.
    EXPECT_EQ(parol("admin"), rewritten);
    // Neither the refused sign-in nor the accepted ones may put the password into the log.
    for (const QString &line : logged)
        EXPECT_FALSE(line.contains(QStringLiteral("adminpw"))) << line.toStdString();
}

// A headless macro run: an administrator with the administrator's powers, or a user holding the
// right of a menu item that runs the module and the procedure, whatever case and extension the
// module is named with; a pure user administrator's flag counts for nothing here.
TEST_F(DayAndLogin, HeadlessMacroNeedsTheRightOfAMenuItemRunningIt) {
    addUser(1, QStringLiteral("admin"), QStringLiteral("a"), true);
    addUser(2, QStringLiteral("oper"), QStringLiteral("o"), false);
    addUser(3, QStringLiteral("security"), QStringLiteral("s"), true);
    db::Query q(s());
    for (const char *right : {"(901, 901, 'menu')", "(10, 10, 'users')"})
        q.execute(QStringLiteral("insert into %1.SRIGHT (ID_SRIGHT, CODE, TEXT) values %2")
                      .arg(s().schema(), QLatin1String(right)));
    // Three kinds of menu item: one with a procedure and right 901, one with no right at all, and
    // one with the right but an empty procedure name. The null right needs bindNull, as there is
    // no number to bind.
    const struct {
        int id;
        const char *file, *procedure;
        QVariant right;
    } items[] = {
        {1, "evil", "Main", 901}, {2, "Free.mac", "Main", QVariant()}, {3, "top", "", 901}};
    for (const auto &item : items) {
        db::Query ins(s(), QStringLiteral("insert into %1.NMENU (ID_NMENU, MACROFILE, MACROPROC, "
                                          "ID_SRIGHT) values (:ID, :F, :P, :R)")
                               .arg(s().schema()));
        ins.bind(QStringLiteral("ID"), item.id);
        ins.bind(QStringLiteral("F"), QString::fromLatin1(item.file));
        ins.bind(QStringLiteral("P"), QString::fromLatin1(item.procedure));
        if (item.right.isNull())
            ins.bindNull(QStringLiteral("R"), QMetaType::LongLong);
        else
            ins.bind(QStringLiteral("R"), item.right);
        ins.execute();
    }
    // Right 10 is the only thing that sets security apart from admin in these tables, since both
    // rows carry the administrator flag. It is what makes him a user administrator without the
    // powers checked below.
    q.execute(QStringLiteral("insert into %1.URIGHT (ID_URIGHT, USERNICK, ID_SRIGHT) values "
                             "(2, 'security', 10)")
                  .arg(s().schema()));
    s().commit();
    const auto allowed = [this](const char *module, const char *procedure) {
        return MayRunHeadlessMacro(s(), QString::fromLatin1(module),
                                   QString::fromLatin1(procedure));
    };

    ASSERT_TRUE(batchLogin(QStringLiteral("oper"), QStringLiteral("o")));
    // Follows each change of user in this test, so that the checks after it are made for the user
    // just signed in.
    SetUserContext();
    // The user holds no right yet, so all five are refused. That includes "free", whose menu item
    // names no right: an item without one does not open the macro to everybody.
    for (const char *module : {"evil", "EVIL.MAC", "free", "other", "top"})
        EXPECT_FALSE(allowed(module, "Main")) << module;

    q.execute(QStringLiteral("insert into %1.URIGHT (ID_URIGHT, USERNICK, ID_SRIGHT) values "
                             "(1, 'oper', 901)")
                  .arg(s().schema()));
    s().commit();
    // Module names match without regard to case or the .mac ending, so "EVIL.MAC" finds the item
    // "evil". Procedure names match exactly: "main" is not "Main", and an empty name matches only
    // the item whose procedure is empty, so "top" passes with "" and fails with "Main". A name
    // with a path or with extra letters, such as "evil2", finds no item.
    const struct {
        const char *module, *procedure;
        bool allowed;
    } granted[] = {
        {"evil", "Main", true},   {"Evil.Mac", "Main", true},       {"EVIL.MAC", "Main", true},
        {"evil", "Other", false}, {"evil", "main", false},          {"evil", "", false},
        {"top", "", true},        {"top", "Main", false},           {"free", "Main", false},
        {"other", "Main", false}, {"../Macro/evil", "Main", false}, {"evil2", "Main", false}};
    for (const auto &c : granted)
        EXPECT_EQ(allowed(c.module, c.procedure), c.allowed) << c.module << " " << c.procedure;

    ASSERT_TRUE(batchLogin(QStringLiteral("security"), QStringLiteral("s")));
    SetUserContext();
    // The flag is set and yet the powers are not, so code that decides on macros must ask
    // AdministratorPowers and not CurrentUserIsAdmin.
    ASSERT_TRUE(CurrentUserIsAdmin);
    EXPECT_FALSE(AdministratorPowers());
    for (const char *module : {"evil", "other", "top"})
        EXPECT_FALSE(allowed(module, "Main")) << module;

    ASSERT_TRUE(batchLogin(QStringLiteral("admin"), QStringLiteral("a")));
    SetUserContext();
    EXPECT_TRUE(AdministratorPowers());
    // No menu item names this module, so only the administrator's powers can allow it.
    EXPECT_TRUE(allowed("other", "Any"));
}

TEST_F(DayAndLogin, EmptyRegistryRegistersTheFirstAdministrator) {
    // USERS is empty here, so there is nobody to check against: the sign-in succeeds as
    // administrator, with an empty user name and without a dialog.
    EXPECT_TRUE(LoginUser(s()));
    EXPECT_TRUE(CurrentUserIsAdmin);
    EXPECT_TRUE(CurrentUserId.isEmpty());
    // The nameless administrator must pass the right checks too, although no rights row exists for
    // him.
    EXPECT_EQ(HasRight(GetRightIdByCode(130)), 1);
    // Locking the first administrator is released whatever is typed.
    SetLoginDialogRunner([](TfrmLogin &dialog) {
        dialog.edPsw->setText(QStringLiteral("anything"));
        dialog.btOkClick();
        return dialog.result();
    });
    // With no password on record to compare with, a refusal would keep the workstation locked for
    // good.
    LockWorkstation(s());
    EXPECT_TRUE(CurrentUserIsAdmin);
}

TEST_F(DayAndLogin, SystemLoginByNameAndBySid) {
    WindowsUserName = QStringLiteral("operator1");
    // Mode 1 looks the user up by his system name; mode 2, further down, looks him up by SID.
    SYSINPUT = 1;
    EXPECT_FALSE(LoginUser(s()));
    EXPECT_EQ(boxes.last(), QStringLiteral("Системный вход. Не найден пользователь operator1"));
    EXPECT_EQ(logged.last(), QStringLiteral("Системный вход. Не найден пользователь operator1"));

    const QString sid = CurrentUserSid();
    ASSERT_TRUE(sid.startsWith(QStringLiteral("S-1-22-1-")));
    // The proof is the MD5 of the row number followed by the SID, here the text "7" and then
    // "S-1-22-1-…". It ties the SID to this one row, so a SID copied into another row does not
    // match there.
    addUser(7, QStringLiteral("operator1"), QStringLiteral("x"), true, sid,
            Md5Hex(QStringLiteral("7").toUtf8() + sid.toUtf8()));
    EXPECT_TRUE(LoginUser(s()));
    EXPECT_EQ(CurrentUserId, QStringLiteral("operator1"));
    EXPECT_TRUE(CurrentUserIsAdmin);

    SYSINPUT = 2;
    EXPECT_TRUE(LoginUser(s()));
    EXPECT_EQ(logged.last(), QStringLiteral("Системный вход. Пользователь operator1 c SID ") + sid);
    // A system sign-in is used up once it succeeds, so the mode has to be set again before the
    // next try below.
    EXPECT_EQ(SYSINPUT, 0);

    // A proof that does not match the row refuses although the row is found.
    db::Query q(s(), QStringLiteral("update %1.USERS set DOMENSPAROL = 'x' where ID_USERS = 7")
                         .arg(s().schema()));
    q.execute();
    s().commit();
    SYSINPUT = 2;
    EXPECT_FALSE(LoginUser(s()));
    EXPECT_TRUE(boxes.last().startsWith(QStringLiteral("Системный вход.\r\n Пароль неверен")));
}

TEST_F(DayAndLogin, PostingEngineRegistersByUserNumber) {
    QTemporaryDir ledger;
    // Set before the engine is loaded, so that it works on a ledger in the temporary folder.
    qputenv("LEDGMORN_DATABASE", (ledger.path() + QStringLiteral("/ledger.db")).toLocal8Bit());
    LoadPostingEngine(nullptr);
    NOFERROWIN = false;
    EXPECT_TRUE(batchLogin(QStringLiteral("001"), QStringLiteral("demo")));
    // The engine knows users by number: "001" and "1" are the same user, and the plain number is
    // what is kept.
    EXPECT_EQ(CurrentUserId, QStringLiteral("1"));
    EXPECT_TRUE(CurrentUserIsAdmin);
    EXPECT_TRUE(batchLogin(QStringLiteral("2"), QStringLiteral("demo")));
    EXPECT_FALSE(CurrentUserIsAdmin);

    // Emptied first, so that any line found afterwards comes from the refused sign-in.
    logged.clear();
    EXPECT_FALSE(batchLogin(QStringLiteral("2"), QStringLiteral("wrong")));
    EXPECT_FALSE(logged.isEmpty()); // the engine's own text
    EXPECT_FALSE(batchLogin(QStringLiteral("Иванова"), QStringLiteral("demo")));
    // A name that is no number is answered by the program's own message about the user number, not
    // by one about the password.
    EXPECT_EQ(logged.last(), QStringLiteral("Неверный номер пользователя Иванова"));
    EXPECT_TRUE(boxes.isEmpty());

    // The engine is let go before its variable is removed and, at the end of the test, its folder
    // is deleted; the flag goes back to the value SetUp gives it.
    ReleasePostingEngine();
    NOFERROWIN = true;
    qunsetenv("LEDGMORN_DATABASE");
}

TEST_F(DayAndLogin, ForeignInterfaceRegistersAndGivesTheBankDay) {
    QTemporaryDir store;
    qputenv("FRNABS_DATABASE", (store.path() + QStringLiteral("/frnabs.db")).toLocal8Bit());
    LoadFrnAbs();
    NOFERROWIN = false;
    FRNABS = true;
    // Zeroed first, so the packed date checked below can only have come from this sign-in.
    BankDay = 0;
    EXPECT_TRUE(batchLogin(QStringLiteral("admin"), QStringLiteral("demo")));
    EXPECT_EQ(CurrentUserId, QStringLiteral("admin"));
    EXPECT_TRUE(CurrentUserIsAdmin);
    EXPECT_EQ(BankDay, DateToPacked(QDate::currentDate()));

    EXPECT_FALSE(batchLogin(QStringLiteral("operator"), QStringLiteral("wrong")));
    // Only the beginning is compared, because the rest of the line is not fixed by this test.
    EXPECT_TRUE(logged.last().startsWith(QStringLiteral("Ошибка регистрации пользователя в АБС ")));
    UnloadFrnAbs();
    FRNABS = false;
    NOFERROWIN = true;
    qunsetenv("FRNABS_DATABASE");
}

TEST_F(DayAndLogin, CancelledSignInKeepsTheAdministrator) {
    addUser(1, QStringLiteral("admin"), QStringLiteral("secret"), true);
    ASSERT_TRUE(batchLogin(QStringLiteral("admin"), QStringLiteral("secret")));
    // batchLogin left the flag set, and with it the sign-in would take the batch name and password
    // instead of showing the dialog.
    BatchSignIn = false;
    // Closes the dialog as cancelled without filling in anything.
    SetLoginDialogRunner([](TfrmLogin &) { return int(QDialog::Rejected); });
    EXPECT_FALSE(LoginUser(s()));
    SetLoginDialogRunner({});
    EXPECT_EQ(CurrentUserId, QStringLiteral("admin"));
    EXPECT_TRUE(CurrentUserIsAdmin);
}

// The lock keeps the user's windows for him: another user's valid name and password do not
// unlock it, nor does a wrong password; the user's own password does.
TEST_F(DayAndLogin, OnlyTheUserWhoLockedUnlocks) {
    addUser(1, QStringLiteral("admin"), QStringLiteral("secret"), true);
    addUser(2, QStringLiteral("oper"), QStringLiteral("oper1"), false);
    ASSERT_TRUE(batchLogin(QStringLiteral("admin"), QStringLiteral("secret")));
    SetUserContext();
    BatchSignIn = false;
    // In order: a valid sign-in of somebody else, the right user with a wrong password, and the
    // right user with his own. Only the last may end the lock.
    const struct {
        const char *user, *password;
    } tries[] = {{"oper", "oper1"}, {"admin", "bad"}, {"admin", "secret"}};
    int shown = 0;
    // Called once for each showing of the dialog, so shown counts the attempts. The third row has
    // to succeed, as the table has no fourth one to offer.
    SetLoginDialogRunner([&](TfrmLogin &dialog) {
        EXPECT_FALSE(dialog.btCancel->isEnabled());
        EXPECT_EQ(dialog.edUser->text(), QStringLiteral("admin"));
        EXPECT_TRUE(dialog.edUser->isReadOnly());
        const auto &t = tries[shown++];
        // setText works on a read-only field too, so the test gets past the fixed name and proves
        // that the lock checks the user itself.
        dialog.edUser->setText(QString::fromLatin1(t.user));
        dialog.edPsw->setText(QString::fromLatin1(t.password));
        dialog.btOkClick();
        return dialog.result();
    });
    LockWorkstation(s());
    EXPECT_EQ(shown, 3);
    // Looked for anywhere in the list, because the later attempt with the wrong password may add a
    // message of its own.
    EXPECT_TRUE(boxes.contains(QStringLiteral("Рабочее место заблокировано пользователем admin: "
                                              "разблокировать его может только он")))
        << boxes.join('\n').toStdString();
    EXPECT_EQ(CurrentUserId, QStringLiteral("admin"));
    EXPECT_TRUE(CurrentUserIsAdmin);
    // The other user's password was valid, so his attempt could have switched the session to him;
    // its context must still name the one who locked.
    EXPECT_EQ(s().context().userId, QStringLiteral("admin"));
}

TEST_F(DayAndLogin, ADirectoryUserOfTheTestAccountLogsInBySid) {
    // Needs a directory server that is already running; without its address the test is skipped,
    // not failed.
    const QByteArray directory = qgetenv("TARV_TEST_LDAP");
    if (directory.isEmpty())
        GTEST_SKIP() << "no test directory (TARV_TEST_LDAP; scripts/slapd)";
    // The LDAP client library takes its default server from this variable, so it is set before the
    // first request to the directory.
    setenv("LDAPURI", directory.constData(), 1);
    for (const char *sql : {"insert into %1.DOMENS (ID_DOMENS, NAME) values (1, 'tarv.test')",
                            "insert into %1.DOMENSGROUP (ID_DOMENSGROUP, ID_DOMENS, NAME, "
                            "CONTAINER) values (1, 1, 'Staff', 'Users/Branch')"}) {
        db::Query q(s(), QString::fromUtf8(sql).arg(s().schema()));
        q.execute();
    }
    s().commit();
    QString protocol;
    // Brings the group's members into USERS, which holds none in this test before, so the row
    // looked up below can only come from here.
    ASSERT_TRUE(SyncDomainGroup(1, protocol)) << protocol.toStdString();
    // The test account's domain SID, read from the directory by its login.
    const QString sid = CurrentUserSid();
    // A domain SID, unlike the S-1-22-1 form expected in the test by name and SID above, so the
    // directory did answer for this account.
    EXPECT_EQ(sid, QStringLiteral("S-1-5-21-1004336348-1177238915-682003330-1108"));
    const QString id =
        scalar(QStringLiteral("select ID_USERS from %1.USERS where DOMENSSID = '") + sid + "'")
            .toString();
    ASSERT_FALSE(id.isEmpty());
    SYSINPUT = 2;
    EXPECT_TRUE(LoginUser(s())) << boxes.join('\n').toStdString();
    // For a user brought in from the directory the name kept after the sign-in equals the number
    // of his row.
    EXPECT_EQ(CurrentUserId, id);
    EXPECT_FALSE(CurrentUserIsAdmin);
}

} // namespace
