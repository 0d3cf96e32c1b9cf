// The IP exchange: each role against a scripted peer on a socket pair (the bytes on the wire,
// the handshake's refusals, resends and ignored frames, the socket's limits), and two
// installations exchanging over loopback TCP through the caller and the host.
#include "relay.h"
#include "seanstest.h"

#include "db/packages.h"
#include "db/pool.h"
#include "db/textroom.h"
#include "exchange/clntlist.h"
#include "exchange/gatebuf.h"
#include "exchange/gateip.h"
#include "exchange/tcpclnt.h"
#include "exchange/tcpserv.h"
#include "server/server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <future>
#include <limits>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace seanstest;

namespace {

constexpr int NodeOfB = 11; // at A: the node B (number 2)
constexpr int NodeOfA = 21; // at B: the node A (number 1)

QByteArray le32(qint32 v) {
    char b[4];
    qToLittleEndian(v, b);
    return QByteArray(b, 4);
}

// A handshake as a peer writes it, signed by the test plug-in.
struct Handshake {
    qint32 version = 0, sender = 2, receiver = 1, lastInp = 0, lastOut = 0;
    QByteArray keyId = "TESTKEY";
    int signatureLength = 64;
    int flipByte = -1; // a byte of the signed part changed after signing
    QByteArray bytes() const {
        QByteArray signedPart =
            int9(version) + int9(sender) + int9(receiver) + int9(lastInp) + int9(lastOut);
        const QByteArray signature =
            TestCrypt::SignatureOf(signedPart.constData(), 45, signatureLength);
        if (flipByte >= 0)
            signedPart[flipByte] = signedPart[flipByte] == '0' ? '1' : '0';
        return signedPart + str(keyId, 32) + int9(signatureLength) + signature;
    }
};

// The frames of a byte stream after the tag and handshake: their session numbers, up to -1.
QList<qint32> frameNumbers(const QByteArray &stream, qsizetype from) {
    QList<qint32> numbers;
    qsizetype pos = from;
    while (pos + 4 <= stream.size()) {
        const qint32 n = qFromLittleEndian<qint32>(stream.constData() + pos);
        numbers << n;
        if (n == -1)
            break;
        const qint32 h = qFromLittleEndian<qint32>(stream.constData() + pos + 4);
        const qint32 b = qFromLittleEndian<qint32>(stream.constData() + pos + 8);
        pos += 12 + h + b;
    }
    return numbers;
}

// A count of bytes as the gate's lines write it after "из" or "допустимых".
QString bytesOf(qint64 n) {
    return RuCount(n, QStringLiteral("байта"), QStringLiteral("байт"), QStringLiteral("байт"));
}

// The line of a frame of a session from node 1 refused at its head for the body it announces.
QString frameRefused(qint32 seans, qint32 body) {
    return QStringLiteral("Исключение Кадр сеанса %1 от узла 1 объявляет %2, больше допустимых %3: "
                          "сессия связи прервана")
        .arg(seans)
        .arg(RuCount(qint64(body) + 200, QStringLiteral("байт"), QStringLiteral("байта"),
                     QStringLiteral("байт")),
             bytesOf(qint64(256) << 20));
}

// Log lines gathered from several threads.
struct LogBox {
    QMutex mutex;
    QStringList lines;
    void add(const QString &line) {
        QMutexLocker g(&mutex);
        lines << line;
    }
    QString text() {
        QMutexLocker g(&mutex);
        return lines.join(u'\n');
    }
    bool has(const QString &line) {
        QMutexLocker g(&mutex);
        return lines.contains(line);
    }
    int count(const QString &prefix) {
        QMutexLocker g(&mutex);
        int n = 0;
        for (const QString &l : std::as_const(lines))
            n += l.startsWith(prefix);
        return n;
    }
    // Waits (bounded) until a line starting with the prefix has been logged n times.
    bool waitFor(const QString &prefix, int n = 1, int ms = 5000) {
        QElapsedTimer t;
        t.start();
        while (count(prefix) < n) {
            if (t.elapsed() > ms)
                return false;
            QThread::msleep(10);
        }
        return true;
    }
};

class GateIp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server::registerPackages();
        A = new Installation(1);
        B = new Installation(2);
        for (Installation *i : {A, B}) {
            i->exec(QStringLiteral("insert into %1.srec (ID_SREC, CODE, TEXT) values (20, 20, "
                                   "'T')"));
            i->exec(QStringLiteral("insert into %1.nrec (LETTER, ID_SREC) values ('TXT', 20)"));
            i->session->commit();
        }
    }
    static void TearDownTestSuite() {
        delete A;
        delete B;
        A = B = nullptr;
    }
    void SetUp() override {
        TestCrypt::Install();
        ASSERT_TRUE(dir.isValid());
        A->clear();
        B->clear();
        addNode(*A, NodeOfB, 2);
        addNode(*B, NodeOfA, 1);
        A->session->commit();
        B->session->commit();
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    }
    void TearDown() override {
        for (int fd : pair)
            if (fd >= 0)
                ::close(fd);
        A->session->rollback();
        B->session->rollback();
        TestCrypt::Uninstall();
    }

    static void addNode(Installation &i, int id, int code, const QString &keyId = "TESTKEY") {
        // Plain sessions: the frames the tests write by hand are not enciphered.
        i.exec(QStringLiteral("insert into %1.node (ID_NODE, CODE, CONNECTTYPE, ISCALL, ADDRESS, "
                              "PORT, KEYID, ISCRYP) values (:ID, :CODE, 1, 1, '127.0.0.1', 1, :K, "
                              "0)"),
               {{"ID", id}, {"CODE", code}, {"K", keyId}});
    }
    static void setNode(Installation &i, const QString &assignments) {
        i.exec(QStringLiteral("update %1.node set ") + assignments);
        i.session->commit();
    }
    static int nodeValue(Installation &i, const char *column) {
        return i
            .scalar(QStringLiteral("select ") + QLatin1String(column) +
                    QStringLiteral(" from %1.node"))
            .toInt();
    }
    // An outgoing text row of the installation to its node, pending or of a session.
    static void queueText(Installation &i, const QString &text, int seans = 0) {
        const int node = &i == A ? NodeOfB : NodeOfA;
        i.exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, SEANS, COUNTREC, KIND, VARLEN) "
                              "values (1, :N, :S, 1, 0, :V)"),
               {{"N", node},
                {"S", seans},
                {"V", QStringLiteral("0") + QString::fromLatin1(str("TXT", 9)) +
                          QString::fromLatin1(int9(oem(text).size())) + text}});
        i.session->commit();
    }
    static QStringList receivedTexts(Installation &i) {
        QStringList out;
        for (const auto &row :
             i.rows(QStringLiteral("select VARLENXML from %1.gbuf where IO = 2 order by ID_GBUF")))
            out << row[0].toString();
        return out;
    }
    static QString textXml(const QString &text) {
        return QStringLiteral("<DATAREC><DATA><BUFFER>") + text +
               QStringLiteral("</BUFFER></DATA><DATATYPE>TXT</DATATYPE></DATAREC>");
    }
    // Session n carrying one text.
    static Packet textPacket(int sender, int receiver, int seans, const QString &text) {
        Packet p;
        p.sender = sender;
        p.receiver = receiver;
        p.seans = seans;
        p.count = 1;
        p.records = DataRecord("TXT", oem(text));
        return p;
    }
    // Its header line with its sender's signature of it, as the session carries them.
    static QByteArray signedHeaderOf(const Packet &p) {
        const QByteArray packet = MakePacket(p);
        const int line = p.version.isEmpty() ? 47 : 77;
        // After the checksum line and the body's signature block.
        return packet.left(line) + packet.mid(line + 18 + 32 + 9 + 64, 32 + 9 + 128);
    }
    // A frame of session n carrying one text.
    static QByteArray frame(int sender, int receiver, int seans, const QString &text) {
        const Packet p = textPacket(sender, receiver, seans, text);
        const QByteArray packet = MakePacket(p);
        const qint32 body = qint32(p.records.size());
        return le32(seans) + le32(qint32(packet.size()) - body) + le32(body) + packet;
    }

    IpGateOptions options(bool host = false) const {
        IpGateOptions o;
        o.ReadTimeoutMs = 2000;
        o.HostMode = host;
        return o;
    }
    // A gate of the installation on its own test session, already open.
    std::unique_ptr<GateIP> gate(Installation &i, LogBox &log, bool host = false,
                                 ExchangeSettings settings = {}) {
        if (settings.Schema.isEmpty())
            settings = i.settings;
        auto g =
            std::make_unique<GateIP>(sessionOf(i), nullptr, settings, options(host), &i.caches);
        g->SetLogSink([&log](const QString &line) { log.add(line); });
        g->SetSocket(pair[0]);
        return g;
    }
    // B's host side (without the node lock) on the socket pair, with the read time-out given.
    std::unique_ptr<GateIP> hostWithin(LogBox &log, int readTimeoutMs) {
        IpGateOptions o = options(false);
        o.ReadTimeoutMs = readTimeoutMs;
        auto g = std::make_unique<GateIP>(sessionOf(*B), nullptr, B->settings, o, &B->caches);
        g->SetLogSink([&log](const QString &line) { log.add(line); });
        g->SetSocket(pair[0]);
        return g;
    }
    static std::shared_ptr<db::Session> sessionOf(Installation &i) {
        return std::shared_ptr<db::Session>(i.session.get(), [](db::Session *) {});
    }
    // A fresh socket pair in place of the one used.
    bool newPair() {
        ::close(pair[0]);
        ::close(pair[1]);
        return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0;
    }
    // Runs A's caller against what the script wrote; answers what A sent.
    QByteArray runCaller(LogBox &log, const QByteArray &script, bool *ok = nullptr) {
        WriteAll(pair[1], script);
        auto g = gate(*A, log);
        g->SetPeerCode(2);
        const bool result = g->RunCaller();
        if (ok)
            *ok = result;
        g.reset();
        ::shutdown(pair[0], SHUT_RDWR);
        return ReadAll(pair[1]);
    }
    // Runs B's host side against what the script wrote; answers what B sent.
    QByteArray runHost(LogBox &log, const QByteArray &script, bool *ok = nullptr,
                       bool hostMode = false) {
        WriteAll(pair[1], script);
        auto g = gate(*B, log, hostMode);
        const bool result = g->RunHost();
        if (ok)
            *ok = result;
        g.reset();
        ::shutdown(pair[0], SHUT_RDWR);
        return ReadAll(pair[1]);
    }

    QTemporaryDir dir;
    int pair[2] = {-1, -1};
    static Installation *A;
    static Installation *B;
};

Installation *GateIp::A = nullptr;
Installation *GateIp::B = nullptr;

TEST_F(GateIp, BothUpToDateSendTagsHandshakesAndEndMarksOnly) {
    setNode(*A, "LASTINP = 4, LASTOUT = 6");
    setNode(*B, "LASTINP = 6, LASTOUT = 4");
    LogBox callerLog;
    bool ok = false;
    const QByteArray fromCaller =
        runCaller(callerLog, IpOpeningTag + Handshake{0, 2, 1, 6, 4}.bytes() + le32(-1), &ok);
    EXPECT_TRUE(ok) << callerLog.text().toStdString();
    // Opening tag, handshake (version, own node, peer, last received, last sent, key, length,
    // signature), the end of sessions and the closing tag.
    const QByteArray signedPart = "        0        1        2        4        6";
    EXPECT_EQ(fromCaller, IpOpeningTag + signedPart + str("TESTKEY", 32) + int9(64) +
                              TestCrypt::SignatureOf(signedPart.constData(), 45, 64) + le32(-1) +
                              IpClosingTag);
    EXPECT_TRUE(callerLog.has("Узел 2: принят сеанс 6 отправлен сеанс 4"));
    EXPECT_TRUE(callerLog.has("Нет новых сеансов для отправки на узел 2"));
    EXPECT_TRUE(callerLog.has("Отправка сеансов завершена"));
    EXPECT_TRUE(callerLog.has("Успешное завершение сессии"));

    ASSERT_TRUE(newPair());
    LogBox hostLog;
    TestCrypt::signCalls = 0;
    const QByteArray fromHost = runHost(
        hostLog, IpOpeningTag + Handshake{0, 1, 2, 4, 6}.bytes() + le32(-1) + IpClosingTag, &ok);
    EXPECT_TRUE(ok) << hostLog.text().toStdString();
    const QByteArray hostSigned = "        0        2        1        6        4";
    EXPECT_EQ(fromHost, IpOpeningTag + hostSigned + str("TESTKEY", 32) + int9(64) +
                            TestCrypt::SignatureOf(hostSigned.constData(), 45, 64) + le32(-1));
    EXPECT_TRUE(hostLog.has("Входящее соединение, инициированное узлом 1"));
    EXPECT_TRUE(hostLog.has("Успешно завершена сессия связи с узлом 1"));
}

TEST_F(GateIp, RefusedHandshakesSendNothingAndMoveNoCounter) {
    setNode(*A, "LASTINP = 3, LASTOUT = 5");
    queueText(*A, QStringLiteral("ждет"));
    struct Case {
        const char *what;
        QByteArray script;
        QString keyId; // A's KEYID of the node
        QString message;
    };
    auto hs = [](Handshake h) { return IpOpeningTag + h.bytes(); };
    Handshake badNumber;
    QByteArray notNumber = Handshake{}.bytes();
    notNumber[20] = 'x';
    const QList<Case> cases = {
        {"wrong tag", QByteArray("TARVOLTINE_1.09_IP", 19), "TESTKEY",
         QStringLiteral("Получена сигнатура 'TARVOLTINE_1.09_IP") + QChar(0) +
             QStringLiteral("' вместо 'TARVOLTINE_1.10_IP'")},
        {"version", hs({2, 2, 1, 5, 3}), "TESTKEY",
         "Визави использует несовместимый IP-шлюз версии: 2"},
        {"shown header too long", hs({1, 2, 1, 5, 3}) + int9(100000), "TESTKEY", {}},
        {"addressee", hs({0, 2, 7, 5, 3}), "TESTKEY",
         "Ошибка адресации входящего соединения: нас считают узлом 7"},
        {"another node answers", hs({0, 9, 1, 5, 3}), "TESTKEY",
         "Ошибка адресации: вызван узел 2, ответил узел 9"},
        {"not a number", IpOpeningTag + notNumber, "TESTKEY",
         QStringLiteral("Ошибка формата заголовка хэндшейка: '") +
             QString::fromLatin1(notNumber.left(86)) + u'\''},
        {"signature too long", hs({0, 2, 1, 5, 3, "TESTKEY", 4096}), "TESTKEY", {}},
        {"another key", hs({0, 2, 1, 5, 3}), "OTHERKEY",
         "Подпись хэндшейка узла 2 не прошла проверку: bad key"},
        {"changed byte", hs({0, 2, 1, 5, 3, "TESTKEY", 64, 40}), "TESTKEY",
         "Подпись хэндшейка узла 2 не прошла проверку: bad signature"},
        {"no key id", hs({0, 2, 1, 5, 3}), "",
         "Для узла 2 не задан ID ключа для проверки хэндшейка"},
        {"played again", hs({0, 2, 1, 5, 2}), "TESTKEY",
         "Хэндшейк узла 2 отклонен: узел сообщает об отправленном сеансе 2, а от него уже принят "
         "сеанс 3. Это повтор записанного хэндшейка или узел восстановлен из копии"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        setNode(*A, QStringLiteral("KEYID = '%1'").arg(c.keyId));
        ASSERT_TRUE(newPair());
        LogBox log;
        bool ok = true;
        const QByteArray sent = runCaller(log, c.script, &ok);
        EXPECT_FALSE(ok);
        const QString expected =
            c.message.isEmpty() ? QStringLiteral("Исключение Ошибка формата заголовка хэндшейка: '")
                                : QStringLiteral("Исключение ") + c.message;
        EXPECT_EQ(log.count(expected), 1) << log.text().toStdString();
        // Nothing after the caller's own tag and handshake.
        EXPECT_LE(sent.size(), 19 + 86 + 128);
        EXPECT_EQ(nodeValue(*A, "LASTOUT"), 5);
        EXPECT_EQ(nodeValue(*A, "LASTINP"), 3);
        EXPECT_EQ(A->scalar("select count(*) from %1.gbuf where SEANS <> 0").toInt(), 0);
    }
}

// A handshake recorded from a node and played to the host after the node's later sessions were
// received gets the host's handshake (so that a node restored from a copy learns where to go on)
// and no session: its counter of sessions sent is behind the host's. The refusal says what the
// administrator does if the node does not come back in step.
TEST_F(GateIp, TheHostRefusesAHandshakePlayedAgain) {
    setNode(*B, "LASTINP = 5, LASTOUT = 2");
    queueText(*B, QStringLiteral("ждет"));
    LogBox log;
    bool ok = true;
    const QByteArray sent =
        runHost(log, IpOpeningTag + Handshake{0, 1, 2, 0, 4}.bytes() + le32(-1), &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.has("Исключение Хэндшейк узла 1 отклонен: узел сообщает об отправленном "
                        "сеансе 4, а от него уже принят сеанс 5. Это повтор записанного "
                        "хэндшейка или узел восстановлен из копии; восстановленный узел "
                        "выравнивает свой счетчик по хэндшейку этого узла при обмене, а если "
                        "отказ повторяется, установите на узле 1 в списке узлов \"Шлюзование\" "
                        "для узла 2 счетчик отправленных сеансов не меньше 5"))
        << log.text().toStdString();
    const QByteArray hostSigned = "        0        2        1        5        2";
    EXPECT_EQ(sent, IpOpeningTag + hostSigned + str("TESTKEY", 32) + int9(64) +
                        TestCrypt::SignatureOf(hostSigned.constData(), 45, 64))
        << "the handshake and no session";
    EXPECT_EQ(nodeValue(*B, "LASTOUT"), 2);
    EXPECT_EQ(nodeValue(*B, "LASTINP"), 5);
    EXPECT_EQ(B->scalar("select count(*) from %1.gbuf where SEANS <> 0").toInt(), 0);
}

// A call recorded on the wire in which the caller sent no session, played to the host again, is
// taken for the caller: the host sends its waiting session, enciphered for a node that enciphers,
// so the replay gets no text of it, and the real node still gets that session at its next call.
// Once the real node has sent a session (its acknowledgement travels in one), the recording is
// behind and gets the host's handshake alone.
TEST_F(GateIp, AReplayedCallGetsOnlyEncipheredSessionsTheRealNodeGetsAgain) {
    setNode(*B, "ISCRYP = 1, LASTINP = 3");
    queueText(*B, QStringLiteral("платеж получателю Тайнову"));
    const QByteArray recorded =
        IpOpeningTag + Handshake{0, 1, 2, 0, 3}.bytes() + le32(-1) + IpClosingTag;
    // Where the host's handshake ends: its tag, signed fields, key and the signature's length,
    // and of version 1 the header it shows.
    const auto afterHandshake = [](const QByteArray &sent) {
        const qsizetype at = IpOpeningTag.size() + 45 + 32;
        const qsizetype end = at + 9 + sent.mid(at, 9).trimmed().toInt();
        return sent.mid(IpOpeningTag.size(), 9).trimmed() == "1"
                   ? end + 9 + sent.mid(end, 9).trimmed().toInt()
                   : end;
    };
    LogBox replayLog;
    bool ok = false;
    const QByteArray toReplay = runHost(replayLog, recorded, &ok);
    EXPECT_TRUE(ok) << replayLog.text().toStdString();
    EXPECT_EQ(frameNumbers(toReplay, afterHandshake(toReplay)), (QList<qint32>{1, -1}));
    EXPECT_FALSE(toReplay.contains(oem(QStringLiteral("Тайнову"))));
    EXPECT_EQ(nodeValue(*B, "LASTOUT"), 1);

    ASSERT_TRUE(newPair());
    LogBox realLog;
    const QByteArray toReal = runHost(realLog, recorded, &ok);
    EXPECT_TRUE(ok) << realLog.text().toStdString();
    EXPECT_EQ(frameNumbers(toReal, afterHandshake(toReal)), (QList<qint32>{1, -1}));

    // The real node's next session acknowledges session 1.
    Packet ack;
    ack.sender = 1;
    ack.receiver = 2;
    ack.seans = 4;
    ack.count = 1;
    ack.crypt = true;
    ack.records = ControlRecordText(false, 1).toLatin1() + "\r\n";
    const QByteArray packet = MakePacket(ack);
    const qint32 body = qint32(ack.records.size()) + 9;
    ASSERT_TRUE(newPair());
    LogBox ackLog;
    runHost(ackLog,
            IpOpeningTag + Handshake{0, 1, 2, 1, 4}.bytes() + le32(4) +
                le32(qint32(packet.size()) - body) + le32(body) + packet + le32(-1) + IpClosingTag,
            &ok);
    EXPECT_TRUE(ok) << ackLog.text().toStdString();
    EXPECT_EQ(B->scalar("select count(*) from %1.gbuf where IO = 1 and SEANS = 1").toInt(), 0);

    ASSERT_TRUE(newPair());
    LogBox lateLog;
    const QByteArray late = runHost(lateLog, recorded, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(late.size(), afterHandshake(late)) << "the handshake and no session";
    EXPECT_EQ(lateLog.count("Исключение Хэндшейк узла 1 отклонен"), 1)
        << lateLog.text().toStdString();
    EXPECT_EQ(nodeValue(*B, "LASTOUT"), 1);
}

// The host breaks the exchange before a session it reports sent comes (it refuses to send one this
// node acknowledged before its database went back to a copy): the caller's log says what to do,
// once while the same session is missing.
TEST_F(GateIp, ACallerWhoseHostBreaksBeforeASessionItSentSaysWhatToDo) {
    setNode(*A, "LASTINP = 3, LASTOUT = 5");
    const QString line = QStringLiteral(
        "Узел 2 сообщил об отправленном сеансе 6, но не передал сеанс 4: если узел 2 уже не хранит "
        "его (сеанс квитован этим узлом до восстановления его базы из резервной копии), установите "
        "в списке узлов \"Шлюзование\" для узла 2 счетчик принятых сеансов, названный в журнале "
        "узла 2");
    for (int call = 0; call < 2; ++call) {
        if (call > 0) {
            ASSERT_TRUE(newPair());
        }
        LogBox log;
        bool ok = true;
        runCaller(log, IpOpeningTag + Handshake{0, 2, 1, 5, 6}.bytes(), &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(log.count(line), call == 0 ? 1 : 0) << log.text().toStdString();
    }
}

// A node whose database went back to a copy: its counter of sessions sent moves up to what the
// peer's handshake says it received, so its next session has a number the peer takes; sessions
// the peer misses that are gone from the gate buffer end the exchange with what to do. A peer
// that claims a session never sent to it, by the record beside the database, moves nothing.
TEST_F(GateIp, ANodeRestoredFromACopyComesBackInStepByThePeersHandshake) {
    RecordSessionsSent(B->settings, 1, 5); // sent before the copy was put back
    setNode(*B, "LASTINP = 0, LASTOUT = 2");
    queueText(*B, QStringLiteral("после восстановления"));
    LogBox log;
    bool ok = false;
    const QByteArray sent = runHost(
        log, IpOpeningTag + Handshake{0, 1, 2, 5, 0}.bytes() + le32(-1) + IpClosingTag, &ok);
    EXPECT_TRUE(ok) << log.text().toStdString();
    EXPECT_TRUE(log.has("Узел 1 уже принял сеанс 5, а счетчик отправленных ему сеансов стоял на 2 "
                        "(база восстановлена из копии?): счетчик передвинут на 5"))
        << log.text().toStdString();
    EXPECT_EQ(frameNumbers(sent, 19 + 86 + 64), (QList<qint32>{6, -1}));
    EXPECT_EQ(nodeValue(*B, "LASTOUT"), 6);

    // The other way: the peer has received only session 3 of the 6, and 4 is gone.
    ASSERT_TRUE(newPair());
    LogBox behind;
    runHost(behind, IpOpeningTag + Handshake{0, 1, 2, 3, 0}.bytes() + le32(-1) + IpClosingTag, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(behind.count("Исключение Узел 1 ждет "
                           "сеанс 4, который им уже квитован и удален из буфера шлюза (база узла "
                           "восстановлена из копии?): установите на узле 1 в списке узлов "
                           "\"Шлюзование\" для узла 2 счетчик принятых сеансов 5"),
              1)
        << behind.text().toStdString();
    EXPECT_EQ(nodeValue(*B, "LASTOUT"), 6);

    for (const qint32 claimed : {7, 999999999}) {
        ASSERT_TRUE(newPair());
        LogBox ahead;
        runHost(ahead,
                IpOpeningTag + Handshake{0, 1, 2, claimed, 0}.bytes() + le32(-1) + IpClosingTag,
                &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(ahead.count(QStringLiteral("Исключение Узел 1 сообщает, что принял сеанс %1, а "
                                             "ему отправлены сеансы только по 6: счетчик "
                                             "отправленных ему сеансов не изменен, сессия связи "
                                             "прервана")
                                  .arg(claimed)),
                  1)
            << ahead.text().toStdString();
        EXPECT_EQ(nodeValue(*B, "LASTOUT"), 6);
    }
}

// A node put back whole has lost its record of the sessions sent with its database. The host
// keeps the header of the last session it loaded from the node as the node signed it, and shows
// it in its handshake to the node's call that claims fewer sessions sent; the node takes its own
// signature of that session as proof and goes on after it. Any other header moves nothing.
TEST_F(GateIp, AHostShowsACallerBehindTheHeaderOfItsLastSessionAsTheCallerSignedIt) {
    LogBox log;
    bool ok = false;
    runHost(log,
            IpOpeningTag + Handshake{0, 1, 2, 0, 2}.bytes() +
                frame(1, 2, 1, QStringLiteral("один")) + frame(1, 2, 2, QStringLiteral("два")) +
                le32(-1) + IpClosingTag,
            &ok);
    ASSERT_TRUE(ok) << log.text().toStdString();
    ASSERT_TRUE(newPair());
    LogBox behind;
    TestCrypt::signCalls = 0;
    const QByteArray sent =
        runHost(behind, IpOpeningTag + Handshake{0, 1, 2, 0, 1}.bytes() + le32(-1), &ok);
    EXPECT_FALSE(ok);
    const QByteArray signedPart = int9(1) + int9(2) + int9(1) + int9(2) + int9(0);
    const QByteArray two = signedHeaderOf(textPacket(1, 2, 2, QStringLiteral("два")));
    EXPECT_EQ(sent, IpOpeningTag + signedPart + str("TESTKEY", 32) + int9(64) +
                        TestCrypt::SignatureOf(signedPart.constData(), 45, 64) + int9(two.size()) +
                        two);
    EXPECT_EQ(behind.count("Исключение Хэндшейк узла 1 отклонен"), 1)
        << behind.text().toStdString();
}

TEST_F(GateIp, ACallerPutBackWholeGoesOnPastASessionTheHostShowsSignedByIt) {
    const auto shown = [](const QByteArray &header) {
        return IpOpeningTag + Handshake{1, 2, 1, 6, 0}.bytes() + int9(header.size()) + header;
    };
    const QByteArray six = signedHeaderOf(textPacket(1, 2, 6, QStringLiteral("шесть")));
    QByteArray otherKey = six, changed = six;
    otherKey.replace(47, 32, str("OTHERKEY", 32));
    changed[47 + 32 + 9 + 5] = char(changed[47 + 32 + 9 + 5] ^ 1);
    const struct {
        const char *what;
        QByteArray header;
    } refused[] = {{"another session", signedHeaderOf(textPacket(1, 2, 5, QStringLiteral("пять")))},
                   {"the host's own", signedHeaderOf(textPacket(2, 1, 6, QStringLiteral("шесть")))},
                   {"another key", otherKey},
                   {"a changed signature", changed}};
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(newPair());
        LogBox log;
        bool ok = true;
        runCaller(log, shown(c.header), &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(log.count("Исключение Узел 2 сообщает, что принял сеанс 6, а ему отправлены "
                            "сеансы только по 0"),
                  1)
            << log.text().toStdString();
        EXPECT_EQ(nodeValue(*A, "LASTOUT"), 0);
        EXPECT_EQ(SessionsSentThrough(A->settings, 2, 0), 0);
    }

    ASSERT_TRUE(newPair());
    queueText(*A, QStringLiteral("после восстановления"));
    LogBox log;
    bool ok = false;
    TestCrypt::signCalls = 0;
    const QByteArray sent = runCaller(log, shown(six) + le32(-1), &ok);
    EXPECT_TRUE(ok) << log.text().toStdString();
    EXPECT_TRUE(log.has("Узел 2 показал заголовок сеанса 6 этого узла с его подписью, а ему "
                        "отправлены сеансы только по 0 (установка восстановлена из копии?): сеанс "
                        "6 считается отправленным"))
        << log.text().toStdString();
    EXPECT_TRUE(log.has("Узел 2 уже принял сеанс 6, а счетчик отправленных ему сеансов стоял на 0 "
                        "(база восстановлена из копии?): счетчик передвинут на 6"));
    EXPECT_EQ(frameNumbers(sent, 19 + 86 + 64), (QList<qint32>{7, -1}));
    EXPECT_EQ(nodeValue(*A, "LASTOUT"), 7);
}

// The caller shows the header the same way to a host found behind at the last call, once: a
// host of gate version 0 refuses that call alone.
TEST_F(GateIp, ACallerShowsAHostFoundBehindTheHeaderOfItsLastSession) {
    setNode(*A, "LASTINP = 3, LASTOUT = 0");
    const QByteArray three = signedHeaderOf(textPacket(2, 1, 3, QStringLiteral("три")));
    A->exec(QStringLiteral("insert into %1.ghead (ID_NODE, SEANS, HEAD) values (:N, 3, :H)"),
            {{"N", NodeOfB}, {"H", three}});
    A->session->commit();
    const QByteArray behind = IpOpeningTag + Handshake{0, 2, 1, 0, 1}.bytes();
    // The host found behind; again; a host that closes the call after the caller's handshake.
    const QList<QByteArray> scripts = {behind, behind, IpOpeningTag, IpOpeningTag};
    QList<QByteArray> versions;
    for (int call = 0; call < scripts.size(); ++call) {
        ASSERT_TRUE(newPair());
        LogBox log;
        bool ok = true;
        TestCrypt::signCalls = 0;
        const QByteArray sent = runCaller(log, scripts[call], &ok);
        EXPECT_FALSE(ok);
        versions << sent.mid(19, 9);
        if (call == 1) {
            EXPECT_EQ(sent.mid(19 + 86 + 64), int9(three.size()) + three);
        }
    }
    EXPECT_EQ(versions.mid(1), (QList<QByteArray>{int9(1), int9(1), int9(0)}));
}

// A session the host receives that does not load ends the exchange there, as it ends the
// caller's: the host sends none of its own sessions and its counter stays. The same session
// refused again at the node's next calls is not told again.
TEST_F(GateIp, TheHostEndsTheExchangeWhenAReceivedSessionFails) {
    queueText(*B, QStringLiteral("ждет"));
    Packet poison;
    poison.sender = 1;
    poison.receiver = 2;
    poison.seans = 1;
    poison.count = 1;
    poison.records = DataRecord("ZZZ", "x");
    const QByteArray packet = MakePacket(poison);
    const QByteArray poisonFrame = le32(1) + le32(qint32(packet.size() - poison.records.size())) +
                                   le32(qint32(poison.records.size())) + packet;
    LogBox log;
    bool ok = true;
    const QByteArray sent =
        runHost(log,
                IpOpeningTag + Handshake{0, 1, 2, 0, 2}.bytes() + poisonFrame +
                    frame(1, 2, 2, QStringLiteral("два")) + le32(-1) + IpClosingTag,
                &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(log.count("Исключение Прием сеанса 1 от узла 1: Отсутствует класс приема с типом "
                        "ZZZ. Сеанс не загружен, счетчик принятых сеансов не изменен. Сессия "
                        "связи с узлом 1 прервана"),
              1)
        << log.text().toStdString();
    EXPECT_FALSE(log.text().contains(QStringLiteral("завершающая сигнатура")));
    EXPECT_EQ(sent.size(), 19 + 86 + 64) << "the handshake, no session and no end marker";
    EXPECT_EQ(nodeValue(*B, "LASTOUT"), 0);
    EXPECT_EQ(nodeValue(*B, "LASTINP"), 0);
    EXPECT_EQ(receivedTexts(*B), QStringList());
    EXPECT_EQ(B->scalar("select count(*) from %1.gbuf where SEANS <> 0").toInt(), 0);

    for (int call = 2; call <= 3; ++call) {
        ASSERT_TRUE(newPair());
        runHost(log,
                IpOpeningTag + Handshake{0, 1, 2, 0, 2}.bytes() + poisonFrame +
                    frame(1, 2, 2, QStringLiteral("два")) + le32(-1) + IpClosingTag,
                &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(log.count("Прием сеанса 1"), call);
    }
    EXPECT_EQ(log.count("Исключение "), 1) << log.text().toStdString();
    EXPECT_EQ(nodeValue(*B, "LASTINP"), 0);
}

// A message comes within one read time-out for every started 64 KiB, however its bytes come:
// a peer that sends a byte now and then, each within the time-out, is cut off all the same,
// whether it trickles its opening tag and handshake or, authenticated, a session's frame.
TEST_F(GateIp, AMessageTrickledAByteAtATimeIsCutOff) {
    const QByteArray handshake = IpOpeningTag + Handshake{0, 1, 2, 0, 0}.bytes();
    const QByteArray aFrame = frame(1, 2, 1, QStringLiteral("по байту"));
    // A large frame has sixteen read time-outs at most, however large it is.
    const QByteArray largeHead = le32(1) + le32(200) + le32(200 << 20);
    const struct {
        const char *what;
        QByteArray fast, slow;
        qint64 size;
        const char *seconds;
        int withinMs;
    } cases[] = {{"handshake", {}, handshake, 105, "0.3", 2000},
                 {"frame", handshake, aFrame, 12, "0.3", 2000},
                 {"a frame of 200 MiB", handshake + largeHead, QByteArray(4000, 'x'),
                  12 + 200 + (200 << 20), "4.8", 8000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(newPair());
        WriteAll(pair[1], c.fast);
        std::atomic<bool> stop{false};
        std::thread slow([&] {
            for (const char byte : c.slow) {
                if (stop || ::send(pair[1], &byte, 1, MSG_NOSIGNAL) != 1)
                    return;
                QThread::msleep(40);
            }
        });
        LogBox log;
        auto g = hostWithin(log, 300);
        QElapsedTimer t;
        t.start();
        EXPECT_FALSE(g->RunHost());
        EXPECT_LT(t.elapsed(), c.withinMs);
        stop = true;
        slow.join();
        EXPECT_EQ(log.count(QStringLiteral("Исключение Таймаут на связи с узлом %1: сообщение из "
                                           "%2 не передано за %3 с, узел передает или "
                                           "принимает данные слишком медленно")
                                .arg(c.fast.isEmpty() ? 0 : 1)
                                .arg(bytesOf(c.size), QLatin1String(c.seconds))),
                  1)
            << log.text().toStdString();
        EXPECT_EQ(nodeValue(*B, "LASTINP"), 0);
    }
}

// A signed-in peer that keeps sending frames the host reads and drops (not the session expected)
// is cut off once they pass a thousand frames.
TEST_F(GateIp, APeerStreamingFramesThatAreDroppedIsCutOff) {
    const QByteArray handshake = IpOpeningTag + Handshake{0, 1, 2, 0, 0}.bytes();
    // A frame: its number and two lengths, then the session's bytes, which the budget counts.
    const QByteArray stray = frame(1, 2, 9, QStringLiteral("мимо"));
    const auto bytes = [](qint64 n) {
        return RuCount(n, QStringLiteral("байт"), QStringLiteral("байта"), QStringLiteral("байт"));
    };
    const struct {
        const char *what;
        QByteArray frames;
        int dropped; // frames read and dropped before the cut
        QString line;
    } cases[] = {
        {"a thousand and one frames", stray.repeated(1001), 1000,
         QStringLiteral("уже 1001 (") + bytes(1001 * (stray.size() - 12)) + u')'},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(newPair());
        const QByteArray stream = handshake + c.frames;
        std::thread peer([&] {
            for (qsizetype done = 0; done < stream.size();) {
                const ssize_t n = ::send(pair[1], stream.constData() + done,
                                         size_t(stream.size() - done), MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                done += n;
            }
        });
        LogBox log;
        auto g = gate(*B, log, false);
        EXPECT_FALSE(g->RunHost());
        g.reset();
        ::shutdown(pair[0], SHUT_RDWR);
        peer.join();
        EXPECT_EQ(log.count(QStringLiteral("Пришел сеанс 9 вместо ожидаемого 1 -- ИГНОРИРОВАН!")),
                  c.dropped);
        EXPECT_EQ(log.count(QStringLiteral("Исключение Пришел сеанс 9 вместо ожидаемого 1, а "
                                           "сеансов не по порядку от узла 1 в этой сессии связи ") +
                            c.line + QStringLiteral(": сессия связи прервана")),
                  1)
            << log.text().right(2000).toStdString();
        EXPECT_EQ(nodeValue(*B, "LASTINP"), 0);
        EXPECT_EQ(receivedTexts(*B), QStringList());
    }
}

// A frame announcing more than the gate takes (256 MiB) is refused at its head, the session
// expected or not: none of its bytes is waited for.
TEST_F(GateIp, AFrameAnnouncingMoreThanTheGateTakesIsRefusedAtItsHead) {
    const QByteArray handshake = IpOpeningTag + Handshake{0, 1, 2, 0, 0}.bytes();
    const struct {
        qint32 seans, body;
    } cases[] = {{1, std::numeric_limits<qint32>::max()}, {9, 300 << 20}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seans);
        ASSERT_TRUE(newPair());
        WriteAll(pair[1], handshake + le32(c.seans) + le32(200) + le32(c.body) + "x");
        LogBox log;
        auto g = hostWithin(log, 30000);
        QElapsedTimer t;
        t.start();
        EXPECT_FALSE(g->RunHost());
        EXPECT_LT(t.elapsed(), 10000) << "not waited for";
        EXPECT_EQ(log.count(frameRefused(c.seans, c.body)), 1) << log.text().toStdString();
        EXPECT_EQ(nodeValue(*B, "LASTINP"), 0);
    }
}

TEST_F(GateIp, ACyrillicKeyIdChecksTheHandshakeInBothRoles) {
    // The plug-in knows its keys by their ids in code page 866, as sessions carry them.
    const QString key = QStringLiteral("КЛЮЧ узла 2");
    TestCrypt::keyId = oem(key);
    setNode(*A, QStringLiteral("KEYID = '%1'").arg(key));
    setNode(*B, QStringLiteral("KEYID = '%1'").arg(key));
    Handshake fromB{0, 2, 1, 0, 0};
    fromB.keyId = oem(key);
    LogBox callerLog;
    bool ok = false;
    const QByteArray sent = runCaller(callerLog, IpOpeningTag + fromB.bytes() + le32(-1), &ok);
    EXPECT_TRUE(ok) << callerLog.text().toStdString();
    EXPECT_EQ(sent.mid(19 + 45, 32), str(oem(key), 32));

    ASSERT_TRUE(newPair());
    Handshake fromA{0, 1, 2, 0, 0};
    fromA.keyId = oem(key);
    LogBox hostLog;
    runHost(hostLog, IpOpeningTag + fromA.bytes() + le32(-1) + IpClosingTag, &ok);
    EXPECT_TRUE(ok) << hostLog.text().toStdString();
}

TEST_F(GateIp, MissingSessionsGoAgainBeforeNewOnesAndStrayFramesAreIgnored) {
    // A sent up to 8; B reports 5 received: 6, 7 and 8 are rebuilt from their rows, then 9.
    setNode(*A, "LASTINP = 6, LASTOUT = 8");
    for (int seans : {6, 7, 8})
        queueText(*A, QStringLiteral("сеанс %1").arg(seans), seans);
    queueText(*A, QStringLiteral("новый"));
    LogBox log;
    bool ok = false;
    // B sends frame 9 while 7 is expected, then 7 itself.
    const QByteArray sent = runCaller(log,
                                      IpOpeningTag + Handshake{0, 2, 1, 5, 9}.bytes() +
                                          frame(2, 1, 9, QStringLiteral("девять")) +
                                          frame(2, 1, 7, QStringLiteral("семь")) + le32(-1),
                                      &ok);
    EXPECT_TRUE(ok) << log.text().toStdString();
    EXPECT_EQ(frameNumbers(sent, 19 + 86 + 64), (QList<qint32>{6, 7, 8, 9, -1}));
    EXPECT_TRUE(log.has("Пришел сеанс 9 вместо ожидаемого 7 -- ИГНОРИРОВАН!"));
    EXPECT_EQ(receivedTexts(*A), QStringList{textXml(QStringLiteral("семь"))});
    EXPECT_EQ(nodeValue(*A, "LASTINP"), 7);
    EXPECT_EQ(nodeValue(*A, "LASTOUT"), 9);
    EXPECT_EQ(A->scalar("select NAMEFILE from %1.gbuf where SEANS = 9").toString(),
              QStringLiteral("IP001002.009"));
}

TEST_F(GateIp, NewSessionsAreNumberedInGrowingBatchesAndAFrameThatDidNotLeaveGoesAgain) {
    ExchangeSettings onePerSession = A->settings;
    onePerSession.MaxSeansRecs = 1;
    for (int i = 1; i <= 5; ++i)
        queueText(*A, QStringLiteral("текст %1").arg(i));
    // A peer gone after its handshake: the first batch, one session, is numbered and committed,
    // its frame does not leave, and the other rows still wait.
    WriteAll(pair[1], IpOpeningTag + Handshake{0, 2, 1, 0, 0}.bytes());
    ::shutdown(pair[1], SHUT_WR);
    LogBox lost;
    auto g = gate(*A, lost, false, onePerSession);
    g->SetPeerCode(2);
    EXPECT_FALSE(g->RunCaller());
    g.reset();
    EXPECT_EQ(nodeValue(*A, "LASTOUT"), 1);
    EXPECT_EQ(A->scalar("select count(*) from %1.gbuf where SEANS = 0").toInt(), 4);

    // The next exchange sends session 1 again from its row, then numbers 2, then 3 and 4, then 5.
    ASSERT_TRUE(newPair());
    WriteAll(pair[1], IpOpeningTag + Handshake{0, 2, 1, 0, 0}.bytes() + le32(-1));
    LogBox log;
    g = gate(*A, log, false, onePerSession);
    g->SetPeerCode(2);
    EXPECT_TRUE(g->RunCaller()) << log.text().toStdString();
    g.reset();
    ::shutdown(pair[0], SHUT_RDWR);
    const QByteArray sent = ReadAll(pair[1]);
    const int signatureLength = sent.mid(19 + 77, 9).trimmed().toInt();
    EXPECT_EQ(frameNumbers(sent, 19 + 86 + signatureLength), (QList<qint32>{1, 2, 3, 4, 5, -1}));
    EXPECT_EQ(nodeValue(*A, "LASTOUT"), 5);
    QList<QVariantList> expected;
    for (int seans = 1; seans <= 5; ++seans)
        expected << QVariantList{seans, QStringLiteral("IP001002.00%1").arg(seans)};
    const auto rows = A->rows("select SEANS, NAMEFILE from %1.gbuf order by ID_GBUF");
    ASSERT_EQ(rows.size(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(rows[i][0].toInt(), expected[i][0].toInt());
        EXPECT_EQ(rows[i][1].toString(), expected[i][1].toString());
    }
}

TEST_F(GateIp, ReceivedSessionsStayWhenALaterOneFailsOrTheStreamBreaks) {
    const QByteArray head = IpOpeningTag + Handshake{0, 2, 1, 0, 3}.bytes() +
                            frame(2, 1, 1, QStringLiteral("один")) +
                            frame(2, 1, 2, QStringLiteral("два"));
    QByteArray third = frame(2, 1, 3, QStringLiteral("три"));
    QByteArray damaged = third;
    damaged[damaged.size() - 4] = char(damaged[damaged.size() - 4] ^ 0x01);
    const struct {
        const char *what;
        QByteArray rest;
        bool ok;
        QString message;
    } cases[] = {
        {"the third does not load", damaged + le32(-1), false,
         QStringLiteral("Исключение Прием сеанса 3 от узла 2: ")},
        {"the stream breaks in the third", third.left(third.size() / 2), false,
         QStringLiteral("Исключение Обрыв связи с узлом 2")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(newPair());
        WriteAll(pair[1], head + c.rest);
        if (!c.ok)
            ::shutdown(pair[1], SHUT_WR);
        LogBox log;
        bool ok = !c.ok;
        runCaller(log, {}, &ok);
        EXPECT_EQ(ok, c.ok) << log.text().toStdString();
        EXPECT_EQ(log.count(c.message), 1) << log.text().toStdString();
        EXPECT_EQ(log.count(QStringLiteral("Прием сеанса 3 от узла 2: ")), 0)
            << "the failure is told once";
        // The two loaded sessions are committed: the failure's rollback left them.
        EXPECT_FALSE(A->session->inTransaction());
        EXPECT_EQ(nodeValue(*A, "LASTINP"), 2);
        EXPECT_EQ(receivedTexts(*A),
                  (QStringList{textXml(QStringLiteral("один")), textXml(QStringLiteral("два"))}));
        A->exec(QStringLiteral("delete from %1.gbuf"));
        setNode(*A, "LASTINP = 0");
    }
}

TEST_F(GateIp, BadFramesEndTheExchangeAndAFailedSessionFailsItWithTheCounterStanding) {
    const QByteArray hs = IpOpeningTag + Handshake{0, 2, 1, 0, 3}.bytes();
    struct Case {
        const char *what;
        QByteArray frame;
        QString message;
    };
    const QList<Case> cases = {
        {"number 0", le32(0) + le32(200) + le32(0), "Ошибка формата кадра сеанса 0 от узла 2"},
        {"short header", le32(1) + le32(40) + le32(0), "Ошибка формата кадра сеанса 1 от узла 2"},
        {"huge header", le32(1) + le32(1 << 30) + le32(0),
         "Ошибка формата кадра сеанса 1 от узла 2"},
        {"negative body", le32(1) + le32(200) + le32(-5),
         "Ошибка формата кадра сеанса 1 от узла 2"},
        {"closing peer", le32(1) + le32(200), "Обрыв связи с узлом 2"},
        // Nothing is set aside for a length before its bytes come.
        {"large body, then the end", le32(1) + le32(200) + le32(200 << 20) + QByteArray(300, 'x'),
         "Обрыв связи с узлом 2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(newPair());
        WriteAll(pair[1], hs + c.frame);
        ::shutdown(pair[1], SHUT_WR);
        LogBox log;
        bool ok = true;
        runCaller(log, {}, &ok);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(log.has(QStringLiteral("Исключение ") + c.message)) << log.text().toStdString();
        EXPECT_EQ(nodeValue(*A, "LASTINP"), 0);
    }

    // Session 1 carries a record without a reception rule: nothing of the exchange's receiving
    // stays, the counter stands, a copy is kept in the error directory once, and the caller
    // reports the exchange as failed. A damaged session ends it the same way. When the host
    // sends the session again in a sound form, it loads with the one behind it.
    Packet poison;
    poison.sender = 2;
    poison.receiver = 1;
    poison.seans = 1;
    poison.count = 1;
    poison.records = DataRecord("ZZZ", "x");
    const QByteArray packet = MakePacket(poison);
    const QByteArray poisonFrame = le32(1) + le32(qint32(packet.size() - poison.records.size())) +
                                   le32(qint32(poison.records.size())) + packet;
    QByteArray damagedFrame = frame(2, 1, 1, QStringLiteral("раз"));
    damagedFrame[damagedFrame.size() - 3] = char(damagedFrame[damagedFrame.size() - 3] ^ 1);
    ExchangeSettings settings = A->settings;
    settings.ErrorDir = dir.path();
    const QString refused = QStringLiteral("Исключение Прием сеанса 1 от узла 2: Отсутствует класс "
                                           "приема с типом ZZZ. Сеанс не загружен, счетчик "
                                           "принятых сеансов не изменен, копия сохранена в ") +
                            dir.filePath("IP002001.001");
    const struct {
        QByteArray first;
        bool ok;
        QString line;
    } exchanges[] = {
        {poisonFrame, false, refused},
        // The same refusal at the next exchange is not told again.
        {poisonFrame, false, QStringLiteral("Прием сеанса 1\n")},
        {damagedFrame, false, QStringLiteral("Исключение Прием сеанса 1 от узла 2: ")},
        {frame(2, 1, 1, QStringLiteral("раз")), true, QStringLiteral("Успешное завершение сессии")},
    };
    for (const auto &e : exchanges) {
        ASSERT_TRUE(newPair());
        WriteAll(pair[1], hs + e.first + frame(2, 1, 2, QStringLiteral("два")) + le32(-1));
        LogBox log;
        auto g = gate(*A, log, false, settings);
        g->SetPeerCode(2);
        EXPECT_EQ(g->RunCaller(), e.ok) << log.text().toStdString();
        g.reset();
        EXPECT_TRUE(log.text().contains(e.line)) << log.text().toStdString();
        EXPECT_FALSE(e.ok && log.text().contains("Исключение")) << log.text().toStdString();
        EXPECT_EQ(log.count(refused), int(e.line == refused)) << log.text().toStdString();
        EXPECT_EQ(nodeValue(*A, "LASTINP"), e.ok ? 2 : 0);
        if (!e.ok) {
            EXPECT_EQ(receivedTexts(*A), QStringList());
        }
    }
    EXPECT_EQ(receivedTexts(*A),
              (QStringList{textXml(QStringLiteral("раз")), textXml(QStringLiteral("два"))}));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"IP002001.001"});
    QFile kept(dir.filePath("IP002001.001"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), packet);
}

TEST_F(GateIp, SocketWaitsEndWithTheirMessages) {
    LogBox log;
    auto g = gate(*A, log);
    g->SetPeerCode(2);
    char byte = 0;
    // Nothing comes within the read time-out.
    IpGateOptions o = options();
    o.ReadTimeoutMs = 100;
    GateIP quick(sessionOf(*A), nullptr, A->settings, o, &A->caches);
    quick.SetSocket(pair[0]);
    quick.SetPeerCode(2);
    EXPECT_THROW(
        {
            try {
                quick.ReceiveExact(&byte, 1);
            } catch (const AppError &e) {
                EXPECT_EQ(e.message(), QStringLiteral("Таймаут на связи с узлом 2"));
                throw;
            }
        },
        AppError);
    // A peer that does not read holds a write no longer than the time-out.
    const QByteArray big(8 << 20, 'x');
    QElapsedTimer t;
    t.start();
    try {
        quick.SendExact(big.constData(), big.size());
        ADD_FAILURE() << "the write did not stop";
    } catch (const AppError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Ошибка -1 в сокете на связи с узлом 2"));
    }
    EXPECT_LT(t.elapsed(), 1500);
    // A closed peer.
    ::close(pair[1]);
    pair[1] = -1;
    try {
        g->ReceiveExact(&byte, 1);
        ADD_FAILURE() << "read from a closed peer";
    } catch (const AppError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Обрыв связи с узлом 2"));
    }
}

TEST_F(GateIp, TraceHoldsEveryBlockBetweenItsLines) {
    setNode(*B, "LASTINP = 0, LASTOUT = 0");
    ExchangeSettings settings = B->settings;
    settings.TempDir = dir.path();
    const QByteArray received = frame(1, 2, 1, QStringLiteral("один"));
    WriteAll(pair[1],
             IpOpeningTag + Handshake{0, 1, 2, 0, 1}.bytes() + received + le32(-1) + IpClosingTag);
    LogBox log;
    IpGateOptions o = options();
    o.FullTrace = true;
    QString traceName;
    {
        GateIP g(sessionOf(*B), nullptr, settings, o, &B->caches);
        g.SetLogSink([&log](const QString &line) { log.add(line); });
        g.SetSocket(pair[0]);
        EXPECT_TRUE(g.RunHost()) << log.text().toStdString();
        traceName = g.TraceFileName();
    }
    EXPECT_TRUE(traceName.startsWith(dir.path() + u'/'));
    EXPECT_TRUE(traceName.endsWith(QStringLiteral(".dmp")));
    QFile f(traceName);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray trace = f.readAll();
    const QByteArray tail = "\n" + QByteArray(73, '-') + "\n";
    const QByteArray hyphens = QByteArray(59, '-') + "\n";
    // In: tag, handshake (86 and the signature), the frame's number, header length and body
    // length each as its own block and then its bytes, end mark, closing tag; Out: tag,
    // handshake, its end mark.
    QList<QByteArray> blocks;
    qsizetype pos = 0;
    const QRegularExpression head(QStringLiteral("^\n(In|Out) \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d "));
    while (pos < trace.size()) {
        const qsizetype start = trace.indexOf(hyphens, pos);
        ASSERT_GE(start, 0);
        const QByteArray line = trace.mid(pos, start - pos);
        ASSERT_TRUE(head.match(QString::fromLatin1(line)).hasMatch()) << line.toStdString();
        const qsizetype end = trace.indexOf(tail, start + hyphens.size());
        ASSERT_GE(end, 0);
        blocks << line.mid(1, line.indexOf(' ') - 1) + ":" +
                      trace.mid(start + hyphens.size(), end - start - hyphens.size());
        pos = end + tail.size();
    }
    const QByteArray in = Handshake{0, 1, 2, 0, 1}.bytes();
    ASSERT_EQ(blocks.size(), 12);
    EXPECT_EQ(blocks[0], "In:" + IpOpeningTag);
    EXPECT_EQ(blocks[1], "Out:" + IpOpeningTag);
    EXPECT_EQ(blocks[2], "In:" + in.left(86));
    EXPECT_EQ(blocks[3], "In:" + in.mid(86));
    EXPECT_TRUE(blocks[4].startsWith("Out:        0        2        1        0        0"));
    EXPECT_EQ(blocks[5], "In:" + received.left(4));
    EXPECT_EQ(blocks[6], "In:" + received.mid(4, 4));
    EXPECT_EQ(blocks[7], "In:" + received.mid(8, 4));
    EXPECT_EQ(blocks[8], "In:" + received.mid(12));
    EXPECT_EQ(blocks[9], "In:" + le32(-1));
    EXPECT_EQ(blocks[10], "Out:" + le32(-1));
    EXPECT_EQ(blocks[11], "In:" + IpClosingTag);
    EXPECT_EQ(nodeValue(*B, "LASTINP"), 1);
}

TEST_F(GateIp, AlteredStreamsEndWithAMessageOrLoadWhole) {
    // Streams as recorded: a caller's (tags, handshake, one session of one text, the end marks)
    // played to B's host, and a host's played to A's caller.
    const QByteArray recorded = IpOpeningTag + Handshake{0, 1, 2, 0, 1}.bytes() +
                                frame(1, 2, 1, QStringLiteral("раз")) + le32(-1) + IpClosingTag;
    if (const QByteArray corpus = qgetenv("TARV_GATEIP_CORPUS"); !corpus.isEmpty()) {
        QFile f(QString::fromLocal8Bit(corpus) + QStringLiteral("/recorded"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(recorded);
    }
    const struct {
        const char *role;
        Installation *at;
        QByteArray recorded;
    } roles[] = {
        {"host", B, recorded},
        {"caller", A,
         IpOpeningTag + Handshake{0, 2, 1, 0, 1}.bytes() + frame(2, 1, 1, QStringLiteral("два")) +
             le32(-1)},
    };
    for (const auto &role : roles) {
        SCOPED_TRACE(role.role);
        Installation &at = *role.at;
        IpGateOptions o = options();
        o.ReadTimeoutMs = &at == B ? 300 : 50;
        QList<QByteArray> altered{role.recorded}; // the first as it came: loaded
        for (qsizetype pos = 0; pos < role.recorded.size(); pos += 3)
            for (char bit : {char(0x01), char(0x80)}) {
                QByteArray bytes = role.recorded;
                bytes[pos] = char(bytes[pos] ^ bit);
                altered << bytes;
            }
        for (qsizetype length = 0; length < role.recorded.size(); length += 17)
            altered << role.recorded.left(length);
        for (const QByteArray &bytes : std::as_const(altered)) {
            ::close(pair[0]);
            ::close(pair[1]);
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            WriteAll(pair[1], bytes);
            // A caller writes its closing tag last, which a closed peer would refuse: the
            // caller's peer stays open, and a stream cut short ends in the read time-out.
            if (&at == B)
                ::shutdown(pair[1], SHUT_WR);
            LogBox log;
            bool ok = false;
            {
                GateIP g(sessionOf(at), nullptr, at.settings, o, &at.caches);
                g.SetLogSink([&log](const QString &line) { log.add(line); });
                g.SetSocket(pair[0]);
                if (&at == A) {
                    g.SetPeerCode(2);
                    ok = g.RunCaller();
                } else {
                    ok = g.RunHost();
                }
            }
            const int loaded = nodeValue(at, "LASTINP");
            ASSERT_EQ(receivedTexts(at).size(), loaded)
                << "a session is loaded whole or not at all";
            if (&bytes == &altered.first()) {
                ASSERT_TRUE(ok && loaded == 1) << log.text().toStdString();
            }
            if (!ok) {
                ASSERT_EQ(log.count("Исключение "), 1) << log.text().toStdString();
            }
            ASSERT_FALSE(at.session->inTransaction());
            at.exec(QStringLiteral("delete from %1.gbuf"));
            setNode(at, "LASTINP = 0, LASTOUT = 0");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Over loopback TCP: A calls B's host.

class GateIpTcp : public GateIp {
protected:
    void SetUp() override {
        GateIp::SetUp();
        for (Installation *i : {A, B}) {
            auto pool = std::make_unique<db::Pool>(8);
            pool->setLogon(i->database->database(), i->database->schema(), {}, {});
            pools.push_back(std::move(pool));
        }
    }
    void TearDown() override {
        if (host)
            host->Stop(2000);
        host.reset();
        pools.clear();
        GateIp::TearDown();
    }

    void startHost(int maxThreads = 4, int readTimeoutMs = 2000) {
        IpHostConfig c;
        c.Address = QStringLiteral("127.0.0.1");
        c.MaxThreads = maxThreads;
        c.WaitStepMs = 100;
        c.AcceptWaitMs = 200;
        c.Pool = pools[1].get();
        c.Settings = B->settings;
        c.Options = options(true);
        c.Options.ReadTimeoutMs = readTimeoutMs;
        c.Caches = &B->caches;
        c.Log = [box = hostLog](const QString &line) { box->add(line); };
        host = std::make_unique<IpHostThread>(c);
        ASSERT_TRUE(host->Start());
        setNode(*A, QStringLiteral("PORT = %1").arg(host->Port()));
    }
    // A's caller as its program sets it up.
    IpCallerConfig callerConfig() const {
        IpCallerConfig c;
        c.Pool = pools[0].get();
        c.Settings = A->settings;
        c.Options = options();
        c.Caches = &A->caches;
        c.Log = [box = callerLog](const QString &line) { box->add(line); };
        return c;
    }
    void call() {
        CallNodes(callerConfig(), 0);
        // The host's side of the exchange ends in its thread.
        hostLog->waitFor("Клиентский сокет отключен и закрыт", ++exchanges);
    }
    int connectRaw() const {
        const int fd = ConnectLoopback(host->Port());
        EXPECT_GE(fd, 0);
        return fd;
    }

    std::vector<std::unique_ptr<db::Pool>> pools;
    std::shared_ptr<LogBox> hostLog = std::make_shared<LogBox>();
    std::shared_ptr<LogBox> callerLog = std::make_shared<LogBox>();
    std::unique_ptr<IpHostThread> host;
    int exchanges = 0;
};

TEST_F(GateIpTcp, TwoInstallationsExchangeBothWaysAndAcknowledgementsEmptyTheSenders) {
    startHost();
    queueText(*A, QStringLiteral("от А"));
    queueText(*A, QStringLiteral("еще от А"));
    queueText(*B, QStringLiteral("от Б"));
    call();
    EXPECT_TRUE(callerLog->has("Успешное завершение сессии")) << callerLog->text().toStdString();
    EXPECT_TRUE(hostLog->has("Успешно завершена сессия связи с узлом 1"))
        << hostLog->text().toStdString();
    EXPECT_EQ(receivedTexts(*B),
              (QStringList{textXml(QStringLiteral("от А")), textXml(QStringLiteral("еще от А"))}));
    EXPECT_EQ(receivedTexts(*A), QStringList{textXml(QStringLiteral("от Б"))});
    EXPECT_EQ(nodeValue(*A, "LASTOUT"), 1);
    EXPECT_EQ(nodeValue(*A, "LASTINP"), 1);
    EXPECT_EQ(nodeValue(*B, "LASTOUT"), 1);
    EXPECT_EQ(nodeValue(*B, "LASTINP"), 1);

    // Acknowledgements alone form no session; they travel with the next one, and the
    // acknowledged rows leave both senders.
    call();
    EXPECT_EQ(nodeValue(*A, "LASTOUT"), 1);
    queueText(*A, QStringLiteral("второй от А"));
    queueText(*B, QStringLiteral("второй от Б"));
    call();
    EXPECT_EQ(A->scalar("select count(*) from %1.gbuf where IO = 1 and SEANS = 1").toInt(), 0)
        << callerLog->text().toStdString();
    EXPECT_EQ(B->scalar("select count(*) from %1.gbuf where IO = 1 and SEANS = 1").toInt(), 0)
        << hostLog->text().toStdString();
    EXPECT_EQ(receivedTexts(*B).size(), 3);
    EXPECT_EQ(receivedTexts(*A).size(), 2);
    EXPECT_EQ(hostLog->count("Исключение"), 0) << hostLog->text().toStdString();
    EXPECT_EQ(callerLog->count("Исключение"), 0) << callerLog->text().toStdString();
}

TEST_F(GateIpTcp, ASecondConnectionOfANodeIsRefusedWhileTheFirstHoldsItsLock) {
    startHost();
    // Another session of B holds node 1's lock, as a running connection would.
    auto holder = B->database->open();
    ASSERT_EQ(db::Packages::call(*holder, "QVT_GATE.IPLOCK", {{"P_CODE", 1}}).result.toInt(), 0);
    queueText(*A, QStringLiteral("не уйдет"));
    call();
    EXPECT_TRUE(hostLog->has("Исключение Не завершена обработка предыдущего соединения от узла 1"))
        << hostLog->text().toStdString();
    EXPECT_EQ(callerLog->count("Исключение "), 1) << callerLog->text().toStdString();
    EXPECT_EQ(nodeValue(*A, "LASTOUT"), 0);
    holder->close();
    // A PostgreSQL server lets go of a closed session's locks a moment later.
    auto probe = B->database->open();
    QElapsedTimer t;
    t.start();
    while (db::Packages::call(*probe, "QVT_GATE.IPLOCK", {{"P_CODE", 1}}).result.toInt() != 0 &&
           t.elapsed() < 3000)
        QThread::msleep(20);
    db::Packages::call(*probe, "QVT_GATE.IPUNLOCK", {{"P_CODE", 1}});
    call();
    EXPECT_EQ(receivedTexts(*B), QStringList{textXml(QStringLiteral("не уйдет"))})
        << hostLog->text().toStdString();
}

// A connection of a node that has passed its handshake and then stalls holds no line against
// the node's next call: a frame announcing 2 GiB is refused at its head, and a connection that has
// loaded a session and then trickles the bytes of the next frame is dropped for the node's next
// call, which is served.
TEST_F(GateIpTcp, AStalledConnectionOfANodeGivesWayToItsNextCall) {
    startHost(4, 800);
    const struct {
        const char *what;
        qint32 body;
        bool loadsFirst; // a session of the node loads before the frame that trickles
        QString line;    // the host's line about the stalled connection
    } cases[] = {
        {"2 GiB", std::numeric_limits<qint32>::max(), false,
         frameRefused(1, std::numeric_limits<qint32>::max())},
        {"1 MiB", 1 << 20, true,
         QStringLiteral("Исключение Соединение узла 1 закрыто для его нового соединения: узел "
                        "перестал передавать данные")},
    };
    int served = 0, loaded = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A call recorded earlier, played again, its counters the host's as they stand; or a
        // call of the node that sends its next session and then stalls.
        const int fd = connectRaw();
        const int lastInp = nodeValue(*B, "LASTINP");
        const Handshake played{0, 1, 2, nodeValue(*B, "LASTOUT"), lastInp + int(c.loadsFirst)};
        QByteArray first;
        if (c.loadsFirst) {
            first = frame(1, 2, lastInp + 1, QStringLiteral("загружен"));
            setNode(*A, QStringLiteral("LASTOUT = %1").arg(lastInp + 1));
        }
        const int trickled = lastInp + 1 + int(c.loadsFirst);
        WriteAll(fd,
                 IpOpeningTag + played.bytes() + first + le32(trickled) + le32(200) + le32(c.body));
        std::atomic<bool> stop{false};
        std::thread trickle([&] {
            while (!stop && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1)
                QThread::msleep(50);
        });
        const QString receiving = QStringLiteral("Прием сеанса %1").arg(trickled);
        ASSERT_TRUE(hostLog->waitFor(receiving, hostLog->count(receiving) + 1))
            << hostLog->text().toStdString();
        loaded += int(c.loadsFirst);
        ++exchanges; // the played call's connection ends too
        queueText(*A, QString::fromLatin1(c.what));
        call();
        stop = true;
        trickle.join();
        ::close(fd);
        EXPECT_EQ(callerLog->count("Успешное завершение сессии"), served + 1)
            << callerLog->text().toStdString();
        ASSERT_TRUE(hostLog->waitFor(c.line)) << hostLog->text().toStdString();
        EXPECT_EQ(hostLog->count("Успешно завершена сессия связи с узлом 1"), ++served)
            << hostLog->text().toStdString();
        EXPECT_EQ(receivedTexts(*B).size(), served + loaded);
    }
    // The stalled connection was named when it was dropped.
    EXPECT_EQ(hostLog->count("Прежнее соединение узла 1 (адрес 127.0.0.1, порт "), 1)
        << hostLog->text().toStdString();
    EXPECT_TRUE(hostLog->text().contains("перестало передавать данные"))
        << hostLog->text().toStdString();
    EXPECT_EQ(hostLog->count("Исключение Не завершена обработка предыдущего соединения"), 0);
}

// A call recorded on the wire and played again, its bytes paced just fast enough never to be
// judged stalled, keeps no place against the node's own call, whatever session its frame names:
// until a session of it loads, the node's call that passes its handshake takes its place at once
// and is served, and a document the host holds for the node goes out in that call.
TEST_F(GateIpTcp, AReplayedCallPacedJustAboveTheStallRuleGivesWayToTheNodesCall) {
    constexpr int ReadTimeoutMs = 800;
    startHost(4, ReadTimeoutMs);
    queueText(*A, QStringLiteral("записанный"));
    call();
    ASSERT_EQ(nodeValue(*B, "LASTINP"), 1) << hostLog->text().toStdString();
    const struct {
        const char *what;
        bool expected;    // the frame names the session the host expects, not one it loaded
        const char *forA; // a document B holds for A meanwhile
    } cases[] = {
        {"a session loaded already", false, nullptr},
        {"the session expected", true, nullptr},
        {"the session expected, a document for A waiting", true, "для А"},
    };
    QStringList atB{textXml(QStringLiteral("записанный"))}, atA;
    int served = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.forA) {
            queueText(*B, QString::fromUtf8(c.forA));
            atA << textXml(QString::fromUtf8(c.forA));
        }
        // The recording: the handshake as the node sent it then, its counters those of the
        // node's next call, and a frame a MiB long whose bytes go at twice the pace below which a
        // connection counts as stalled (64 KiB a read time-out).
        const int lastInp = nodeValue(*B, "LASTINP");
        const int seans = c.expected ? lastInp + 1 : lastInp;
        // Counted before the call: a busy host may log the frame's start before the wait begins.
        const QString receiving = QStringLiteral("Прием сеанса %1").arg(seans);
        const int receivedBefore = hostLog->count(receiving);
        const int fd = connectRaw();
        const Handshake played{0, 1, 2, nodeValue(*B, "LASTOUT"), lastInp};
        WriteAll(fd, IpOpeningTag + played.bytes() + le32(seans) + le32(200) + le32(1 << 20));
        std::atomic<bool> stop{false};
        std::thread paced([&] {
            const QByteArray chunk(2 * 64 * 1024 * 50 / ReadTimeoutMs, 'x'); // every 50 ms
            while (!stop && ::send(fd, chunk.constData(), size_t(chunk.size()), MSG_NOSIGNAL) > 0)
                QThread::msleep(50);
        });
        // A failed assertion leaves the case with the pacing thread stopped, not running.
        const auto stopPacing = qScopeGuard([&] {
            stop = true;
            if (paced.joinable())
                paced.join();
        });
        ASSERT_TRUE(hostLog->waitFor(receiving, receivedBefore + 1, 30000))
            << hostLog->text().toStdString();
        ++exchanges; // the played call's connection ends too
        const QString own = QStringLiteral("настоящий %1").arg(served);
        queueText(*A, own);
        atB << textXml(own);
        call();
        stop = true;
        paced.join();
        ::close(fd);
        ++served;
        EXPECT_EQ(callerLog->count("Успешное завершение сессии"), served)
            << callerLog->text().toStdString();
        EXPECT_EQ(receivedTexts(*B), atB) << hostLog->text().toStdString();
        EXPECT_EQ(receivedTexts(*A), atA) << callerLog->text().toStdString();
        EXPECT_EQ(hostLog->count("Прежнее соединение узла 1 (адрес 127.0.0.1, порт "), served - 1)
            << hostLog->text().toStdString();
    }
    EXPECT_EQ(hostLog->text().count("не передало ни одного нужного сеанса: оно закрыто"),
              qsizetype(std::size(cases)))
        << hostLog->text().toStdString();
    EXPECT_EQ(hostLog->count("Исключение Не завершена обработка предыдущего соединения"), 0);
    EXPECT_FALSE(hostLog->text().contains("перестало передавать данные"))
        << hostLog->text().toStdString();
}

// Connections that never finish their handshake hold no place against a newer one: at capacity
// the oldest of them is closed, and the real peer's exchange goes through.
TEST_F(GateIpTcp, ConnectionsWithoutAHandshakeGiveWayAndTheStopKeepsItsBounds) {
    startHost(2, 30000);
    const int first = connectRaw();
    const int second = connectRaw();
    ASSERT_TRUE(hostLog->waitFor("Создан поток", 2)) << hostLog->text().toStdString();
    ASSERT_EQ(::send(first, "T", 1, MSG_NOSIGNAL), 1);
    queueText(*A, QStringLiteral("дошло"));
    call();
    ASSERT_TRUE(hostLog->waitFor("Успешно завершена сессия связи с узлом 1"))
        << hostLog->text().toStdString();
    EXPECT_EQ(receivedTexts(*B), QStringList{textXml(QStringLiteral("дошло"))});
    char byte;
    pollfd p{first, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1);
    EXPECT_EQ(::recv(first, &byte, 1, 0), 0) << "closed without a byte";
    EXPECT_EQ(hostLog->count("Поток "), 1) << hostLog->text().toStdString();
    const int third = connectRaw();
    ASSERT_TRUE(hostLog->waitFor("Создан поток", 4)) << hostLog->text().toStdString();

    // Two stalled callers: the stop waits its six short rounds, then lets their threads go.
    QElapsedTimer t;
    t.start();
    host->Stop(2000);
    EXPECT_LT(t.elapsed(), 5000);
    // A stalled caller whose thread reaches its own end first is not forced.
    EXPECT_GE(hostLog->count("Принудительно завершен поток"), 1) << hostLog->text().toStdString();
    EXPECT_TRUE(hostLog->has("Сервер остановлен"));
    // Their sockets were shut down, so the threads end soon after (the first one's and the
    // real exchange's ended before).
    EXPECT_TRUE(hostLog->waitFor("Клиентский сокет отключен и закрыт", 4));
    QThread::msleep(100); // the threads drop their sessions right after their last line
    for (int fd : {first, second, third})
        ::close(fd);
}

TEST_F(GateIpTcp, ASessionLostWithItsPeerIsSentAgainFromTheSameRowsAndLoadedOnce) {
    startHost();
    queueText(*A, QStringLiteral("раз"));
    // A peer that dies after its handshake: session 1 is numbered, its frame never arrives.
    WriteAll(pair[1], IpOpeningTag + Handshake{0, 2, 1, 0, 0}.bytes());
    ::shutdown(pair[1], SHUT_WR);
    LogBox lost;
    auto g = gate(*A, lost);
    g->SetPeerCode(2);
    EXPECT_FALSE(g->RunCaller());
    g.reset();
    EXPECT_TRUE(lost.has("Исключение Ошибка -1 в сокете на связи с узлом 2"))
        << lost.text().toStdString();
    EXPECT_EQ(nodeValue(*A, "LASTOUT"), 1);

    call();
    call();
    EXPECT_EQ(receivedTexts(*B), QStringList{textXml(QStringLiteral("раз"))})
        << hostLog->text().toStdString();
    EXPECT_EQ(nodeValue(*B, "LASTINP"), 1);
    EXPECT_EQ(nodeValue(*A, "LASTOUT"), 1);
    EXPECT_EQ(callerLog->count("Отправлен сеанс 1 на узел 2"), 1)
        << callerLog->text().toStdString();
}

// A host that closes every call before a byte of its answer (as one whose user may not run the
// background processing does) is told of with what the caller can know, once while it goes on
// doing so, and again after a call it answered.
TEST_F(GateIpTcp, AHostClosingEveryCallUnansweredIsToldOfOncePerChange) {
    const int closer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(closer, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(closer, 4), 0);
    ASSERT_EQ(::getsockname(closer, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const int closerPort = ntohs(address.sin_port);
    std::thread closing([closer] {
        for (int fd; (fd = ::accept(closer, nullptr, nullptr)) >= 0;)
            ::close(fd);
    });
    IpCallerConfig c = callerConfig();
    c.Notes = std::make_shared<IpCallerNotes>();
    const QString unanswered =
        QStringLiteral("Исключение Обрыв связи с узлом 2: узел закрыл соединение, не ответив на "
                       "вызов; причина названа в журнале узла 2 (например, у пользователя его "
                       "хоста нет права \"Запуск фоновой обработки\" или все потоки хоста "
                       "заняты)");
    setNode(*A, QStringLiteral("PORT = %1").arg(closerPort));
    for (int i = 0; i < 3; ++i)
        CallNodes(c, 0);
    EXPECT_EQ(callerLog->count("Сокет отключен и закрыт"), 3);
    EXPECT_EQ(callerLog->count(unanswered), 1) << callerLog->text().toStdString();
    EXPECT_EQ(callerLog->count("Исключение "), 1) << callerLog->text().toStdString();

    startHost();
    CallNodes(c, 0);
    ASSERT_TRUE(hostLog->waitFor("Клиентский сокет отключен и закрыт"));
    EXPECT_TRUE(callerLog->has("Успешное завершение сессии")) << callerLog->text().toStdString();
    setNode(*A, QStringLiteral("PORT = %1").arg(closerPort));
    CallNodes(c, 0);
    CallNodes(c, 0);
    EXPECT_EQ(callerLog->count(unanswered), 2) << callerLog->text().toStdString();
    ::shutdown(closer, SHUT_RDWR);
    closing.join();
    ::close(closer);
}

// Where the node's row gives an address, the host takes the node's calls from that address only.
TEST_F(GateIpTcp, ACallerFromAnotherAddressIsRefused) {
    startHost();
    setNode(*B, QStringLiteral("ADDRESS = '127.0.0.2'"));
    queueText(*A, QStringLiteral("не отсюда"));
    call();
    EXPECT_TRUE(hostLog->has("Исключение Узел 1 вызывает с адреса 127.0.0.1, а в настройках "
                             "узла указан адрес 127.0.0.2"))
        << hostLog->text().toStdString();
    EXPECT_EQ(receivedTexts(*B), QStringList());
    setNode(*B, QStringLiteral("ADDRESS = null"));
    call();
    EXPECT_EQ(receivedTexts(*B), QStringList{textXml(QStringLiteral("не отсюда"))})
        << hostLog->text().toStdString();
}

// With DBLOGS the listener writes its own lines through the database, on a session of its own.
TEST_F(GateIpTcp, TheListenerFollowsDbLogs) {
    IpHostConfig c;
    c.Address = QStringLiteral("127.0.0.1");
    c.MaxThreads = 2;
    c.WaitStepMs = 100;
    c.AcceptWaitMs = 200;
    c.Pool = pools[1].get();
    c.Settings = B->settings;
    c.Options = options(true);
    c.Options.DbLogs = true;
    c.Caches = &B->caches;
    host = std::make_unique<IpHostThread>(c);
    ASSERT_TRUE(host->Start());
    const auto logged = [](const char *like) {
        B->session->commit(); // a fresh view of what the listener committed
        return B
            ->scalar(QStringLiteral("select count(*) from %1.logs where TEXT like :T"),
                     {{"T", QString::fromUtf8(like)}})
            .toInt();
    };
    ::close(connectRaw());
    QElapsedTimer t;
    t.start();
    while (logged("Пришел клиент: 127.0.0.1%") == 0 && t.elapsed() < 5000)
        QThread::msleep(20);
    EXPECT_EQ(logged("Пришел клиент: 127.0.0.1%"), 1);
    host->Stop(2000);
    host.reset();
    EXPECT_EQ(logged("Закрыт серверный сокет"), 1);
}

TEST_F(GateIpTcp, NodesWithBadAddressesAreSkippedAndTheNextIsCalled) {
    startHost();
    A->exec(QStringLiteral("insert into %1.node (ID_NODE, CODE, CONNECTTYPE, ISCALL, ADDRESS, "
                           "PORT) values (5, 5, 1, 1, null, 80), (6, 6, 1, 1, '127.0.0.1', 0), "
                           "(7, 7, 1, 1, '127.0.0.1', 70000), (8, 8, 1, 0, '127.0.0.1', 1), "
                           "(9, 9, 0, 1, '127.0.0.1', 1)"));
    setNode(*A, QStringLiteral("ADDRESS = '  127.0.0.1 ' where ID_NODE = %1").arg(NodeOfB));
    A->session->commit();
    queueText(*A, QStringLiteral("дошло"));
    call();
    EXPECT_TRUE(callerLog->has("В настройках шлюза некорректно указан адрес узла 5 - :80"));
    EXPECT_TRUE(callerLog->has("В настройках шлюза некорректно указан адрес узла 6 - 127.0.0.1:0"));
    EXPECT_TRUE(
        callerLog->has("В настройках шлюза некорректно указан адрес узла 7 - 127.0.0.1:70000"));
    EXPECT_EQ(callerLog->count("Установлено IP-соединение с узлом"), 1)
        << callerLog->text().toStdString();
    EXPECT_EQ(receivedTexts(*B), QStringList{textXml(QStringLiteral("дошло"))});

    // The program's passes, one per cycle, tell a wrong address once while it stays wrong.
    IpCallerConfig c = callerConfig();
    c.Notes = std::make_shared<IpCallerNotes>();
    const QString wrong = QStringLiteral("В настройках шлюза некорректно указан адрес узла ");
    const int before = callerLog->count(wrong);
    for (int pass = 0; pass < 3; ++pass) {
        CallNodes(c, 0);
        ASSERT_TRUE(hostLog->waitFor("Клиентский сокет отключен и закрыт", ++exchanges));
    }
    EXPECT_EQ(callerLog->count(wrong) - before, 3) << callerLog->text().toStdString();
    A->exec(QStringLiteral("update %1.node set PORT = 81 where ID_NODE = 5"));
    A->session->commit();
    CallNodes(c, 0);
    ASSERT_TRUE(hostLog->waitFor("Клиентский сокет отключен и закрыт", ++exchanges));
    EXPECT_EQ(callerLog->count(wrong) - before, 4) << "a changed row is told again";
    EXPECT_TRUE(callerLog->has(wrong + QStringLiteral("5 - :81")));
}

// A node that does not take the call is told of in Russian words, once while the reason stays
// the same pass after pass, and again once it was reached in between.
TEST_F(GateIpTcp, AnUnreachableNodeIsToldOfInRussianOncePerChange) {
    startHost();
    const int closedPort = host->Port();
    host->Stop(2000);
    host.reset();
    IpCallerConfig c = callerConfig();
    c.Notes = std::make_shared<IpCallerNotes>();
    const QString refused = QStringLiteral("Не удалось соединиться с узлом");
    CallNodes(c, 0);
    CallNodes(c, 0);
    ASSERT_EQ(callerLog->count(refused), 1) << callerLog->text().toStdString();
    EXPECT_TRUE(callerLog->text().contains(
        QStringLiteral(" (127.0.0.1:%1): соединение отклонено (на этом адресе и порту узел не "
                       "принимает соединений)")
            .arg(closedPort)))
        << callerLog->text().toStdString();
    startHost();
    CallNodes(c, 0);
    ASSERT_TRUE(hostLog->waitFor("Клиентский сокет отключен и закрыт"));
    EXPECT_EQ(callerLog->count("Установлено IP-соединение с узлом"), 1);
    setNode(*A, QStringLiteral("PORT = %1").arg(closedPort));
    CallNodes(c, 0);
    EXPECT_EQ(callerLog->count(refused), 2) << callerLog->text().toStdString();
    // The reasons of a failed connect and of a failed look-up, as the lines give them.
    EXPECT_EQ(ConnectFailureReason(ETIMEDOUT),
              QStringLiteral("узел не ответил за отведенное время"));
    EXPECT_EQ(ConnectFailureReason(EHOSTUNREACH), QStringLiteral("узел недоступен по сети"));
    EXPECT_EQ(LookupFailureReason(EAI_NONAME), QStringLiteral("адрес не найден"));
    EXPECT_EQ(LookupFailureReason(EAI_AGAIN),
              QStringLiteral("служба имен не ответила, попробуйте позже"));
}

} // namespace

namespace {

// Run as a child of the test below: takes node 1's lock at the installation named by the
// environment, writes the byte 1 on standard output and waits to be killed.
TEST(NodeLockHolder, HoldsTheLockUntilKilled) {
    const QByteArray database = qgetenv("TARV_LOCK_HOLDER_DATABASE");
    if (database.isEmpty())
        return; // only as the child
    server::registerPackages();
    db::Session s;
    s.open(QString::fromUtf8(database), QString::fromUtf8(qgetenv("TARV_LOCK_HOLDER_SCHEMA")));
    ASSERT_EQ(db::Packages::call(s, "QVT_GATE.IPLOCK", {{"P_CODE", 1}}).result.toInt(), 0);
    ASSERT_EQ(::write(1, "\x01", 1), 1);
    ::pause();
}

TEST_F(GateIp, AKilledLockHolderLeavesTheNodeFree) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::setenv("TARV_LOCK_HOLDER_DATABASE", B->database->database().toUtf8().constData(), 1);
        ::setenv("TARV_LOCK_HOLDER_SCHEMA", B->database->schema().toUtf8().constData(), 1);
        ::execl("/proc/self/exe", "holder", "--gtest_filter=NodeLockHolder.*", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    // The child's test output comes first; its mark says the lock is taken.
    char said = 0;
    while (said != 1) {
        pollfd p{out[0], POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        ASSERT_EQ(::read(out[0], &said, 1), 1);
    }
    ::close(out[0]);
    auto lock = [] {
        return db::Packages::call(*B->session, "QVT_GATE.IPLOCK", {{"P_CODE", 1}}).result.toInt();
    };
    EXPECT_EQ(lock(), 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    QElapsedTimer t;
    t.start();
    while (lock() != 0 && t.elapsed() < 3000)
        QThread::msleep(20);
    EXPECT_EQ(lock(), 0) << "the lock died with its holder";
    db::Packages::call(*B->session, "QVT_GATE.IPUNLOCK", {{"P_CODE", 1}});
}

} // namespace
