// Stored password: the cipher of the block, reading it at start, and /I with /J on a copy of a
// program that carries the block.
#include "coretest.h"

#include "core/storedpassword.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

namespace {

class StoredPasswordTest : public CoreTest {};

TEST_F(StoredPasswordTest, BlockRoundTripAndRefusals) {
    const QByteArray key = QByteArray::fromHex("0102030405060708");
    const QString longest = QString(58, QChar(u'ж')) + QLatin1Char('!');
    for (const QString &pw : {QString("s3cret"), longest, QString()}) {
        const auto block = EncipherStoredPassword(pw, key);
        ASSERT_TRUE(block.has_value());
        EXPECT_EQ(block->size(), 128);
        EXPECT_FALSE(block->contains(pw.toUtf8()) && !pw.isEmpty());
        EXPECT_EQ(DecipherStoredPassword(*block, key), pw);
        EXPECT_NE(DecipherStoredPassword(*block, QByteArray::fromHex("0102030405060709")), pw);
    }
    EXPECT_EQ(DecipherStoredPassword(*EncipherStoredPassword(longest + "x", key), key), longest);
    EXPECT_FALSE(DecipherStoredPassword(QByteArray(128, '\0'), key).has_value());
    EXPECT_FALSE(DecipherStoredPassword(QByteArray(100, '\1'), key).has_value());
    EXPECT_EQ(StoredPasswordTempName(), "~FFFFFFFF.tmp");
}

TEST_F(StoredPasswordTest, LoadAtStart) {
    const QByteArray saved = StoredPasswordBlock();
    QString pw;
    EXPECT_EQ(LoadStoredPassword(pw), 0); // the block as built does not decipher
    EXPECT_TRUE(pw.isEmpty());

    SetStoredPasswordBlockInMemory(
        *EncipherStoredPassword("из блока", StoredPasswordKeyMaterial()));
    EXPECT_EQ(LoadStoredPassword(pw), 1);
    EXPECT_EQ(pw, "из блока");
    QString fromIni = "из ini";
    EXPECT_EQ(LoadStoredPassword(fromIni), 1);
    EXPECT_EQ(fromIni, "из ini");
    SetStoredPasswordBlockInMemory(saved);
}

TEST_F(StoredPasswordTest, KeyMaterialIsASettingWithItsDefault) {
    qputenv("TARVOLTINE_HOME", tmp.path().toUtf8());
    EXPECT_EQ(StoredPasswordKeyMaterial().toHex().toUpper(), StoredPasswordKeyDefault.toLatin1());
    writeAll(dir + "tarvolt.ini", "[Common]\nSTOREDPWKEY=1122334455667788\n");
    EXPECT_EQ(StoredPasswordKeyMaterial(), QByteArray::fromHex("1122334455667788"));
    qunsetenv("TARVOLTINE_HOME");
}

QString waitForFile(const QString &name) {
    QElapsedTimer t;
    t.start();
    while (!QFile::exists(name) && t.elapsed() < 20000)
        QThread::msleep(20);
    QFile f(name);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QStringLiteral("<none>");
}

TEST_F(StoredPasswordTest, SetWithIRestartsWithJOnACopyOfTheProgram) {
    const QString prog = dir + "prog";
    ASSERT_TRUE(QFile::copy(TARV_PWTARGET, prog));
    QProcess p;
    p.setWorkingDirectory(tmp.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PWTARGET_PASSWORD", "пароль-59");
    env.insert("TARVOLTINE_HOME", tmp.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);

    p.start(prog, {"/I"});
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 1) << p.readAllStandardError().constData();
    // The restarted program (/J) removed the old file and read the new block.
    EXPECT_EQ(waitForFile(dir + "password.txt"), "пароль-59");
    QElapsedTimer t;
    t.start();
    while (QFile::exists(dir + "~FFFFFFFF.tmp") && t.elapsed() < 5000)
        QThread::msleep(20);
    EXPECT_FALSE(QFile::exists(dir + "~FFFFFFFF.tmp"));
    EXPECT_TRUE(QFileInfo(prog).isExecutable());

    QFile::remove(dir + "password.txt");
    p.start(prog, {});
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_EQ(waitForFile(dir + "password.txt"), "пароль-59");

    // Cancelled: nothing is written and the start goes on.
    env.remove("PWTARGET_PASSWORD");
    p.setProcessEnvironment(env);
    QFile::remove(dir + "password.txt");
    p.start(prog, {"/I"});
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_EQ(waitForFile(dir + "password.txt"), "пароль-59");
}

// /I killed at any moment, also while it writes the new program file (made long here by bytes
// after its image, which the loader does not read, so that writing it takes a while), leaves a
// program that starts and reads the password it held or the new one.
TEST_F(StoredPasswordTest, KilledAtRandomMomentsLeavesAProgramThatStarts) {
    const QString prog = dir + "prog";
    ASSERT_TRUE(QFile::copy(TARV_PWTARGET, prog));
    {
        QFile f(prog);
        ASSERT_TRUE(f.open(QIODevice::Append));
        ASSERT_EQ(f.write(QByteArray(64 << 20, '\x5A')), 64 << 20);
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TARVOLTINE_HOME", tmp.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    QString held;
    int cut = 0;
    // The first run is whole and says how long one takes on this machine, however fast its
    // disk: the later ones are killed at moments spread over that time.
    qint64 whole = 0;
    for (int trial = 0; trial < 9; ++trial) {
        const QString password = QStringLiteral("пароль-%1").arg(trial);
        SCOPED_TRACE(password.toStdString());
        QProcess p;
        p.setWorkingDirectory(tmp.path());
        QProcessEnvironment withPassword = env;
        withPassword.insert("PWTARGET_PASSWORD", password);
        p.setProcessEnvironment(withPassword);
        QElapsedTimer took;
        took.start();
        p.start(prog, {"/I"});
        ASSERT_TRUE(p.waitForStarted());
        if (trial == 0) {
            ASSERT_TRUE(p.waitForFinished(60000));
            whole = took.elapsed();
        } else if (!p.waitForFinished(int(QRandomGenerator::global()->bounded(whole + 1)))) {
            ++cut;
        }
        p.kill();
        p.waitForFinished();

        QFile::remove(dir + "password.txt");
        QProcess run;
        run.setWorkingDirectory(tmp.path());
        run.setProcessEnvironment(env);
        run.start(prog, {});
        ASSERT_TRUE(run.waitForFinished(20000));
        ASSERT_EQ(run.exitStatus(), QProcess::NormalExit) << run.errorString().toStdString();
        ASSERT_EQ(run.exitCode(), 0) << run.readAllStandardError().constData();
        const QString read = QString::fromUtf8(readAll(dir + "password.txt"));
        EXPECT_TRUE(read == held || read == password) << read.toStdString();
        held = read;
    }
    EXPECT_GT(cut, 0); // at least one run was really cut short
}

} // namespace
