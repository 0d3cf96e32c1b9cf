// Shared pieces of the session tests: the test plug-in, the session writer and installations.
#include "seanstest.h"

#include "core/toolsbtr.h"
#include "db/ddl.h"
#include "exchange/seanscheck.h"
#include "server/server.h"

#include <QCoreApplication>
#include <QFile>

#include <cstring>

namespace seanstest {

// Pads on the left to nine characters but does not cut: int9(7) gives eight spaces and "7", while
// a ten-digit number would come out ten wide and shift the fields behind it.
QByteArray int9(qint64 v) {
    return QByteArray::number(v).rightJustified(9, ' ');
}

QByteArray int5(qint64 v) {
    return QByteArray::number(v).rightJustified(5, ' ');
}

// The width counts bytes, so Cyrillic text has to go through oem() first to get one byte per
// letter. Longer text is cut and shorter text filled with spaces on the right.
QByteArray str(const QByteArray &text, int width) {
    return text.left(width).leftJustified(width, ' ');
}

QByteArray hex8(quint32 v) {
    return QByteArray::number(v, 16).toUpper().rightJustified(8, '0');
}

QByteArray oem(const QString &text) {
    return TextToOem(text);
}

// sign() takes these in turn, 64 for an even call and 128 for an odd one. Install() does not
// restore them, so a test that changes them must do it itself.
int TestCrypt::signLengths[2] = {64, 128};
int TestCrypt::signCalls = 0;
int TestCrypt::uncryptLength = -1;
QByteArray TestCrypt::keyId = "TESTKEY";

// The signature depends on the bytes and the length alone, so check() can work it out again. Byte
// i is checksum byte i % 4 XOR i: for a checksum 0x11223344, byte 5 is 0x33 ^ 5 = 0x36.
QByteArray TestCrypt::SignatureOf(const char *data, qsizetype size, int length) {
    const quint32 sum = SeansChecksum(data, size);
    QByteArray s(length, '\0');
    for (int i = 0; i < length; ++i)
        s[i] = char((sum >> (8 * (i % 4))) ^ quint32(i));
    // CR LF at the front catches code that looks for line ends inside a signature. From length 6
    // up, the two overwritten checksum bytes still come in at positions 4 and 5.
    if (length >= 2) {
        s[0] = '\r';
        s[1] = '\n';
    }
    return s;
}

namespace {

int32_t sign(const void *data, int32_t length, void *signature, int32_t *signatureLength,
             char *keyId) {
    const int n = TestCrypt::signLengths[TestCrypt::signCalls++ % 2];
    const QByteArray s = TestCrypt::SignatureOf(static_cast<const char *>(data), length, n);
    std::memcpy(signature, s.constData(), size_t(n));
    *signatureLength = n;
    std::strcpy(keyId, TestCrypt::keyId.constData());
    return 0;
}

// Returns 2 for another key id and 1 for other bytes; error() turns 1 into "bad signature" and any
// other number into "bad key".
int32_t check(const void *data, int32_t length, const void *signature,
              const int32_t *signatureLength, const char *keyId) {
    if (TestCrypt::keyId != keyId)
        return 2;
    const QByteArray s =
        TestCrypt::SignatureOf(static_cast<const char *>(data), length, *signatureLength);
    return std::memcmp(s.constData(), signature, size_t(*signatureLength)) == 0 ? 0 : 1;
}

// XOR with one constant is its own inverse and keeps the length: 'T' (0x54) becomes 0x0E and then
// 'T' again, so uncrypt() can call this too.
int32_t crypt(void *data, int32_t length, int32_t *resultLength, const char *) {
    auto *p = static_cast<char *>(data);
    for (int32_t i = 0; i < length; ++i)
        p[i] = char(p[i] ^ 0x5A);
    *resultLength = length;
    return 0;
}

int32_t uncrypt(void *data, int32_t length, int32_t *resultLength) {
    crypt(data, length, resultLength, nullptr);
    if (TestCrypt::uncryptLength >= 0)
        *resultLength = TestCrypt::uncryptLength;
    return 0;
}

int32_t error(int32_t handle, char *message) {
    std::strcpy(message, handle == 1 ? "bad signature" : "bad key");
    return 0;
}

// One static object, filled again at each call, so the pointer that Install() stores stays valid
// after the call.
CryptPlugin &plugin() {
    static CryptPlugin p;
    p.Name = QStringLiteral("C_TEST");
    p.CryptSign = sign;
    p.CryptCheck = check;
    p.CryptCrypt = crypt;
    p.CryptUnCrypt = uncrypt;
    p.CryptError = error;
    p.SignedIn = true;
    return p;
}

} // namespace

// Setting signCalls to 0 makes the next session's first signature 64 bytes long and its second
// 128, the lengths MakePacket() writes.
void TestCrypt::Install() {
    signCalls = 0;
    uncryptLength = -1;
    keyId = "TESTKEY";
    ActiveCryptPlugin = &plugin();
}

void TestCrypt::Uninstall() {
    ActiveCryptPlugin = nullptr;
}

// Writes the session without help from the builder: a header of 47 bytes, or 77 with a version, 18
// bytes of checksums, the body's signature block, the header's, CR LF and the body. With no
// version the body starts at byte 341.
QByteArray MakePacket(const Packet &p) {
    QByteArray plain = p.records;
    // The fill comes before the length, the checksums and the signatures are worked out, so they
    // cover it; a bodyLength of -1 adds nothing.
    if (p.bodyLength > plain.size())
        plain.append(QByteArray(p.bodyLength - plain.size(), '\0'));
    QByteArray header = int9(p.sender) + int9(p.receiver) + int9(p.seans) + int9(p.count) +
                        int9(plain.size() + (p.crypt ? 9 : 0));
    if (!p.version.isEmpty())
        header += str(p.version, 30);
    header += "\r\n";
    QByteArray body = plain;
    if (p.crypt) {
        // Enciphers as crypt() does. The plain length goes in front afterwards and stays readable,
        // hence the 9 added to the header's length: 12 plain bytes are announced as 21.
        for (char &c : body)
            c = char(c ^ 0x5A);
        body.prepend(int9(p.plainField >= 0 ? p.plainField : plain.size()));
    }
    // The body checksum is over the plain records, while the signatures below are over the header
    // and the body as sent. An override of 0 or more replaces a sum without disturbing either
    // signature.
    const QByteArray sums = hex8(p.bodySum >= 0 ? quint32(p.bodySum) : SeansChecksum(plain)) +
                            hex8(p.headerSum >= 0 ? quint32(p.headerSum) : SeansChecksum(header)) +
                            "\r\n";
    const QByteArray bodySignature = TestCrypt::SignatureOf(body.constData(), body.size(), 64);
    const QByteArray headerSignature =
        TestCrypt::SignatureOf(header.constData(), header.size(), 128);
    return header + sums + str("TESTKEY", 32) + int9(64) + bodySignature + str("TESTKEY", 32) +
           int9(128) + headerSignature + "\r\n" + body;
}

// The length leaves out the closing CR LF: letter "TXT" with data "a" gives 1 + 9 + 9 + 1 + 2 = 22
// bytes and a stated length of 1.
QByteArray DataRecord(const QByteArray &letter, const QByteArray &data) {
    return "0" + str(letter, 9) + int9(data.size()) + data + "\r\n";
}

Installation::Installation(int ownNode) {
    database = std::make_unique<testdb::TestDatabase>();
    session = database->open();
    server::installSchema(*session);
    session->commit();
    settings.Schema = session->schema();
    settings.OwnNode = ownNode;
    settings.SentFile = home.filePath(QStringLiteral("tarvolt.sent"));
    settings.Database = QStringLiteral("node%1").arg(ownNode);
    processor = std::make_unique<TSeansProcessor>(*session, nullptr, settings, &caches);
    // The lambda keeps the this pointer, so an Installation must stay where it is for as long as
    // its processor can log.
    processor->SetLogSink([this](const QString &line) { log << line; });
}

namespace {

void bindAll(db::Query &q, const QVariantMap &binds) {
    for (auto it = binds.cbegin(); it != binds.cend(); ++it)
        q.bind(it.key(), it.value());
}

} // namespace

// The %1 in the statement is replaced by the schema, and values go in as binds. Nothing is
// committed here, so a rollback of the session takes the change back.
void Installation::exec(const QString &sql, const QVariantMap &binds) {
    db::Query q(*session, sql.arg(session->schema()));
    bindAll(q, binds);
    q.execute();
}

// No row gives an invalid QVariant, which toInt() turns into 0.
QVariant Installation::scalar(const QString &sql, const QVariantMap &binds) {
    db::Query q(*session, sql.arg(session->schema()));
    bindAll(q, binds);
    q.execute();
    return q.next() ? q.field(0) : QVariant();
}

QList<QVariantList> Installation::rows(const QString &sql, const QVariantMap &binds) {
    db::Query q(*session, sql.arg(session->schema()));
    bindAll(q, binds);
    q.execute();
    QList<QVariantList> out;
    while (q.next()) {
        QVariantList row;
        for (int i = 0; i < q.fieldCount(); ++i)
            row << q.field(i);
        out << row;
    }
    return out;
}

void Installation::addNode(int id, int code, const QString &version, int crypt,
                           const QString &keyId) {
    exec(QStringLiteral("insert into %1.node (ID_NODE, CODE, VERSION, ISCRYP, KEYID) values "
                        "(:ID, :CODE, :V, :C, :K)"),
         {{"ID", id}, {"CODE", code}, {"V", version}, {"C", crypt}, {"K", keyId}});
}

// Form 2 (code 5) a document without send fields, form 3 (code 6) one with a text and an
// amount of the table PAYMADD, form 11 (code 11) an extension; states 1 to 3; sign types 1
// and 2 (codes 7 and 8); crypto system "ТЕСТ".
void SeedPaymentForms(Installation &i) {
    db::applyDdl(*i.session,
                 QStringLiteral("CREATE TABLE PAYMADD (ID_PAYM NUMBER NOT NULL, NOTE "
                                "VARCHAR2(10), SUMMA NUMBER(20,2), PRIMARY KEY (ID_PAYM), "
                                "FOREIGN KEY (ID_PAYM) REFERENCES PAYM(ID_PAYM));"));
    for (int code : {1, 4})
        i.exec(QStringLiteral("insert into %1.stypefield (ID_STYPEFIELD, CODE) values (:C, :C)"),
               {{"C", code}});
    const std::pair<int, const char *> tables[] = {{1, "PAYM"}, {2, "PEXP"}, {3, "PAYMADD"}};
    for (const auto &[id, name] : tables)
        i.exec(QStringLiteral("insert into %1.ntable (ID_NTABLE, NAME) values (:I, :N)"),
               {{"I", id}, {"N", QString::fromLatin1(name)}});
    // Id, parent, code, table. Parents stand before their children, and a parent of 0 is stored as
    // null.
    const int forms[][4] = {
        {1, 0, 1, 1}, {2, 1, 5, 1}, {3, 1, 6, 3}, {10, 0, 10, 2}, {11, 10, 11, 2}};
    for (const auto &f : forms)
        i.exec(QStringLiteral("insert into %1.nform (ID_NFORM, ID_NFORM_PARENT, CODE, "
                              "ID_NTABLE) values (:I, :P, :C, :T)"),
               {{"I", f[0]}, {"P", f[1] ? QVariant(f[1]) : QVariant()}, {"C", f[2]}, {"T", f[3]}});
    for (int field = 1; field <= 2; ++field)
        i.exec(QStringLiteral("insert into %1.nfield (ID_NFIELD, ID_NFORM, ID_NTABLE, NAME, "
                              "ORDERFIELD, ID_STYPEFIELD, LEN, ISSEND) values (:I, 3, 3, :N, "
                              ":I, :T, 10, 1)"),
               {{"I", field},
                {"N", field == 1 ? QStringLiteral("NOTE") : QStringLiteral("SUMMA")},
                {"T", field == 1 ? 1 : 4}});
    // The card of form 3 shows the document's own columns (not sent); the signature covers
    // the numbers, amounts, dates and the added table's fields.
    const QStringList shown{"ID_PAYM",   "ID_NFORM",  "ID_SSTATE",     "CURRSTATEDATE",
                            "ID_SERROR", "NODEID",    "NODEPAYMENTID", "ISINF",
                            "DC",        "INPUTDATE", "PRIORITY",      "AMOUNT",
                            "VALUEDATE", "VERSIONREC"};
    const QStringList signedToo{"NODEID",   "NODEPAYMENTID", "DC",       "INPUTDATE",
                                "PRIORITY", "AMOUNT",        "VALUEDATE"};
    // Starts clear of the ids 1 and 2 above: the fourteen shown columns take 101 to 114, and
    // ID_PAYM of PAYMADD below gets 115.
    int id = 101;
    for (const QString &name : shown)
        i.exec(QStringLiteral("insert into %1.nfield (ID_NFIELD, ID_NFORM, ID_NTABLE, NAME, "
                              "ORDERFIELD, ID_STYPEFIELD, ISSIGN) values (:I, 3, 1, :N, :I, "
                              "1, :S)"),
               {{"I", id++}, {"N", name}, {"S", signedToo.contains(name) ? 1 : 0}});
    i.exec(QStringLiteral("insert into %1.nfield (ID_NFIELD, ID_NFORM, ID_NTABLE, NAME, "
                          "ORDERFIELD, ID_STYPEFIELD) values (:I, 3, 3, 'ID_PAYM', :I, 1)"),
           {{"I", id}});
    i.exec(QStringLiteral("update %1.nfield set ISSIGN = 1 where ID_NFIELD in (1, 2)"));
    i.exec(QStringLiteral("update %1.nform set TABSIGN = 'SIGN' where ID_NFORM = 3"));
    for (int s : {1, 2, 3})
        i.exec(QStringLiteral("insert into %1.sstate (ID_SSTATE, CODE) values (:S, :S)"),
               {{"S", s}});
    i.exec(QStringLiteral("insert into %1.spclass (ID_SPCLASS, CODE) values (1, 2)"));
    i.exec(QStringLiteral("insert into %1.sfi (ID_SFI, CODE, TEXT) values (1, '810', 'Рубль')"));
    i.exec(QStringLiteral("insert into %1.ssign (ID_SSIGN, CODE) values (1, 7)"));
    i.exec(QStringLiteral("insert into %1.ssign (ID_SSIGN, CODE) values (2, 8)"));
    i.exec(QStringLiteral("insert into %1.scryptosys (ID_SCRYPTOSYS, CODE, MODULE, TEXT) "
                          "values (1, 1, 'c_test', 'ТЕСТ')"));
}

// Runs the tests the filter picks in a second process of the same binary. It waits for the start
// only; the caller has to wait for the end, and gets null if the start fails or takes over 30
// seconds.
std::unique_ptr<QProcess> StartThisProgram(const QString &filter,
                                           const QList<std::pair<QString, QString>> &variables,
                                           const QString &outputFile) {
    auto p = std::make_unique<QProcess>();
    if (!outputFile.isEmpty()) {
        p->setProcessChannelMode(QProcess::MergedChannels);
        p->setStandardOutputFile(outputFile, QIODevice::Append);
    }
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (const auto &[name, value] : variables)
        e.insert(name, value);
    p->setProcessEnvironment(e);
    p->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + filter});
    if (!p->waitForStarted(30000))
        return nullptr;
    return p;
}

void Installation::clear() {
    // The node table goes last, since rows of gbuf and gfil carry an ID_NODE.
    for (const char *table : {"gbuf", "gsent", "gfil", "gseans", "ghead", "node"})
        exec(QStringLiteral("delete from %1.") + QLatin1String(table));
    session->commit();
    QFile::remove(settings.SentFile);
    log.clear();
}

} // namespace seanstest
