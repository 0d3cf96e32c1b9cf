// Operation log: the chained day file, its verifier, failures, threads and the emergency paths.
#include "coretest.h"

#include "core/apperror.h"
#include "core/mtlog.h"

#include <QDate>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QThread>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

class LogTest : public CoreTest {
protected:
    // Matches the fixture's LOGSDIR, which is dir. A case that moves the log elsewhere builds its
    // own path.
    QString dayFile() const { return dir + QDate::currentDate().toString("yyyyMMdd") + ".Ptk"; }
};

// The file is in code page 1251, so a line with Cyrillic text is decoded before it is compared.
// Checks of plain ASCII work on the raw bytes.
QString textOf(const QByteArray &line) {
    return QStringDecoder("windows-1251").decode(line);
}

TEST_F(LogTest, ThreeLinesGiveThreeChainedLines) {
    CurrentUserId = "42";
    LogMessage("первая\r\nвторая\nтретья");
    CurrentUserId.clear();
    const auto ls = lines(dayFile());
    // The header and three lines: CR LF counts as one line break, otherwise an empty line would
    // stand between the first two.
    ASSERT_EQ(ls.size(), 4);
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}$").match(QString(ls[0])).hasMatch());
    // The groups are the checksum, the time, the computer, the process, the thread and the text;
    // 42 is the user set above.
    const QRegularExpression re(
        R"(^([0-9A-F]{8}) (\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3}) (.+):(\d+)_(\d+) 42 (.*)$)");
    QStringList threads;
    const char *texts[] = {"первая", "вторая", "третья"};
    for (int i = 1; i <= 3; ++i) {
        const auto m = re.match(textOf(ls[i]));
        ASSERT_TRUE(m.hasMatch()) << ls[i].constData();
        EXPECT_EQ(m.captured(3), ComputerName);
        EXPECT_EQ(m.captured(4).toInt(), ::getpid());
        EXPECT_EQ(m.captured(6), QString::fromUtf8(texts[i - 1]));
        threads << m.captured(5);
    }
    // One message is written by one thread, so its three lines carry the same thread number.
    EXPECT_EQ(threads.count(threads[0]), 3);
    // Code page 1251 on disk.
    EXPECT_TRUE(readAll(dayFile()).contains(QByteArray("\xEF\xE5\xF0\xE2\xE0\xFF")));
    EXPECT_TRUE(VerifyLogFile(dayFile()));
    EXPECT_EQ(VerifyFailedLine, 0);

    // An empty message still makes a line, the fifth in the file, with nothing after the user
    // field.
    LogMessage("");
    const auto more = lines(dayFile());
    ASSERT_EQ(more.size(), 5);
    EXPECT_TRUE(more[4].endsWith(" 42 ") || more[4].endsWith("  ")) << more[4].constData();
    EXPECT_TRUE(VerifyLogFile(dayFile()));
}

// Control characters in the user or computer name or inside a line cannot break the line or
// start a forged one: they are written as \xHH.
TEST_F(LogTest, ControlCharactersAreWrittenEscaped) {
    // Shaped like a real entry from its time onwards. Placed after a CR LF in the user name, it
    // would stand on a line of its own if the break were written as it is.
    const QString forged = QStringLiteral("01.01.2024 00:00:00.000 HOST:1_1 admin Вход");
    // The fixture does not set the computer name, so the case keeps it and puts it back itself.
    const QString savedComputer = ComputerName;
    CurrentUserId = QStringLiteral("x\r\n") + forged;
    ComputerName = QStringLiteral("pc\x1b[2J");
    LogMessage(QStringLiteral("текст\tс\x07 управляющими\x7f"));
    CurrentUserId.clear();
    ComputerName = savedComputer;
    const auto ls = lines(dayFile());
    // The header and one line: neither the name nor the text has opened another.
    ASSERT_EQ(ls.size(), 2);
    const QString line = textOf(ls[1]);
    EXPECT_TRUE(line.contains(QStringLiteral(" pc\\x1B[2J:"))) << qPrintable(line);
    EXPECT_TRUE(line.contains(QStringLiteral(" x\\x0D\\x0A") + forged + QLatin1Char(' ')));
    EXPECT_TRUE(line.endsWith(QStringLiteral("текст\\x09с\\x07 управляющими\\x7F")));
    EXPECT_TRUE(VerifyLogFile(dayFile()));

    // The limits of the escaping: an ordinary backslash stays as it is, zero and the control range
    // up to 0x9F are escaped, and 0xA0, the first character after that range, is kept.
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("plain Текст \\ /"), QStringLiteral("plain Текст \\ /")},
        {QString(QChar(0)) + QLatin1Char('b'), QStringLiteral("\\x00b")},
        {QString(QChar(0x85)) + QChar(0x9f) + QChar(0xa0),
         QStringLiteral("\\x85\\x9F") + QChar(0xa0)}};
    for (const auto &[text, escaped] : cases)
        EXPECT_EQ(LogEscaped(text), escaped);
}

// Before the settings name a log directory the log goes under the installation, or the user's
// state directory when the installation is not usable, never into the working directory.
TEST_F(LogTest, EarlyLogGoesUnderTheInstallationNotTheWorkingDirectory) {
    QTemporaryDir install, state;
    const QByteArray savedHome = qgetenv("TARVOLTINE_HOME"), savedState = qgetenv("XDG_STATE_HOME");
    const QString name = QDate::currentDate().toString("yyyyMMdd") + ".Ptk";
    // With no log directory set, each message below has to find its place from the environment.
    LOGSDIR.clear();
    qputenv("TARVOLTINE_HOME", install.path().toUtf8());
    LogMessage("ранний старт");
    EXPECT_TRUE(QFile::exists(install.filePath(name)));
    // A directory that does not exist makes the installation unusable, so the next message must go
    // to the state directory.
    qputenv("TARVOLTINE_HOME", install.filePath("нет такого").toUtf8());
    qputenv("XDG_STATE_HOME", state.path().toUtf8());
    LogMessage("ранний старт");
    EXPECT_TRUE(QFile::exists(state.filePath("tarvoltine/" + name)));
    EXPECT_FALSE(QFile::exists(dir + name)); // dir is the working directory of the test
    qputenv("TARVOLTINE_HOME", savedHome);
    qputenv("XDG_STATE_HOME", savedState);
    // qgetenv() gives an empty value for a variable that was not set. Such a variable is removed
    // again rather than left set to nothing.
    if (savedHome.isEmpty())
        qunsetenv("TARVOLTINE_HOME");
    if (savedState.isEmpty())
        qunsetenv("XDG_STATE_HOME");
}

TEST_F(LogTest, AnyEditedCharacterFailsAtItsLine) {
    LogMessage("one\ntwo\nthree");
    const QByteArray original = readAll(dayFile());
    const auto ls = lines(dayFile());
    // lines() has cut off CR LF, so two bytes are added per line: the header's 8 digits put the
    // first message line at offset 10.
    qsizetype offset = ls[0].size() + 2;
    for (int line = 1; line < ls.size(); ++line) {
        for (qsizetype col = 0; col < ls[line].size(); ++col) {
            QByteArray edited = original;
            // Writes x, or y where an x already stands, so the byte differs from the original in
            // every round.
            edited[offset + col] = edited[offset + col] == 'x' ? 'y' : 'x';
            writeAll(dayFile(), edited);
            EXPECT_FALSE(VerifyLogFile(dayFile())) << line << ":" << col;
            // The failure is reported at the edited line itself, not at a later one that the chain
            // would also reach.
            EXPECT_EQ(VerifyFailedLine, line) << line << ":" << col;
        }
        offset += ls[line].size() + 2;
    }
    for (qsizetype col = 0; col < 8; ++col) {
        QByteArray edited = original;
        edited[col] = edited[col] == '0' ? '1' : '0';
        writeAll(dayFile(), edited);
        EXPECT_FALSE(VerifyLogFile(dayFile()));
        EXPECT_EQ(VerifyFailedLine, 0);
    }
    // The last line removed: every line verifies, the header no longer matches.
    writeAll(dayFile(), original.left(original.lastIndexOf('\n', original.size() - 2) + 1));
    EXPECT_FALSE(VerifyLogFile(dayFile()));
    EXPECT_EQ(VerifyFailedLine, 0);
}

// Two kinds of refusal: a file that cannot be opened throws AppError, while one that opens but
// holds nonsense returns false.
TEST_F(LogTest, VerifierRefusesBadInputWithoutCrashing) {
    EXPECT_THROW(VerifyLogFile(""), AppError);
    try {
        VerifyLogFile(dir + "missing.Ptk");
        FAIL();
    } catch (const AppError &e) {
        EXPECT_EQ(e.message(), "файл протокола не открыт");
    }
    // Nothing at all, a header too short, one that is not hexadecimal, a line too short for its
    // fields, a long run without a line break, and zero bytes. The last needs its length given, as
    // the text would otherwise end at its first zero.
    const QByteArray damaged[] = {"",
                                  "12",
                                  "ZZZZZZZZ\r\n",
                                  "00000000\r\nabc\r\n",
                                  QByteArray(5000, '\xFF'),
                                  QByteArray("\0\0\0\0\0\0\0\0\n\0", 10)};
    for (const QByteArray &bytes : damaged) {
        writeAll(dir + "bad.Ptk", bytes);
        EXPECT_FALSE(VerifyLogFile(dir + "bad.Ptk")) << bytes.toHex().left(40).constData();
    }
}

TEST_F(LogTest, LongLinesVerify) {
    // With its leading fields this line passes 3000 bytes and must still verify as one line.
    LogMessage(QString(3000, QLatin1Char('z')));
    EXPECT_TRUE(VerifyLogFile(dayFile()));
}

TEST_F(LogTest, TwoThreadsNeverInterleaveAMessage) {
    // Each thread writes 40 messages of three lines, named by thread, number and position, such as
    // A-7-a, A-7-b and A-7-c.
    auto writer = [](char tag) {
        return QThread::create([tag] {
            for (int i = 0; i < 40; ++i)
                LogMessage(QString("%1-%2-a\n%1-%2-b\n%1-%2-c").arg(tag).arg(i));
        });
    };
    std::unique_ptr<QThread> a(writer('A')), b(writer('B'));
    a->start();
    b->start();
    // The limit turns two writers blocking each other into a failure instead of an endless wait.
    ASSERT_TRUE(a->wait(60000));
    ASSERT_TRUE(b->wait(60000));
    const auto ls = lines(dayFile());
    // The header and 2 * 40 * 3 lines make 241: none was lost while both threads wrote to the one
    // file.
    ASSERT_EQ(ls.size(), 1 + 2 * 40 * 3);
    // Steps by whole messages. The last word of the first line, say A-7-a, gives the stem A-7-,
    // and the two lines after it must end in A-7-b and A-7-c. A line of the other thread in
    // between would break the step.
    for (int i = 1; i < ls.size(); i += 3) {
        const QByteArray head = ls[i].mid(ls[i].lastIndexOf(' ') + 1);
        ASSERT_TRUE(head.endsWith("-a")) << ls[i].constData();
        const QByteArray stem = head.left(head.size() - 1);
        EXPECT_TRUE(ls[i + 1].endsWith(stem + "b"));
        EXPECT_TRUE(ls[i + 2].endsWith(stem + "c"));
    }
    EXPECT_TRUE(VerifyLogFile(dayFile()));
}

TEST_F(LogTest, RetryAfterAFailedWriteWritesOnlyTheMissingLines) {
    // The log gets a directory of its own, so that it can be renamed away while the rest of dir
    // stays.
    QDir().mkdir(dir + "logs");
    LOGSDIR = dir + "logs/";
    int fed = 0;
    // After the first line the directory disappears; the question puts it back.
    SetLogWindowSink([&](const QString &) {
        // The sink is called as lines are written, so the first line is already in the file when
        // the directory goes, and the second fails to open it.
        if (++fed == 1)
            QDir().rename(dir + "logs", dir + "away");
    });
    // Takes the place of the fixture's hook: it repairs the cause before it answers Yes, so the
    // repeated attempt succeeds.
    SetMessageBoxHook([&](const QString &text, const QString &, int) {
        boxes.push_back({text, {}, 0});
        QDir().rename(dir + "away", dir + "logs");
        return int(AnswerYes);
    });
    LogMessage("1\n2\n3");
    ASSERT_EQ(boxes.size(), 1u);
    const QString name = dir + "logs/" + QDate::currentDate().toString("yyyyMMdd") + ".Ptk";
    EXPECT_EQ(boxes[0].text, "Не могу открыть файл протокола " + name + "! Повторить?");
    // The header and three lines: the retry went on from the second line and did not write the
    // first again.
    const auto ls = lines(name);
    ASSERT_EQ(ls.size(), 4);
    EXPECT_TRUE(ls[1].endsWith(" 1") && ls[2].endsWith(" 2") && ls[3].endsWith(" 3"));
    EXPECT_TRUE(VerifyLogFile(name));
    // The log window too gets each line once, although the second needed two attempts.
    EXPECT_EQ(fed, 3);
}

TEST_F(LogTest, HeldFileIsRetriedWithPausesThenAsked) {
    LogMessage("first");
    // A lock taken by flock() belongs to the opened file, so this second descriptor shuts out the
    // log even within the same process.
    const int fd = ::open(QFile::encodeName(dayFile()).constData(), O_RDWR);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // Three attempts have two pauses between them; with a delay of 60 each lasts at least 30 ms,
    // so at least 60 ms must pass.
    LOGREPCOUNT = 3;
    LOGREPDELAY = 60;
    QElapsedTimer t;
    t.start();
    // No answers are queued, so the fixture's hook replies No and the call returns while the lock
    // is still held.
    LogMessage("second");
    EXPECT_GE(t.elapsed(), 2 * 30); // two pauses of at least LOGREPDELAY / 2
    ::close(fd);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.startsWith("Не могу открыть файл протокола "));
    EXPECT_EQ(lines(dayFile()).size(), 2); // No: the line is lost
}

TEST_F(LogTest, UnattendedWritesUseTheEmergencyFileWithoutAsking) {
    // This directory is never created, so the ordinary file cannot be opened.
    LOGSDIR = dir + "unreachable/";
    QDir().mkdir(dir + "emg");
    EMGLOGSDIR = dir + "emg/";
    // The flag makes an ordinary LogMessage() behave as unattended. TThreadLog below does so with
    // the flag off again.
    AutoProcessing = true;
    LogMessage("cycle");
    AutoProcessing = false;
    TThreadLog().Write("worker", 0);
    EXPECT_TRUE(boxes.empty());
    const QString emg = dir + "emg/" + QDate::currentDate().toString("yyyyMMdd") + ".Ptk";
    const auto ls = lines(emg);
    // Both messages share one emergency file, which has a header and a chain like the day file.
    ASSERT_EQ(ls.size(), 3);
    EXPECT_TRUE(ls[1].endsWith(" cycle") && ls[2].endsWith(" worker"));
    EXPECT_TRUE(VerifyLogFile(emg));
}

TEST_F(LogTest, UnattendedWriteWithoutAnyFileEndsTheProcess) {
    // In this style the child process starts the test program anew and runs this case from its
    // beginning, instead of going on from a copy of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LOGSDIR = dir + "unreachable/";
    EMGLOGSDIR = dir + "unreachable too/";
    // The message is written in the child, which must end with code 254; the test itself goes on.
    EXPECT_EXIT(LogMessageUnattended("lost"), ::testing::ExitedWithCode(254), "");
}

TEST_F(LogTest, DailyFileAndDayDirectories) {
    DAILY = true;
    DAILYDIR = dir + "daily/";
    // DAILYDIR does not exist yet, so the message goes to Dazure.Ptk directly in dir.
    LogMessage("no day directory");
    EXPECT_EQ(lines(dir + "Dazure.Ptk").size(), 2);

    QDir().mkdir(dir + "daily");
    LogMessage("in the day directory");
    const QString day = dir + "daily/" + QDate::currentDate().toString("yyyyMMdd") + "/";
    // Only daily was created by the test; the directory of the day comes from the write. The
    // header and one line show that a new file was begun, not the earlier one continued.
    EXPECT_EQ(lines(day + "Dazure.Ptk").size(), 2);

    QString out;
    // The number picks the subdirectory: 2 is Output, 3 is Error, and 0 is the directory of the
    // day itself.
    EXPECT_TRUE(DailyDir(2, out));
    EXPECT_EQ(out, day + "Output/");
    EXPECT_TRUE(DailyDir(0, out));
    EXPECT_EQ(out, day);
    QFile(day + "Error").open(QIODevice::WriteOnly); // a file where the directory should be
    EXPECT_FALSE(DailyDir(3, out));
    // The path is filled in even when the directory could not be made.
    EXPECT_EQ(out, day + "Error/");
}

TEST_F(LogTest, LogDetailFollowsFullTrace) {
    LogDetail("hidden");
    // With the trace off, not even an empty file with a header is created.
    EXPECT_FALSE(QFile::exists(dayFile()));
    FULLTRACE = true;
    LogDetail("shown");
    EXPECT_EQ(lines(dayFile()).size(), 2);
}

TEST_F(LogTest, ExceptionRecordOfASignal) {
    // Filled by hand, so no real signal is raised. SIGSEGV is 11, written as 0000000B, and
    // SEGV_MAPERR is 1, which appears as the flags.
    siginfo_t info{};
    info.si_signo = SIGSEGV;
    info.si_code = SEGV_MAPERR;
    info.si_addr = reinterpret_cast<void *>(0x1234);
    LogExceptionRecord(&info);
    info.si_signo = SIGFPE;
    LogExceptionRecord(&info);
    LogExceptionRecord(nullptr);
    const auto ls = lines(dayFile());
    // The header and two records: the call with null wrote nothing.
    ASSERT_EQ(ls.size(), 3);
    EXPECT_TRUE(ls[1].contains("Exception code : 0000000B         Flags : 00000001"));
    EXPECT_TRUE(ls[1].contains("DataAddress: 0000000000001234"));
    EXPECT_TRUE(ls[2].contains("Exception code : 00000008"));
    // TypeOp is left out of the record of a SIGFPE.
    EXPECT_FALSE(ls[2].contains("TypeOp"));
}

TEST_F(LogTest, ExceptBatchRunsFromTheStartDirectoryAndClosesTheMainWindow) {
    StartDir = dir;
    // The script writes beside itself, so ran.txt in dir shows that the file from StartDir ran,
    // whatever the working directory was.
    writeAll(dir + "emerg.bat", "echo ran > \"$(dirname \"$0\")/ran.txt\"\n");
    // Given without the extension: the file that must be found is emerg.bat.
    EXCEPTBATCH = "emerg";
    QMainWindow w;
    w.show();
    Stopping = false;
    RunExceptBatchAndExit();
    // Checked straight after the call, so the script has to be finished by the time it returns.
    EXPECT_TRUE(QFile::exists(dir + "ran.txt"));
    EXPECT_TRUE(Stopping);
    EXPECT_FALSE(w.isVisible());
    Stopping = false;
    EXCEPTBATCH.clear();
}

} // namespace
