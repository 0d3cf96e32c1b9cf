// The file gate between two installations: sessions delivered into a directory, read back in
// order, gaps requested once, duplicates and refused sessions set aside, counters kept.
#include "seanstest.h"

#include "exchange/gatebuf.h"
#include "exchange/seanscheck.h"
#include "server/server.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>
#include <sys/file.h>
#include <sys/stat.h>
#include <utility>

using namespace seanstest;

namespace {

constexpr int NodeOfB = 11; // at A: the node B (number 2)
constexpr int NodeOfA = 21; // at B: the node A (number 1)

QByteArray fileBytes(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void writeBytes(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

class GateFl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        A = new Installation(1);
        B = new Installation(2);
        B->exec(QStringLiteral("insert into %1.srec (ID_SREC, CODE, TEXT) values (20, 20, 'T')"));
        B->exec(QStringLiteral("insert into %1.nrec (LETTER, ID_SREC) values ('TXT', 20)"));
        B->session->commit();
    }
    static void TearDownTestSuite() {
        delete A;
        delete B;
        A = B = nullptr;
    }
    void SetUp() override {
        TestCrypt::Install();
        ASSERT_TRUE(dir.isValid());
        for (const char *sub : {"ab", "ba", "tempA", "tempB", "err"})
            QDir(dir.path()).mkdir(QLatin1String(sub));
        A->clear();
        B->clear();
        // A writes into "ab", which B reads; B answers through "ba".
        addNode(*A, NodeOfB, 2, path("ba"), path("ab"));
        addNode(*B, NodeOfA, 1, path("ab"), path("ba"));
        A->session->commit();
        B->session->commit();
        gateA = makeGate(*A, path("tempA"), {}, 2);
        gateB = makeGate(*B, path("tempB"), path("err"), 0);
    }
    void TearDown() override {
        gateA.reset();
        gateB.reset();
        A->session->rollback();
        B->session->rollback();
        TestCrypt::Uninstall();
    }

    QString path(const char *sub) const { return dir.path() + u'/' + QLatin1String(sub); }

    static void addNode(Installation &i, int id, int code, const QString &in, const QString &out) {
        i.exec(QStringLiteral("insert into %1.node (ID_NODE, CODE, DIRINP, DIROUT, KEYID) values "
                              "(:ID, :CODE, :I, :O, 'TESTKEY')"),
               {{"ID", id}, {"CODE", code}, {"I", in}, {"O", out}});
    }

    static std::unique_ptr<GateFile> makeGate(Installation &i, const QString &temp,
                                              const QString &error, int maxRecs) {
        ExchangeSettings s = i.settings;
        s.TempDir = temp;
        s.ErrorDir = error;
        s.MaxSeansRecs = maxRecs;
        auto gate = std::make_unique<GateFile>(*i.session, s, &i.caches);
        gate->SetLogSink([&i](const QString &line) { i.log << line; });
        gate->Start();
        return gate;
    }

    // An outgoing generic text row at A, pending (session 0) or of a given session.
    static void queueText(const QString &text, int seans = 0) {
        A->exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, SEANS, COUNTREC, KIND, VARLEN) "
                               "values (1, :N, :S, 1, 0, :V)"),
                {{"N", NodeOfB},
                 {"S", seans},
                 {"V", QStringLiteral("0") + QString::fromLatin1(str("TXT", 9)) +
                           QString::fromLatin1(int9(oem(text).size())) + text}});
    }

    // Session N of A with one text, written straight into B's incoming directory.
    void putSession(int seans, const QString &text, const QString &name = {}) {
        queueText(text, seans);
        A->processor->SetNodeId(NodeOfB);
        A->processor->BuildSession(2, seans);
        QFile f(path("ab") + u'/' + (name.isEmpty() ? SessionFileName(1, 2, seans) : name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(A->processor->SessionBytes());
        A->session->rollback();
    }

    // B's session (1 unless named) to A of the control records and a text, written straight into
    // A's incoming directory.
    void putSessionOfB(const QStringList &control, int seans = 1) {
        for (const QString &v :
             control + QStringList{QString::fromLatin1("0" + str("TXT", 9) + int9(2) + "ok")})
            B->exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, SEANS, COUNTREC, KIND, "
                                   "VARLEN) values (1, :N, :S, 1, 0, :V)"),
                    {{"N", NodeOfA}, {"S", seans}, {"V", v}});
        B->processor->SetNodeId(NodeOfA);
        B->processor->BuildSession(1, seans);
        writeBytes(path("ba") + u'/' + SessionFileName(2, 1, seans), B->processor->SessionBytes());
        B->session->rollback();
    }

    void askedForAgain(bool acknowledgedFirst) {
        A->exec(QStringLiteral("insert into %1.srec (ID_SREC, CODE, TEXT) values (20, 20, 'T')"));
        A->exec(QStringLiteral("insert into %1.nrec (LETTER, ID_SREC) values ('TXT', 20)"));
        queueText(QStringLiteral("новый"), 3);
        A->exec(QStringLiteral("update %1.node set LASTOUT = 3"));
        A->session->commit();
        int seans = 0;
        if (acknowledgedFirst) {
            putSessionOfB({ControlRecordText(false, 3)}, ++seans);
            gateA->ReceiveSessions(0);
            ASSERT_EQ(A->scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 1 and "
                                               "KIND = 0"))
                          .toInt(),
                      0);
        }
        const QStringList asked{ControlRecordText(true, 4), ControlRecordText(true, 3)};
        for (int i = 0; i < 2; ++i) {
            putSessionOfB(asked, ++seans);
            gateA->ReceiveSessions(0);
        }
        const QString log = A->log.join('\n');
        EXPECT_EQ(nodeValue(*A, "LASTINP", NodeOfB), seans) << log.toStdString();
        EXPECT_EQ(A->log
                      .filter(acknowledgedFirst
                                  ? QStringLiteral("Узел 2 загрузил другой сеанс 3 этого узла, и "
                                                   "его квитовка сеанса 3 относилась к тому "
                                                   "сеансу: записи сеанса 3 (1) будут отправлены "
                                                   "в новом сеансе")
                                  : QStringLiteral("Узел 2 уже загрузил другой сеанс 3 этого "
                                                   "узла"))
                      .size(),
                  1)
            << log.toStdString();
        EXPECT_TRUE(A->log.contains(QStringLiteral(
            "Узел 2 снова запросил сеанс 3 этого узла, под номером которого загрузил другой "
            "сеанс: записи сеанса 3 уже отправлены в новом сеансе, запрос не исполняется")))
            << log.toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("установите"))) << log.toStdString();
        // The text leaves once, in the next session.
        gateA->SendSessions(0);
        EXPECT_EQ(files("ab").value(0), QStringLiteral("GT001002.004"));
        EXPECT_EQ(A->rows(QStringLiteral("select SEANS from %1.gbuf where IO = 1 and KIND = 0")),
                  QList<QVariantList>{{4}});
        A->exec(QStringLiteral("delete from %1.nrec"));
        A->exec(QStringLiteral("delete from %1.srec"));
        A->session->commit();
    }

    // A sends each text in a session of its own through the directory, and B loads them.
    void sendEachAndReceive(std::initializer_list<const char *> texts) {
        for (const char *text : texts) {
            queueText(QString::fromUtf8(text));
            A->session->commit();
            gateA->SendSessions(0);
        }
        gateB->ReceiveSessions(0);
    }

    static QStringList receivedTexts() {
        QStringList out;
        for (const auto &row :
             B->rows(QStringLiteral("select VARLENXML from %1.gbuf where IO = 2 order by ID_GBUF")))
            out << row[0].toString();
        return out;
    }
    static QString textXml(const QString &text) {
        return QStringLiteral("<DATAREC><DATA><BUFFER>") + text +
               QStringLiteral("</BUFFER></DATA><DATATYPE>TXT</DATATYPE></DATAREC>");
    }
    static int nodeValue(Installation &i, const char *column, int id) {
        return i
            .scalar(QStringLiteral("select ") + QLatin1String(column) +
                        QStringLiteral(" from %1.node where ID_NODE = :I"),
                    {{"I", id}})
            .toInt();
    }
    static QList<QVariantList> requests() {
        return B->rows(QStringLiteral("select KIND, VARLEN from %1.gbuf where IO = 1 and KIND = 2 "
                                      "order by ID_GBUF"));
    }
    QStringList files(const char *sub) const {
        return QDir(path(sub)).entryList(QDir::Files, QDir::Name);
    }

    QTemporaryDir dir;
    std::unique_ptr<GateFile> gateA, gateB;
    static Installation *A;
    static Installation *B;
};

Installation *GateFl::A = nullptr;
Installation *GateFl::B = nullptr;

TEST_F(GateFl, SessionsTravelThroughTheDirectoryAndAreAcknowledged) {
    queueText(QStringLiteral("первый"));
    queueText(QStringLiteral("второй"));
    queueText(QStringLiteral("третий"));
    // An acknowledgement alone never forms a session, but travels with the next one: A's of B's
    // session 9, the last B sent it.
    QueueRequest(*A->session, NodeOfB, 2, 9, false);
    A->exec(QStringLiteral("update %1.node set LASTINP = 9"));
    B->exec(QStringLiteral("update %1.node set LASTOUT = 9"));
    A->session->commit();
    B->session->commit();

    gateA->SendSessions(0);
    EXPECT_EQ(files("ab"), (QStringList{"GT001002.001", "GT001002.002"}))
        << A->log.join('\n').toStdString();
    EXPECT_EQ(files("tempA"), QStringList());
    EXPECT_EQ(nodeValue(*A, "LASTOUT", NodeOfB), 2);
    EXPECT_EQ(
        A->rows(QStringLiteral("select SEANS, NAMEFILE from %1.gbuf order by ID_GBUF")),
        (QList<QVariantList>{
            {1, "GT001002.001"}, {1, "GT001002.001"}, {2, "GT001002.002"}, {2, "GT001002.002"}}));
    EXPECT_TRUE(A->log.contains(QStringLiteral("Сеанс 1 на узел 2 выгружен в файл ") +
                                path("tempA") + QStringLiteral("/GT001002.001")));

    gateB->ReceiveSessions(0);
    EXPECT_EQ(files("ab"), QStringList()) << B->log.join('\n').toStdString();
    EXPECT_EQ(nodeValue(*B, "LASTINP", NodeOfA), 2);
    EXPECT_EQ(receivedTexts(),
              (QStringList{textXml(QStringLiteral("первый")), textXml(QStringLiteral("второй")),
                           textXml(QStringLiteral("третий"))}));
    EXPECT_TRUE(B->log.contains(QStringLiteral("Прием сеанса 1 от узла 1 файл ") + path("ab") +
                                QStringLiteral("/GT001002.001")));

    // B's acknowledgements alone form no session; a text carries them back and A drops the rows.
    gateB->SendSessions(0);
    EXPECT_EQ(files("ba"), QStringList());
    B->exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, SEANS, COUNTREC, KIND, VARLEN) "
                           "values (1, :N, 0, 1, 0, :V)"),
            {{"N", NodeOfA}, {"V", QString::fromLatin1("0" + str("TXT", 9) + int9(2) + "ok")}});
    B->session->commit();
    gateB->SendSessions(0);
    EXPECT_EQ(files("ba"), QStringList{"GT002001.00A"})
        << B->log.join(QLatin1Char(10)).toStdString();
    A->exec(QStringLiteral("insert into %1.srec (ID_SREC, CODE, TEXT) values (20, 20, 'T')"));
    A->exec(QStringLiteral("insert into %1.nrec (LETTER, ID_SREC) values ('TXT', 20)"));
    A->session->commit();
    gateA->ReceiveSessions(0);
    EXPECT_EQ(A->scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 1")).toInt(), 1)
        << A->log.join('\n').toStdString(); // only A's own acknowledgement of B's session is left
    A->exec(QStringLiteral("delete from %1.nrec"));
    A->exec(QStringLiteral("delete from %1.srec"));
    A->session->commit();
}

TEST_F(GateFl, UndeliveredSessionIsDeliveredAgainUnderItsNumber) {
    // A session numbered and committed whose file never reached the directory.
    queueText(QStringLiteral("потерянный"), 1);
    A->exec(QStringLiteral("update %1.node set LASTOUT = 1"));
    queueText(QStringLiteral("новый"));
    A->session->commit();
    gateA->SendSessions(2);
    EXPECT_EQ(files("ab"), (QStringList{"GT001002.001", "GT001002.002"}))
        << A->log.join('\n').toStdString();
    gateB->ReceiveSessions(1);
    EXPECT_EQ(receivedTexts(), (QStringList{textXml(QStringLiteral("потерянный")),
                                            textXml(QStringLiteral("новый"))}));
}

TEST_F(GateFl, APassStoppedAfterItsNumbersWereCommittedDeliversThemInTheNextPass) {
    for (const char *text : {"один", "два", "три"})
        queueText(QString::fromUtf8(text));
    A->session->commit();
    bool stop = true;
    gateA->SetStepHook([&stop](GateStep s) {
        if (s == GateStep::SendCommitted && std::exchange(stop, false))
            throw AppError(QStringLiteral("остановлен"));
    });
    gateA->SendSessions(0);
    EXPECT_EQ(files("ab"), QStringList());
    // Numbered and committed; the last row of each session waits for its name until delivery.
    EXPECT_EQ(A->rows(QStringLiteral("select SEANS, NAMEFILE from %1.gbuf order by ID_GBUF")),
              (QList<QVariantList>{{1, "GT001002.001"}, {1, QVariant()}, {2, QVariant()}}));
    EXPECT_EQ(nodeValue(*A, "LASTOUT", NodeOfB), 2);

    gateA->SendSessions(0);
    EXPECT_EQ(files("ab"), (QStringList{"GT001002.001", "GT001002.002"}))
        << A->log.join('\n').toStdString();
    EXPECT_EQ(A->rows(QStringLiteral("select SEANS, NAMEFILE from %1.gbuf order by ID_GBUF")),
              (QList<QVariantList>{{1, "GT001002.001"}, {1, "GT001002.001"}, {2, "GT001002.002"}}));
    EXPECT_EQ(nodeValue(*A, "LASTOUT", NodeOfB), 2);
    gateB->ReceiveSessions(0);
    EXPECT_EQ(receivedTexts(),
              (QStringList{textXml(QStringLiteral("один")), textXml(QStringLiteral("два")),
                           textXml(QStringLiteral("три"))}));
}

TEST_F(GateFl, APassStoppedBeforeItsNumbersWereCommittedLeavesNoFileAndNumbersNothing) {
    for (const char *text : {"один", "два", "три"})
        queueText(QString::fromUtf8(text));
    A->session->commit();
    bool stop = true;
    gateA->SetStepHook([&stop](GateStep s) {
        if (s == GateStep::SendMarked && std::exchange(stop, false))
            throw AppError(QStringLiteral("остановлен"));
    });
    gateA->SendSessions(0);
    // Sessions written while the rows were numbered do not stay behind either.
    EXPECT_EQ(files("ab"), QStringList());
    EXPECT_EQ(files("tempA"), QStringList());
    EXPECT_EQ(A->rows(QStringLiteral("select SEANS, NAMEFILE from %1.gbuf order by ID_GBUF")),
              (QList<QVariantList>{{0, QVariant()}, {0, QVariant()}, {0, QVariant()}}));
    EXPECT_EQ(nodeValue(*A, "LASTOUT", NodeOfB), 0);

    gateA->SendSessions(0);
    EXPECT_EQ(files("ab"), (QStringList{"GT001002.001", "GT001002.002"}))
        << A->log.join('\n').toStdString();
    gateB->ReceiveSessions(0);
    EXPECT_EQ(receivedTexts(),
              (QStringList{textXml(QStringLiteral("один")), textXml(QStringLiteral("два")),
                           textXml(QStringLiteral("три"))}));
}

TEST_F(GateFl, SessionsLoadInNumberOrderWhateverTheDirectoryOrder) {
    B->exec(QStringLiteral("update %1.node set LASTINP = 4"));
    B->session->commit();
    putSession(7, QStringLiteral("семь"), QStringLiteral("gt001002.a"));
    putSession(6, QStringLiteral("шесть"), QStringLiteral("GT001002.b"));
    putSession(5, QStringLiteral("пять"), QStringLiteral("GT001002.c"));
    gateB->ReceiveSessions(0);
    EXPECT_EQ(nodeValue(*B, "LASTINP", NodeOfA), 7) << B->log.join('\n').toStdString();
    EXPECT_EQ(receivedTexts(),
              (QStringList{textXml(QStringLiteral("пять")), textXml(QStringLiteral("шесть")),
                           textXml(QStringLiteral("семь"))}));
    EXPECT_EQ(requests(), QList<QVariantList>());
}

TEST_F(GateFl, GapIsRequestedOnceUntilTheNodeLoadsOrTheIntervalPasses) {
    B->exec(QStringLiteral("update %1.node set LASTINP = 4"));
    B->session->commit();
    putSession(6, QStringLiteral("шесть"));
    putSession(8, QStringLiteral("восемь"));
    gateB->ReceiveSessions(0);
    EXPECT_EQ(receivedTexts(), QStringList());
    EXPECT_EQ(requests(), (QList<QVariantList>{{2, ControlRecordText(true, 5)}}));
    const int seen = nodeValue(*B, "LASTSEEN", NodeOfA);
    EXPECT_TRUE(seen == 8 || seen == 6) << seen;
    if (seen == 8) {
        gateB->ReceiveSessions(0);
        EXPECT_EQ(requests().size(), 1);
    }
    // A later session of the node does not ask again for the one already asked for.
    putSession(9, QStringLiteral("девять"));
    gateB->ReceiveSessions(0);
    EXPECT_EQ(requests().size(), 1);
    EXPECT_EQ(nodeValue(*B, "LASTSEEN", NodeOfA), 9);
    // The missing session arrives: everything loads.
    putSession(5, QStringLiteral("пять"));
    gateB->ReceiveSessions(0);
    EXPECT_EQ(nodeValue(*B, "LASTINP", NodeOfA), 6) << B->log.join('\n').toStdString();
    putSession(7, QStringLiteral("семь"));
    gateB->ReceiveSessions(0);
    EXPECT_EQ(nodeValue(*B, "LASTINP", NodeOfA), 9);
    EXPECT_EQ(files("ab"), QStringList());
}

TEST_F(GateFl, DuplicatesAreDroppedAndRefusedSessionsSetAside) {
    B->exec(QStringLiteral("update %1.node set LASTINP = 4"));
    B->session->commit();
    // A session under a number loaded before the gate kept its journal comes again, twice: it
    // cannot be told from the one loaded, so each time it is set aside with one line.
    const QString file3 = path("ab") + QStringLiteral("/GT001002.003");
    for (const char *suffix : {"", ".0"}) {
        B->log.clear();
        putSession(3, QStringLiteral("старый"));
        gateB->ReceiveSessions(0);
        EXPECT_EQ(B->log, QStringList{QStringLiteral("Повторно пришел сеанс 3 от узла 1, о "
                                                     "загруженном сеансе с этим номером сведений "
                                                     "нет: файл ") +
                                      file3 + QStringLiteral(" отложен в ") + path("err") +
                                      QStringLiteral("/GT001002.003") + QLatin1String(suffix)});
        EXPECT_EQ(files("ab"), QStringList());
    }
    EXPECT_EQ(files("err"), (QStringList{"GT001002.003", "GT001002.003.0"}));
    EXPECT_EQ(receivedTexts(), QStringList());
    EXPECT_EQ(requests(), QList<QVariantList>());

    // A damaged session: requested again, set aside, the counter stays.
    putSession(5, QStringLiteral("пять"));
    const QString file5 = path("ab") + QStringLiteral("/GT001002.005");
    QFile f(file5);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    QByteArray bytes = f.readAll();
    bytes[bytes.size() - 3] = bytes[bytes.size() - 3] ^ 1;
    f.seek(0);
    f.write(bytes);
    f.close();
    gateB->ReceiveSessions(0);
    EXPECT_EQ(nodeValue(*B, "LASTINP", NodeOfA), 4);
    EXPECT_EQ(requests(), (QList<QVariantList>{{2, ControlRecordText(true, 5)}}));
    EXPECT_TRUE(QFile::exists(path("err") + QStringLiteral("/GT001002.005")));
    EXPECT_EQ(receivedTexts(), QStringList());

    // A file with a bad header stays and is reported once, while it stays as it is.
    QFile bad(path("ab") + QStringLiteral("/GT001002.006"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.close();
    B->log.clear();
    gateB->ReceiveSessions(0);
    gateB->ReceiveSessions(0);
    EXPECT_EQ(B->log.filter(QStringLiteral("Прием сеансов от узла 1: ")).size(), 1);
    EXPECT_TRUE(bad.exists());
}

// Files with the node's prefix that are no session the gate can take (one its writer holds, an
// empty one, one without a session's header, a link, one that leads nowhere, a pipe, a directory)
// are passed by:
// the node's sessions around them load in the same pass, and each is told once while it stays as it
// is; a file that changes is told again, and one that goes and comes back is told again.
TEST_F(GateFl, FilesThatCannotBeTakenArePassedByAndToldOnce) {
    const QString ab = path("ab") + u'/';
    // Named to come first in the directory's order.
    const QString locked = ab + QStringLiteral("GT001002.-held"), empty = ab + "GT001002.-empty",
                  junk = ab + "GT001002.-junk", link = ab + "GT001002.-link",
                  dangling = ab + "GT001002.-nowhere", pipe = ab + "GT001002.-pipe",
                  directory = ab + "GT001002.-dir";
    writeBytes(path("outside"), "x");
    putSession(1, QStringLiteral("первый"));
    {
        QFile f(locked);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(fileBytes(ab + "GT001002.001"));
    }
    writeBytes(empty, {});
    writeBytes(junk, "это не сеанс");
    ASSERT_TRUE(QFile::link(path("outside"), link));
    ASSERT_TRUE(QFile::link(path("gone"), dangling));
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    ASSERT_TRUE(QDir().mkdir(directory));
    // Another process holds the file as a writer does while it writes.
    QFile holder(locked);
    ASSERT_TRUE(holder.open(QIODevice::ReadOnly));
    ASSERT_EQ(::flock(holder.handle(), LOCK_EX | LOCK_NB), 0);
    putSession(2, QStringLiteral("второй"));

    const QString prefix = QStringLiteral("Прием сеансов от узла 1: ");
    const struct {
        QString path, line; // line: how the file's line starts
    } told[] = {
        {locked, prefix + QStringLiteral("не могу открыть файл ") + locked +
                     QStringLiteral(". Ошибка %1: файл занят другим процессом. Файл пропущен, "
                                    "прием остальных файлов узла продолжается")
                         .arg(EWOULDBLOCK)},
        {empty, prefix + QStringLiteral("Ошибка формата заголовка сеанса")},
        {junk, prefix + QStringLiteral("Ошибка формата заголовка сеанса")},
        {link, prefix + QStringLiteral("файл ") + link +
                   QStringLiteral(" является ссылкой и не принимается")},
        {dangling, prefix + QStringLiteral("файл ") + dangling +
                       QStringLiteral(" является ссылкой и не принимается")},
        {pipe, prefix + pipe + QStringLiteral(" не является обычным файлом и не принимается")},
        {directory,
         prefix + directory + QStringLiteral(" не является обычным файлом и не принимается")},
    };
    const auto linesOf = [](const QString &file) {
        QStringList lines;
        for (const QString &line : std::as_const(B->log))
            if (line.contains(file + u' ') || line.contains(file + u')') || line.endsWith(file) ||
                line.contains(file + u'.'))
                lines << line;
        return lines;
    };
    B->log.clear();
    gateB->ReceiveSessions(0);
    EXPECT_EQ(nodeValue(*B, "LASTINP", NodeOfA), 2) << B->log.join('\n').toStdString();
    EXPECT_EQ(receivedTexts(),
              (QStringList{textXml(QStringLiteral("первый")), textXml(QStringLiteral("второй"))}));
    for (const auto &t : told) {
        SCOPED_TRACE(t.path.toStdString());
        const QStringList lines = linesOf(t.path);
        ASSERT_EQ(lines.size(), 1) << B->log.join('\n').toStdString();
        EXPECT_TRUE(lines[0].startsWith(t.line)) << lines[0].toStdString();
        EXPECT_TRUE(QFileInfo(t.path).exists() || QFileInfo(t.path).isSymLink());
    }

    // The next passes load what comes and tell nothing more of the files as they are.
    putSession(3, QStringLiteral("третий"));
    B->log.clear();
    gateB->ReceiveSessions(0);
    gateB->ReceiveSessions(0);
    EXPECT_EQ(nodeValue(*B, "LASTINP", NodeOfA), 3);
    for (const auto &t : told)
        EXPECT_EQ(linesOf(t.path), QStringList()) << t.path.toStdString();

    // The junk gone and back, the held file lengthened: each told once more. Let go, the held
    // file is taken: a session loaded already, dropped.
    QFile::remove(junk);
    gateB->ReceiveSessions(0);
    writeBytes(junk, "это не сеанс");
    {
        QFile f(locked);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("+");
    }
    B->log.clear();
    gateB->ReceiveSessions(0);
    gateB->ReceiveSessions(0);
    EXPECT_EQ(linesOf(locked).size(), 1) << B->log.join('\n').toStdString();
    EXPECT_EQ(linesOf(junk).size(), 1) << B->log.join('\n').toStdString();
    EXPECT_EQ(linesOf(empty), QStringList());
    holder.close();
    gateB->ReceiveSessions(0);
    EXPECT_FALSE(QFileInfo::exists(locked)) << B->log.join('\n').toStdString();
    EXPECT_EQ(nodeValue(*B, "LASTINP", NodeOfA), 3);
}

// Two nodes that refuse each other's sessions (each holds for the other a key it does not sign
// with): each asks once for the session it misses and then they go quiet, one line a cycle at
// most, with no new session however many cycles run. After the interval a node asks once more.
TEST_F(GateFl, NodesThatRefuseEachOtherSettleWithoutNewSessions) {
    A->exec(QStringLiteral("update %1.node set KEYID = 'bob'"));
    B->exec(QStringLiteral("update %1.node set KEYID = 'bob'"));
    B->session->commit();
    queueText(QStringLiteral("первый"));
    A->session->commit();
    const auto cycle = [this] {
        A->log.clear();
        B->log.clear();
        for (GateFile *g : {gateA.get(), gateB.get()}) {
            g->ReceiveSessions(0);
            g->SendSessions(0);
        }
        return A->log.size() + B->log.size();
    };
    for (int i = 0; i < 3; ++i)
        cycle();
    for (int i = 0; i < 10; ++i)
        EXPECT_LE(cycle(), 1) << i << "\n"
                              << A->log.join('\n').toStdString() << "\n"
                              << B->log.join('\n').toStdString();
    EXPECT_EQ(nodeValue(*A, "LASTOUT", NodeOfB), 2);
    EXPECT_EQ(nodeValue(*B, "LASTOUT", NodeOfA), 1);
    EXPECT_EQ(nodeValue(*B, "LASTINP", NodeOfA), 0);
    EXPECT_EQ(requests().size(), 1);

    B->settings.ResendRequestInterval = 0;
    gateB = makeGate(*B, path("tempB"), path("err"), 0);
    B->settings.ResendRequestInterval = ExchangeSettings().ResendRequestInterval;
    cycle();
    EXPECT_EQ(requests().size(), 2) << "asked once more after the interval";
    A->exec(QStringLiteral("update %1.node set KEYID = 'TESTKEY'"));
    B->exec(QStringLiteral("update %1.node set KEYID = 'TESTKEY'"));
    B->session->commit();
    A->session->commit();
}

// A node row with a wrong key refuses the node's sessions; the gate asks once and then waits.
// Once the administrator corrects the row, the gate asks at once instead of waiting out the
// interval, and the sessions load.
TEST_F(GateFl, ACorrectedNodeRowAsksAgainAtOnce) {
    B->exec(QStringLiteral("update %1.node set KEYID = 'bob'"));
    B->session->commit();
    const auto cycle = [this] {
        B->log.clear();
        for (GateFile *g : {gateA.get(), gateB.get()}) {
            g->ReceiveSessions(0);
            g->SendSessions(0);
        }
    };
    queueText(QStringLiteral("первый"));
    A->session->commit();
    cycle();
    EXPECT_EQ(requests().size(), 1);
    queueText(QStringLiteral("второй"));
    A->session->commit();
    // The gap is told once, in the cycle that first sees it.
    QStringList told;
    const QString waiting =
        QStringLiteral("Прием сеансов от узла 1: ожидается сеанс 1, сеансы после него ждут");
    for (int i = 0; i < 3; ++i) {
        cycle();
        told += B->log.filter(waiting);
    }
    EXPECT_EQ(told.size(), 1) << told.join('\n').toStdString();
    EXPECT_EQ(requests().size(), 1);
    EXPECT_EQ(nodeValue(*B, "LASTINP", NodeOfA), 0);

    B->exec(QStringLiteral("update %1.node set KEYID = 'TESTKEY'"));
    B->session->commit();
    cycle();
    EXPECT_EQ(B->log.filter(waiting + QStringLiteral(", запрошен повтор сеанса")).size(), 1)
        << B->log.join('\n').toStdString();
    for (int i = 0; i < 2 && nodeValue(*B, "LASTINP", NodeOfA) < 2; ++i)
        cycle();
    EXPECT_EQ(nodeValue(*B, "LASTINP", NodeOfA), 2);
    EXPECT_EQ(receivedTexts(),
              (QStringList{textXml(QStringLiteral("первый")), textXml(QStringLiteral("второй"))}));
}

// A session whose resend request names a session the gate no longer holds (acknowledged, its rows
// gone) loads all the same: the request is logged and dropped, the acknowledgement and the text
// beside it apply.
TEST_F(GateFl, AResendRequestThatCannotBeServedDoesNotBlockTheSession) {
    A->exec(QStringLiteral("insert into %1.srec (ID_SREC, CODE, TEXT) values (20, 20, 'T')"));
    A->exec(QStringLiteral("insert into %1.nrec (LETTER, ID_SREC) values ('TXT', 20)"));
    queueText(QStringLiteral("отправлен"), 1);
    A->exec(QStringLiteral("update %1.node set LASTOUT = 4"));
    A->session->commit();
    putSessionOfB({ControlRecordText(true, 4), ControlRecordText(false, 1)});

    gateA->ReceiveSessions(0);
    EXPECT_EQ(nodeValue(*A, "LASTINP", NodeOfB), 1) << A->log.join('\n').toStdString();
    EXPECT_TRUE(A->log.contains(QStringLiteral(
        "Узел 2 ждет сеанс 4, который им уже квитован и удален из буфера шлюза (база узла "
        "восстановлена из копии?): установите на узле 2 в списке узлов \"Шлюзование\" для узла 1 "
        "счетчик принятых сеансов 4, если он стоит ниже, а документы этих сеансов запросите "
        "заново")))
        << A->log.join('\n').toStdString();
    EXPECT_EQ(A->scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 1 and SEANS = 1"))
                  .toInt(),
              0)
        << "the acknowledgement dropped session 1";
    EXPECT_EQ(A->scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 2")).toInt(), 1);
    EXPECT_EQ(files("ba"), QStringList());
    A->exec(QStringLiteral("delete from %1.nrec"));
    A->exec(QStringLiteral("delete from %1.srec"));
    A->session->commit();
}

// B asks for A's session 3 after the one it expects (4): it loaded another session under 3, and
// A's session 3 goes again under a new number, whether A still holds it or B's acknowledgement of
// its own session 3 deleted it (acknowledgedFirst). Asked for in the same way once more (its file
// came to B again), A holds nothing under 3 and B has lost nothing: the request is dropped with
// its line, no advice tells B's administrator a step, and the text leaves once.
TEST_F(GateFl, ASessionAskedForAgainAfterItsRowsLeftAgainIsNoSignOfALoss) {
    askedForAgain(false);
}

TEST_F(GateFl, ASessionAcknowledgedForAnotherUnderItsNumberGoesAgainWhenAskedFor) {
    askedForAgain(true);
}

// A trusted node's session that acknowledges, or asks for, a session far past the last one sent
// to it moves no counter: both are logged as refused, the session loads, and the next session
// leaves under the next number.
TEST_F(GateFl, AWordAboutASessionNeverSentMovesNoCounter) {
    A->exec(QStringLiteral("insert into %1.srec (ID_SREC, CODE, TEXT) values (20, 20, 'T')"));
    A->exec(QStringLiteral("insert into %1.nrec (LETTER, ID_SREC) values ('TXT', 20)"));
    A->session->commit();
    sendEachAndReceive({"один"});
    ASSERT_EQ(nodeValue(*A, "LASTOUT", NodeOfB), 1);
    putSessionOfB({ControlRecordText(false, 999999999), ControlRecordText(true, 999999999)});

    gateA->ReceiveSessions(0);
    EXPECT_EQ(nodeValue(*A, "LASTINP", NodeOfB), 1) << A->log.join('\n').toStdString();
    EXPECT_EQ(nodeValue(*A, "LASTOUT", NodeOfB), 1) << A->log.join('\n').toStdString();
    for (const char *line : {"  Квитовка сеанса 999999999 узлом 2 не принята",
                             "  Повтор сеанса 999999999 на узел 2 не принят"})
        EXPECT_TRUE(A->log.contains(QString::fromUtf8(line) +
                                    QStringLiteral(": узлу отправлены сеансы только по 1")))
            << A->log.join('\n').toStdString();
    queueText(QStringLiteral("два"));
    A->session->commit();
    gateA->SendSessions(0);
    EXPECT_EQ(files("ab"), QStringList{"GT001002.002"});
    A->exec(QStringLiteral("delete from %1.nrec"));
    A->exec(QStringLiteral("delete from %1.srec"));
    A->session->commit();
}

// A's database alone goes back to a copy taken before it sent anything, the record of the sessions
// sent beside it stays: A's next session goes on after the recorded number, with one line, and B
// loads it as any other, judging nothing. B's session waiting at A after a gap is told once, and
// its advice only once the resend wait has passed.
TEST_F(GateFl, ADatabasePutBackAloneNumbersItsNewSessionsAfterTheRecordedOnes) {
    A->exec(QStringLiteral("insert into %1.srec (ID_SREC, CODE, TEXT) values (20, 20, 'T')"));
    A->exec(QStringLiteral("insert into %1.nrec (LETTER, ID_SREC) values ('TXT', 20)"));
    A->session->commit();
    sendEachAndReceive({"один", "два"});
    ASSERT_EQ(nodeValue(*B, "LASTINP", NodeOfA), 2) << B->log.join('\n').toStdString();
    A->exec(QStringLiteral("delete from %1.gbuf"));
    A->exec(QStringLiteral("update %1.node set LASTOUT = 0"));
    queueText(QStringLiteral("три"));
    A->session->commit();
    A->log.clear();
    gateA->SendSessions(0);
    EXPECT_TRUE(A->log.contains(QStringLiteral(
        "Узлу 2 отправлены сеансы по 2, а счетчик отправленных ему сеансов стоял на 0 (база "
        "восстановлена из копии?): счетчик передвинут на 2")))
        << A->log.join('\n').toStdString();
    EXPECT_EQ(files("ab"), QStringList{"GT001002.003"});
    B->log.clear();
    gateB->ReceiveSessions(0);
    EXPECT_EQ(nodeValue(*B, "LASTINP", NodeOfA), 3) << B->log.join('\n').toStdString();
    EXPECT_EQ(receivedTexts(),
              (QStringList{textXml(QStringLiteral("один")), textXml(QStringLiteral("два")),
                           textXml(QStringLiteral("три"))}));
    EXPECT_EQ(files("err"), QStringList());
    EXPECT_TRUE(B->log.filter(QStringLiteral("не совпадает")).isEmpty());

    // B's session 2 comes to A, its session 1 does not.
    B->exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, SEANS, COUNTREC, KIND, VARLEN) "
                           "values (1, :N, 2, 1, 0, :V)"),
            {{"N", NodeOfA}, {"V", QString::fromLatin1("0" + str("TXT", 9) + int9(2) + "ok")}});
    B->processor->SetNodeId(NodeOfA);
    B->processor->BuildSession(1, 2);
    writeBytes(path("ba") + QStringLiteral("/GT002001.002"), B->processor->SessionBytes());
    B->session->rollback();
    const QString waiting = QStringLiteral("Прием сеансов от узла 2: ожидается сеанс 1, сеансы "
                                           "после него ждут, запрошен повтор сеанса");
    const QString advice = QStringLiteral("счетчик принятых сеансов, названный в журнале узла 2");
    A->log.clear();
    for (int pass = 0; pass < 3; ++pass)
        gateA->ReceiveSessions(0);
    EXPECT_EQ(A->log.filter(QStringLiteral("ожидается сеанс")), QStringList{waiting});
    EXPECT_TRUE(A->log.filter(advice).isEmpty());
    // The resend wait passed: the advice once, with the request asked again.
    A->settings.ResendRequestInterval = 0;
    gateA = makeGate(*A, path("tempA"), {}, 2);
    A->settings.ResendRequestInterval = ExchangeSettings().ResendRequestInterval;
    A->log.clear();
    for (int pass = 0; pass < 3; ++pass)
        gateA->ReceiveSessions(0);
    EXPECT_EQ(A->log.filter(advice).size(), 1) << A->log.join('\n').toStdString();
    A->exec(QStringLiteral("delete from %1.nrec"));
    A->exec(QStringLiteral("delete from %1.srec"));
    A->session->commit();
}

// A put back whole to a copy (its record of the sessions sent too) numbers its sessions again from
// the copy's counter. B drops a session it loaded that comes again, but keeps a different one
// under a loaded number aside, withdraws its own acknowledgements of the sessions A lost, delivers
// again what A has not acknowledged, names the counter A's administrator sets, and asks A for the
// session it expects and for the one kept aside: with the counter set, A sends the kept-aside rows
// again under a new number. Nothing is lost or loaded twice.
TEST_F(GateFl, AnotherSessionUnderALoadedNumberIsKeptAsideAndSentAgainUnderANewNumber) {
    A->exec(QStringLiteral("insert into %1.srec (ID_SREC, CODE, TEXT) values (20, 20, 'T')"));
    A->exec(QStringLiteral("insert into %1.nrec (LETTER, ID_SREC) values ('TXT', 20)"));
    for (const char *text : {"один", "два"}) {
        queueText(QString::fromUtf8(text));
        A->session->commit();
        gateA->SendSessions(0);
    }
    const QString second = path("ab") + QStringLiteral("/GT001002.002");
    const QByteArray secondBytes = fileBytes(second);
    gateB->ReceiveSessions(0);
    ASSERT_EQ(nodeValue(*B, "LASTINP", NodeOfA), 2) << B->log.join('\n').toStdString();
    writeBytes(second, secondBytes);
    gateB->ReceiveSessions(0);
    EXPECT_TRUE(B->log.contains(QStringLiteral("Повторно пришел уже загруженный сеанс 2 от узла 1: "
                                               "файл ") +
                                second + QStringLiteral(" удален")));
    // B's text carries its acknowledgements of A's sessions 1 and 2; A's database goes back to
    // the copy taken before A sent anything, and A sends a new session 1.
    B->exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, SEANS, COUNTREC, KIND, VARLEN) "
                           "values (1, :N, 0, 1, 0, :V)"),
            {{"N", NodeOfA}, {"V", QString::fromLatin1("0" + str("TXT", 9) + int9(2) + "ok")}});
    B->session->commit();
    gateB->SendSessions(0);
    const QString ofB = path("ba") + QStringLiteral("/GT002001.001");
    const QByteArray withAcknowledgements = fileBytes(ofB);
    A->exec(QStringLiteral("delete from %1.gbuf"));
    A->exec(QStringLiteral("update %1.node set LASTOUT = 0"));
    QFile::remove(A->settings.SentFile); // the record beside the database went back with it
    queueText(QStringLiteral("новый"));
    A->session->commit();
    gateA->SendSessions(0);

    B->log.clear();
    gateB->ReceiveSessions(0);
    EXPECT_EQ(files("err"), QStringList{"GT001002.001"});
    EXPECT_EQ(B->log
                  .filter(QStringLiteral("Сеанс 1 от узла 1 не совпадает с сеансом 1, "
                                         "загруженным "))
                  .size(),
              1)
        << B->log.join('\n').toStdString();
    EXPECT_EQ(requests(), (QList<QVariantList>{{2, ControlRecordText(true, 3)},
                                               {2, ControlRecordText(true, 1)}}));
    EXPECT_NE(fileBytes(ofB), withAcknowledgements);
    EXPECT_EQ(nodeValue(*B, "LASTINP", NodeOfA), 2);

    // B's session written again acknowledges nothing of A's: A's new session 1 stays.
    gateA->ReceiveSessions(0);
    EXPECT_EQ(nodeValue(*A, "LASTINP", NodeOfB), 1) << A->log.join('\n').toStdString();
    const auto rowsOfOne = [] {
        return A->scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 1 and SEANS = 1"))
            .toInt();
    };
    EXPECT_EQ(rowsOfOne(), 1);
    // A's record of the sessions sent went back with its database, so A takes no request past
    // it: its administrator sets the counter B's line names. Then B's requests reach A and the
    // kept-aside rows leave again.
    EXPECT_EQ(B->log
                  .filter(QStringLiteral("установите на узле 1 в списке узлов \"Шлюзование\" "
                                         "для узла 2 счетчик отправленных сеансов 2"))
                  .size(),
              1)
        << B->log.join('\n').toStdString();
    A->exec(QStringLiteral("update %1.node set LASTOUT = 2"));
    A->session->commit();
    gateB->SendSessions(0);
    gateA->ReceiveSessions(0);
    EXPECT_EQ(nodeValue(*A, "LASTOUT", NodeOfB), 2) << A->log.join('\n').toStdString();
    EXPECT_EQ(rowsOfOne(), 0);
    gateA->SendSessions(0);
    EXPECT_EQ(files("ab").value(0), QStringLiteral("GT001002.003"));
    gateB->ReceiveSessions(0);
    EXPECT_EQ(files("ab"), QStringList()) << B->log.join('\n').toStdString();
    EXPECT_EQ(receivedTexts(),
              (QStringList{textXml(QStringLiteral("один")), textXml(QStringLiteral("два")),
                           textXml(QStringLiteral("новый"))}));
    EXPECT_EQ(files("err"), QStringList{"GT001002.001"});
    A->exec(QStringLiteral("delete from %1.nrec"));
    A->exec(QStringLiteral("delete from %1.srec"));
    A->session->commit();
}

// A file under a number B loaded whose session A did not make (signed under another key, or
// altered after signing) tells B nothing about A: it is set aside with the reason, B withdraws
// no acknowledgement and asks for nothing, and A's next session loads.
TEST_F(GateFl, AFileUnderALoadedNumberThatANodeDidNotMakeChangesNothing) {
    sendEachAndReceive({"один", "два"});
    ASSERT_EQ(nodeValue(*B, "LASTINP", NodeOfA), 2) << B->log.join('\n').toStdString();
    const auto acknowledgements = [] {
        return B->scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 1 and KIND = 1"))
            .toInt();
    };
    ASSERT_EQ(acknowledgements(), 2);
    const QString file1 = path("ab") + QStringLiteral("/GT001002.001");
    const struct {
        const char *what;
        QByteArray key;
        bool altered;
        QString reason;
    } cases[] = {
        {"another key", "MALLORY", false,
         QStringLiteral("подписан ключом 'MALLORY', а не ключом узла 'TESTKEY'")},
        {"altered", "TESTKEY", true, QStringLiteral("при проверке ЭЦП")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        B->log.clear();
        for (const QString &f : files("err"))
            QFile::remove(path("err") + u'/' + f);
        const QByteArray key = TestCrypt::keyId;
        TestCrypt::keyId = c.key;
        putSession(1, QStringLiteral("чужой"));
        TestCrypt::keyId = key;
        if (c.altered) {
            QByteArray bytes = fileBytes(file1);
            bytes[bytes.size() - 3] = 'X';
            writeBytes(file1, bytes);
        }
        gateB->ReceiveSessions(0);
        const QStringList lines =
            B->log.filter(QStringLiteral("Сеанс 1 от узла 1 под номером уже загруженного сеанса не "
                                         "прошел проверку ("));
        ASSERT_EQ(lines.size(), 1) << B->log.join('\n').toStdString();
        EXPECT_TRUE(lines[0].contains(c.reason)) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains(QStringLiteral(") и не принят: файл ") + file1 +
                                      QStringLiteral(" переименован в ")))
            << lines[0].toStdString();
        EXPECT_TRUE(B->log.filter(QStringLiteral("не совпадает с сеансом")).isEmpty());
        EXPECT_EQ(files("err"), QStringList{"GT001002.001"});
        EXPECT_EQ(files("ab"), QStringList());
        EXPECT_EQ(requests(), QList<QVariantList>());
        EXPECT_EQ(acknowledgements(), 2);
    }
    queueText(QStringLiteral("три"));
    A->session->commit();
    gateA->SendSessions(0);
    gateB->ReceiveSessions(0);
    EXPECT_EQ(nodeValue(*B, "LASTINP", NodeOfA), 3);
    EXPECT_EQ(receivedTexts(),
              (QStringList{textXml(QStringLiteral("один")), textXml(QStringLiteral("два")),
                           textXml(QStringLiteral("три"))}));
}

// B stopped after it committed what another session under a loaded number asks for (its own
// acknowledgements withdrawn, the requests queued) and before it set the file aside finds the file
// again in its next pass and ends as one pass would: the requests once, the file aside.
TEST_F(GateFl, ARefusalStoppedBeforeItsFileWasSetAsideEndsInTheNextPass) {
    A->exec(QStringLiteral("insert into %1.srec (ID_SREC, CODE, TEXT) values (20, 20, 'T')"));
    A->exec(QStringLiteral("insert into %1.nrec (LETTER, ID_SREC) values ('TXT', 20)"));
    sendEachAndReceive({"один", "два"});
    ASSERT_EQ(nodeValue(*B, "LASTINP", NodeOfA), 2) << B->log.join('\n').toStdString();
    const auto acknowledgements = [] {
        return B->scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 1 and KIND = 1"))
            .toInt();
    };
    ASSERT_EQ(acknowledgements(), 2);
    // A goes back to a copy taken before it sent anything and sends a new session 1.
    A->exec(QStringLiteral("delete from %1.gbuf"));
    A->exec(QStringLiteral("update %1.node set LASTOUT = 0"));
    QFile::remove(A->settings.SentFile); // the record beside the database went back with it
    queueText(QStringLiteral("новый"));
    A->session->commit();
    gateA->SendSessions(0);

    bool stop = true;
    gateB->SetStepHook([&stop](GateStep s) {
        if (s == GateStep::RefusedCommitted && std::exchange(stop, false))
            throw AppError(QStringLiteral("остановлен"));
    });
    const QList<QVariantList> asked{{2, ControlRecordText(true, 3)},
                                    {2, ControlRecordText(true, 1)}};
    B->log.clear();
    gateB->ReceiveSessions(0);
    EXPECT_EQ(files("ab"), QStringList{"GT001002.001"});
    EXPECT_EQ(files("err"), QStringList());
    EXPECT_EQ(requests(), asked);
    EXPECT_EQ(acknowledgements(), 0);
    gateB->ReceiveSessions(0);
    EXPECT_EQ(files("ab"), QStringList());
    EXPECT_EQ(files("err"), QStringList{"GT001002.001"});
    EXPECT_EQ(requests(), asked);
    EXPECT_EQ(B->log
                  .filter(QStringLiteral("Сеанс 1 от узла 1 не совпадает с сеансом 1, "
                                         "загруженным "))
                  .size(),
              1)
        << B->log.join('\n').toStdString();
    EXPECT_EQ(nodeValue(*B, "LASTINP", NodeOfA), 2);
    A->exec(QStringLiteral("delete from %1.nrec"));
    A->exec(QStringLiteral("delete from %1.srec"));
    A->session->commit();
}

// A restored from a copy sends as many new sessions as B loaded before: B asks for the session
// after them, which is A's own next one, and for each kept aside; A sends the kept-aside rows
// again under new numbers instead of the same sessions again and again.
TEST_F(GateFl, KeptAsideSessionsUpToTheNodesCounterAreSentAgainUnderNewNumbers) {
    A->exec(QStringLiteral("insert into %1.srec (ID_SREC, CODE, TEXT) values (20, 20, 'T')"));
    A->exec(QStringLiteral("insert into %1.nrec (LETTER, ID_SREC) values ('TXT', 20)"));
    sendEachAndReceive({"один", "два"});
    ASSERT_EQ(nodeValue(*B, "LASTINP", NodeOfA), 2) << B->log.join('\n').toStdString();
    // A goes back to a copy taken before it sent anything and sends two new sessions 1 and 2.
    A->exec(QStringLiteral("delete from %1.gbuf"));
    A->exec(QStringLiteral("update %1.node set LASTOUT = 0"));
    QFile::remove(A->settings.SentFile); // the record beside the database went back with it
    for (const char *text : {"три", "четыре"}) {
        queueText(QString::fromUtf8(text));
        A->session->commit();
        gateA->SendSessions(0);
    }
    for (int cycle = 0; cycle < 4 && receivedTexts().size() < 4; ++cycle) {
        gateB->ReceiveSessions(0);
        gateB->SendSessions(0);
        gateA->ReceiveSessions(0);
        gateA->SendSessions(0);
    }
    gateB->ReceiveSessions(0);
    EXPECT_EQ(receivedTexts(),
              (QStringList{textXml(QStringLiteral("один")), textXml(QStringLiteral("два")),
                           textXml(QStringLiteral("три")), textXml(QStringLiteral("четыре"))}))
        << A->log.join('\n').toStdString() << B->log.join('\n').toStdString();
    EXPECT_GE(nodeValue(*A, "LASTOUT", NodeOfB), 3);
    A->exec(QStringLiteral("delete from %1.nrec"));
    A->exec(QStringLiteral("delete from %1.srec"));
    A->session->commit();
}

TEST_F(GateFl, NodesNotServedAndMissingDirectories) {
    gateB->ReceiveSessions(7);
    gateA->SendSessions(5);
    EXPECT_EQ(B->log,
              QStringList{QStringLiteral("Прием сеансов от узла 0: Среди узлов, с "
                                         "которыми работает данный АРМ, не найден узел 7")});
    EXPECT_EQ(A->log,
              QStringList{QStringLiteral("Формирование сеансов для узла 0: Среди узлов, с "
                                         "которыми работает данный АРМ, не найден узел 5")});
    A->log.clear();
    A->exec(QStringLiteral("update %1.node set DIROUT = :D"), {{"D", path("missing")}});
    queueText(QStringLiteral("x"));
    A->session->commit();
    gateA->SendSessions(0);
    EXPECT_EQ(A->log, QStringList{QStringLiteral("Не найден каталог ") + path("missing")});
    EXPECT_EQ(A->scalar(QStringLiteral("select SEANS from %1.gbuf")).toInt(), 0);
    // Missing pass after pass, it is told once; found in between and gone again, once more.
    gateA->SendSessions(0);
    gateA->SendSessions(0);
    EXPECT_EQ(A->log.size(), 1) << A->log.join('\n').toStdString();
    ASSERT_TRUE(QDir().mkpath(path("missing")));
    gateA->SendSessions(0);
    EXPECT_EQ(A->scalar(QStringLiteral("select SEANS from %1.gbuf")).toInt(), 1);
    ASSERT_TRUE(QDir(path("missing")).removeRecursively());
    A->log.clear();
    gateA->SendSessions(0);
    EXPECT_EQ(A->log, QStringList{QStringLiteral("Не найден каталог ") + path("missing")});
}

TEST_F(GateFl, ResendOfAnAcknowledgedSessionFails) {
    try {
        gateA->ResendSession(2, 4, path("ab"));
        FAIL();
    } catch (const AppError &e) {
        EXPECT_EQ(e.message(),
                  QStringLiteral("Повтор сеанса 4 на узел 2: Нет данных для отправки сеанса 4 на "
                                 "узел 2"));
    }
    queueText(QStringLiteral("снова"), 4);
    A->session->commit();
    gateA->ResendSession(2, 4, {});
    EXPECT_EQ(files("ab"), QStringList{"GT001002.004"});
}

} // namespace

// Session 5 carries a good text and a record whose letter has no reception rule: verified, then
// refused. Nothing of it stays, the counter stands, the file waits with a copy for the operator and
// a resend request goes back; it is tried once per cycle (two passes), told once while it waits,
// and loads whole once the rule exists.
TEST_F(GateFl, RefusedRecordRollsTheSessionBackAsksAgainAndLoadsOnceTheRuleExists) {
    B->exec(QStringLiteral("update %1.node set LASTINP = 4"));
    B->session->commit();
    queueText(QStringLiteral("пять"), 5);
    A->exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, SEANS, COUNTREC, KIND, VARLEN) "
                           "values (1, :N, 5, 1, 0, :V)"),
            {{"N", NodeOfB}, {"V", QString::fromLatin1("0" + str("ZZZ", 9) + int9(1) + "x")}});
    A->processor->SetNodeId(NodeOfB);
    A->processor->BuildSession(2, 5);
    const QByteArray session5 = A->processor->SessionBytes();
    writeBytes(path("ab") + QStringLiteral("/GT001002.005"), session5);
    A->session->rollback();
    putSession(6, QStringLiteral("шесть"));

    const QString refused =
        QStringLiteral("Прием сеанса 5 от узла 1: Отсутствует класс приема с типом ZZZ. Сеанс не "
                       "загружен, счетчик принятых сеансов не изменен, файл оставлен в каталоге "
                       "приема, копия сохранена в ") +
        path("err") + QStringLiteral("/GT001002.005");
    const auto check = [&](int tried) {
        EXPECT_FALSE(B->session->inTransaction());
        EXPECT_EQ(nodeValue(*B, "LASTINP", NodeOfA), 4);
        EXPECT_EQ(receivedTexts(), QStringList());
        EXPECT_EQ(requests(), (QList<QVariantList>{{2, ControlRecordText(true, 5)}}));
        EXPECT_EQ(files("ab"), (QStringList{"GT001002.005", "GT001002.006"}));
        EXPECT_EQ(files("err"), QStringList{"GT001002.005"});
        EXPECT_EQ(fileBytes(path("err") + QStringLiteral("/GT001002.005")), session5);
        EXPECT_EQ(B->log.count(refused + QStringLiteral(", запрошен повтор сеанса")), 1)
            << B->log.join('\n').toStdString();
        EXPECT_EQ(B->log.filter(QStringLiteral("Прием сеанса 5 от узла 1: ")).size(), 1)
            << "tried " << tried << " times\n"
            << B->log.join('\n').toStdString();
    };
    gateB->ReceiveSessions(0);
    check(1);
    gateB->ReceiveSessions(0); // the cycle's other pass leaves it
    check(1);
    gateB->ReceiveSessions(0);
    check(2);

    B->exec(QStringLiteral("insert into %1.nrec (LETTER, ID_SREC) values ('ZZZ', 20)"));
    B->session->commit();
    gateB->ReceiveSessions(0);
    EXPECT_EQ(nodeValue(*B, "LASTINP", NodeOfA), 4);
    gateB->ReceiveSessions(0);
    EXPECT_EQ(nodeValue(*B, "LASTINP", NodeOfA), 6) << B->log.join('\n').toStdString();
    EXPECT_EQ(receivedTexts(),
              (QStringList{textXml(QStringLiteral("пять")),
                           QStringLiteral("<DATAREC><DATA><BUFFER>x</BUFFER></DATA><DATATYPE>ZZZ"
                                          "</DATATYPE></DATAREC>"),
                           textXml(QStringLiteral("шесть"))}));
    EXPECT_EQ(requests(), QList<QVariantList>()) << "the waiting request is withdrawn";
    EXPECT_EQ(files("ab"), QStringList());
    B->exec(QStringLiteral("delete from %1.nrec where LETTER = 'ZZZ'"));
    B->session->commit();
    B->caches.Records.Clear();
}

TEST_F(GateFl, SessionsLoadedInOnePassStayWhenALaterOneIsRefusedOrDamaged) {
    B->exec(QStringLiteral("update %1.node set LASTINP = 4"));
    B->session->commit();
    putSession(5, QStringLiteral("пять"));
    A->exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, SEANS, COUNTREC, KIND, VARLEN) "
                           "values (1, :N, 6, 1, 0, :V)"),
            {{"N", NodeOfB}, {"V", QString::fromLatin1("0" + str("ZZZ", 9) + int9(1) + "x")}});
    A->processor->SetNodeId(NodeOfB);
    A->processor->BuildSession(2, 6);
    writeBytes(path("ab") + QStringLiteral("/GT001002.006"), A->processor->SessionBytes());
    A->session->rollback();
    putSession(7, QStringLiteral("семь"));
    putSession(8, QStringLiteral("восемь"));
    const QString file8 = path("ab") + QStringLiteral("/GT001002.008");
    QByteArray damaged = fileBytes(file8);
    damaged[damaged.size() - 3] = char(damaged[damaged.size() - 3] ^ 1);
    writeBytes(file8, damaged);
    putSession(9, QStringLiteral("девять"));

    gateB->ReceiveSessions(0);
    // 5 loaded and committed; 6 refused: requested, a copy kept, the file and those after it
    // wait.
    EXPECT_FALSE(B->session->inTransaction());
    EXPECT_EQ(nodeValue(*B, "LASTINP", NodeOfA), 5);
    EXPECT_EQ(receivedTexts(), QStringList{textXml(QStringLiteral("пять"))});
    EXPECT_EQ(requests(), (QList<QVariantList>{{2, ControlRecordText(true, 6)}}));
    EXPECT_EQ(files("ab"),
              (QStringList{"GT001002.006", "GT001002.007", "GT001002.008", "GT001002.009"}));
    EXPECT_EQ(files("err"), QStringList{"GT001002.006"});

    // Once 6 is sent again without the refused record, 7 loads and the damaged 8 is requested and
    // set aside; 9 waits for 8.
    B->exec(QStringLiteral("delete from %1.gbuf where IO = 1"));
    B->session->commit();
    putSession(6, QStringLiteral("шесть"));
    gateB->ReceiveSessions(0);
    gateB->ReceiveSessions(0);
    EXPECT_EQ(nodeValue(*B, "LASTINP", NodeOfA), 7) << B->log.join('\n').toStdString();
    EXPECT_EQ(receivedTexts(),
              (QStringList{textXml(QStringLiteral("пять")), textXml(QStringLiteral("шесть")),
                           textXml(QStringLiteral("семь"))}));
    EXPECT_EQ(requests(), (QList<QVariantList>{{2, ControlRecordText(true, 8)}}));
    EXPECT_EQ(files("ab"), QStringList{"GT001002.009"});
    EXPECT_EQ(files("err"), (QStringList{"GT001002.006", "GT001002.008"}));
}

// A session file that is longer than its header allows, or that is signed with a key other than
// the sending node's, is not loaded: the counter stays, the session is requested again and the
// file set aside with the reason in the log. The sound session that comes next loads.
TEST_F(GateFl, OverlongFilesAndSessionsUnderAnotherKeyAreSetAside) {
    const QString file1 = path("ab") + QStringLiteral("/GT001002.001");
    const struct {
        const char *what;
        QByteArray tail;
        const char *nodeKey;
        QString reason;
    } cases[] = {
        {"overlong", QByteArray(1 << 20, 'x'), "TESTKEY",
         QStringLiteral("длиннее, чем допускает заголовок сеанса")},
        {"another key",
         {},
         "bob",
         QStringLiteral("подписан ключом 'TESTKEY', а не ключом узла 'bob'")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        gateB = makeGate(*B, path("tempB"), path("err"), 0); // asks anew
        B->exec(QStringLiteral("delete from %1.gbuf"));
        B->exec(QStringLiteral("update %1.node set KEYID = :K"), {{"K", c.nodeKey}});
        B->session->commit();
        B->log.clear();
        for (const QString &f : files("err"))
            QFile::remove(path("err") + u'/' + f);
        putSession(1, QStringLiteral("один"));
        writeBytes(file1, fileBytes(file1) + c.tail);
        gateB->ReceiveSessions(0);
        EXPECT_EQ(nodeValue(*B, "LASTINP", NodeOfA), 0);
        EXPECT_EQ(receivedTexts(), QStringList());
        EXPECT_EQ(requests(), (QList<QVariantList>{{2, ControlRecordText(true, 1)}}));
        EXPECT_EQ(files("err"), QStringList{"GT001002.001"});
        EXPECT_EQ(files("ab"), QStringList());
        EXPECT_EQ(
            B->log.filter(QStringLiteral("Прием сеанса 1 от узла 1: ")).filter(c.reason).size(), 1)
            << B->log.join('\n').toStdString();
    }
    B->exec(QStringLiteral("update %1.node set KEYID = 'TESTKEY'"));
    B->session->commit();
    putSession(1, QStringLiteral("один"));
    gateB->ReceiveSessions(0);
    EXPECT_EQ(nodeValue(*B, "LASTINP", NodeOfA), 1);
    EXPECT_EQ(receivedTexts(), QStringList{textXml(QStringLiteral("один"))});
}

TEST_F(GateFl, LinksPlantedInTheGateDirectoriesLeadNoWriteOrReadOutside) {
    const QString outside = path("outside.txt");
    writeBytes(outside, "чужой файл");
    // A link in the temporary directory under the next session's name, and one in the incoming
    // directory of B under a session's name.
    ASSERT_TRUE(QFile::link(outside, path("tempA") + QStringLiteral("/GT001002.001")));
    ASSERT_TRUE(QFile::link(outside, path("ab") + QStringLiteral("/GT001002.005")));
    queueText(QStringLiteral("текст"));
    A->session->commit();
    gateA->SendSessions(0);
    EXPECT_EQ(fileBytes(outside), QByteArray("чужой файл"));
    EXPECT_TRUE(QFileInfo(path("ab") + QStringLiteral("/GT001002.001")).isFile())
        << A->log.join('\n').toStdString();

    gateB->ReceiveSessions(0);
    EXPECT_EQ(receivedTexts(), QStringList{textXml(QStringLiteral("текст"))});
    EXPECT_EQ(fileBytes(outside), QByteArray("чужой файл"));
    EXPECT_TRUE(QFileInfo(path("ab") + QStringLiteral("/GT001002.005")).isSymLink())
        << "the link stays where it was planted";
    EXPECT_TRUE(B->log.contains(QStringLiteral("Прием сеансов от узла 1: файл ") + path("ab") +
                                QStringLiteral("/GT001002.005 является ссылкой и не принимается")))
        << B->log.join('\n').toStdString();
}

TEST_F(GateFl, AnUnreadOlderSessionOfTheSameNameIsNotReplaced) {
    // Session 4097 shares its file name with session 1, still unread in the directory.
    putSession(1, QStringLiteral("старый"));
    const QByteArray unread = fileBytes(path("ab") + QStringLiteral("/GT001002.001"));
    A->exec(QStringLiteral("update %1.node set LASTOUT = 4096"));
    queueText(QStringLiteral("новый"));
    A->session->commit();
    gateA->SendSessions(0);
    EXPECT_EQ(fileBytes(path("ab") + QStringLiteral("/GT001002.001")), unread);
    EXPECT_TRUE(A->log.join('\n').contains(
        QStringLiteral("Сеанс 4097 на узел 2 не выложен: в каталоге лежит непрочитанный сеанс 1")))
        << A->log.join('\n').toStdString();
    // The session waits numbered, without its file name, and goes out once the old one is read.
    EXPECT_EQ(A->rows(QStringLiteral("select SEANS, NAMEFILE from %1.gbuf where SEANS > 0")),
              (QList<QVariantList>{{4097, QVariant()}}));
    QFile::remove(path("ab") + QStringLiteral("/GT001002.001"));
    gateA->SendSessions(0);
    EXPECT_EQ(
        A->scalar(QStringLiteral("select NAMEFILE from %1.gbuf where SEANS = 4097")).toString(),
        QStringLiteral("GT001002.001"));
}

TEST_F(GateFl, AFailureWithOneNodeLeavesTheOthersServed) {
    QDir(dir.path()).mkdir(QStringLiteral("ac"));
    addNode(*A, 12, 3, path("ca"), path("ac"));
    // Node 2's directory holds an unread session 9 under the name of its next session.
    writeBytes(path("ab") + QStringLiteral("/GT001002.001"), QByteArray(18, ' ') + int9(9));
    queueText(QStringLiteral("на второй"));
    A->exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, SEANS, COUNTREC, KIND, VARLEN) "
                           "values (1, 12, 0, 1, 0, :V)"),
            {{"V", QString::fromLatin1("0" + str("TXT", 9) + int9(2) + "ok")}});
    A->session->commit();
    gateA->SendSessions(0);
    EXPECT_TRUE(A->log.join('\n').contains(
        QStringLiteral("Формирование сеансов для узла 2: Сеанс 1 на узел 2 не выложен")))
        << A->log.join('\n').toStdString();
    EXPECT_EQ(files("ac"), QStringList{"GT001003.001"}) << A->log.join('\n').toStdString();
}

// The program's gate works on a pooled session of its own: its commits leave the pending work
// of the shared session pending (SQLite lets one writer at a time, so there the gate waits).
TEST(GateFileSession, TheProgramsGateNeverCommitsTheSharedSessionsWork) {
    TestCrypt::Install();
    testdb::TestDatabase database;
    QTemporaryDir dir;
    TDM dm;
    DM->OSMain.open(database.database(), database.schema());
    server::installSchema(DM->OSMain);
    const auto exec = [](const QString &sql, const QVariantMap &binds = {}) {
        db::Query q(DM->OSMain, sql.arg(DM->OSMain.schema()));
        for (auto it = binds.cbegin(); it != binds.cend(); ++it)
            q.bind(it.key(), it.value());
        q.execute();
    };
    const QString out = dir.path() + QStringLiteral("/out");
    QDir(dir.path()).mkdir(QStringLiteral("out"));
    exec(QStringLiteral("insert into %1.node (ID_NODE, CODE, DIRINP, DIROUT) values (11, 2, :D, "
                        ":D)"),
         {{"D", out}});
    exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, SEANS, COUNTREC, KIND, VARLEN) values "
                        "(1, 11, 0, 1, 0, :V)"),
         {{"V", QString::fromLatin1("0" + str("TXT", 9) + int9(2) + "ok")}});
    DM->OSMain.commit();
    const int savedNode = OWNNODE;
    const QString savedTemp = TEMPDIR;
    OWNNODE = 1;
    TEMPDIR = dir.path();

    // Pending work of the clerk on the shared session.
    exec(QStringLiteral("insert into %1.spclass (ID_SPCLASS, CODE, TEXT) values (7, 7, 'p')"));
    {
        GateFile gate(DM->OSMain.schema());
        QStringList log;
        gate.SetLogSink([&log](const QString &line) { log << line; });
        gate.WorkSession().setLockTimeout(1);
        gate.Start();
        EXPECT_NE(&gate.WorkSession(), &DM->OSMain);
        gate.SendSessions(0);
        EXPECT_TRUE(DM->OSMain.inTransaction());
        const bool delivered = QFile::exists(out + QStringLiteral("/GT001002.001"));
        EXPECT_EQ(delivered, DM->OSMain.backend() == db::Backend::PostgreSQL)
            << log.join('\n').toStdString();
        DM->OSMain.rollback();
        gate.SendSessions(0);
        EXPECT_TRUE(QFile::exists(out + QStringLiteral("/GT001002.001")))
            << log.join('\n').toStdString();
    }
    EXPECT_EQ(
        db::Query(DM->OSMain)
            .scalar(QStringLiteral("select count(*) from %1.spclass").arg(DM->OSMain.schema()))
            .toInt(),
        0);
    OWNNODE = savedNode;
    TEMPDIR = savedTemp;
    DM->OSMain.close();
    TestCrypt::Uninstall();
}
