// Two installations made by the installer, joined as their administrators join them and run as
// programs of their own, exchange a bank's day: over the file gate, then over TCP with programs
// killed and started again; over each gate, go on after one's database is put back to an older
// copy; and, joined and started by the README's own commands, deliver a clerk's payment each way,
// also while a key dialog stands at the display of one of them.
#include "core/datamodule.h"
#include "core/globals.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/toolsbtr.h"
#include "db/dialect.h"
#include "db/query.h"
#include "db/session.h"
#include "db/unitrule.h"
#include "demousers.h"
#include "documents/documents.h"
#include "documents/signinit.h"
#include "exchange/exchange.h"
#include "forms/formsmsg.h"
#include "macro/macro.h"
#include "saveddirs.h"
#include "server/server.h"
#include "shell/frlogin.h"
#include "shell/maincnt.h"
#include "steps/steps.h"
#include "testdb.h"
#include "xscreen.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <arpa/inet.h>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace {

const QString Payments = QStringLiteral("'D', 'E'"), Receipts = QStringLiteral("'K'");

QString bin(const char *name) {
    return QCoreApplication::applicationDirPath() + u'/' + QLatin1String(name);
}

// The demo states by code, as the installer names them.
constexpr int Control = 2, Posted = 3, SignError = 5, ToSend = 6, Sent = 7, Delivered = 8,
              Refused = 9;

// The shell blocks of the README's section of that heading, in their order.
QStringList readmeBlocks(const QString &heading) {
    QFile f(QStringLiteral(TARV_README));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(f.readAll());
    const qsizetype from = text.indexOf(QStringLiteral("\n## ") + heading + u'\n');
    if (from < 0)
        return {};
    const qsizetype to = text.indexOf(QStringLiteral("\n## "), from + 1);
    const QString section = text.mid(from, to < 0 ? -1 : to - from);
    QStringList blocks;
    static const QRegularExpression fence(QStringLiteral("\n```sh\n(.*?)\n```\n"),
                                          QRegularExpression::DotMatchesEverythingOption);
    for (auto it = fence.globalMatch(section); it.hasNext();)
        blocks << it.next().captured(1);
    return blocks;
}

// One installation made by the installer program: where it is, its database and the keys it
// made, and its program while it runs.
struct Installation {
    int node = 0;
    QString dir, database, schema, adminPassword, clerkPassword;
    QMap<QString, QString> keys; // login -> key id
    std::unique_ptr<testdb::TestDatabase> pgDatabase;
    std::unique_ptr<QProcess> program;
    // The test's own session for its checks and changes, kept from one to the next (each
    // statement reads what the programs committed last); closed before the database's files are
    // copied or put back.
    mutable std::unique_ptr<db::Session> checks;

    std::unique_ptr<db::Session> open() const {
        auto s = std::make_unique<db::Session>();
        s->open(database, schema);
        return s;
    }
    db::Session &session() const {
        if (!checks)
            checks = open();
        return *checks;
    }
    void closeSession() { checks.reset(); }
    QVariant scalar(const QString &sql, const QVariantMap &binds = {}) const {
        db::Session &s = session();
        db::Query q(s, QString(sql).replace(QStringLiteral("%S"), s.schema()));
        for (auto it = binds.cbegin(); it != binds.cend(); ++it)
            q.bind(it.key(), it.value());
        q.execute();
        return q.next() ? q.field(0) : QVariant();
    }
    void exec(const QString &sql, const QVariantMap &binds = {}) const {
        db::Session &s = session();
        db::Query q(s, QString(sql).replace(QStringLiteral("%S"), s.schema()));
        for (auto it = binds.cbegin(); it != binds.cend(); ++it)
            q.bind(it.key(), it.value());
        q.execute();
        s.commit();
    }
    qint64 stateId(int code) const {
        return scalar(QStringLiteral("select ID_SSTATE from %S.SSTATE where CODE = :C"),
                      {{"C", code}})
            .toLongLong();
    }
    int stateOf(qint64 nodeId, qint64 number) const {
        return scalar(QStringLiteral("select s.CODE from %S.PAYM p join %S.SSTATE s on "
                                     "s.ID_SSTATE = p.ID_SSTATE where p.NODEID = :N and "
                                     "p.NODEPAYMENTID = :P"),
                      {{"N", nodeId}, {"P", number}})
            .toInt();
    }
    int copiesOf(qint64 nodeId, qint64 number) const {
        return scalar(QStringLiteral("select count(*) from %S.PAYM where NODEID = :N and "
                                     "NODEPAYMENTID = :P"),
                      {{"N", nodeId}, {"P", number}})
            .toInt();
    }
    // Rows of the letters that wait in the gate's buffer for the peer's acknowledgement, up to
    // the session (all when none).
    int waitingRows(const QString &letters, int upToSession = 0) const {
        return scalar(QStringLiteral("select count(*) from %S.GBUF where IO = 1 and TYP in (%1) "
                                     "and (:S = 0 or SEANS between 1 and :S)")
                          .arg(letters),
                      {{"S", upToSession}})
            .toInt();
    }
    int lastSession(const QString &letters) const {
        return scalar(QStringLiteral("select max(SEANS) from %S.GBUF where IO = 1 and TYP in (%1)")
                          .arg(letters))
            .toInt();
    }

    // The program of the installation in the background, signed in as its administrator with
    // his key (without it: no key given); with host, it also listens for calls of other
    // installations.
    void start(bool host, bool withKey = true) {
        program = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TARVOLTINE_HOME"), dir);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.remove(QStringLiteral("C_OPENSSL_KEYSTORE"));
        program->setProcessEnvironment(env);
        program->setWorkingDirectory(dir);
        program->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program->setStandardOutputFile(QProcess::nullDevice());
        QStringList args{"/B", "/L", "admin", "/P", adminPassword};
        if (withKey)
            args << "/U" << keys.value("admin") << "/C" << adminPassword;
        if (host)
            args << QStringLiteral("/S");
        program->start(bin("tarvoltine"), args);
        ASSERT_TRUE(program->waitForStarted());
    }
    // Killed as a power cut kills it (SIGKILL).
    void kill() {
        if (!program)
            return;
        program->kill();
        program->waitForFinished(10000);
        program.reset();
    }

    // The database as it stands, kept to be put back later as a bank restores a copy, and the
    // copy put back in place of the database (the programs stopped): by the README's commands.
    // whole: the record of what left the installation (tarvolt.sent) is copied and put back
    // with the database, as a copy of the whole directory puts it back.
    void backUp(bool whole = false) {
        copyByReadme(0);
        if (whole)
            copySent(dir, dir + QStringLiteral(".sent"));
    }
    void restore(bool whole = false) {
        copyByReadme(1);
        if (whole)
            copySent(dir + QStringLiteral(".sent"), dir);
    }
    static void copySent(const QString &from, const QString &to) {
        const QString name = QStringLiteral("/tarvolt.sent");
        ASSERT_TRUE(QDir().mkpath(to));
        QFile::remove(to + name);
        ASSERT_TRUE(QFile::copy(from + name, to + name)) << from.toStdString();
    }
    void copyByReadme(int block) {
        closeSession();
        const QStringList blocks =
            readmeBlocks(QStringLiteral("После восстановления из резервной копии"));
        ASSERT_EQ(blocks.size(), 2) << "taking a copy, putting it back";
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("dir"), dir);
        env.insert(QStringLiteral("copy"), dir + QStringLiteral(".copy"));
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("bash"), {"-eo", "pipefail", "-c", blocks.at(block)});
        ASSERT_TRUE(p.waitForFinished(120000));
        ASSERT_EQ(p.exitCode(), 0) << blocks.at(block).toStdString() << "\n"
                                   << p.readAll().toStdString();
    }

    // The installation's log files, in date order (a day's file is named by its date): a file
    // that a program goes on writing comes after those of the days before.
    QStringList logFiles() const {
        QStringList files;
        QDirIterator it(dir, {QStringLiteral("*.Ptk")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
        files.sort();
        return files;
    }
    // Every log line of the installation, for a failure's message; what a program writes later
    // comes after what it wrote before, also across midnight.
    QString logs() const {
        QString all;
        for (const QString &name : logFiles()) {
            QFile f(name);
            if (f.open(QIODevice::ReadOnly))
                all += QStringLiteral("== ") + f.fileName() + u'\n' + AnsiToText(f.readAll());
        }
        return all;
    }
    // The last lines of each log of the installation, for a failure's message: the lines of the
    // moment it failed, short enough to be read whole in a run's report.
    QString logTail(int lines) const {
        QString tail;
        for (const QString &name : logFiles()) {
            QFile f(name);
            if (!f.open(QIODevice::ReadOnly))
                continue;
            const QStringList all = AnsiToText(f.readAll()).split(u'\n');
            tail += QStringLiteral("== %1 (the last %2 of %3 lines)\n")
                        .arg(f.fileName())
                        .arg(qMin(lines, int(all.size())))
                        .arg(all.size()) +
                    all.mid(qMax(0, int(all.size()) - lines)).join(u'\n') + u'\n';
        }
        return tail;
    }
    // The last lines of its log in the database (DBLOGS), for a failure's message.
    QString dbLogTail(int lines) const {
        QStringList rows;
        db::Session &s = session();
        db::Query q(s, QStringLiteral("select coalesce(USERNICK, '-'), TEXT from %1.LOGS order by "
                                      "ID_LOGS desc")
                           .arg(s.schema()));
        q.execute();
        while (rows.size() < lines && q.next())
            rows.prepend(q.field(0).toString() + u' ' + q.field(1).toString());
        return rows.isEmpty()
                   ? QString()
                   : QStringLiteral("== LOGS of node %1\n").arg(node) + rows.join(u'\n') + u'\n';
    }
};

// The files an installation's gate has set aside in its error directories.
int errorFileCount(const Installation &i) {
    int n = 0;
    for (QDirIterator it(i.dir + QStringLiteral("/Error"), QDir::Files,
                         QDirIterator::Subdirectories);
         it.hasNext(); it.next())
        ++n;
    return n;
}

// The background cycles a log tells of.
int cycleCount(const QString &logs) {
    return int(logs.count(QStringLiteral("Сеанс фоновой обработки...")));
}

struct ToolRun {
    int exitCode = -1;
    QString output;
};
ToolRun run(const QString &program, const QStringList &args, const QString &input = {}) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("C_OPENSSL_KEYSTORE"));
    p.setProcessEnvironment(env);
    p.start(program, args);
    p.write(input.toUtf8());
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(120000));
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError())};
}

// What the installer printed of an installation: its database, schema and the users' keys.
void readPrintout(Installation &i, const QString &printout) {
    for (const QString &line : printout.split(u'\n')) {
        if (line.startsWith(QStringLiteral("База данных: ")))
            i.database = line.mid(13).trimmed();
        else if (line.startsWith(QStringLiteral("Схема: ")))
            i.schema = line.mid(7).trimmed();
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("^Ключ подписи пользователя (\\S+): (\\S+)"))
                .match(line);
        if (m.hasMatch())
            i.keys.insert(m.captured(1), m.captured(2));
    }
}

bool waitFor(const std::function<bool()> &done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QThread::msleep(200);
    }
    return true;
}

// A port for a host that is killed and started again within a test. It lies below the range the
// system hands out for port 0 and for outgoing connections: a port from that range can be handed
// to another test's listener while the host is down, and the host, unable to bind it again, never
// listens, while its callers reach the other listener.
quint16 freePort() {
    int low = 32768;
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (range.open(QIODevice::ReadOnly)) {
        const int read = range.readAll().simplified().split(' ').value(0).toInt();
        if (read > 2048)
            low = read;
    }
    static std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> pick(qMax(1024, low - 12000), low - 1);
    for (;;) {
        const auto port = quint16(pick(random));
        QTcpServer s;
        if (s.listen(QHostAddress::Any, port))
            return port;
    }
}

// The clerk of the installation signs its payments of those numbers with his key in this process,
// as the card's "sign" does; then, in the same transaction, whatever follows for each.
void signAsClerk(const Installation &from, const QList<qint64> &numbers,
                 const std::function<void(db::Session &, qint64 id, qint64 number)> &then) {
    TDM dm;
    DM->OSMain.open(from.database, from.schema);
    PLUGINDIR = from.dir + QStringLiteral("/Plugins/");
    LoadCryptoPlugins();
    BatchSignIn = true;
    BatchCryptoUser = from.keys.value("oper");
    BatchCryptoPassword = from.clerkPassword;
    ASSERT_TRUE(ActiveCryptPlugin && InitCryptPlugin(ActiveCryptPlugin, true));
    db::Session &s = DM->OSMain;
    const int clerkSignature =
        from.scalar(QStringLiteral("select ID_SSIGN from %S.SSIGN where CODE = 1")).toInt();
    for (qint64 number : numbers) {
        db::Query q(s, QStringLiteral("select ID_PAYM, ID_NFORM from %1.PAYM where NODEID = :NODE "
                                      "and NODEPAYMENTID = :N")
                           .arg(s.schema()));
        q.bind(QStringLiteral("NODE"), from.node);
        q.bind(QStringLiteral("N"), number);
        q.execute();
        ASSERT_TRUE(q.next());
        const qint64 id = q.field(0).toLongLong();
        TDoc *doc = AcquireDoc(q.field(1).toInt(), 0, 0);
        ASSERT_NE(doc, nullptr);
        ASSERT_TRUE(doc->Open(id, 0)) << doc->LastError.toStdString();
        ASSERT_TRUE(doc->SetSign(clerkSignature, 0, nullptr, false))
            << doc->LastError.toStdString();
        ReleaseAllDocs();
        if (then)
            then(s, id, number);
        s.commit();
    }
    for (const auto &p : CryptPlugins)
        p->SignOut();
    CryptPlugins.clear();
    ActiveCryptPlugin = nullptr;
    BatchSignIn = false;
    BatchCryptoUser.clear();
    BatchCryptoPassword.clear();
    DM->OSMain.close();
}

// The installation's own payments posted by the installer, by number.
QList<qint64> postedPayments(const Installation &i) {
    QList<qint64> numbers;
    db::Session &s = i.session();
    db::Query q(s, QStringLiteral("select p.NODEPAYMENTID from %1.PAYM p join %1.SSTATE s on "
                                  "s.ID_SSTATE = p.ID_SSTATE where s.CODE = :C and p.NODEID = :N "
                                  "order by 1")
                       .arg(s.schema()));
    q.bind(QStringLiteral("C"), Posted);
    q.bind(QStringLiteral("N"), i.node);
    q.execute();
    while (q.next())
        numbers << q.field(0).toLongLong();
    return numbers;
}

// A new payment the clerk of the installation enters like one of its own: the same fields under
// the next number of the installation's payments, the amount one more. Answers its number.
qint64 enterPaymentLike(const Installation &i, qint64 like) {
    db::Session &s = i.session();
    db::Query from(s, QStringLiteral("select * from %1.PAYM where NODEID = :N and NODEPAYMENTID = "
                                     ":P")
                          .arg(s.schema()));
    from.bind(QStringLiteral("N"), i.node);
    from.bind(QStringLiteral("P"), like);
    from.execute();
    EXPECT_TRUE(from.next());
    const qint64 id = s.dialect().nextSequenceValue(s, QStringLiteral("SEQUENCE_PAYM"));
    QStringList columns, binds;
    QVariantMap values;
    for (int c = 0; c < from.fieldCount(); ++c) {
        const QString name = from.fieldName(c);
        columns << name;
        binds << u':' + name;
        values.insert(name, from.field(c));
    }
    values[QStringLiteral("ID_PAYM")] = id;
    values[QStringLiteral("NODEPAYMENTID")] = id;
    values[QStringLiteral("NUMREFERDOC")] = QString::number(id % 100000);
    values[QStringLiteral("AMOUNT")] = values.value(QStringLiteral("AMOUNT")).toDouble() + 1;
    values[QStringLiteral("VERSIONREC")] = 1;
    db::Query to(s, QStringLiteral("insert into %1.PAYM (%2) values (%3)")
                        .arg(s.schema(), columns.join(u','), binds.join(u',')));
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        to.bind(it.key(), it.value());
    to.execute();
    s.commit();
    return id;
}

// Waits for three more cycles of each program of A and B; either error directory gaining a file
// meanwhile fails. Returns what A's and B's logs held before them.
std::pair<QString, QString> threeMoreQuietCycles(const Installation &A, const Installation &B) {
    const QString logsOfA = A.logs(), logsOfB = B.logs();
    const int errorsOfA = errorFileCount(A), errorsOfB = errorFileCount(B);
    EXPECT_TRUE(waitFor(
        [&] {
            return cycleCount(A.logs()) >= cycleCount(logsOfA) + 3 &&
                   cycleCount(B.logs()) >= cycleCount(logsOfB) + 3;
        },
        60000));
    EXPECT_EQ(errorFileCount(A), errorsOfA) << "node " << A.node;
    EXPECT_EQ(errorFileCount(B), errorsOfB) << "node " << B.node;
    return {logsOfA, logsOfB};
}

// The end a bad day comes to once the payments of A and B are through. Three more cycles of each
// program add no file to either error directory, set no session aside and tell no advice; in the
// last run (from lastRunOfA, lastRunOfB in their logs) each advice was told once, and no log tells
// the administrator of the healthy node (0: both were at fault) a step. Neither node holds a
// payment twice, and each one "Доставлен" at its sender is at the peer under its document number.
// Stops both programs.
void expectSettled(Installation &A, Installation &B, qsizetype lastRunOfA, qsizetype lastRunOfB,
                   int healthy) {
    const QRegularExpression advice(QStringLiteral("установите [^\\n]*"));
    const QString setAside = QStringLiteral("вероятно, восстановлен из резервной копии");
    const auto [logsOfA, logsOfB] = threeMoreQuietCycles(A, B);
    A.kill();
    B.kill();
    for (const auto &[i, before, lastRun] :
         {std::tuple(&A, logsOfA, lastRunOfA), std::tuple(&B, logsOfB, lastRunOfB)}) {
        const Installation &peer = i == &A ? B : A;
        const QString logs = i->logs();
        EXPECT_EQ(logs.count(advice), before.count(advice))
            << "node " << i->node << ": " << logs.mid(before.size()).toStdString();
        EXPECT_EQ(logs.count(setAside), before.count(setAside))
            << "node " << i->node << ": " << logs.mid(before.size()).toStdString();
        QMap<QString, int> told;
        for (auto it = advice.globalMatch(logs.mid(lastRun)); it.hasNext();)
            ++told[it.next().captured(0)];
        for (auto it = told.cbegin(); it != told.cend(); ++it)
            EXPECT_EQ(it.value(), 1) << "node " << i->node << ": " << it.key().toStdString();
        if (healthy != 0) {
            const QString toHealthy = QStringLiteral("установите на узле %1").arg(healthy);
            EXPECT_FALSE(logs.contains(toHealthy))
                << "node " << i->node << ": "
                << logs.mid(logs.indexOf(toHealthy), 300).toStdString();
        }
        EXPECT_EQ(i->scalar(QStringLiteral("select count(*) from (select NODEID, NODEPAYMENTID "
                                           "from %S.PAYM where NODEPAYMENTID is not null group "
                                           "by NODEID, NODEPAYMENTID having count(*) > 1) d"))
                      .toInt(),
                  0)
            << "node " << i->node << " holds a payment twice";
        db::Query q(i->session(), QStringLiteral("select p.NODEPAYMENTID, p.NUMREFERDOC from "
                                                 "%1.PAYM p join %1.SSTATE s on s.ID_SSTATE = "
                                                 "p.ID_SSTATE where p.NODEID = :N and s.CODE = :D")
                                      .arg(i->session().schema()));
        q.bind(QStringLiteral("N"), i->node);
        q.bind(QStringLiteral("D"), Delivered);
        q.execute();
        while (q.next())
            EXPECT_EQ(peer.scalar(QStringLiteral("select count(*) from %S.PAYM where NODEID = :N "
                                                 "and NODEPAYMENTID = :P and NUMREFERDOC = :R"),
                                  {{"N", i->node}, {"P", q.field(0)}, {"R", q.field(1)}})
                          .toInt(),
                      1)
                << "node " << i->node << "'s payment " << q.field(0).toLongLong()
                << " is delivered, and node " << peer.node << " does not hold it";
    }
}

class BankDay : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        server::registerPackages();
        for (const char *sub : {"ab", "ba"})
            ASSERT_TRUE(QDir(home.path()).mkdir(QLatin1String(sub)));
        install(A, 1, 15);
        install(B, 2, 15);
    }
    void TearDown() override {
        for (Installation *i : {&A, &B})
            i->kill();
        if (HasFailure())
            for (Installation *i : {&A, &B})
                std::cerr << i->logTail(60).toStdString() << i->dbLogTail(60).toStdString();
    }

    // The installer program with the demo content; its printed database and keys.
    void install(Installation &i, int node, int documents) {
        i.node = node;
        i.dir = home.path() + QStringLiteral("/node%1").arg(node);
        i.adminPassword = QStringLiteral("admin-%1").arg(node);
        i.clerkPassword = testdb::demoPassword(QStringLiteral("oper"));
        QStringList args{
            i.dir,           "--own-node",       QString::number(node),     "--admin-password",
            i.adminPassword, "--demo-documents", QString::number(documents)};
        const QMap<QString, QString> passwords = testdb::demoUserPasswords();
        for (auto it = passwords.cbegin(); it != passwords.cend(); ++it)
            args << QStringLiteral("--user-password") << it.key() + u'=' + it.value();
        if (testdb::postgresLane()) {
            i.pgDatabase = std::make_unique<testdb::TestDatabase>();
            args << "--database" << i.pgDatabase->database() << "--schema"
                 << i.pgDatabase->schema();
        }
        const ToolRun r = run(bin("tarvoltine-install"), args);
        ASSERT_EQ(r.exitCode, 0) << r.output.toStdString();
        readPrintout(i, r.output);
        if (i.pgDatabase) // the printed text keeps the password out
            i.database = i.pgDatabase->database();
        ASSERT_FALSE(i.database.isEmpty()) << r.output.toStdString();
        ASSERT_TRUE(i.keys.contains("admin") && i.keys.contains("oper")) << r.output.toStdString();
        // The background cycle every second, the host on a port of its own.
        i.exec(QStringLiteral("update %S.SETUP set VALUE = '1' where NAME = 'SLEEPTIME'"));
    }

    // The key tool moves a key's public part from one installation to another, where the
    // administrator's own key reads its cipher key.
    void moveKey(const Installation &from, const QString &login, const Installation &to) {
        const QString key = from.keys.value(login);
        const QString file = home.path() + u'/' + key + QStringLiteral(".out");
        const QString password =
            login == QLatin1String("admin") ? from.adminPassword : testdb::demoPassword(login);
        const ToolRun exported = run(bin("tarvoltine-keytool"), {from.dir, "export", key, file},
                                     password + QStringLiteral("\nперенос-1\nперенос-1\n"));
        ASSERT_EQ(exported.exitCode, 0) << exported.output.toStdString();
        const ToolRun imported =
            run(bin("tarvoltine-keytool"), {to.dir, "import", key, file, to.keys.value("admin")},
                QStringLiteral("перенос-1\n") + to.adminPassword + u'\n');
        ASSERT_EQ(imported.exitCode, 0) << imported.output.toStdString();
    }

    // The row the node screen writes for the other installation: its number, the workstation's
    // number it proposes, both directories and its address, the key its sessions are signed
    // with; the file gate first.
    static void addNode(const Installation &at, const Installation &peer, const QString &in,
                        const QString &out, bool calls, quint16 port) {
        at.exec(QStringLiteral("insert into %S.NODE (ID_NODE, CODE, TEXT, KEYID, CONNECTTYPE, "
                               "DIRINP, DIROUT, ADDRESS, PORT, ISCALL, ARMID) values (:ID, :CODE, "
                               ":T, :KEY, 0, :IN, :OUT, '127.0.0.1', :PORT, :CALL, 1)"),
                {{"ID", 10 + peer.node},
                 {"CODE", peer.node},
                 {"T", QStringLiteral("Узел %1").arg(peer.node)},
                 {"KEY", peer.keys.value("admin")},
                 {"IN", in},
                 {"OUT", out},
                 {"PORT", port},
                 {"CALL", calls ? 1 : 0}});
    }

    // The key permission an administrator adds: the peer's clerk's key for the first signature
    // of the peer's documents.
    static void permitClerk(const Installation &at, const Installation &peer) {
        at.exec(QStringLiteral("insert into %S.NSIGN (ID_NSIGN, KEYID, ID_SCRYPTOSYS, ID_SSIGN, "
                               "NODEID) select (select max(ID_NSIGN) + 1 from %S.NSIGN), :KEY, "
                               "c.ID_SCRYPTOSYS, s.ID_SSIGN, :NODE from %S.SCRYPTOSYS c, "
                               "%S.SSIGN s where s.CODE = 1"),
                {{"KEY", peer.keys.value("oper")}, {"NODE", peer.node}});
    }

    // A joined to B as their administrators join them: each one's node row of the other (A calls
    // B at the port over TCP), A's administrator's and clerk's keys at B, B's administrator's at
    // A, A's clerk's key permitted at B.
    void joinAToB(quint16 port = 0) { joinAToB(ab(), true, port); }
    // The same with B's incoming directory and whether A calls B given.
    void joinAToB(const QString &abDir, bool calls, quint16 port) {
        addNode(A, B, ba(), abDir, calls, port);
        addNode(B, A, abDir, ba(), false, 0);
        moveKey(A, QStringLiteral("admin"), B);
        moveKey(A, QStringLiteral("oper"), B);
        moveKey(B, QStringLiteral("admin"), A);
        permitClerk(B, A);
    }
    // A and B joined, and A's first posted payment signed by its clerk and handed over for B; its
    // number (0 when A has none).
    qint64 joinAndHandOverOne() {
        joinAToB();
        const qint64 n = postedPayments(A).value(0);
        if (n != 0)
            signAndHandOver(A, B, {n});
        return n;
    }
    QString ab() const { return home.path() + QStringLiteral("/ab"); }
    // A's program delivers its session of the payment into B's incoming directory and stops.
    void deliverToB(qint64 n) {
        A.start(false);
        ASSERT_TRUE(waitFor(
            [&] { return A.stateOf(1, n) == Sent && !QDir(ab()).entryList(QDir::Files).isEmpty(); },
            40000))
            << "A: " << A.stateOf(1, n);
        A.kill();
    }
    QString ba() const { return home.path() + QStringLiteral("/ba"); }

    // The clerk of from signs its payments and hands them to the send step: the node row of to
    // as the output, state "К отправке". changed: an amount altered after the signature.
    void signAndHandOver(const Installation &from, const Installation &to,
                         const QList<qint64> &numbers, qint64 changed = 0) {
        signAsClerk(from, numbers, [&](db::Session &s, qint64 id, qint64 number) {
            db::Query u(s, QStringLiteral("update %1.PAYM set ID_SSTATE = :S, ID_NODEOUTPUT = "
                                          ":NODE, AMOUNT = AMOUNT + :MORE, VERSIONREC = "
                                          "VERSIONREC + 1 where ID_PAYM = :ID")
                               .arg(s.schema()));
            u.bind(QStringLiteral("S"), from.stateId(ToSend));
            u.bind(QStringLiteral("NODE"), 10 + to.node);
            u.bind(QStringLiteral("MORE"), number == changed ? 1000 : 0);
            u.bind(QStringLiteral("ID"), id);
            u.execute();
        });
    }

    // enterNew: the payments A hands over after the copy was taken and after it was put back are
    // entered then, not among the installer's.
    // whole: the whole installation goes back, the record of what left it with the database.
    // secondStepOnly: A's administrator then sets only the counter of sessions received that the
    // logs name, never the counter of sessions sent.
    // race (the file gate, whole): A reads B's session that acknowledges A's lost sessions before
    // B writes it again without those acknowledgements.
    enum class RewriteRace {
        None,
        // A has sent one new session under a number B loaded, aligns its counter to the
        // acknowledgements, and its program restarts before the session comes again.
        RestartBetween,
        // A has sent new sessions under every number the session acknowledges.
        NewSessionsFirst,
    };
    void restoredPeerScenario(bool overTcp, bool enterNew = false, bool whole = false,
                              bool secondStepOnly = false, RewriteRace race = RewriteRace::None);
    void standingKeyDialogScenario(bool overTcp);
    void signingMacroScenario(bool asStep);
    void encipheredExchangeAfterASignOnAgain(bool beforeTheFirstCycle);
    void cancelledKeyDialogAfterASignOnAgain(bool beforeTheFirstCycle);
    void wrongRecipientKeyScenario(bool overTcp);
    // stepTaken: A's counter of sessions received was set before A's program started again.
    void restoredWholeEnd(const QList<qint64> &newOfA, const QList<qint64> &newOfB,
                          const QList<qint64> &lostOfB, bool secondStepOnly, bool stepTaken);
    void expectResentOnce(const QList<qint64> &lostOfB);
    // Starts A's program and B's, B the host: what their logs hold from then on is their last run.
    void startBoth() {
        lastRunOfA = A.logs().size();
        lastRunOfB = B.logs().size();
        A.start(false);
        B.start(true);
    }

    QTemporaryDir home;
    Installation A, B;
    // Where the logs of the programs' last run begin (startBoth).
    qsizetype lastRunOfA = 0, lastRunOfB = 0;
};

// A clerk's payments travel from A to B over the file gate and then over TCP; at B each one's
// signature checks and its receipt moves it at A to "Доставлен", the one changed after its
// signature goes to "Ошибка подписи" there and comes back refused ("Отказан") to A; the
// acknowledgements empty both gates' buffers. Programs
// killed at random moments and started again lose and double nothing.
TEST_F(BankDay, PaymentsTravelWithTheirSignaturesOverBothGates) {
    const quint16 port = freePort();
    B.exec(QStringLiteral("update %S.SETUP set VALUE = :P where NAME = 'HOSTPORT'"),
           {{"P", QString::number(port)}});
    joinAToB(port);

    // The sample payments already posted at A, by number.
    const QList<qint64> posted = postedPayments(A);
    ASSERT_GE(posted.size(), 5);
    const qint64 changed = posted.at(1);

    const auto settled = [&](const QList<qint64> &numbers) {
        for (qint64 n : numbers) {
            const int there = B.stateOf(1, n);
            if (n == changed ? (there != SignError || A.stateOf(1, n) != Refused)
                             : (there != Control || A.stateOf(1, n) != Delivered))
                return false;
        }
        return A.waitingRows(Payments) == 0;
    };

    // Over the file gate.
    const QList<qint64> first{posted.at(0), changed};
    signAndHandOver(A, B, first, changed);
    A.start(false);
    B.start(true);
    ASSERT_TRUE(waitFor([&] { return settled(first); }, 40000))
        << "A: " << A.stateOf(1, first[0]) << ' ' << A.stateOf(1, first[1])
        << " B: " << B.stateOf(1, first[0]) << ' ' << B.stateOf(1, first[1]);
    // B's receipts are acknowledged by A's next session (an acknowledgement alone sends none).
    const int firstReceipts = B.lastSession(Receipts);
    EXPECT_GT(firstReceipts, 0);
    A.kill();
    B.kill();

    // Over TCP: the node rows switched to IP, A calls B; the programs are killed at random
    // moments meanwhile and started again.
    A.exec(QStringLiteral("update %S.NODE set CONNECTTYPE = 1"));
    B.exec(QStringLiteral("update %S.NODE set CONNECTTYPE = 1"));
    const QList<qint64> second = posted.mid(2);
    signAndHandOver(A, B, second);
    A.start(false);
    B.start(true);
    std::random_device seed;
    const unsigned seedValue = seed();
    std::mt19937 random(seedValue);
    for (int kill = 0; kill < 4; ++kill) {
        QThread::msleep(std::uniform_int_distribution<int>(200, 2500)(random));
        Installation &victim = kill % 2 ? B : A;
        victim.kill();
        victim.start(&victim == &B);
    }
    EXPECT_TRUE(waitFor([&] { return settled(second); }, 60000)) << "seed " << seedValue;
    EXPECT_EQ(B.waitingRows(Receipts, firstReceipts), 0);
    EXPECT_TRUE(B.logs().contains(QStringLiteral("Входящее соединение, инициированное узлом 1")));
    for (qint64 n : posted) {
        EXPECT_EQ(B.copiesOf(1, n), 1) << n;
        EXPECT_EQ(A.copiesOf(1, n), 1) << n;
    }
}

// With the operation log in the database ("Протоколирование", DBLOGS) the background programs of
// A and B carry a payment over the file gate and its receipt back and go on running: no session
// of a program holds the database's write lock from one cycle to the next. Their lines, the
// gates' among them, are in LOGS under the user of /L, and a step run of A ends with 0 after
// writing its own.
TEST_F(BankDay, WithTheLogInTheDatabaseTheProgramsExchangeAndKeepTheirLines) {
    for (Installation *i : {&A, &B})
        i->exec(QStringLiteral("update %S.SETUP set VALUE = '1' where NAME = 'DBLOGS'"));
    const qint64 n = joinAndHandOverOne();
    ASSERT_NE(n, 0);
    A.start(false);
    B.start(false);
    EXPECT_TRUE(
        waitFor([&] { return B.stateOf(1, n) == Control && A.stateOf(1, n) == Delivered; }, 40000))
        << "A: " << A.stateOf(1, n) << " B: " << B.stateOf(1, n);
    for (Installation *i : {&A, &B})
        EXPECT_EQ(i->program->state(), QProcess::Running)
            << "node " << i->node << " exited with " << i->program->exitCode();
    const auto lines = [](const Installation &i, const QString &like) {
        return i
            .scalar(QStringLiteral("select count(*) from %S.LOGS where TEXT like :T and "
                                   "USERNICK = 'admin'"),
                    {{"T", like}})
            .toInt();
    };
    for (const Installation *i : {&A, &B})
        EXPECT_GE(lines(*i, QStringLiteral("Начало работы")), 1) << "node " << i->node;
    EXPECT_GE(lines(B, QStringLiteral("Прием сеанса 1 от узла 1 файл %")), 1);
    EXPECT_GE(lines(A, QStringLiteral("Прием сеанса 1 от узла 2 файл %")), 1);
    for (Installation *i : {&A, &B})
        i->kill();

    const int before = A.scalar(QStringLiteral("select count(*) from %S.LOGS")).toInt();
    QProcess step;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TARVOLTINE_HOME"), A.dir);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.remove(QStringLiteral("C_OPENSSL_KEYSTORE"));
    step.setProcessEnvironment(env);
    step.setProcessChannelMode(QProcess::MergedChannels);
    step.start(bin("tarvoltine"), {"/V", "1", "/B", "/L", "admin", "/P", A.adminPassword, "/U",
                                   A.keys.value("admin"), "/C", A.adminPassword});
    ASSERT_TRUE(step.waitForFinished(120000));
    EXPECT_EQ(step.exitCode(), 0) << step.readAll().toStdString();
    EXPECT_GT(A.scalar(QStringLiteral("select count(*) from %S.LOGS")).toInt(), before);
}

// The program of an installation in this process, started by its administrator as `/B /L admin`
// starts it (with `/U` and `/C` of his key when withKey), the cycle's timer stopped; the settings,
// folders and hooks it set go back when it ends.
struct ProgramHere {
    SavedDirs savedDirs;   // the installation's folders the program read are left behind last
    SavedFlags savedFlags; // and its flags
    ProgramHere(const Installation &i, bool withKey) : startDir(QDir::currentPath()) {
        qputenv("TARVOLTINE_HOME", i.dir.toLocal8Bit());
        SetMessageBoxHook([](const QString &, const QString &, int) { return int(AnswerOk); });
        forms::SetBoxHook(
            [](const QString &, const QString &, int) { return int(forms::AnswerYes); });
        HeadlessMode = false;
        dm = std::make_unique<TDM>();
        BatchSignIn = true;
        BatchLogin = QStringLiteral("admin");
        BatchPassword = i.adminPassword;
        if (withKey) {
            BatchCryptoUser = i.keys.value("admin");
            BatchCryptoPassword = i.adminPassword;
        }
        form = std::make_unique<TForm1>();
        form->Create();
        form->timer()->stop();
    }
    ~ProgramHere() {
        ReleaseAllDocs();
        SignOutActiveCryptPlugin();
        if (form)
            form->close();
        form.reset();
        dm.reset();
        // The exchange's caches hold the SQL of this installation's schema.
        QrySendList().Clear();
        {
            TSafeListLock lock(ReceiveCaches().Forms);
            ReceiveCaches().Forms.Clear();
        }
        SetLoginDialogRunner({});
        SetSignInDialogHook({});
        SetMessageBoxHook({});
        forms::SetBoxHook({});
        BatchSignIn = false;
        BatchLogin.clear();
        BatchPassword.clear();
        BatchCryptoUser.clear();
        BatchCryptoPassword.clear();
        StartupComplete = false;
        DBLOGS = false;
        CurrentUserId.clear();
        QDir::setCurrent(startDir);
        qunsetenv("TARVOLTINE_HOME");
    }
    // "Перерегистрация" from the main menu, the login dialog answered as the user.
    void signOnAgain(const QString &login) {
        SetLoginDialogRunner([login](TfrmLogin &dialog) {
            dialog.edUser->setText(login);
            dialog.edPsw->setText(testdb::demoPassword(login));
            dialog.btOkClick();
            return dialog.result();
        });
        QAction *again = form->findChild<QAction *>(QStringLiteral("mmRelorin"));
        ASSERT_NE(again, nullptr);
        again->trigger();
        ASSERT_EQ(CurrentUserId, login);
    }

    QString startDir;
    std::unique_ptr<TDM> dm;
    std::unique_ptr<TForm1> form;
};

// B's administrator, his program running with the log in the database, signs on again as the
// controller; the payment A sent meanwhile is then received by B's file gate in the controller's
// name: its history at B and the gate's lines name him, not the user the program started with.
TEST_F(BankDay, AReceptionAfterASignOnAgainNamesTheNewUser) {
    B.exec(QStringLiteral("update %S.SETUP set VALUE = '1' where NAME = 'DBLOGS'"));
    const qint64 n = joinAndHandOverOne();
    ASSERT_NE(n, 0);
    // In clear: the controller's key does not open what is enciphered for the administrator's.
    for (Installation *i : {&A, &B})
        i->exec(QStringLiteral("update %S.NODE set ISCRYP = 0"));
    ASSERT_NO_FATAL_FAILURE(deliverToB(n));

    // B's program in this process, started by its administrator.
    ProgramHere b(B, false);
    ASSERT_EQ(CurrentUserId, QStringLiteral("admin"));
    ASSERT_NE(b.form->Gate, nullptr);
    const QString kontr = QStringLiteral("kontr");
    b.signOnAgain(kontr);
    // He signs the plug-in in with his own key, as its sign-in dialog would.
    BatchCryptoUser = B.keys.value(kontr);
    BatchCryptoPassword = testdb::demoPassword(kontr);
    ASSERT_TRUE(InitCryptPlugin(ActiveCryptPlugin, true));

    // The cycle's reception: the gate loads the session, the records become the payment.
    b.form->stages().receiveSessions();
    b.form->stages().receiveOldGateRecords();
    EXPECT_EQ(B.copiesOf(1, n), 1);
    QStringList names;
    {
        db::Session &s = B.session();
        db::Query q(s, QStringLiteral("select distinct coalesce(h.USERNICK, '-') from %1.PAYHST h "
                                      "join %1.PAYM p on p.ID_PAYM = h.ID_PAYM where p.NODEID = 1 "
                                      "and p.NODEPAYMENTID = :P")
                           .arg(s.schema()));
        q.bind(QStringLiteral("P"), n);
        q.execute();
        while (q.next())
            names << q.field(0).toString();
    }
    EXPECT_EQ(names, QStringList{kontr}) << "the history of the received payment";
    EXPECT_EQ(B.scalar(QStringLiteral("select count(*) from %S.LOGS where TEXT like 'Прием "
                                      "сеанса 1 от узла 1 файл %' and USERNICK = :U"),
                       {{"U", kontr}})
                  .toInt(),
              1);
}

// B's program, started by its administrator with his key, goes on exchanging enciphered sessions
// after the controller signs on again, after B's first cycle or before it, and signs the plug-in in
// with his own key at the sign-in dialog: A's session, enciphered for B's administrator's key,
// loads at B, and B's session back, signed with that key as A's node row expects, brings A the
// payment's receipt. What the controller signs is signed with his own key.
void BankDay::encipheredExchangeAfterASignOnAgain(bool beforeTheFirstCycle) {
    const qint64 n = joinAndHandOverOne();
    ASSERT_NE(n, 0);
    for (Installation *i : {&A, &B})
        i->exec(QStringLiteral("update %S.NODE set ISCRYP = 1"));
    ProgramHere b(B, true);
    if (!beforeTheFirstCycle) {
        b.form->RunArmCycle();
        ASSERT_TRUE(ActiveCryptPlugin && ActiveCryptPlugin->SignedIn);
        ASSERT_EQ(ActiveCryptPlugin->UserText, B.keys.value("admin"));
    }

    const QString kontr = QStringLiteral("kontr");
    b.signOnAgain(kontr);
    EXPECT_FALSE(ActiveCryptPlugin->SignedIn) << "the administrator's key went with him";
    int dialogs = 0;
    SetSignInDialogHook([&](TfrmSignInit &dialog) {
        ++dialogs;
        dialog.edUser->setText(B.keys.value(kontr));
        dialog.edPassw->setText(testdb::demoPassword(kontr));
        return true;
    });

    ASSERT_NO_FATAL_FAILURE(deliverToB(n));

    // B's cycles take it, make the payment and send its receipt back.
    EXPECT_TRUE(waitFor(
        [&] {
            b.form->RunArmCycle();
            return B.copiesOf(1, n) == 1 && !QDir(ba()).entryList(QDir::Files).isEmpty();
        },
        40000))
        << "B: " << B.copiesOf(1, n) << " copies";
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(B.scalar(QStringLiteral("select LASTINP from %S.NODE where CODE = 1")).toInt(), 1);
    const QString logsOfB = B.logs();
    for (const char *failure : {"при расшифровке", "контрольной суммы", "при шифровании"})
        EXPECT_FALSE(logsOfB.contains(QLatin1String(failure))) << failure;

    // The controller signs with his own key.
    CryptPlugin &plugin = *ActiveCryptPlugin;
    QByteArray signature(plugin.SignatureSize, '\0'), keyId(plugin.KeyIdSize, '\0');
    int32_t length = 0;
    {
        CryptPluginLock guard(plugin);
        ASSERT_EQ(plugin.CryptSign("x", 1, signature.data(), &length, keyId.data()), 0);
    }
    EXPECT_EQ(QString::fromLatin1(keyId.constData()), B.keys.value(kontr));

    A.start(false);
    EXPECT_TRUE(waitFor([&] { return A.stateOf(1, n) == Delivered; }, 40000))
        << "A: " << A.stateOf(1, n);
}

TEST_F(BankDay, AnEncipheredExchangeGoesOnAfterASignOnAgain) {
    encipheredExchangeAfterASignOnAgain(false);
}

TEST_F(BankDay, AnEncipheredExchangeGoesOnAfterASignOnAgainBeforeTheFirstCycle) {
    encipheredExchangeAfterASignOnAgain(true);
}

// B's program, started by its administrator with his key, signs on again as the controller (after
// B's first cycle or before it), who cancels the key dialog: B's timer cycles go on exchanging with
// the key the program started with (A's enciphered session loads) and show the dialog once, not at
// every cycle; the payment's signature waits for the controller's key. "ZEZ-I" asked for by hand
// shows the dialog again; with his key open the payment's receipt brings A its state.
void BankDay::cancelledKeyDialogAfterASignOnAgain(bool beforeTheFirstCycle) {
    const qint64 n = joinAndHandOverOne();
    ASSERT_NE(n, 0);
    for (Installation *i : {&A, &B})
        i->exec(QStringLiteral("update %S.NODE set ISCRYP = 1"));
    ProgramHere b(B, true);
    if (!beforeTheFirstCycle) {
        b.form->RunArmCycle();
        ASSERT_TRUE(ActiveCryptPlugin && ActiveCryptPlugin->SignedIn);
    }

    const QString kontr = QStringLiteral("kontr");
    b.signOnAgain(kontr);
    int dialogs = 0;
    bool cancel = true;
    SetSignInDialogHook([&](TfrmSignInit &dialog) {
        ++dialogs;
        dialog.edUser->setText(B.keys.value(kontr));
        dialog.edPassw->setText(testdb::demoPassword(kontr));
        return !cancel;
    });
    ASSERT_NO_FATAL_FAILURE(deliverToB(n));

    // The cycles the timer starts, one after another.
    ASSERT_TRUE(SLEEPTIME > 0 && BackgroundAllowed && !BackgroundPaused);
    const auto timerCycle = [&] {
        BackgroundCountdown = 1;
        b.form->tmTimer();
    };
    EXPECT_TRUE(waitFor(
        [&] {
            timerCycle();
            return B.copiesOf(1, n) == 1;
        },
        40000))
        << "B: " << B.copiesOf(1, n) << " copies";
    timerCycle();
    EXPECT_EQ(dialogs, 1);
    EXPECT_FALSE(ActiveCryptPlugin->SignedIn);
    // What holds from cycle to cycle, the payment's signature waiting for the key, is said once
    // while it holds.
    const QString waits = QStringLiteral("Подписи не проверены, 1 документ остается");
    const qsizetype toldWaiting = B.logs().count(waits);
    for (int i = 0; i < 3; ++i)
        timerCycle();
    EXPECT_LE(B.logs().count(waits), 1) << B.logTail(30).toStdString();
    EXPECT_EQ(B.logs().count(waits), toldWaiting);
    EXPECT_FALSE(B.logs().contains(QStringLiteral("прием и отправка сеансов пропущены")));
    const QString logsOfB = B.logs();
    for (const char *failure : {"при расшифровке", "контрольной суммы", "при шифровании"})
        EXPECT_FALSE(logsOfB.contains(QLatin1String(failure))) << failure;

    cancel = false;
    b.form->btARMClick();
    EXPECT_EQ(dialogs, 2) << "asked for by hand, the cycle shows the dialog again";
    EXPECT_TRUE(ActiveCryptPlugin->SignedIn);
    EXPECT_TRUE(waitFor(
        [&] {
            timerCycle();
            return !QDir(ba()).entryList(QDir::Files).isEmpty();
        },
        40000));
    A.start(false);
    EXPECT_TRUE(waitFor([&] { return A.stateOf(1, n) == Delivered; }, 40000))
        << "A: " << A.stateOf(1, n);
}

TEST_F(BankDay, ACancelledKeyDialogAfterASignOnAgainHoldsNoExchange) {
    cancelledKeyDialogAfterASignOnAgain(false);
}

TEST_F(BankDay, ACancelledKeyDialogAfterASignOnAgainBeforeTheFirstCycleHoldsNoExchange) {
    cancelledKeyDialogAfterASignOnAgain(true);
}

// B's program, started by its administrator with his key, signs on again as the controller, and
// the next timer cycle shows the key dialog, which stands unanswered: meanwhile the timer goes on
// with the exchange alone on the key kept for it, A's payment arrives and B's payment, waiting
// since its cycle found the way to A closed, reaches A; no second cycle starts inside the first.
// Once the dialog is cancelled, the payment whose signature waits for the key is said once.
void BankDay::standingKeyDialogScenario(bool overTcp) {
    const quint16 port = freePort();
    A.exec(QStringLiteral("update %S.SETUP set VALUE = :P where NAME = 'HOSTPORT'"),
           {{"P", QString::number(port)}});
    addNode(A, B, ba(), ab(), false, 0);
    addNode(B, A, ab(), ba(), overTcp, port);
    for (Installation *i : {&A, &B})
        i->exec(QStringLiteral("update %S.NODE set ISCRYP = 1, CONNECTTYPE = :T"),
                {{"T", overTcp ? 1 : 0}});
    for (const char *login : {"admin", "oper"}) {
        moveKey(A, QLatin1String(login), B);
        moveKey(B, QLatin1String(login), A);
    }
    permitClerk(B, A);
    permitClerk(A, B);
    const qint64 n = postedPayments(A).value(0), m = postedPayments(B).value(0);
    ASSERT_TRUE(n != 0 && m != 0);
    signAndHandOver(A, B, {n});
    signAndHandOver(B, A, {m});

    // B's cycle hands its payment to the gate, and the way to A is closed: its outgoing
    // directory is away, or A's program is not running.
    const QString away = ba() + QStringLiteral(".away");
    if (!overTcp) {
        ASSERT_TRUE(QDir().rename(ba(), away));
    }
    ProgramHere b(B, true);
    b.form->RunArmCycle();
    ASSERT_TRUE(ActiveCryptPlugin && ActiveCryptPlugin->SignedIn);
    ASSERT_EQ(B.stateOf(2, m), Sent);
    ASSERT_EQ(B.waitingRows(Payments), 1);

    b.signOnAgain(QStringLiteral("kontr"));
    const QString cycleLine = QStringLiteral("Сеанс фоновой обработки...");
    int dialogs = 0;
    bool arrived = false, reachedA = false;
    qsizetype cyclesInside = -1;
    SetSignInDialogHook([&](TfrmSignInit &) {
        ++dialogs;
        const qsizetype cycles = B.logs().count(cycleLine);
        if (!overTcp) {
            EXPECT_TRUE(QDir().rename(away, ba()));
        }
        A.start(overTcp);
        // The dialog stands: its event loop runs the program's timer until the controller
        // answers, here once both payments are through or the bound is passed.
        QEventLoop standing;
        QTimer poll;
        QElapsedTimer waited;
        waited.start();
        QObject::connect(&poll, &QTimer::timeout, [&] {
            arrived = B.copiesOf(1, n) == 1;
            reachedA = A.copiesOf(2, m) == 1;
            if ((arrived && reachedA) || waited.elapsed() > 60000)
                standing.quit();
        });
        poll.start(200);
        standing.exec();
        cyclesInside = B.logs().count(cycleLine) - cycles;
        return false;
    });
    ASSERT_TRUE(SLEEPTIME > 0 && BackgroundAllowed && !BackgroundPaused);
    b.form->timer()->start();
    BackgroundCountdown = 1;
    b.form->tmTimer();
    b.form->timer()->stop();
    EXPECT_EQ(dialogs, 1);
    EXPECT_TRUE(arrived) << "A's payment did not arrive at B while the dialog stood";
    EXPECT_TRUE(reachedA) << "B's payment did not reach A while the dialog stood";
    EXPECT_EQ(cyclesInside, 0) << "a cycle started inside the one the dialog holds";
    EXPECT_EQ(B.logs().count(QStringLiteral("Ожидается ввод ключа: до ответа выполняются только "
                                            "прием и отправка сеансов")),
              1);
    EXPECT_FALSE(ActiveCryptPlugin->SignedIn);

    // After the cancelled dialog the payment's signature waits for the controller's key: said
    // once while the timer's cycles go on.
    const auto timerCycle = [&] {
        BackgroundCountdown = 1;
        b.form->tmTimer();
    };
    for (int i = 0; i < 3; ++i)
        timerCycle();
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(B.logs().count(QStringLiteral("Подписи не проверены, 1 документ остается")), 1)
        << B.logTail(30).toStdString();
}

TEST_F(BankDay, AStandingKeyDialogHoldsNoFileExchange) {
    standingKeyDialogScenario(false);
}

TEST_F(BankDay, AStandingKeyDialogHoldsNoTcpExchange) {
    standingKeyDialogScenario(true);
}

// B's clerk, signed on again in B's running program after its administrator, runs a macro that
// changes one of B's payments and then signs it in the same unit: pressed as a card's button, or
// as the macro of the card's next step. The key dialog comes before the macro's unit: while it
// stands no transaction of the shared session is open and the exchange goes on (A's payment
// arrives at B). Cancelled, the macro's signing asks no second time, and its change goes back;
// answered, the change and the clerk's signature are kept.
void BankDay::signingMacroScenario(bool asStep) {
    const qint64 n = joinAndHandOverOne();
    const qint64 m = postedPayments(B).value(0);
    ASSERT_TRUE(n != 0 && m != 0);
    const int clerkSignature =
        B.scalar(QStringLiteral("select ID_SSIGN from %S.SSIGN where CODE = 1")).toInt();
    const qint64 paymentId = B.scalar(QStringLiteral("select ID_PAYM from %S.PAYM where NODEID = "
                                                     ":N and NODEPAYMENTID = :P"),
                                      {{"N", B.node}, {"P", m}})
                                 .toLongLong();
    const auto reference = [&] {
        return B
            .scalar(QStringLiteral("select NUMREFERDOC from %S.PAYM where ID_PAYM = :ID"),
                    {{"ID", paymentId}})
            .toString();
    };
    // The payment's signatures made with the clerk's key.
    const auto signatures = [&] {
        return B
            .scalar(QStringLiteral("select count(*) from %S.SIGN where ID_PAYM = :ID and KEYID = "
                                   ":K"),
                    {{"ID", paymentId}, {"K", B.keys.value("oper")}})
            .toInt();
    };
    // Unsigned: the step asks no key for the signatures its document holds.
    B.exec(QStringLiteral("delete from %S.SIGN where ID_PAYM = :ID"), {{"ID", paymentId}});
    ASSERT_EQ(signatures(), 0);

    ProgramHere b(B, true);
    b.form->RunArmCycle();
    ASSERT_TRUE(ActiveCryptPlugin && ActiveCryptPlugin->SignedIn);
    const QString oper = QStringLiteral("oper");
    b.signOnAgain(oper);
    ASSERT_FALSE(ActiveCryptPlugin->SignedIn);

    // The module: as a button it ends its own unit; as a step's macro the step ends it.
    QFile module(QDir(MACRODIR).filePath(QStringLiteral("SIGNHERE.MAC")));
    ASSERT_TRUE(module.open(QIODevice::WriteOnly));
    module.write(QStringLiteral("function Button(doc)\n"
                                "  doc.PAYM.NUMREFERDOC = \"77\"\n"
                                "  if not doc:Save() then OraTrnRollback() return false end\n"
                                "  if not doc:SetSign(%1) then OraTrnRollback() return false end\n"
                                "  OraTrnCommit()\n"
                                "  return true\n"
                                "end\n"
                                "function Step(doc)\n"
                                "  local q = TKavOraQuery()\n"
                                "  q.SqlText = \"update %2.PAYM set NUMREFERDOC = '77' where "
                                "ID_PAYM = %3\"\n"
                                "  if not q:Execute() then error(q.Error) end\n"
                                "  return doc:SetSign(%1)\n"
                                "end\n")
                     .arg(clerkSignature)
                     .arg(DM->OSMain.schema())
                     .arg(paymentId)
                     .toLatin1());
    module.close();

    int dialogs = 0;
    bool answer = false, arrived = false;
    QList<bool> inUnit;
    SetSignInDialogHook([&](TfrmSignInit &dialog) {
        ++dialogs;
        inUnit << DM->OSMain.inTransaction();
        if (dialogs == 1) {
            // The dialog stands until A's payment is at B, or the bound is passed.
            A.start(false);
            QEventLoop standing;
            QTimer poll;
            QElapsedTimer waited;
            waited.start();
            QObject::connect(&poll, &QTimer::timeout, [&] {
                arrived = B.copiesOf(1, n) == 1;
                if (arrived || waited.elapsed() > 60000)
                    standing.quit();
            });
            poll.start(200);
            standing.exec();
        }
        dialog.edUser->setText(B.keys.value(oper));
        dialog.edPassw->setText(B.clerkPassword);
        return answer;
    });
    ParamList params;
    params.ID_SSTATENEXT = int(B.stateId(Control));
    params.MACROFILENEXT = QStringLiteral("SIGNHERE");
    params.MACROPROCNEXT = QStringLiteral("Step");
    const auto press = [&] {
        TDoc *doc =
            AcquireDoc(B.scalar(QStringLiteral("select ID_NFORM from %S.PAYM where ID_PAYM = :ID"),
                                {{"ID", paymentId}})
                           .toInt(),
                       0, 0);
        ASSERT_NE(doc, nullptr);
        ASSERT_TRUE(doc->Open(paymentId, 0)) << doc->LastError.toStdString();
        if (asStep) {
            StepCardResult(*b.form, 1, doc, nullptr, params);
        } else {
            const db::ActingFor acting(b.form.get());
            RunDocMacro(QStringLiteral("SIGNHERE"), QStringLiteral("Button"), doc);
        }
        ReleaseAllDocs();
    };

    b.form->timer()->start();
    press();
    b.form->timer()->stop();
    EXPECT_EQ(dialogs, 1) << "the macro's signing asked for the cancelled key again";
    EXPECT_EQ(inUnit, QList<bool>{false}) << "the key dialog stood inside the macro's unit";
    EXPECT_TRUE(arrived) << "A's payment did not arrive at B while the dialog stood\n"
                         << B.logTail(20).toStdString();
    EXPECT_FALSE(B.logs().contains(QStringLiteral("внутри незавершенной транзакции")));
    EXPECT_NE(reference(), QStringLiteral("77"));
    EXPECT_EQ(signatures(), 0);

    answer = true;
    press();
    EXPECT_EQ(dialogs, 2);
    EXPECT_EQ(inUnit, (QList<bool>{false, false}));
    EXPECT_TRUE(ActiveCryptPlugin->SignedIn);
    EXPECT_EQ(reference(), QStringLiteral("77")) << B.logTail(20).toStdString();
    EXPECT_EQ(signatures(), 1);
    if (asStep)
        EXPECT_EQ(B.stateOf(B.node, m), Control);
}

TEST_F(BankDay, AButtonsMacroThatWritesAndSignsAsksTheKeyBeforeItsUnit) {
    signingMacroScenario(false);
}

TEST_F(BankDay, AStepsMacroThatWritesAndSignsAsksTheKeyBeforeItsUnit) {
    signingMacroScenario(true);
}

// B's host answers A's calls under its administrator's right to run the background processing.
// Taken from him by another session while B runs (his own grant and his role's), A's next calls
// go unanswered: the payment A sent waits in A's gate and never reaches B, and B's log says so
// once however many calls come, as A's does. Given back, the next call is answered and the
// payment travels, its receipt coming back; B's log says that once too.
TEST_F(BankDay, TheHostAnswersCallsOnlyWhileItsUserMayRunTheBackground) {
    const quint16 port = freePort();
    B.exec(QStringLiteral("update %S.SETUP set VALUE = :P where NAME = 'HOSTPORT'"),
           {{"P", QString::number(port)}});
    joinAToB(port);
    for (Installation *i : {&A, &B})
        i->exec(QStringLiteral("update %S.NODE set CONNECTTYPE = 1"));
    const qint64 n = postedPayments(A).value(0);
    ASSERT_NE(n, 0);

    B.start(true);
    const auto told = [&](const QString &line) { return int(B.logs().count(line)); };
    ASSERT_TRUE(waitFor(
        [&] { return told(QStringLiteral("Создан серверный сокет, порт %1").arg(port)) == 1; },
        60000));
    // The officer takes the right away: the administrator's own grant of it moves to another
    // login, and so does his role.
    const auto holdRight = [&](bool held) {
        const QString admin = QStringLiteral("admin"), away = QStringLiteral("away");
        B.exec(QStringLiteral("update %S.URIGHT set USERNICK = :TO where USERNICK = :FROM and "
                              "ID_SRIGHT = (select ID_SRIGHT from %S.SRIGHT where CODE = 130)"),
               {{"TO", held ? admin : away}, {"FROM", held ? away : admin}});
        B.exec(QStringLiteral("update %S.USERROLE set USERNICK = :TO where USERNICK = :FROM"),
               {{"TO", held ? admin : away}, {"FROM", held ? away : admin}});
    };
    holdRight(false);

    signAndHandOver(A, B, {n});
    A.start(false);
    const QString refused = QStringLiteral("Хост IP не отвечает на вызовы узлов: у пользователя "
                                           "admin нет права \"Запуск фоновой обработки\""),
                  answered = QStringLiteral("Хост IP снова отвечает на вызовы узлов: у "
                                            "пользователя admin есть право \"Запуск фоновой "
                                            "обработки\""),
                  call = QStringLiteral("Пришел клиент: ");
    ASSERT_TRUE(waitFor([&] { return told(call) >= 3; }, 60000)) << "calls of A at B";
    // Every call so far has ended.
    ASSERT_TRUE(waitFor(
        [&] { return told(QStringLiteral("Клиентский сокет отключен и закрыт")) >= told(call); },
        60000));
    EXPECT_EQ(told(refused), 1);
    EXPECT_EQ(told(answered), 0);
    // A, whose calls B closes unanswered, says so once, naming where the reason is.
    EXPECT_EQ(A.logs().count(QStringLiteral("Обрыв связи с узлом 2: узел закрыл соединение, не "
                                            "ответив на вызов; причина названа в журнале узла 2")),
              1)
        << A.logTail(30).toStdString();
    EXPECT_EQ(told(QStringLiteral("Входящее соединение, инициированное узлом 1")), 0);
    EXPECT_EQ(B.scalar(QStringLiteral("select LASTINP from %S.NODE where CODE = 1")).toInt(), 0)
        << "a session of A taken in";
    EXPECT_EQ(B.copiesOf(1, n), 0);
    EXPECT_EQ(A.stateOf(1, n), Sent);
    EXPECT_EQ(A.waitingRows(Payments), 1);

    holdRight(true);
    EXPECT_TRUE(
        waitFor([&] { return B.stateOf(1, n) == Control && A.stateOf(1, n) == Delivered; }, 60000))
        << "A: " << A.stateOf(1, n) << " B: " << B.stateOf(1, n);
    EXPECT_EQ(told(refused), 1);
    EXPECT_EQ(told(answered), 1);
    EXPECT_EQ(B.copiesOf(1, n), 1);
}

// A and B exchange payments both ways for three rounds; A's database is put back to the copy
// taken after the first while A ran, both as the README says, and both go on making payments: A
// eight before its administrator acts. Over the file gate A's payments reach B before he acts.
// Every payment made after the copy was put back reaches the peer once, with the one step B's log
// names for A's administrator; then the two go quiet: idle cycles add no file to either error
// directory and no line telling an administrator what to set, and neither takes the other for a
// node put back to a copy by its sessions.
void BankDay::restoredPeerScenario(bool overTcp, bool enterNew, bool whole, bool secondStepOnly,
                                   RewriteRace race) {
    const QString ab = home.path() + QStringLiteral("/ab"),
                  ba = home.path() + QStringLiteral("/ba");
    const quint16 port = freePort();
    B.exec(QStringLiteral("update %S.SETUP set VALUE = :P where NAME = 'HOSTPORT'"),
           {{"P", QString::number(port)}});
    addNode(A, B, ba, ab, true, port);
    addNode(B, A, ab, ba, false, 0);
    if (overTcp)
        for (Installation *i : {&A, &B})
            i->exec(QStringLiteral("update %S.NODE set CONNECTTYPE = 1"));
    for (const char *login : {"admin", "oper"}) {
        moveKey(A, QLatin1String(login), B);
        moveKey(B, QLatin1String(login), A);
    }
    permitClerk(B, A);
    permitClerk(A, B);
    // A session asked for again and not come is told with its advice after 5 seconds.
    for (Installation *i : {&A, &B})
        i->exec(QStringLiteral("update %S.SETUP set VALUE = '5' where NAME = 'SEANSREPDELAY'"));
    const QList<qint64> ofA = postedPayments(A), ofB = postedPayments(B);
    ASSERT_GE(ofA.size(), 5);
    ASSERT_GE(ofB.size(), 5);

    // Each round the programs stop, the clerks hand payments over, and the programs start again.
    const auto handOver = [&](const QList<qint64> &fromA, const QList<qint64> &fromB) {
        A.kill();
        B.kill();
        if (!fromA.isEmpty())
            signAndHandOver(A, B, fromA);
        signAndHandOver(B, A, fromB);
        startBoth();
    };
    const auto delivered = [](const Installation &from, const Installation &to,
                              const QList<qint64> &numbers) {
        for (qint64 n : numbers)
            if (to.stateOf(from.node, n) != Control || from.stateOf(from.node, n) != Delivered)
                return false;
        return true;
    };
    for (int round = 0; round < 3; ++round) {
        const qint64 fromA = enterNew && round > 0 ? enterPaymentLike(A, ofA[round]) : ofA[round];
        handOver({fromA}, {ofB[round]});
        ASSERT_TRUE(waitFor(
            [&] { return delivered(A, B, {fromA}) && delivered(B, A, {ofB[round]}); }, 40000))
            << "round " << round;
        if (round == 0)
            A.backUp(whole); // while A runs
    }
    // A node's counter in the other's row.
    const auto nodeCounter = [](const Installation &at, const Installation &of,
                                const char *column) {
        return at
            .scalar(QStringLiteral("select %1 from %S.NODE where CODE = :C").arg(column),
                    {{"C", of.node}})
            .toInt();
    };
    if (race != RewriteRace::None) {
        // A stops receiving and ends the pass it is in, then stops: B's session that acknowledges
        // A's last one is never read before A's copy goes back.
        A.exec(QStringLiteral("update %S.NODE set BLKINP = 1, VERSIONREC = VERSIONREC + 1 where "
                              "CODE = 2"));
        const int cycles = cycleCount(A.logs());
        ASSERT_TRUE(waitFor([&] { return cycleCount(A.logs()) >= cycles + 2; }, 40000));
        // A's last session before it goes back leaves after that: B acknowledges it in a session
        // A never reads.
        A.kill();
        const int sent = nodeCounter(A, B, "LASTOUT");
        const qint64 last = enterPaymentLike(A, ofA[3]);
        signAndHandOver(A, B, {last});
        A.start(false);
        // B loads every session A numbered before A stops.
        ASSERT_TRUE(waitFor(
            [&] {
                const int numbered = nodeCounter(A, B, "LASTOUT");
                return numbered > sent && A.stateOf(1, last) == Sent &&
                       nodeCounter(B, A, "LASTINP") == numbered;
            },
            40000));
    }
    A.kill();
    // The last session A sent and the last it loaded before it went back, and B's session that
    // acknowledges the first, which waits unread in A's incoming directory.
    const int lostThrough = nodeCounter(A, B, "LASTOUT"),
              receivedThrough = nodeCounter(A, B, "LASTINP");
    int acknowledging = 0;
    // B's payment that leaves in that session (an acknowledgement alone forms none).
    QList<qint64> unreadOfB;
    if (race != RewriteRace::None) {
        ASSERT_TRUE(waitFor([&] { return nodeCounter(B, A, "LASTINP") == lostThrough; }, 40000));
        B.kill();
        unreadOfB << enterPaymentLike(B, ofB[4]);
        signAndHandOver(B, A, unreadOfB);
        B.start(true);
        const QVariantMap ofA{{"N", 10 + A.node}};
        ASSERT_TRUE(waitFor(
            [&] {
                acknowledging = B.scalar(QStringLiteral("select max(SEANS) from %S.GBUF where IO "
                                                        "= 1 and ID_NODE = :N and KIND = 1"),
                                         ofA)
                                    .toInt();
                return nodeCounter(B, A, "LASTINP") == lostThrough &&
                       acknowledging > receivedThrough &&
                       // every acknowledgement numbered, and every session delivered (its
                       // last row is named once its file is there)
                       B.scalar(QStringLiteral("select count(*) from %S.GBUF where IO = 1 and "
                                               "ID_NODE = :N and ((KIND = 1 and SEANS = 0) or "
                                               "(SEANS > 0 and NAMEFILE is null))"),
                                ofA)
                               .toInt() == 0;
            },
            40000));
    }
    B.kill();
    A.restore(whole);

    // After the copy is back: eight payments of A and two of B, in four rounds.
    QList<qint64> newOfA;
    const QList<qint64> newOfB = ofB.mid(3, 2);
    if (enterNew && !whole) {
        // The program started on the older database numbers the payments entered from then on
        // above those that left A since the copy was taken.
        A.start(false);
        EXPECT_TRUE(waitFor(
            [&] {
                return A.logs().contains(
                    QStringLiteral("Нумерация платежных документов продолжена с "));
            },
            30000));
        A.kill();
    }
    // Entered like A's fourth sample (the installer's payments are numbered below the copy's
    // counter, and A's program has numbered the entered ones above those that left).
    for (int i = 0; i < 8; ++i)
        newOfA << enterPaymentLike(A, ofA[3]);
    A.closeSession();
    // The race: B stopped, A sends new sessions under numbers B loaded, one payment in each, and
    // then A's administrator, told B's counter, lets A read B's session that acknowledges A's lost
    // ones (A asks for no session meanwhile, so that each of its sessions carries one payment).
    QList<qint64> handed;
    if (race != RewriteRace::None) {
        A.exec(QStringLiteral("update %S.SETUP set VALUE = '3600' where NAME = 'SEANSREPDELAY'"));
        const int copied = nodeCounter(A, B, "LASTOUT");
        ASSERT_GE(lostThrough, copied + 2) << "A lost sessions B acknowledges in one of its own";
        const int through = race == RewriteRace::RestartBetween ? copied + 1 : lostThrough;
        // Each start asks B again for the session A waits for, in a session of its own or with
        // the payment handed over.
        while (nodeCounter(A, B, "LASTOUT") < through) {
            const int before = nodeCounter(A, B, "LASTOUT");
            const qint64 n = handed.size() < newOfA.size() ? newOfA[handed.size()] : 0;
            if (n != 0) {
                signAndHandOver(A, B, {n});
                handed << n;
            }
            A.start(false);
            ASSERT_TRUE(waitFor(
                [&] {
                    return nodeCounter(A, B, "LASTOUT") > before &&
                           (n == 0 || A.stateOf(1, n) == Sent);
                },
                40000));
            A.kill();
        }
        // (a): B's session acknowledges sessions above A's counter.
        if (race == RewriteRace::RestartBetween) {
            ASSERT_LT(nodeCounter(A, B, "LASTOUT"), lostThrough);
        }
        A.exec(QStringLiteral("update %S.NODE set LASTINP = :N, VERSIONREC = VERSIONREC + 1 where "
                              "CODE = 2"),
               {{"N", receivedThrough}});
        A.start(false);
        ASSERT_TRUE(waitFor([&] { return nodeCounter(A, B, "LASTINP") >= acknowledging; }, 40000));
        A.kill(); // the program restarts before B writes the session again
        A.exec(QStringLiteral("update %S.SETUP set VALUE = '5' where NAME = 'SEANSREPDELAY'"));
        A.closeSession();
    }
    for (int round = 0; round < 4; ++round) {
        QList<qint64> fromA;
        for (qint64 n : newOfA.mid(2 * round, 2))
            if (!handed.contains(n))
                fromA << n;
        handOver(fromA, newOfB.mid(round, 1));
        // Each round's sessions leave before the programs stop for the next one.
        ASSERT_TRUE(waitFor(
            [&] {
                const int state = A.stateOf(1, newOfA[2 * round + 1]);
                return state == Sent || (whole && (state == Delivered || state == Refused));
            },
            40000))
            << "round " << round << ": " << A.stateOf(1, newOfA[2 * round + 1]);
    }
    // B's payments that reached A after the copy was taken, and went back with it.
    const QList<qint64> lostOfB = ofB.mid(1, 2);
    if (whole) {
        restoredWholeEnd(newOfA, newOfB + unreadOfB, lostOfB, secondStepOnly,
                         race != RewriteRace::None);
        return;
    }
    // A's new sessions reach B whatever comes back from B.
    if (!overTcp) {
        EXPECT_TRUE(waitFor(
            [&] {
                for (qint64 n : newOfA)
                    if (B.stateOf(1, n) != Control)
                        return false;
                return true;
            },
            40000));
    }

    // The one step: B's log names A's counter of sessions received from B, once, with one
    // number.
    const QRegularExpression step(QStringLiteral(
        "на узле 1 в списке узлов \"Шлюзование\" для узла 2 счетчик принятых сеансов (\\d+)"));
    const auto latestCounter = [&] {
        int named = -1;
        for (QRegularExpressionMatchIterator it = step.globalMatch(B.logs()); it.hasNext();)
            named = it.next().captured(1).toInt();
        return named;
    };
    const auto lastInpOfA = [&] {
        return A.scalar(QStringLiteral("select LASTINP from %S.NODE where CODE = 2")).toInt();
    };
    // B names the step once A asks for a session B no longer holds; with none of them lost B's
    // payments come without it.
    int counter = -1;
    ASSERT_TRUE(waitFor(
        [&] {
            counter = latestCounter();
            return counter >= 0 || delivered(B, A, newOfB);
        },
        60000));
    const bool stepNeeded = counter >= 0 && lastInpOfA() < counter;
    // A's own log says where to look for the step while it waits.
    const QString waitLine =
        QStringLiteral("для узла 2 счетчик принятых сеансов, названный в журнале узла 2");
    if (stepNeeded && !overTcp) {
        EXPECT_TRUE(waitFor([&] { return A.logs().contains(waitLine); }, 30000));
    }
    const auto followStep = [&] {
        counter = latestCounter();
        if (lastInpOfA() < counter)
            A.exec(QStringLiteral("update %S.NODE set LASTINP = :N, VERSIONREC = VERSIONREC + 1 "
                                  "where CODE = 2"),
                   {{"N", counter}});
    };
    if (stepNeeded)
        followStep();

    EXPECT_TRUE(waitFor(
        [&] {
            if (stepNeeded)
                followStep();
            return delivered(A, B, newOfA) && delivered(B, A, newOfB) && delivered(B, A, lostOfB);
        },
        60000))
        << "A at B: " << B.stateOf(1, newOfA[0]) << ' ' << B.stateOf(1, newOfA[1])
        << " B at A: " << A.stateOf(2, newOfB[0]) << ' ' << A.stateOf(2, newOfB[1])
        << " lost by A: " << A.stateOf(2, lostOfB[0]) << '/' << B.stateOf(2, lostOfB[0]) << ' '
        << A.stateOf(2, lostOfB[1]) << '/' << B.stateOf(2, lostOfB[1]);
    QList<int> named;
    for (QRegularExpressionMatchIterator it = step.globalMatch(B.logs()); it.hasNext();)
        named << it.next().captured(1).toInt();
    // One stable number: each run of B's program tells it once, always the same; over TCP the
    // host ends each call with it.
    if (!overTcp) {
        EXPECT_LE(QSet<int>(named.begin(), named.end()).size(), 1) << B.logs().toStdString();
    }

    expectSettled(A, B, lastRunOfA, lastRunOfB, B.node);
    for (qint64 n : newOfA)
        EXPECT_EQ(B.copiesOf(1, n), 1) << n;
    for (qint64 n : newOfB)
        EXPECT_EQ(A.copiesOf(2, n), 1) << n;
    expectResentOnce(lostOfB);
    // Only A's database went back, the record of its sessions sent beside it did not: A's new
    // sessions came after those B loaded, and neither node took the other for one put back.
    for (const QString &logs : {A.logs(), B.logs()})
        EXPECT_FALSE(logs.contains(QStringLiteral("вероятно, восстановлен из резервной копии")));
}

// The end of a scenario where A went back whole, its record of what left it with its database:
// A's administrator takes the steps B's log names (A's counters of sessions sent to B and received
// from it), and every payment made after the copy went back either reaches the peer once and is
// "Доставлен" at its sender, or, its number held at the peer by a payment made before A went back,
// is "Отказан" at A with the reason in its history; none is shown delivered that the peer does not
// hold.
void BankDay::restoredWholeEnd(const QList<qint64> &newOfA, const QList<qint64> &newOfB,
                               const QList<qint64> &lostOfB, bool secondStepOnly, bool stepTaken) {
    // The counters the logs name for A's row of B, the highest of each: a number lower than one
    // followed already is no step back ("если он стоит ниже").
    const QRegularExpression sentStep(QStringLiteral(
        "в списке узлов \"Шлюзование\" для узла 2 счетчик отправленных сеансов (?:не меньше )?"
        "(\\d+)(?:, а если узел 1 ждет от этого узла сеанс меньше \\d+, и счетчик принятых "
        "сеансов (\\d+))?"));
    const QRegularExpression receivedStep(QStringLiteral(
        "на узле 1 в списке узлов \"Шлюзование\" для узла 2 счетчик принятых сеансов (\\d+)"));
    int followed = 0;
    const auto followStep = [&] {
        int out = -1, in = -1;
        for (QRegularExpressionMatchIterator it = sentStep.globalMatch(B.logs() + A.logs());
             it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            out = qMax(out, m.captured(1).toInt());
            if (!m.captured(2).isEmpty())
                in = qMax(in, m.captured(2).toInt());
        }
        for (QRegularExpressionMatchIterator it = receivedStep.globalMatch(B.logs()); it.hasNext();)
            in = qMax(in, it.next().captured(1).toInt());
        const int lastOut =
            A.scalar(QStringLiteral("select LASTOUT from %S.NODE where CODE = 2")).toInt();
        const int lastInp =
            A.scalar(QStringLiteral("select LASTINP from %S.NODE where CODE = 2")).toInt();
        if (secondStepOnly)
            out = lastOut;
        if (lastOut < out || lastInp < in) {
            A.exec(QStringLiteral("update %S.NODE set LASTOUT = :O, LASTINP = :I, VERSIONREC = "
                                  "VERSIONREC + 1 where CODE = 2"),
                   {{"O", qMax(lastOut, out)}, {"I", qMax(lastInp, in)}});
            ++followed;
        }
    };
    // A's payment of the number as the installation holds it: its document number, empty when it
    // holds none.
    const auto documentNumber = [](const Installation &at, qint64 n) {
        return at
            .scalar(QStringLiteral("select NUMREFERDOC from %S.PAYM where NODEID = 1 and "
                                   "NODEPAYMENTID = :N"),
                    {{"N", n}})
            .toString();
    };
    const auto atB = [&](qint64 n) { return documentNumber(B, n); };
    const auto ownNumber = [&](qint64 n) { return documentNumber(A, n); };
    const auto settled = [&] {
        for (qint64 n : newOfA) {
            const int state = A.stateOf(1, n);
            if (state == Delivered ? atB(n) != ownNumber(n) : state != Refused || atB(n).isEmpty())
                return false;
        }
        for (qint64 n : newOfB + lostOfB)
            if (A.stateOf(2, n) != Control || B.stateOf(2, n) != Delivered)
                return false;
        return true;
    };
    EXPECT_TRUE(waitFor(
        [&] {
            followStep();
            return settled();
        },
        150000))
        << [&] {
               std::string states;
               for (qint64 n : newOfA)
                   states += std::to_string(n) + ": " + std::to_string(A.stateOf(1, n)) + " " +
                             ownNumber(n).toStdString() + "/" + atB(n).toStdString() + "; ";
               for (qint64 n : newOfB + lostOfB)
                   states += "B " + std::to_string(n) + ": " + std::to_string(A.stateOf(2, n)) +
                             "/" + std::to_string(B.stateOf(2, n)) + "; ";
               return states;
           }();
    // Each payment refused at A says why in its history; B holds each of A's numbers once.
    for (qint64 n : newOfA) {
        EXPECT_EQ(B.copiesOf(1, n), 1) << n;
        if (A.stateOf(1, n) == Refused) {
            EXPECT_EQ(A.scalar(QStringLiteral("select count(*) from %S.PAYHST h join %S.PAYM p on "
                                              "p.ID_PAYM = h.ID_PAYM where p.NODEID = 1 and "
                                              "p.NODEPAYMENTID = :N and h.VARLEN like :T"),
                               {{"N", n}, {"T", QStringLiteral("%не принят%")}})
                          .toInt(),
                      1)
                << n;
        }
    }
    for (qint64 n : newOfB)
        EXPECT_EQ(A.copiesOf(2, n), 1) << n;
    expectResentOnce(lostOfB);
    // The first took the number of one A entered after the copy was taken, which B holds; the
    // last went above them all.
    EXPECT_EQ(A.stateOf(1, newOfA.first()), Refused);
    EXPECT_EQ(A.stateOf(1, newOfA.last()), Delivered);
    // With the counter of sessions received set before, A moves its other counter itself.
    if (!stepTaken) {
        EXPECT_GT(followed, 0) << "the steps the logs name were taken";
    }
    // B was never put back: A never took it for one.
    EXPECT_FALSE(A.logs().contains(QStringLiteral("(узел 2, вероятно, восстановлен из резервной "
                                                  "копии)")));
    expectSettled(A, B, lastRunOfA, lastRunOfB, B.node);
}

// B's payments that A lost with its copy were sent to A again once: each is at A once, and B's
// history of it holds the receipt withdrawn once, and the receipt that came again after it.
void BankDay::expectResentOnce(const QList<qint64> &lostOfB) {
    // B's history rows of its payment that meet the condition.
    const auto history = [&](qint64 n, const QString &condition, const QVariant &value) {
        return B
            .scalar(QStringLiteral("select count(*) from %S.PAYHST h join %S.PAYM p on p.ID_PAYM "
                                   "= h.ID_PAYM where p.NODEID = 2 and p.NODEPAYMENTID = :N and ") +
                        condition,
                    {{"N", n}, {"V", value}})
            .toInt();
    };
    for (qint64 n : lostOfB) {
        EXPECT_EQ(A.copiesOf(2, n), 1) << n;
        EXPECT_EQ(history(n, QStringLiteral("h.VARLEN like :V"),
                          QStringLiteral("Квитанция узла 1 отозвана: узел восстановлен из "
                                         "резервной копии без сеанса %, документ отправлен ему "
                                         "заново")),
                  1)
            << n;
        EXPECT_EQ(history(n, QStringLiteral("h.ID_SSTATE = :V"), B.stateId(Delivered)), 2) << n;
    }
}

// A's clerk's payments reach B over the file gate while B cannot take his signature: first B
// lacks the clerk's public key, then B holds it without permitting it for A's payments. Each
// such payment stops at B in "Ошибка подписи" with the reason in B's log; one that A sends
// without its signature is refused there ("Отказан"), saying so. Each comes back to A refused
// ("Отказан") with B's reason in its history.
// Once B permits the key, the next payment reaches control and is delivered; once B's
// administrator withdraws the key from B's store, the next one stops in "Ошибка подписи" again,
// B running all the while. One sent while B ran without its own key arrives and is delivered
// once B runs with it.
TEST_F(BankDay, PaymentsWhoseSignaturesBCannotTakeStopThereWithTheReason) {
    const QString ab = home.path() + QStringLiteral("/ab"),
                  ba = home.path() + QStringLiteral("/ba");
    addNode(A, B, ba, ab, false, 0);
    addNode(B, A, ab, ba, false, 0);
    moveKey(A, QStringLiteral("admin"), B);
    moveKey(B, QStringLiteral("admin"), A);
    permitClerk(B, A);
    const QList<qint64> posted = postedPayments(A);
    ASSERT_GE(posted.size(), 5);
    const QString clerkKey = A.keys.value("oper");
    const QString clerkKeyAtB =
        B.dir + QStringLiteral("/Plugins/keys/") + clerkKey + QStringLiteral(".pub");
    B.start(false);
    // A's send step without the signature it sends, and the payment's signature gone.
    const auto sendUnsigned = [&](bool on) {
        A.exec(QStringLiteral("update %S.NSTEP set ID_SSIGN1 = %1 where ID_SSTATE_FROM = :S")
                   .arg(on ? QStringLiteral("null")
                           : QStringLiteral("(select ID_SSIGN from %S.SSIGN where CODE = 1)")),
               {{"S", A.stateId(ToSend)}});
    };
    const struct {
        const char *what;
        std::function<void()> before;
        bool withoutSignature;
        int there, here;
        QString line;
    } cases[] = {
        {"public key missing", [] {}, false, SignError, Refused,
         QStringLiteral("Открытый ключ %1 не найден").arg(clerkKey)},
        {"key not permitted",
         [&] {
             moveKey(A, QStringLiteral("oper"), B);
             B.exec(QStringLiteral("delete from %S.NSIGN where KEYID = :K"), {{"K", clerkKey}});
         },
         false, SignError, Refused,
         QStringLiteral("Идентификатор ключа %1 недопустим").arg(clerkKey)},
        {"without signature", [] {}, true, Refused, Refused,
         QStringLiteral("пришел без подписи \"Первая подпись\" и поставлен в состояние "
                        "\"Отказан\"")},
        {"key permitted", [&] { permitClerk(B, A); }, false, Control, Delivered, {}},
        {"key withdrawn",
         [&] { ASSERT_TRUE(QFile::rename(clerkKeyAtB, clerkKeyAtB + QStringLiteral(".old"))); },
         false, SignError, Refused, QStringLiteral("Открытый ключ %1 не найден").arg(clerkKey)},
    };
    for (int i = 0; i < 5; ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.what);
        const qsizetype linesBefore = c.line.isEmpty() ? 0 : B.logs().count(c.line);
        c.before();
        const qint64 n = posted.at(i);
        A.kill(); // the clerk signs in this process, on A's database
        signAndHandOver(A, B, {n});
        sendUnsigned(c.withoutSignature);
        if (c.withoutSignature)
            A.exec(QStringLiteral("delete from %S.SIGN where ID_PAYM = (select ID_PAYM from "
                                  "%S.PAYM where NODEID = 1 and NODEPAYMENTID = :N)"),
                   {{"N", n}});
        A.start(false);
        EXPECT_TRUE(
            waitFor([&] { return B.stateOf(1, n) == c.there && A.stateOf(1, n) == c.here; }, 40000))
            << "A: " << A.stateOf(1, n) << " B: " << B.stateOf(1, n);
        if (!c.line.isEmpty()) {
            EXPECT_GT(B.logs().count(c.line), linesBefore) << B.logTail(40).toStdString();
        }
        if (c.here == Refused) {
            const QString why =
                A.scalar(QStringLiteral("select h.VARLEN from %S.PAYHST h join %S.PAYM p on "
                                        "p.ID_PAYM = h.ID_PAYM where p.NODEID = 1 and "
                                        "p.NODEPAYMENTID = :N and h.ID_SSTATE = :S"),
                         {{"N", n}, {"S", A.stateId(Refused)}})
                    .toString();
            EXPECT_TRUE(why.startsWith(QStringLiteral("Документ 1/%1 не принят: ").arg(n)))
                << why.toStdString();
            EXPECT_TRUE(
                why.contains(c.there == SignError ? c.line : QStringLiteral("пришел без подписи")))
                << why.toStdString();
        }
        EXPECT_EQ(B.copiesOf(1, n), 1);
    }
    ASSERT_TRUE(QFile::rename(clerkKeyAtB + QStringLiteral(".old"), clerkKeyAtB));
    // B run without its key takes no session and says why: A's waits in the directory, and
    // once B runs with its key the payment arrives and is delivered.
    B.kill();
    B.start(false, false);
    A.kill();
    const qint64 n = enterPaymentLike(A, posted.at(0));
    A.closeSession();
    signAndHandOver(A, B, {n});
    const QStringList filesBefore = QDir(ab).entryList(QDir::Files);
    A.start(false);
    // Said once, not at every cycle it stands for.
    const QString skipped =
        QStringLiteral("Криптоплагины не готовы к работе: прием и отправка сеансов пропущены");
    const auto cyclesSkipped = [&] {
        const QString logs = B.logs();
        const qsizetype at = logs.indexOf(skipped);
        return at < 0 ? 0 : logs.mid(at).count(QStringLiteral("Сеанс фоновой обработки..."));
    };
    // A's gate numbers its session before the file moves: the file itself is waited for, then
    // B's cycles that begin while it lies there.
    const auto newSession = [&] {
        for (const QString &f : QDir(ab).entryList(QDir::Files))
            if (!filesBefore.contains(f))
                return true;
        return false;
    };
    EXPECT_TRUE(waitFor([&] { return A.stateOf(1, n) == Sent && newSession(); }, 40000))
        << "A: " << A.stateOf(1, n) << "\n"
        << QDir(ab).entryList(QDir::Files).join(' ').toStdString();
    const int cyclesThen = cyclesSkipped();
    EXPECT_TRUE(waitFor([&] { return cyclesSkipped() >= qMax(3, cyclesThen + 2); }, 40000))
        << B.logTail(40).toStdString();
    EXPECT_EQ(B.logs().count(skipped), 1) << B.logTail(40).toStdString();
    EXPECT_EQ(B.copiesOf(1, n), 0);
    EXPECT_TRUE(newSession()) << "B took no session";
    B.kill();
    B.start(false);
    EXPECT_TRUE(
        waitFor([&] { return B.stateOf(1, n) == Control && A.stateOf(1, n) == Delivered; }, 40000))
        << "A: " << A.stateOf(1, n) << " B: " << B.stateOf(1, n);
}

// Control characters a clerk pastes into a payment's text travel with it: the payment reaches
// control at B holding the text as entered, its signature holding there, and comes back
// delivered.
TEST_F(BankDay, APaymentWhoseTextHoldsControlCharactersArrivesAsEntered) {
    joinAToB(ab(), false, 0);
    const qint64 n = postedPayments(A).value(0);
    ASSERT_GT(n, 0);
    const QString text = QString::fromUtf8("7\x01\x0b<\x1f&");
    const QString ofIt =
        QStringLiteral("select NUMREFERDOC from %S.PAYM where NODEID = 1 and NODEPAYMENTID = :N");
    A.exec(QStringLiteral("update %S.PAYM set NUMREFERDOC = :T where NODEID = 1 and "
                          "NODEPAYMENTID = :N"),
           {{"T", text}, {"N", n}});
    signAndHandOver(A, B, {n});
    A.start(false);
    B.start(false);
    EXPECT_TRUE(
        waitFor([&] { return B.stateOf(1, n) == Control && A.stateOf(1, n) == Delivered; }, 40000))
        << "A: " << A.stateOf(1, n) << " B: " << B.stateOf(1, n);
    EXPECT_EQ(B.scalar(ofIt, {{"N", n}}).toString(), text);
    EXPECT_EQ(B.scalar(QStringLiteral("select count(*) from %S.GBUF where IO = 3")).toInt(), 0);
}

// A clerk's payments whose purpose of payment fills its 210 characters of Cyrillic text travel
// with it: at B one arrives whole, its signature checking there over the purpose too, and reaches
// control, delivered at A; the other's purpose, changed in A's gate buffer after its signature
// was put and before its session was built, arrives as changed and fails the signature there,
// and comes back to A refused.
TEST_F(BankDay, APaymentsPurposeArrivesWholeAndItsSignatureCoversIt) {
    // B's incoming directory is made only once the records wait in A's gate buffer.
    const QString ab = home.path() + QStringLiteral("/ab2");
    joinAToB(ab, false, 0);
    const QList<qint64> posted = postedPayments(A);
    ASSERT_GE(posted.size(), 2);
    const qint64 whole = posted.at(0), changed = posted.at(1);
    const auto purposeOf = [](const QString &first) {
        QString text = first;
        while (text.size() < 209)
            text += QStringLiteral(" Оплата по счёту № 15 за поставку оборудования, НДС не "
                                   "облагается; ЁЖЩЪЭЮЯ ёжщъэюя");
        return text.left(209) + QStringLiteral("я");
    };
    const QString wholeText = purposeOf(QStringLiteral("Оплата по договору 41"));
    const QString sentText = purposeOf(QStringLiteral("Возврат займа по договору 77"));
    const QString arrivedText =
        QString(sentText).replace(QStringLiteral("договору 77"), QStringLiteral("договору 78"));
    ASSERT_EQ(wholeText.size(), 210);
    ASSERT_EQ(sentText.size(), 210);
    const QString setPurpose =
        QStringLiteral("update %S.PAYM set PURPOSE = :T where NODEID = 1 and NODEPAYMENTID = :N");
    A.exec(setPurpose, {{"T", wholeText}, {"N", whole}});
    A.exec(setPurpose, {{"T", sentText}, {"N", changed}});
    signAndHandOver(A, B, {whole, changed});
    A.start(false);
    EXPECT_TRUE(waitFor(
        [&] {
            return A.stateOf(1, whole) == Sent && A.stateOf(1, changed) == Sent &&
                   A.waitingRows(Payments) == 2;
        },
        40000))
        << "A: " << A.stateOf(1, whole) << ", " << A.stateOf(1, changed);
    A.kill();
    A.exec(QStringLiteral("update %S.GBUF set VARLEN = replace(VARLEN, :OLD, :NEW) where IO = 1 "
                          "and TYP = 'D'"),
           {{"OLD", QStringLiteral("договору 77")}, {"NEW", QStringLiteral("договору 78")}});
    ASSERT_TRUE(QDir(home.path()).mkdir(QStringLiteral("ab2")));
    A.start(false);
    B.start(false);
    EXPECT_TRUE(waitFor(
        [&] {
            return B.stateOf(1, whole) == Control && A.stateOf(1, whole) == Delivered &&
                   B.stateOf(1, changed) == SignError && A.stateOf(1, changed) == Refused;
        },
        40000))
        << "A: " << A.stateOf(1, whole) << ", " << A.stateOf(1, changed)
        << " B: " << B.stateOf(1, whole) << ", " << B.stateOf(1, changed);
    const QString ofIt =
        QStringLiteral("select PURPOSE from %S.PAYM where NODEID = 1 and NODEPAYMENTID = :N");
    EXPECT_EQ(B.scalar(ofIt, {{"N", whole}}).toString(), wholeText);
    EXPECT_EQ(B.scalar(ofIt, {{"N", changed}}).toString(), arrivedText);
    const QString why = B.scalar(QStringLiteral("select h.VARLEN from %S.PAYHST h join %S.PAYM p "
                                                "on p.ID_PAYM = h.ID_PAYM where p.NODEID = 1 and "
                                                "p.NODEPAYMENTID = :N order by h.ID_PAYHST desc"),
                                 {{"N", changed}})
                            .toString();
    EXPECT_TRUE(why.contains(QStringLiteral("неверна"))) << why.toStdString();
}

// "Отключить пользователя" over a running program (its row among the programs at work, on either
// backend) ends that program within seconds, long before its next beat: it does not make a new
// connection and go on. Its last log line says who asked, once it has ended; started again, the
// program works.
TEST_F(BankDay, ADisconnectedProgramEndsSayingWhoAsked) {
    // The beat marks the program alive every 200 s: only the read between the beats obeys sooner.
    A.exec(QStringLiteral("update %S.SETUP set VALUE = '600' where NAME = 'ALIVETIMEOUT'"));
    A.start(false);
    db::Session &s = A.session();
    const QString own = QString::number(A.program->processId());
    db::SessionInfo target;
    const auto rowOf = [&](const QString &pid) {
        db::Query q(s, QStringLiteral("select SERIAL from %1.WORKUSERS where SID = :P and "
                                      "ENDREASON is null")
                           .arg(s.schema()));
        q.bind(QStringLiteral("P"), pid.toLongLong());
        q.execute();
        return q.next() ? q.field(0).toString() : QString();
    };
    ASSERT_TRUE(waitFor([&] { return !(target.serial = rowOf(own)).isEmpty(); }, 60000))
        << "the program keeps no row\n"
        << A.logTail(30).toStdString();
    target.sid = own;
    target.reason = QStringLiteral("пользователь security отключил программу с машины тестовой");
    {
        db::Transaction tr(s);
        ASSERT_TRUE(s.dialect().disconnectSession(s, target));
        tr.commit();
    }
    ASSERT_TRUE(A.program->waitForFinished(60000)) << "the program went on";
    EXPECT_EQ(A.program->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(A.program->exitCode(), 0);
    const QString line =
        QStringLiteral("Работа программы завершена по требованию: ") + target.reason;
    const QString logs = A.logs();
    EXPECT_TRUE(logs.contains(line)) << A.logTail(30).toStdString();
    // said once it has ended: after its end of work
    EXPECT_GT(logs.lastIndexOf(line), logs.lastIndexOf(QStringLiteral("Окончание работы")))
        << A.logTail(30).toStdString();
    A.program.reset();

    A.start(false);
    const QString again = QString::number(A.program->processId());
    EXPECT_TRUE(waitFor([&] { return !rowOf(again).isEmpty(); }, 60000))
        << A.logTail(30).toStdString();
    EXPECT_EQ(A.program->state(), QProcess::Running) << A.logTail(30).toStdString();
    A.kill();
    A.exec(QStringLiteral("update %S.SETUP set VALUE = '60' where NAME = 'ALIVETIMEOUT'"));
}

// Both administrators put the other's clerk's key in "ID ключа получателя" instead of its
// administrator's: each refuses the other's sessions, asks for them again, and its request waits
// behind the session it refused. Both rows corrected while the programs run, every payment made
// before and after reaches the other once and is "Доставлен" at its sender, without any step on
// the counters; the pair then goes quiet, nothing more set aside and no advice told.
void BankDay::wrongRecipientKeyScenario(bool overTcp) {
    const quint16 port = freePort();
    B.exec(QStringLiteral("update %S.SETUP set VALUE = :P where NAME = 'HOSTPORT'"),
           {{"P", QString::number(port)}});
    addNode(A, B, ba(), ab(), true, port);
    addNode(B, A, ab(), ba(), false, 0);
    for (Installation *i : {&A, &B}) {
        const Installation &peer = i == &A ? B : A;
        i->exec(QStringLiteral("update %S.NODE set KEYID = :K, CONNECTTYPE = :T"),
                {{"K", peer.keys.value("oper")}, {"T", overTcp ? 1 : 0}});
    }
    for (const char *login : {"admin", "oper"}) {
        moveKey(A, QLatin1String(login), B);
        moveKey(B, QLatin1String(login), A);
    }
    permitClerk(B, A);
    permitClerk(A, B);
    for (Installation *i : {&A, &B})
        i->exec(QStringLiteral("update %S.SETUP set VALUE = '5' where NAME = 'SEANSREPDELAY'"));
    const QList<qint64> ofA = postedPayments(A), ofB = postedPayments(B);
    ASSERT_GE(ofA.size(), 2);
    ASSERT_GE(ofB.size(), 2);
    signAndHandOver(A, B, {ofA[0]});
    signAndHandOver(B, A, {ofB[0]});
    A.start(false);
    B.start(true);
    // Each refused the other: over the file gate each asked again in its next session, which
    // waits behind the one refused; over TCP the host refuses the caller's handshake and the call
    // ends there.
    const QString refusedLine =
        overTcp ? QStringLiteral("не прошла проверку") : QStringLiteral("а не ключом узла");
    const auto lastOut = [](const Installation &i) {
        return i.scalar(QStringLiteral("select LASTOUT from %S.NODE")).toInt();
    };
    ASSERT_TRUE(waitFor(
        [&] {
            return B.logs().contains(refusedLine) &&
                   (overTcp ||
                    (A.logs().contains(refusedLine) && lastOut(A) >= 2 && lastOut(B) >= 2));
        },
        60000))
        << "A sent " << lastOut(A) << ", B sent " << lastOut(B);
    // A payment each made while the rows are wrong, and the rows corrected.
    A.kill();
    B.kill();
    signAndHandOver(A, B, {ofA[1]});
    signAndHandOver(B, A, {ofB[1]});
    startBoth();
    const QString counters = QStringLiteral("select LASTOUT || '/' || LASTINP from %S.NODE");
    const QString countersOfA = A.scalar(counters).toString(),
                  countersOfB = B.scalar(counters).toString();
    // What the logs told while the rows were wrong (a session asked for and not come is told with
    // its advice once).
    const QRegularExpression advice(QStringLiteral("установите [^\\n]*"));
    const int adviceOfA = int(A.logs().count(advice)), adviceOfB = int(B.logs().count(advice));
    for (Installation *i : {&A, &B}) {
        const Installation &peer = i == &A ? B : A;
        i->exec(QStringLiteral("update %S.NODE set KEYID = :K, VERSIONREC = VERSIONREC + 1"),
                {{"K", peer.keys.value("admin")}});
    }
    const auto delivered = [](const Installation &from, const Installation &to, qint64 n) {
        return to.stateOf(from.node, n) == Control && from.stateOf(from.node, n) == Delivered;
    };
    EXPECT_TRUE(waitFor(
        [&] {
            return delivered(A, B, ofA[0]) && delivered(A, B, ofA[1]) && delivered(B, A, ofB[0]) &&
                   delivered(B, A, ofB[1]);
        },
        90000))
        << "A's at B: " << B.stateOf(1, ofA[0]) << ' ' << B.stateOf(1, ofA[1])
        << ", at A: " << A.stateOf(1, ofA[0]) << ' ' << A.stateOf(1, ofA[1])
        << "; B's at A: " << A.stateOf(2, ofB[0]) << ' ' << A.stateOf(2, ofB[1])
        << ", at B: " << B.stateOf(2, ofB[0]) << ' ' << B.stateOf(2, ofB[1]) << "; counters then "
        << countersOfA.toStdString() << ", " << countersOfB.toStdString();
    // Nothing advised once corrected, and quiet.
    for (const auto &[i, before] : {std::pair(&A, adviceOfA), std::pair(&B, adviceOfB)}) {
        const QString logs = i->logs();
        EXPECT_EQ(logs.count(advice), before) << "node " << i->node << ": " << logs.toStdString();
        EXPECT_FALSE(logs.contains(QStringLiteral("вероятно, восстановлен"))) << "node " << i->node;
    }
    expectSettled(A, B, lastRunOfA, lastRunOfB, 0);
    for (qint64 n : {ofA[0], ofA[1]})
        EXPECT_EQ(B.copiesOf(1, n), 1) << n;
    for (qint64 n : {ofB[0], ofB[1]})
        EXPECT_EQ(A.copiesOf(2, n), 1) << n;
}

TEST_F(BankDay, BothEndsWithAWrongRecipientKeyRecoverOnceCorrectedOverTheFileGate) {
    wrongRecipientKeyScenario(false);
}

TEST_F(BankDay, BothEndsWithAWrongRecipientKeyRecoverOnceCorrectedOverTcp) {
    wrongRecipientKeyScenario(true);
}

// A payment its peer holds and has given its receipt for, sent to it again (as a node does for
// what it takes the peer to have lost), is not made twice there and gets its receipt again: it is
// "Доставлен" once more at its sender. Sent again twice, the second receipt finds it delivered and
// is dropped with a line; nothing is set aside at either end.
TEST_F(BankDay, APaymentThePeerHoldsSentAgainGetsItsReceiptAgain) {
    const qint64 n = joinAndHandOverOne();
    ASSERT_NE(n, 0);
    A.start(false);
    B.start(true);
    ASSERT_TRUE(
        waitFor([&] { return A.stateOf(1, n) == Delivered && B.stateOf(1, n) == Control; }, 40000))
        << "A: " << A.stateOf(1, n) << " B: " << B.stateOf(1, n);
    A.kill();
    B.kill();
    const auto lastOut = [&] {
        return A.scalar(QStringLiteral("select LASTOUT from %S.NODE")).toInt();
    };
    for (int again = 0; again < 2; ++again) {
        A.exec(QStringLiteral("update %S.PAYM set ID_SSTATE = :S, VERSIONREC = VERSIONREC + 1 "
                              "where NODEID = 1 and NODEPAYMENTID = :N"),
               {{"S", A.stateId(ToSend)}, {"N", n}});
        const int before = lastOut();
        A.start(false);
        ASSERT_TRUE(waitFor([&] { return A.stateOf(1, n) == Sent && lastOut() > before; }, 40000))
            << "A: " << A.stateOf(1, n);
        A.kill();
    }
    const QString answered =
        QStringLiteral("повтор не загружен, квитанция на него отправлена заново");
    const QString repeatedReceipt = QStringLiteral("уже принята, повтор не загружен");
    A.start(false);
    B.start(true);
    EXPECT_TRUE(waitFor(
        [&] {
            return A.stateOf(1, n) == Delivered && B.logs().count(answered) == 2 &&
                   A.logs().contains(repeatedReceipt);
        },
        60000))
        << "A: " << A.stateOf(1, n) << ", answered " << B.logs().count(answered);
    A.kill();
    B.kill();
    EXPECT_EQ(B.copiesOf(1, n), 1);
    EXPECT_EQ(B.stateOf(1, n), Control);
    EXPECT_EQ(A.logs().count(repeatedReceipt), 1);
    EXPECT_EQ(errorFileCount(A), 0);
    EXPECT_EQ(errorFileCount(B), 0);
}

TEST_F(BankDay, AfterARestoreFromACopyPaymentsGoOnOverTheFileGate) {
    restoredPeerScenario(false);
}

TEST_F(BankDay, AfterARestoreFromACopyPaymentsGoOnOverTcp) {
    restoredPeerScenario(true);
}

// The payments entered after the copy was put back take numbers of their own, not those of the
// payments entered and sent after the copy was taken, which the peer holds.
TEST_F(BankDay, PaymentsEnteredAfterARestoreFromACopyReachThePeer) {
    restoredPeerScenario(false, true);
}

// Put back whole, the record of what left it with the database, A numbers its new payments
// again from the copy: those whose numbers B holds are refused there and "Отказан" at A with the
// reason, the others reach B once.
TEST_F(BankDay, AfterAWholeInstallationIsPutBackPaymentsGoOnOverTheFileGate) {
    restoredPeerScenario(false, true, true);
}

TEST_F(BankDay, AfterAWholeInstallationIsPutBackPaymentsGoOnOverTcp) {
    restoredPeerScenario(true, true, true);
}

// Put back whole, and A's administrator sets only the counter of sessions received that B's log
// names: A moves its counter of sessions sent itself, and the two settle as with both steps.
TEST_F(BankDay, AfterAWholeInstallationIsPutBackTheSecondStepAloneSettlesTheFileGate) {
    restoredPeerScenario(false, true, true, true);
}

TEST_F(BankDay, AfterAWholeInstallationIsPutBackTheSecondStepAloneSettlesTcp) {
    restoredPeerScenario(true, true, true, true);
}

// Put back whole, A reads B's session that acknowledges the sessions A lost before B writes it
// again without those acknowledgements: A takes none of them for its new sessions under those
// numbers, whether its program restarts in between or not, and never takes B for put back.
TEST_F(BankDay, AfterAWholeInstallationIsPutBackARestartBeforeTheSessionComesAgainMisleadsNoNode) {
    restoredPeerScenario(false, true, true, false, RewriteRace::RestartBetween);
}

TEST_F(BankDay, AfterAWholeInstallationIsPutBackAnAcknowledgementOfALostSessionDeletesNoNewOne) {
    restoredPeerScenario(false, true, true, true, RewriteRace::NewSessionsFirst);
}

// -------------------------------------------------------------------------------------------
// Bad days: both ends set up wrong and then corrected, and strangers at the host's port. After
// each, every payment of either side reaches the other once and is "Доставлен" at its sender.

// Loopback sockets of a stranger at a host's port: raw bytes, no gate.
int listenLoopback(quint16 &port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), size) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}
int connectLoopback(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}
// Whether the socket has something to read (or was closed) within ms.
bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}
bool writeAll(int fd, const QByteArray &bytes) {
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n =
            ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}
class BadDay : public BankDay {
protected:
    // How both administrators set the node row of the other wrong.
    enum class Misset {
        NodeNumber, // the other's node number 3 instead of its own
        TransferIsReception, // "Каталог передачи" the same as the row's own "Каталог приема"
        SwappedAtA, // A's two directories swapped (A writes where B does)
    };
    void missetScenario(Misset what, bool overTcp);
    void killedScenario(bool overTcp);
    // A and B joined both ways (each one's clerk permitted at the other), over TCP or files.
    quint16 joinBothWays(bool overTcp) {
        const quint16 port = freePort();
        B.exec(QStringLiteral("update %S.SETUP set VALUE = :P where NAME = 'HOSTPORT'"),
               {{"P", QString::number(port)}});
        joinAToB(ab(), true, port);
        permitClerk(A, B);
        moveKey(B, QStringLiteral("oper"), A);
        for (Installation *i : {&A, &B})
            i->exec(QStringLiteral("update %S.NODE set CONNECTTYPE = :T"),
                    {{"T", overTcp ? 1 : 0}});
        return port;
    }

    // Every payment of from given reaches to once and is "Доставлен" at from.
    static bool delivered(const Installation &from, const Installation &to,
                          const QList<qint64> &numbers) {
        for (qint64 n : numbers)
            if (to.stateOf(from.node, n) != Control || from.stateOf(from.node, n) != Delivered)
                return false;
        return true;
    }
    static std::string statesOf(const Installation &from, const Installation &to,
                                const QList<qint64> &numbers) {
        std::string text;
        for (qint64 n : numbers)
            text += std::to_string(n) + ": " + std::to_string(from.stateOf(from.node, n)) + " at " +
                    std::to_string(from.node) + ", " + std::to_string(to.stateOf(from.node, n)) +
                    " at " + std::to_string(to.node) + " (" +
                    std::to_string(to.copiesOf(from.node, n)) + " there); ";
        return text;
    }
    // A clerk's payment signed already, handed over as the administrator hands it over: the node
    // row of to as the output, state "К отправке".
    static void handOverSigned(const Installation &from, const Installation &to, qint64 n) {
        from.exec(
            QStringLiteral("update %S.PAYM set ID_SSTATE = :S, ID_NODEOUTPUT = :NODE, "
                           "VERSIONREC = VERSIONREC + 1 where NODEID = :F and NODEPAYMENTID "
                           "= :N"),
            {{"S", from.stateId(ToSend)}, {"NODE", 10 + to.node}, {"F", from.node}, {"N", n}});
    }
    // Each payment of A's and of B's given once at the other.
    void expectEachOnce(const QList<qint64> &ofA, const QList<qint64> &ofB) const {
        for (qint64 n : ofA)
            EXPECT_EQ(B.copiesOf(1, n), 1) << n;
        for (qint64 n : ofB)
            EXPECT_EQ(A.copiesOf(2, n), 1) << n;
    }
    // No payment made twice at either, nothing left in either's error directories or set aside,
    // and three more cycles of each change none of it.
    void settledAndQuiet() {
        threeMoreQuietCycles(A, B);
        for (const Installation *i : {&A, &B}) {
            EXPECT_EQ(i->scalar(QStringLiteral("select count(*) from (select NODEID, NODEPAYMENTID "
                                               "from %S.PAYM group by NODEID, NODEPAYMENTID "
                                               "having count(*) > 1) d"))
                          .toInt(),
                      0)
                << "node " << i->node;
            EXPECT_EQ(
                i->scalar(QStringLiteral("select count(*) from %S.GBUF where IO = 3")).toInt(), 0)
                << "node " << i->node;
            EXPECT_EQ(i->scalar(QStringLiteral("select count(*) from %S.PAYM p join %S.SSTATE s "
                                               "on s.ID_SSTATE = p.ID_SSTATE where s.CODE = :C"),
                                {{"C", Sent}})
                          .toInt(),
                      0)
                << "nothing stays sent at node " << i->node;
        }
    }
};

void BadDay::missetScenario(Misset what, bool overTcp) {
    joinBothWays(overTcp);
    // The rows as each administrator set them wrong, and as they should be.
    const auto setRows = [&](bool wrong) {
        for (Installation *i : {&A, &B}) {
            const Installation &peer = i == &A ? B : A;
            QString in = i == &A ? ba() : ab(), out = i == &A ? ab() : ba();
            int code = peer.node;
            if (wrong && what == Misset::NodeNumber)
                code = 3;
            if (wrong && what == Misset::TransferIsReception)
                out = in;
            if (wrong && what == Misset::SwappedAtA && i == &A)
                std::swap(in, out);
            i->exec(QStringLiteral("update %S.NODE set CODE = :C, DIRINP = :I, DIROUT = :O, "
                                   "VERSIONREC = VERSIONREC + 1 where ID_NODE = :ID"),
                    {{"C", code}, {"I", in}, {"O", out}, {"ID", 10 + peer.node}});
        }
    };
    setRows(true);
    const QList<qint64> ofA = postedPayments(A), ofB = postedPayments(B);
    ASSERT_GE(ofA.size(), 3);
    ASSERT_GE(ofB.size(), 3);
    // One payment of each before the programs start, one while they run set wrong.
    signAndHandOver(A, B, {ofA[0]});
    signAndHandOver(B, A, {ofB[0]});
    A.start(false);
    B.start(true);
    const auto cyclesOn = [&](int more) {
        const int a = cycleCount(A.logs()), b = cycleCount(B.logs());
        return waitFor(
            [&] { return cycleCount(A.logs()) >= a + more && cycleCount(B.logs()) >= b + more; },
            60000);
    };
    ASSERT_TRUE(cyclesOn(2));
    // The clerks sign in this process, the programs stopped meanwhile.
    const auto handOver = [&](int k) {
        A.kill();
        B.kill();
        signAndHandOver(A, B, {ofA[k]});
        signAndHandOver(B, A, {ofB[k]});
        A.start(false);
        B.start(true);
    };
    handOver(1);
    ASSERT_TRUE(cyclesOn(3));
    EXPECT_EQ(B.copiesOf(1, ofA[0]) + A.copiesOf(2, ofB[0]), 0) << "nothing travels set wrong";
    // Both rows corrected while the programs run, and a payment of each after.
    setRows(false);
    ASSERT_TRUE(cyclesOn(1));
    handOver(2);
    const QList<qint64> sentOfA = ofA.mid(0, 3), sentOfB = ofB.mid(0, 3);
    EXPECT_TRUE(
        waitFor([&] { return delivered(A, B, sentOfA) && delivered(B, A, sentOfB); }, 120000))
        << statesOf(A, B, sentOfA) << statesOf(B, A, sentOfB);
    settledAndQuiet();
    expectEachOnce(sentOfA, sentOfB);
}

// Payments handed over on both sides while each program is killed (SIGKILL) at random moments
// and started again, TARV_BADDAY_KILL_TRIALS times (6 unless given): once both run, every
// payment reaches the other once and is "Доставлен" at its sender within two minutes.
void BadDay::killedScenario(bool overTcp) {
    joinBothWays(overTcp);
    const int asked = qEnvironmentVariableIntValue("TARV_BADDAY_KILL_TRIALS");
    const int trials = asked > 0 ? asked : 6;
    QList<qint64> ofA = postedPayments(A), ofB = postedPayments(B);
    ASSERT_FALSE(ofA.isEmpty() || ofB.isEmpty());
    // One of each side's handed over before each kill; signed before the programs start.
    while (ofA.size() <= trials)
        ofA << enterPaymentLike(A, ofA[0]);
    while (ofB.size() <= trials)
        ofB << enterPaymentLike(B, ofB[0]);
    signAsClerk(A, ofA, {});
    signAsClerk(B, ofB, {});
    QList<qint64> sentOfA, sentOfB;
    const auto handOverNext = [&] {
        if (sentOfA.size() < ofA.size()) {
            sentOfA << ofA[sentOfA.size()];
            handOverSigned(A, B, sentOfA.last());
        }
        if (sentOfB.size() < ofB.size()) {
            sentOfB << ofB[sentOfB.size()];
            handOverSigned(B, A, sentOfB.last());
        }
    };
    handOverNext();
    A.start(false);
    B.start(true);
    const unsigned seedValue = std::random_device{}();
    std::mt19937 random(seedValue);
    for (int t = 0; t < trials; ++t) {
        handOverNext();
        // A moment of the exchange, not a condition: the kill falls wherever it falls.
        QThread::msleep(std::uniform_int_distribution<int>(100, 2500)(random));
        Installation &victim = std::uniform_int_distribution<int>(0, 1)(random) ? B : A;
        victim.kill();
        victim.start(&victim == &B);
    }
    EXPECT_TRUE(
        waitFor([&] { return delivered(A, B, sentOfA) && delivered(B, A, sentOfB); }, 120000))
        << "seed " << seedValue << ": " << statesOf(A, B, sentOfA) << statesOf(B, A, sentOfB);
    settledAndQuiet();
    A.kill();
    B.kill();
    expectEachOnce(sentOfA, sentOfB);
    std::printf("KILL-9 both ways over %s: %d kills, %d + %d payments, seed %u\n",
                overTcp ? "TCP" : "files", trials, int(sentOfA.size()), int(sentOfB.size()),
                seedValue);
}

TEST_F(BadDay, KilledAtRandomMomentsBothWaysOverTheFileGate) {
    killedScenario(false);
}

TEST_F(BadDay, KilledAtRandomMomentsBothWaysOverTcp) {
    killedScenario(true);
}

TEST_F(BadDay, BothEndsWithAWrongNodeNumberRecoverOnceCorrectedOverTheFileGate) {
    missetScenario(Misset::NodeNumber, false);
}

TEST_F(BadDay, BothEndsWithAWrongNodeNumberRecoverOnceCorrectedOverTcp) {
    missetScenario(Misset::NodeNumber, true);
}

TEST_F(BadDay, BothEndsWritingWhereTheyReadRecoverOnceCorrected) {
    missetScenario(Misset::TransferIsReception, false);
}

TEST_F(BadDay, OneEndWithItsDirectoriesSwappedRecoversOnceCorrected) {
    missetScenario(Misset::SwappedAtA, false);
}

// A over TCP calls B's host while strangers come to B's port: one plays A's call recorded on the
// wire and holds the connection (B sends it the session it has for A and counts it sent), one
// sends bytes that are no call, one stops in the middle of A's handshake, one trickles it a byte
// a second, and one plays A's handshake with its signature spoilt, as a node with another key
// would. Each comes while B's payment waits for A's call, and A then calls: each payment
// reaches the other once and is "Доставлен" at its sender within one read time-out of the host
// and a minute.
TEST_F(BadDay, StrangersAtTheHostsPortKeepNoPaymentFromATrueState) {
    const quint16 port = joinBothWays(true);
    constexpr int ReadTimeout = 20; // seconds, the host's wait for each message
    B.exec(QStringLiteral("update %S.SETUP set VALUE = :V where NAME = 'IPREADTIMEOUT'"),
           {{"V", QString::number(ReadTimeout)}});
    const QList<qint64> ofA = postedPayments(A), ofB = postedPayments(B);
    ASSERT_GE(ofA.size(), 5);
    ASSERT_GE(ofB.size(), 5);
    // Signed before the programs start; handed over as the administrators hand them over.
    signAsClerk(A, ofA, {});
    signAsClerk(B, ofB, {});
    B.start(true);

    // A's first call, with nothing to send either way, recorded on its way through a relay to B.
    QByteArray call;
    {
        quint16 at = 0;
        const int listener = listenLoopback(at);
        ASSERT_GE(listener, 0);
        A.exec(QStringLiteral("update %S.NODE set PORT = :P"), {{"P", at}});
        A.start(false);
        const bool came = readable(listener, 60000);
        const int fromA = came ? ::accept(listener, nullptr, nullptr) : -1;
        const int toB = connectLoopback(port);
        bool open = fromA >= 0 && toB >= 0;
        while (open) {
            pollfd p[2] = {{fromA, POLLIN, 0}, {toB, POLLIN, 0}};
            if (::poll(p, 2, 30000) <= 0)
                break;
            char buffer[4096];
            for (int k = 0; k < 2 && open; ++k) {
                if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t n = ::recv(p[k].fd, buffer, sizeof buffer, 0);
                if (n <= 0 || !writeAll(k == 0 ? toB : fromA, QByteArray(buffer, n)))
                    open = false;
                else if (k == 0)
                    call.append(buffer, n);
            }
        }
        for (int fd : {listener, fromA, toB})
            if (fd >= 0)
                ::close(fd);
        A.kill();
        A.exec(QStringLiteral("update %S.NODE set PORT = :P"), {{"P", port}});
    }
    ASSERT_GT(call.size(), 19 + 86) << "the opening tag, the handshake and more";
    // The opening tag, the handshake's 86 bytes ending with its signature's length, the signature.
    const int signature = call.mid(19 + 86 - 9, 9).trimmed().toInt();
    ASSERT_GT(signature, 0);
    QByteArray spoilt = call.left(19 + 86 + signature);
    spoilt[spoilt.size() - 1] = char(spoilt.at(spoilt.size() - 1) ^ 0x5a);

    struct Stranger {
        const char *what;
        // What it does with its connection; stop: the test has seen what it waited for.
        std::function<void(int fd, const std::atomic<bool> &stop)> act;
        // What B's log holds once it came (empty: nothing it has to say).
        QString told;
        int times;
    };
    // What the host answers is read and dropped until the test is done.
    const auto hold = [](int fd, const std::atomic<bool> &stop) {
        char buffer[4096];
        bool open = true;
        while (!stop) {
            if (open && readable(fd, 200))
                open = ::recv(fd, buffer, sizeof buffer, 0) > 0;
            else if (!open)
                QThread::msleep(100);
        }
    };
    const Stranger strangers[] = {
        {"A's call played again and held",
         [&](int fd, const std::atomic<bool> &stop) {
             writeAll(fd, call);
             hold(fd, stop);
         },
         QStringLiteral("Отправлен сеанс 1 на узел 1"), 1},
        {"bytes that are no call",
         [&](int fd, const std::atomic<bool> &stop) {
             QByteArray noise(64 * 1024, '\0');
             std::mt19937 random{std::random_device{}()};
             for (char &c : noise)
                 c = char(random());
             writeAll(fd, noise);
             hold(fd, stop);
         },
         QStringLiteral("вместо 'TARVOLTINE_1.10_IP'"), 1},
        {"A's handshake stopped in its middle",
         [&](int fd, const std::atomic<bool> &stop) {
             writeAll(fd, call.left(19 + 40));
             hold(fd, stop);
         },
         {},
         0},
        {"A's handshake trickled a byte a second",
         [&](int fd, const std::atomic<bool> &stop) {
             for (int i = 0; i < 19 + 86 && !stop; ++i) {
                 if (!writeAll(fd, call.mid(i, 1)))
                     break;
                 for (int w = 0; w < 10 && !stop; ++w)
                     QThread::msleep(100);
             }
             hold(fd, stop);
         },
         {},
         0},
        {"A's handshake with a signature of another key",
         [&](int fd, const std::atomic<bool> &stop) {
             writeAll(fd, spoilt);
             hold(fd, stop);
         },
         QStringLiteral("не прошла проверку"), 1},
    };
    QList<qint64> sentOfA, sentOfB;
    for (const Stranger &stranger : strangers) {
        SCOPED_TRACE(stranger.what);
        const int k = int(sentOfA.size());
        sentOfA << ofA[k];
        sentOfB << ofB[k];
        // B's payment handed to its gate while A does not call; the stranger comes first.
        handOverSigned(B, A, ofB[k]);
        ASSERT_TRUE(waitFor([&] { return B.stateOf(2, ofB[k]) == Sent; }, 60000))
            << statesOf(B, A, sentOfB);
        const int fd = connectLoopback(port);
        ASSERT_GE(fd, 0) << "B's host listens";
        std::atomic<bool> stop{false};
        std::thread peer([&] { stranger.act(fd, stop); });
        const auto end = qScopeGuard([&] {
            stop = true;
            peer.join();
            ::close(fd);
        });
        if (!stranger.told.isEmpty()) {
            EXPECT_TRUE(
                waitFor([&] { return B.logs().count(stranger.told) >= stranger.times; }, 60000))
                << B.logTail(30).toStdString();
        }
        handOverSigned(A, B, ofA[k]);
        A.start(false);
        const bool done =
            waitFor([&] { return delivered(A, B, sentOfA) && delivered(B, A, sentOfB); },
                    (ReadTimeout + 60) * 1000);
        EXPECT_TRUE(done) << statesOf(A, B, sentOfA) << statesOf(B, A, sentOfB);
        A.kill();
        if (!done)
            return;
    }
    A.start(false);
    settledAndQuiet();
    A.kill();
    B.kill();
    expectEachOnce(sentOfA, sentOfB);
}

// An administrator who knows only the README: its blocks run in bash as they stand, the gate
// and the database chosen by the variables the README names.
class JoinByReadme : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        server::registerPackages();
        blocks = readmeBlocks(QStringLiteral("Joining two installations"));
        ASSERT_EQ(blocks.size(), 4) << "helpers, joining, starting, sending";
        env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("C_OPENSSL_KEYSTORE"));
        env.insert(QStringLiteral("J"), home.path());
        env.insert(QStringLiteral("bin"), QCoreApplication::applicationDirPath());
        env.insert(QStringLiteral("gate"), QLatin1String(GetParam()));
        env.insert(QStringLiteral("port"), QString::number(freePort()));
        env.insert(QStringLiteral("cycle"), QStringLiteral("1"));
        if (testdb::postgresLane()) {
            pgSchema = QStringLiteral("J%1_%2_")
                           .arg(QCoreApplication::applicationPid())
                           .arg(QString::fromLatin1(GetParam()).toUpper());
            env.insert(QStringLiteral("pg"), qEnvironmentVariable("TARV_TEST_PG"));
            env.insert(QStringLiteral("schema"), pgSchema);
        }
    }
    void TearDown() override {
        // The README's programs are no children of this process: ended by their pid files, and
        // waited for until they are gone.
        QList<pid_t> pids;
        for (int n : {1, 2}) {
            QFile pid(home.path() + QStringLiteral("/node%1.pid").arg(n));
            if (pid.open(QIODevice::ReadOnly))
                pids << pid_t(pid.readAll().trimmed().toLongLong());
        }
        for (pid_t pid : pids)
            if (pid > 0)
                ::kill(pid, SIGKILL);
        waitFor(
            [&] {
                for (pid_t pid : pids)
                    if (pid > 0 && ::kill(pid, 0) == 0)
                        return false;
                return true;
            },
            10000);
        if (HasFailure())
            for (const Installation &i : nodes)
                std::cerr << i.logTail(60).toStdString();
        if (!pgSchema.isEmpty()) {
            try {
                db::Session admin;
                admin.open(qEnvironmentVariable("TARV_TEST_PG"), QStringLiteral("PUBLIC"));
                db::Query q(admin);
                for (int n : {1, 2})
                    q.execute(QStringLiteral("DROP SCHEMA IF EXISTS %1%2 CASCADE")
                                  .arg(pgSchema.toLower())
                                  .arg(n));
                admin.commit();
            } catch (...) {
            }
        }
    }

    // The helper block and the given block in one shell that stops at the first failure.
    void runBlock(int block) { runCommands(blocks.at(block)); }
    // The helper block and the commands, as an administrator types them after it.
    void runCommands(const QString &commands) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(home.path());
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("bash"), {"-eo", "pipefail", "-c", blocks.at(0) + u'\n' + commands});
        ASSERT_TRUE(p.waitForFinished(240000));
        ASSERT_EQ(p.exitCode(), 0) << commands.toStdString() << "\n" << p.readAll().toStdString();
    }

    // The installations as the installer's printouts name them; the clerks' passwords as the
    // README gives them.
    void readInstallations() {
        for (int node : {1, 2}) {
            Installation &i = nodes[node - 1];
            i.node = node;
            i.dir = home.path() + QStringLiteral("/node%1").arg(node);
            i.clerkPassword = QStringLiteral("oper%1").arg(node);
            QFile printout(home.path() + QStringLiteral("/node%1.txt").arg(node));
            ASSERT_TRUE(printout.open(QIODevice::ReadOnly));
            readPrintout(i, QString::fromUtf8(printout.readAll()));
            if (testdb::postgresLane()) // the printout keeps the password out
                i.database = qEnvironmentVariable("TARV_TEST_PG");
            ASSERT_TRUE(i.keys.contains("oper"));
        }
    }

    // The clerk of the installation enters a payment under the document number and signs it with
    // his own key: one of the installation's posted samples, renumbered, stands in for the
    // entered one. Answers its number of the node.
    qint64 clerkSigns(const Installation &i, const QString &documentNumber) {
        const QList<qint64> posted = postedPayments(i);
        EXPECT_FALSE(posted.isEmpty());
        if (posted.isEmpty())
            return 0;
        i.exec(QStringLiteral("update %S.PAYM set NUMREFERDOC = :D, VERSIONREC = VERSIONREC + 1 "
                              "where NODEID = :N and NODEPAYMENTID = :P"),
               {{"D", documentNumber}, {"N", i.node}, {"P", posted.first()}});
        signAsClerk(i, {posted.first()}, {});
        return posted.first();
    }
    // The same, and the administrator sends it by the README's command.
    qint64 clerkSends(const Installation &i, const QString &documentNumber) {
        const qint64 number = clerkSigns(i, documentNumber);
        runCommands(QStringLiteral("send %1 %2").arg(i.node).arg(documentNumber));
        return number;
    }
    // The end of a day that needed no administrator's step: settled, as a bad day ends (its one
    // run of each program the last), each payment "Доставлен" at its node and at the other once,
    // and no file in either Error directory nor any advice in either log. Stops both programs.
    void expectQuietEnd(const QList<qint64> &ofOne, const QList<qint64> &ofTwo) {
        expectSettled(nodes[0], nodes[1], 0, 0, 0);
        for (const auto &[i, peer, numbers] :
             {std::tuple(&nodes[0], &nodes[1], ofOne), std::tuple(&nodes[1], &nodes[0], ofTwo)}) {
            EXPECT_EQ(errorFileCount(*i), 0) << "node " << i->node;
            const qsizetype told = i->logs().indexOf(QStringLiteral("установите "));
            EXPECT_EQ(told, -1) << "node " << i->node << ": "
                                << i->logs().mid(told, 300).toStdString();
            for (qint64 n : numbers)
                EXPECT_TRUE(delivered(*i, *peer, n)) << n;
        }
    }
    // The payment of from is "Доставлен" there and "На контроле" at to.
    static bool delivered(const Installation &from, const Installation &to, qint64 number) {
        return from.stateOf(from.node, number) == Delivered &&
               to.stateOf(from.node, number) == Control;
    }

    QTemporaryDir home;
    QStringList blocks;
    QProcessEnvironment env;
    QString pgSchema;
    Installation nodes[2];
};

// Joined, started and sent as the README says, the clerk's payment of each installation is
// "Доставлен" there and "На контроле" at the other one, once.
TEST_P(JoinByReadme, EachClerksPaymentIsDeliveredToTheOtherInstallation) {
    runBlock(1);
    readInstallations();
    runBlock(2);
    const qint64 first = clerkSigns(nodes[0], QStringLiteral("501"));
    const qint64 second = clerkSigns(nodes[1], QStringLiteral("502"));
    runBlock(3);
    EXPECT_TRUE(waitFor(
        [&] {
            return delivered(nodes[0], nodes[1], first) && delivered(nodes[1], nodes[0], second);
        },
        60000))
        << "501 at 1: " << nodes[0].stateOf(1, first) << ", at 2: " << nodes[1].stateOf(1, first)
        << "; 502 at 2: " << nodes[1].stateOf(2, second)
        << ", at 1: " << nodes[0].stateOf(2, second);
    EXPECT_EQ(nodes[1].copiesOf(1, first), 1);
    EXPECT_EQ(nodes[0].copiesOf(2, second), 1);
}

// Node 1 runs where its user sees it, at a display with a window manager, started as the README
// starts it. Its clerk's payment is handed to the gate while the way to node 2 is closed (node 2's
// program not started, and over the file gate its incoming directory away). Node 1's user then
// signs on again as the controller ("Перерегистрация", on a hot key set in "Параметры системного
// меню") and leaves standing the key dialog that the next cycle shows. Meanwhile the way opens,
// node 2 starts as the README starts it, and both clerks send a payment (node 1's from another
// workstation of it): node 1 goes on with the exchange alone, on the key it keeps for it, and says
// so once. Node 1's first payment reaches node 2 and comes back delivered, node 2's arrive at node
// 1, all while the dialog stands. Cancelled, and the clerk signing on again, the next dialog is
// said once more. Cancelled too, the clerk presses a main-window item whose macro writes a payment
// and signs it: its key dialog stands before the macro's unit, and node 2's next payment arrives
// meanwhile. Answered, the macro writes and signs, and the payments made after it go as well. In
// the end each payment is at the other node once and "Доставлен" at its own, neither node has set a
// file aside or told its administrator a step, and each dialog was said once.
TEST_P(JoinByReadme, TheExchangeGoesOnWhileAKeyDialogStandsAtTheDisplay) {
    XScreen screen;
    if (XScreen::missing() && qgetenv("CI") != "true")
        GTEST_SKIP() << "Xvfb or openbox is not installed (scripts/setup)";
    QString why;
    ASSERT_TRUE(screen.start(&why)) << why.toStdString();
    runBlock(1);
    readInstallations();
    Installation &one = nodes[0], &two = nodes[1];
    one.exec(QStringLiteral("insert into %S.NMKEY (ID_NMKEY, CODE, TEXT, ID_SKEY, ISTOOLBAR) "
                            "select coalesce(max(ID_NMKEY), 0) + 1000, 100, 'mmRelorin', "
                            "(select ID_SKEY from %S.SKEY where CODE = 119), 0 from %S.NMKEY"));
    // F7 in the main window: "Подписать макросом", an item of the clerk's whose macro gives a
    // payment entered at node 1 its document number and signs it with the first signature.
    const qint64 byMacro = enterPaymentLike(one, postedPayments(one).value(0));
    one.exec(QStringLiteral("update %S.PAYM set ID_SSTATE = (select ID_SSTATE from %S.SSTATE "
                            "where CODE = 1) where NODEID = 1 and NODEPAYMENTID = :P"),
             {{"P", byMacro}});
    const auto ofPayment = [&](const char *column) {
        return one
            .scalar(QStringLiteral("select %1 from %S.PAYM where NODEID = 1 and NODEPAYMENTID = :P")
                        .arg(QLatin1String(column)),
                    {{"P", byMacro}})
            .toString();
    };
    {
        QFile module(one.dir + QStringLiteral("/Macro/WRITESIGN.MAC"));
        ASSERT_TRUE(module.open(QIODevice::WriteOnly));
        module.write(
            QStringLiteral("function Press()\n"
                           "  local doc = TKavPayDoc(%1, %2)\n"
                           "  doc.PAYM.NUMREFERDOC = \"505\"\n"
                           "  if not doc:Save() then OraTrnRollback() return false end\n"
                           "  if not doc:SetSign(%3) then OraTrnRollback() return false end\n"
                           "  OraTrnCommit()\n"
                           "  return true\n"
                           "end\n")
                .arg(ofPayment("ID_NFORM"), ofPayment("ID_PAYM"),
                     one.scalar(QStringLiteral("select ID_SSIGN from %S.SSIGN where CODE = 1"))
                         .toString())
                .toUtf8());
    }
    one.exec(QStringLiteral(
        "insert into %S.NMENU (ID_NMENU, TYPE, NUM, ID_NMENUGROUP, MAINNAME, MENUNAME, HINT, "
        "ID_SMENU, ID_SRIGHT, MACROFILE, MACROPROC, ID_SKEY, ISTOOLBAR) select m.ID, 0, m.ID, "
        "c.ID_NMENUGROUP, c.MAINNAME, 'Подписать макросом', 'Подписать макросом', c.ID_SMENU, "
        "e.ID_SRIGHT, 'WRITESIGN', 'Press', (select ID_SKEY from %S.SKEY where CODE = 118), 0 "
        "from (select max(ID_NMENU) + 1000 as ID from %S.NMENU) m, %S.NMENU c, %S.NMENU e where "
        "c.MENUNAME = 'Календарь банка' and e.MENUNAME = 'Ввод документов'"));
    const qint64 first = clerkSigns(one, QStringLiteral("501"));
    const qint64 second = clerkSigns(two, QStringLiteral("502"));
    const bool overTcp = QLatin1String(GetParam()) == QLatin1String("tcp");
    const QString toTwo = home.path() + QStringLiteral("/to2"),
                  away = toTwo + QStringLiteral(".away");
    if (!overTcp) {
        ASSERT_TRUE(QDir().rename(toTwo, away));
    }

    // The program as the README's block starts it; node 1's at the display.
    const auto start = [&](Installation &i) {
        i.program = std::make_unique<QProcess>();
        QProcessEnvironment e = env;
        e.insert(QStringLiteral("TARVOLTINE_HOME"), i.dir);
        e.insert(QStringLiteral("TARV_PASSWORD"), QStringLiteral("admin%1").arg(i.node));
        e.insert(QStringLiteral("TARV_KEY_PASSWORD"), QStringLiteral("admin%1").arg(i.node));
        e.insert(QStringLiteral("QT_QPA_PLATFORM"),
                 i.node == 1 ? QStringLiteral("xcb") : QStringLiteral("offscreen"));
        e.insert(QStringLiteral("DISPLAY"), screen.display());
        i.program->setProcessEnvironment(e);
        i.program->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        i.program->setStandardOutputFile(QProcess::nullDevice());
        QStringList args{"/B", "/L", "admin", "/U", i.keys.value("admin")};
        if (i.node == 2 && overTcp)
            args << QStringLiteral("/S");
        i.program->start(bin("tarvoltine"), args);
        ASSERT_TRUE(i.program->waitForStarted());
    };
    struct Stop {
        Installation *nodes;
        ~Stop() {
            nodes[0].kill();
            nodes[1].kill();
        }
    } stop{nodes};
    start(one);

    const QString keyDialog = QStringLiteral("Инициализация криптосистемы");
    const QString login = QStringLiteral("Авторизация в системе");
    QString main;
    ASSERT_TRUE(waitFor(
        [&] {
            for (const QString &t : screen.titles())
                if (t.startsWith(QStringLiteral("Tarvoltine (узел 1)")))
                    main = t;
            return !main.isEmpty() && screen.activeIs(main);
        },
        60000))
        << "node 1's main window did not show: " << screen.titles().join(", ").toStdString()
        << one.logTail(20).toStdString();
    runBlock(3);
    // Its first cycle over, the program has signed in with the key it keeps for the exchange;
    // its payment waits in the gate.
    ASSERT_TRUE(waitFor([&] { return one.stateOf(1, first) == Sent; }, 60000))
        << one.logTail(20).toStdString();
    ASSERT_EQ(one.waitingRows(Payments), 1);

    const auto keyDialogStands = [&] {
        ASSERT_TRUE(waitFor([&] { return screen.activeIs(keyDialog); }, 60000))
            << "no key dialog: " << screen.titles().join(", ").toStdString()
            << one.logTail(20).toStdString();
    };
    const auto signOnAgain = [&](const QString &user, const QString &password) {
        ASSERT_TRUE(screen.type(main, QStringLiteral("{F8}")));
        ASSERT_TRUE(waitFor([&] { return screen.activeIs(login); }, 60000))
            << "no sign-on dialog: " << screen.titles().join(", ").toStdString();
        ASSERT_TRUE(screen.type(login, user + QStringLiteral("{Tab}") + password +
                                           QStringLiteral("{Return}")));
        keyDialogStands();
    };
    const auto cancel = [&] {
        ASSERT_TRUE(screen.type(keyDialog, QStringLiteral("{Escape}")));
        ASSERT_TRUE(waitFor([&] { return screen.activeIs(main); }, 60000))
            << screen.titles().join(", ").toStdString();
    };
    const QString exchangeAlone = QStringLiteral("Ожидается ввод ключа: до ответа выполняются "
                                                 "только прием и отправка сеансов");
    const auto said = [&] { return int(one.logs().count(exchangeAlone)); };
    QList<qint64> ofOne{first}, ofTwo{second};

    signOnAgain(QStringLiteral("kontr"), QStringLiteral("kontr1"));
    if (!overTcp) {
        ASSERT_TRUE(QDir().rename(away, toTwo));
    }
    start(two);
    ofTwo << clerkSends(two, QStringLiteral("504"));
    ofOne << clerkSends(one, QStringLiteral("503"));
    EXPECT_TRUE(waitFor(
        [&] {
            return delivered(one, two, first) && one.copiesOf(2, second) == 1 &&
                   one.copiesOf(2, ofTwo[1]) == 1;
        },
        120000))
        << "501 at 1: " << one.stateOf(1, first) << ", at 2: " << two.stateOf(1, first)
        << "; 502 at 1: " << one.copiesOf(2, second) << "; 504 at 1: " << one.copiesOf(2, ofTwo[1]);
    EXPECT_TRUE(screen.titles().contains(keyDialog)) << "the key dialog was answered meanwhile";
    EXPECT_EQ(said(), 1);

    cancel();
    signOnAgain(QStringLiteral("oper"), QStringLiteral("oper1"));
    EXPECT_TRUE(waitFor([&] { return said() == 2; }, 60000)) << one.logTail(20).toStdString();
    cancel();

    // The macro's dialog, the clerk signed on and his key cancelled in the cycle's.
    ASSERT_TRUE(screen.type(main, QStringLiteral("{F7}")));
    keyDialogStands();
    ofTwo << clerkSends(two, QStringLiteral("506"));
    EXPECT_TRUE(waitFor([&] { return one.copiesOf(2, ofTwo[2]) == 1 && said() == 3; }, 120000))
        << "506 at 1: " << one.copiesOf(2, ofTwo[2]) << ", said " << said();
    EXPECT_TRUE(screen.titles().contains(keyDialog)) << "the key dialog was answered meanwhile";
    EXPECT_FALSE(one.logs().contains(QStringLiteral("внутри незавершенной транзакции")));
    EXPECT_NE(ofPayment("NUMREFERDOC"), QStringLiteral("505"));
    ASSERT_TRUE(screen.type(keyDialog, QStringLiteral("oper1{Return}")));
    ASSERT_TRUE(waitFor([&] { return screen.activeIs(main); }, 60000))
        << screen.titles().join(", ").toStdString();
    EXPECT_TRUE(waitFor(
        [&] {
            return ofPayment("NUMREFERDOC") == QLatin1String("505") &&
                   one.scalar(QStringLiteral("select count(*) from %S.SIGN s join %S.PAYM p on "
                                             "p.ID_PAYM = s.ID_PAYM where p.NODEID = 1 and "
                                             "p.NODEPAYMENTID = :P and s.KEYID = :K"),
                              {{"P", byMacro}, {"K", one.keys.value("oper")}})
                           .toInt() == 1;
        },
        60000))
        << "the macro's payment: " << ofPayment("NUMREFERDOC").toStdString()
        << one.logTail(20).toStdString();
    runCommands(QStringLiteral("send 1 505"));
    ofOne << byMacro;

    // After the dialogs.
    ofOne << clerkSends(one, QStringLiteral("507"));
    ofTwo << clerkSends(two, QStringLiteral("508"));
    const auto states = [&] {
        std::string text;
        for (const auto &[from, to, numbers] :
             {std::tuple(&one, &two, ofOne), std::tuple(&two, &one, ofTwo)})
            for (qint64 n : numbers)
                text += std::to_string(n) + " of " + std::to_string(from->node) + ": " +
                        std::to_string(from->stateOf(from->node, n)) + "/" +
                        std::to_string(to->stateOf(from->node, n)) + "; ";
        return text;
    };
    EXPECT_TRUE(waitFor(
        [&] {
            for (qint64 n : ofOne)
                if (!delivered(one, two, n))
                    return false;
            for (qint64 n : ofTwo)
                if (!delivered(two, one, n))
                    return false;
            return true;
        },
        120000))
        << states();
    expectQuietEnd(ofOne, ofTwo);
    EXPECT_EQ(said(), 3);
}

INSTANTIATE_TEST_SUITE_P(Gates, JoinByReadme, ::testing::Values("files", "tcp"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
