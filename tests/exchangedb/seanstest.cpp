// Exchange sessions end to end: the bytes the builder writes, the reader's checks and messages,
// the received records as rows and XML, and a session carried from one installation to another.
#include "seanstest.h"

#include "documents/signinit.h"
#include "exchange/seanscheck.h"
#include "opensslsignin.h"
#include "platformtest.h"

#include <QTemporaryDir>
#include <cstring>
#include <random>

using namespace seanstest;

namespace {

constexpr int NodeOfB = 11; // at A: the node B (number 2)
constexpr int NodeOfA = 21; // at B: the node A (number 1)

// A builds sessions and B reads them. Both live for the whole suite; the reference tables B needs
// are filled once and committed, while the session tables and node rows start afresh in each test.
// Tests share the two processors too, so a setting changed on one has to be put back.
class Seans : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        A = new Installation(1);
        B = new Installation(2);
        seedReception(*B);
        seedForms(*B);
        B->session->commit();
    }
    static void TearDownTestSuite() {
        delete A;
        delete B;
        A = B = nullptr;
    }
    // clear() removes rows an earlier test committed, which the rollback in TearDown() cannot. The
    // node rows are written before SetNodeId(), because a processor reads node data, such as the
    // key, when the node is set.
    void SetUp() override {
        TestCrypt::Install();
        A->clear();
        B->clear();
        A->addNode(NodeOfB, 2);
        B->addNode(NodeOfA, 1);
        A->session->commit();
        B->session->commit();
        A->processor->SetNodeId(NodeOfB);
        B->processor->SetNodeId(NodeOfA);
    }
    void TearDown() override {
        A->session->rollback();
        B->session->rollback();
        TestCrypt::Uninstall();
    }

    // The class code becomes the KIND of the received row: DOC gives 1, KVT 2, EXT 10, TXT 20. ODD
    // has a class the reader does not process, and NONE has no row here, so a record with that
    // letter is refused.
    static void seedReception(Installation &i) {
        const std::pair<int, const char *> classes[] = {{1, "Документ"},
                                                        {2, "Квитанция"},
                                                        {3, "Извещение"},
                                                        {10, "Расширение"},
                                                        {20, "Произвольная запись"}};
        for (const auto &[code, text] : classes)
            i.exec(QStringLiteral("insert into %1.srec (ID_SREC, CODE, TEXT) values (:C, :C, :T)"),
                   {{"C", code}, {"T", QString::fromUtf8(text)}});
        const std::pair<const char *, int> letters[] = {
            {"DOC", 1}, {"KVT", 2}, {"ODD", 3}, {"EXT", 10}, {"TXT", 20}};
        for (const auto &[letter, code] : letters)
            i.exec(QStringLiteral("insert into %1.nrec (LETTER, ID_SREC) values (:L, :C)"),
                   {{"L", QString::fromLatin1(letter)}, {"C", code}});
    }

    // Form 5 (child of form 1 of table PAYM): PURPOSE string 10, ID_NFORM integer referencing
    // NFORM, NOTE date of table PAYMADD, STAMP date-time: 4 fields, width 15 + 9 + 10 + 18.
    // Form 6 (child of form 1) sends nothing; form 7 (extension) sends one string of PEXP;
    // form 8: NOTE date of PAYMADD, TM time, ID_NFORM a string referencing NFORM.
    static void seedForms(Installation &i) {
        // Field types have ids equal to their codes. The forms below do not: the form with code 5
        // has id 101, so a reader that mixed up the two would fail the XML comparisons.
        for (int code = 1; code <= 12; ++code)
            i.exec(
                QStringLiteral("insert into %1.stypefield (ID_STYPEFIELD, CODE) values (:C, :C)"),
                {{"C", code}});
        const std::pair<int, const char *> tables[] = {{1, "PAYM"}, {2, "PAYMADD"}, {3, "PEXP"}};
        for (const auto &[id, name] : tables)
            i.exec(QStringLiteral("insert into %1.ntable (ID_NTABLE, NAME) values (:I, :N)"),
                   {{"I", id}, {"N", QString::fromLatin1(name)}});
        const struct {
            int id, parent, code, table;
        } forms[] = {
            {100, 0, 1, 1}, {101, 100, 5, 1}, {102, 100, 6, 1}, {103, 100, 7, 3}, {104, 100, 8, 1}};
        for (const auto &f : forms)
            i.exec(QStringLiteral("insert into %1.nform (ID_NFORM, ID_NFORM_PARENT, CODE, "
                                  "ID_NTABLE) values (:I, :P, :C, :T)"),
                   {{"I", f.id},
                    {"P", f.parent ? QVariant(f.parent) : QVariant()},
                    {"C", f.code},
                    {"T", f.table}});
        // Field 1 belongs to the topmost form and field 6 has ISSEND 0, so form 5 sends four
        // fields. Their widths are 5 + 10, 9, 10 and 18, together 52; form 8's three are 10, 8 and
        // 5 + 5, together 28. Documents must state these figures, or the reader reports error 1001
        // or 1002.
        const struct {
            int id, form, table, order, type, len, send;
            const char *name, *ref;
        } fields[] = {
            {1, 100, 1, 1, 1, 20, 1, "TOPFIELD", ""}, // the topmost form travels apart
            {2, 101, 1, 1, 1, 10, 1, "PURPOSE", ""},
            {3, 101, 1, 2, 2, 0, 1, "ID_NFORM", "CODE"},
            {4, 101, 2, 3, 5, 0, 1, "NOTE", ""},
            {5, 101, 1, 4, 9, 0, 1, "STAMP", ""},
            {6, 101, 1, 5, 1, 30, 0, "NOTSENT", ""},
            {7, 103, 3, 1, 1, 8, 1, "EXTRA", ""},
            {8, 104, 2, 1, 5, 0, 1, "NOTE", ""},
            {9, 104, 1, 2, 6, 0, 1, "TM", ""},
            {10, 104, 1, 3, 1, 5, 1, "ID_NFORM", "CODE"},
        };
        for (const auto &f : fields)
            i.exec(QStringLiteral("insert into %1.nfield (ID_NFIELD, ID_NFORM, ID_NTABLE, NAME, "
                                  "ORDERFIELD, ID_STYPEFIELD, LEN, ISSEND, REFFIELD) values "
                                  "(:I, :F, :T, :N, :O, :Y, :L, :S, :R)"),
                   {{"I", f.id},
                    {"F", f.form},
                    {"T", f.table},
                    {"N", QString::fromLatin1(f.name)},
                    {"O", f.order},
                    {"Y", f.type},
                    {"L", f.len},
                    {"S", f.send},
                    {"R", QString::fromLatin1(f.ref)}});
    }

    // An outgoing row of session 7 at A.
    static void addRow(const QVariantMap &columns) {
        // The defaults give a one-record outgoing row of session 7. A column passed in replaces
        // the default's value, as with {"COUNTREC", 2}, and its name is added only if it is new,
        // since an insert may not name a column twice.
        QStringList names{"IO", "ID_NODE", "SEANS", "COUNTREC"};
        QVariantMap binds{{"IO", 1}, {"ID_NODE", NodeOfB}, {"SEANS", 7}, {"COUNTREC", 1}};
        for (auto it = columns.cbegin(); it != columns.cend(); ++it) {
            if (!names.contains(it.key()))
                names << it.key();
            binds.insert(it.key(), it.value());
        }
        // The marks are made from names in the same order, so column and value stay paired; binds
        // itself is sorted by key.
        QStringList marks;
        for (const QString &n : names)
            marks << u':' + n;
        A->exec(QStringLiteral("insert into %1.gbuf (") + names.join(u',') +
                    QStringLiteral(") values (") + marks.join(u',') + u')',
                binds);
    }

    static QByteArray build(qint32 node = 2, qint32 seans = 7) {
        // Starting from an even count gives the body's signature 64 bytes and the header's 128, as
        // in MakePacket(); only then can the result be compared byte for byte.
        TestCrypt::signCalls = 0;
        A->processor->BuildSession(node, seans);
        return A->processor->SessionBytes();
    }

    // Loads the bytes at B as a file session from A; the refusal's text, empty on success.
    static QString load(const QByteArray &bytes, bool crypt = false,
                        SeansError::Kind *kind = nullptr) {
        TSeansProcessor &p = *B->processor;
        try {
            // The three steps build on each other: the header gives the lengths, PlaceSession()
            // hands over the whole session, and ParseSession() checks it and stores the records.
            // The rows stay in B's open transaction, so callers look at them first and then roll
            // back.
            p.ParseHeader(bytes.constData(), bytes.size(), 1);
            p.PlaceSession(bytes);
            p.ParseSession(crypt);
        } catch (const SeansError &e) {
            // kind is written only on a refusal, so a caller should start it with a value it does
            // not expect. An exception of another type passes through and fails the test.
            if (kind)
                *kind = e.kind();
            return e.message();
        }
        return {};
    }

    // Callers pick columns by position: 0 KIND, 1 TYP, 2 VARLENXML, 3 to 6 the two signature heads
    // with their bytes, 7 SEKVI, 8 ISKVI, 9 VARLEN, 10 VARLENFILE. IO = 2 leaves out the
    // acknowledgement B queues for A, which has IO 1.
    static QList<QVariantList> received() {
        return B->rows(QStringLiteral("select KIND, TYP, VARLENXML, HSGN1, SGN1, HSGN2, SGN2, "
                                      "SEKVI, ISKVI, VARLEN, VARLENFILE from %1.gbuf where IO = 2 "
                                      "order by ID_GBUF"));
    }
    // Counts rows of both directions, so after a session has loaded, B's own queued
    // acknowledgement is one of them.
    static int rowCount(Installation &i) {
        return i.scalar(QStringLiteral("select count(*) from %1.gbuf")).toInt() +
               i.scalar(QStringLiteral("select count(*) from %1.gfil")).toInt();
    }

    static Installation *A;
    static Installation *B;
};

Installation *Seans::A = nullptr;
Installation *Seans::B = nullptr;

// The constant part of a document: 215 characters.
QByteArray constPart(const QByteArray &payerBank = "044525225", int payerBic = 0,
                     const QByteArray &valueDate = "2012.03.01") {
    // The widths add up to 2 + 3 + 20 + 20 + 5 + 25 + 20 + 5 + 25 + 10 + 20 + 10 + 9 + 18 + 5 + 9
    // + 9 = 215. Not each field has one element in ConstXml: "810" stands here once and gives two,
    // a payer reference of 0 and the date 0000.00.00 give none, and neither do the last two
    // numbers, 2 and 0.
    return "10" + str("810", 3) + QByteArray::number(1050).rightJustified(20, ' ') +
           str(payerBank, 20) + int5(payerBic) + str("40702810900000000001", 25) +
           str("044525999", 20) + int5(12) + str("30101810", 25) + valueDate + str("N<1&/", 20) +
           "0000.00.00" + int9(3) + "2012.03.0114-30-00" + int5(5) + int9(2) + int9(0);
}

// What the reader must make of constPart() with its default arguments. The less-than sign,
// ampersand and slash in the document number come out as the decimal character references 60, 38
// and 47.
const QString ConstXml = QStringLiteral(
    "<ISINF>1</ISINF><DC>0</DC><ID_SFI><CODE>810</CODE></ID_SFI><ID_SFIINPUT><CODE>810</CODE>"
    "</ID_SFIINPUT><AMOUNT>1050</AMOUNT><PAYERBANKID>044525225</PAYERBANKID><PAYERACCOUNT>"
    "40702810900000000001</PAYERACCOUNT><RECEIVERBANKID>044525999</RECEIVERBANKID>"
    "<ID_STBICRECEIVER><CODE>12</CODE></ID_STBICRECEIVER><RECEIVERACCOUNT>30101810"
    "</RECEIVERACCOUNT><VALUEDATE>2012.03.01</VALUEDATE><NUMREFERDOC>N&#60;1&#38;&#47;"
    "</NUMREFERDOC><NUMPACK>3</NUMPACK><INPUTDATE>2012.03.0114-30-00</INPUTDATE><PRIORITY>5"
    "</PRIORITY>");

// A head of 10 + 32 + 9 + 5 = 56 bytes, then the signature. The length stands in front, so the
// bytes may hold CR LF, as several tests have them do.
QByteArray signatureRecord(const QByteArray &bytes, int code = 3) {
    return str("C_TEST", 10) + str("KEY1", 32) + int9(code) + int5(bytes.size()) + bytes;
}

// A document of form 5: identification, count and width, constant part, variable part.
QByteArray document(const QByteArray &tail, int count = 4, int width = 52, int form = 5) {
    // The defaults 4 and 52 are what B has for form 5; a test passes other figures to provoke the
    // mismatch errors. With 46 bytes of numbers and the constant part's 215, the tail starts at
    // byte 261.
    return int9(3) + int9(44) + int9(form) + int9(0) + int5(count) + int5(width) + constPart() +
           tail;
}

// This is 5 + 3 + 9 + 10 + 18 = 45 bytes, though the record states 52: the stated width counts
// PURPOSE at its full 10 characters, the data only the 3 it has. The zero day 1899.12.30 in NOTE
// leaves no element in VarXml.
const QByteArray VarPart = int5(3) + "a<b" + int9(5) + "1899.12.30" + "2012.03.0114-30-00";
const QString VarXml = QStringLiteral("<PURPOSE>a&#60;b</PURPOSE><ID_NFORM><CODE>5</CODE>"
                                      "</ID_NFORM><STAMP>2012.03.0114-30-00</STAMP>");

// paym goes inside PAYM behind the constant elements, after goes behind PAYM but still inside
// DATA, and error stands last, outside DATA. The form code is fixed at 5.
QString docXml(const QString &paym, const QString &after, const QString &error = {}) {
    return QStringLiteral("<DATAREC><DATA><PAYM><NODEID>3</NODEID><NODEPAYMENTID>44"
                          "</NODEPAYMENTID><ID_NFORM><CODE>5</CODE></ID_NFORM><ID_SPCLASS><CODE>0"
                          "</CODE></ID_SPCLASS>") +
           ConstXml + paym + QStringLiteral("</PAYM>") + after +
           QStringLiteral("</DATA><DATATYPE>DOC</DATATYPE>") + error + QStringLiteral("</DATAREC>");
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The builder

TEST_F(Seans, AcknowledgementSessionBytesWithoutVersion) {
    addRow({{"KIND", 1}, {"VARLEN", QStringLiteral("1        5")}});
    const QByteArray bytes = build();
    // Five fields of nine make 45 characters, with CR LF 47. The body length 12 is the record's 1
    // + 9 characters plus its own CR LF.
    const QByteArray header = "        1        2        7        1       12\r\n";
    ASSERT_EQ(bytes.left(47), header);
    // Checksum line at 47, signature line at 65: two blocks of 64 and 128 bytes with CR LF
    // inside, then CR LF and the body.
    EXPECT_EQ(bytes.mid(47, 18),
              hex8(SeansChecksum("1        5\r\n")) + hex8(SeansChecksum(header)) + "\r\n");
    EXPECT_EQ(bytes.mid(65, 41), str("TESTKEY", 32) + "       64");
    EXPECT_EQ(bytes.mid(106, 2), "\r\n");
    EXPECT_EQ(bytes.mid(170, 41), str("TESTKEY", 32) + "      128");
    EXPECT_EQ(A->processor->HeaderArea().size(), 47 + 18 + 84 + 64 + 128);
    EXPECT_EQ(bytes.mid(47 + 18 + 84 + 64 + 128), "1        5\r\n");
    // Compared with MakePacket() as a whole, this also shows that the helper writes what the
    // builder writes, which the reader tests rely on.
    Packet p;
    p.count = 1;
    p.records = "1        5\r\n";
    EXPECT_EQ(bytes, MakePacket(p));
    // The same rows build the same session again.
    EXPECT_EQ(build(), bytes);
}

TEST_F(Seans, VersionTextOfTheNode) {
    // An empty or blank version gives the short header. A longer one is cut to 29 characters, so
    // the field of 30 ends in at least one space.
    const struct {
        QString version;
        QByteArray field; // empty: no version field
    } cases[] = {
        {QString(), QByteArray()},
        {QStringLiteral("   "), QByteArray()},
        {QStringLiteral("2.0"), "2.0" + QByteArray(27, ' ')},
        {QString(40, u'x'), QByteArray(29, 'x') + ' '},
    };
    addRow({{"VARLEN", QStringLiteral("1        5")}});
    for (const auto &c : cases) {
        A->exec(QStringLiteral("update %1.node set VERSION = :V"), {{"V", c.version}});
        const QByteArray bytes = build();
        // h is the header's length, 45 + 2 or 45 + 30 + 2. The version field thus has h - 47
        // bytes, 0 or 30, and the checksum line ends in CR LF at h + 16, behind two sums of 8
        // digits.
        const int h = c.field.isEmpty() ? 47 : 77;
        EXPECT_EQ(bytes.mid(45, h - 47), c.field) << c.version.toStdString();
        EXPECT_EQ(bytes.mid(h - 2, 2), "\r\n");
        EXPECT_EQ(bytes.mid(h + 16, 2), "\r\n");
    }
}

TEST_F(Seans, RowsWriteTheirGroupsWithCrLfAndTheComputedLength) {
    // In text the line feed goes out as CR LF; the bytes of VARLENFILE in the next row go out as
    // they are.
    addRow({{"VARLEN", QStringLiteral("020 две\nстроки")}});
    addRow({{"VARLEN", QStringLiteral("6")}, {"VARLENFILE", QByteArray("\0\r\n\xff", 4)}});
    // The two signatures follow VARLEN on the same line, and VARLENEXP gets a line of its own. The
    // CR LF after H1 in the expected bytes is SGN1 itself, not a line end the builder added.
    addRow({{"VARLEN", QStringLiteral("0DOC")},
            {"HSGN1", QStringLiteral("H1")},
            {"SGN1", QByteArray("\r\n")},
            {"HSGN2", QStringLiteral("H2")},
            {"SGN2", QByteArray("xy")},
            {"VARLENEXP", QStringLiteral("7")},
            {"COUNTREC", 2}});
    const QByteArray records = oem(QStringLiteral("020 две\r\nстроки\r\n")) + "6\r\n" +
                               QByteArray("\0\r\n\xff", 4) + "\r\n" + "0DOCH1\r\nH2xy\r\n7\r\n";
    Packet p;
    // The header's record count is the sum of COUNTREC, 1 + 1 + 2, and not the number of rows.
    p.count = 4;
    p.records = records;
    EXPECT_EQ(build(), MakePacket(p));
    EXPECT_EQ(A->processor->BodyLength(), records.size());
}

TEST_F(Seans, EncipheredBodyCarriesThePlainLength) {
    // KEYID 'alice' does not show up in the session: the key id field holds what the plug-in's
    // sign() returned, TESTKEY.
    A->exec(QStringLiteral("update %1.node set ISCRYP = 1, KEYID = 'alice'"));
    addRow({{"VARLEN", QStringLiteral("1        5")}});
    Packet p;
    p.count = 1;
    p.records = "1        5\r\n";
    p.crypt = true;
    const QByteArray bytes = build();
    EXPECT_EQ(bytes.mid(36, 9), int9(12 + 9));
    EXPECT_EQ(bytes, MakePacket(p));
    EXPECT_EQ(load(bytes, true), QString());
}

TEST_F(Seans, ArchiveCopyHoldsTheHeaderAndThePlainBody) {
    QTemporaryDir dir;
    ExchangeSettings s = A->settings;
    s.ArchDir = dir.path() + u'/';
    // A processor of its own, so that ArchDir does not stay set on the shared one. It must be
    // given the node and a fresh signature count here, which SetUp() and build() do for the shared
    // one.
    TSeansProcessor p(*A->session, nullptr, s, &A->caches);
    p.SetNodeId(NodeOfB);
    A->exec(QStringLiteral("update %1.node set ISCRYP = 1"));
    addRow({{"VARLEN", QStringLiteral("1        5")}});
    TestCrypt::signCalls = 0;
    p.BuildSession(2, 7);
    // The name is made of sender 1, receiver 2 and session 7, each with three digits.
    QFile f(dir.path() + QStringLiteral("/GT001002.007"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The copy keeps the 47-byte header and leaves out checksums and signatures. The body is plain
    // although the node is enciphered; nine zero bytes stand where the session sent has the plain
    // length.
    EXPECT_EQ(f.readAll(), p.HeaderArea().left(47) + QByteArray(9, '\0') + "1        5\r\n");
}

// Consecutive sessions built from one read are byte for byte the sessions built one by one; a
// number without rows ends the run with the refusal the single build gives.
TEST_F(Seans, SessionsBuiltFromOneReadAreTheSessionsBuiltOneByOne) {
    const auto text = [](const char *t) {
        return QString::fromLatin1("0" + str("TXT", 9) + int9(int(qstrlen(t))) + t);
    };
    for (const auto &[seans, t] : {std::pair{3, "a"}, {3, "bb"}, {4, "ccc"}, {6, "d"}})
        addRow({{"SEANS", seans}, {"KIND", 0}, {"VARLEN", text(t)}});
    // Queued after session 6's row, so session 4's two rows do not lie next to each other in order
    // of insertion, and a build from one read has to group them by session.
    addRow({{"SEANS", 4}, {"VARLEN", QStringLiteral("1        5")}});
    QMap<int, QByteArray> single;
    for (int seans : {3, 4, 6})
        single.insert(seans, build(2, seans));
    QMap<int, QByteArray> run;
    TSeansProcessor &p = *A->processor;
    // The bytes are taken inside the callback, since the processor holds one session at a time and
    // the next one replaces it.
    p.BuildSessions(2, 3, 4, [&](qint32 seans) { run.insert(seans, p.SessionBytes()); });
    EXPECT_EQ(run, (QMap<int, QByteArray>{{3, single[3]}, {4, single[4]}}));
    run.clear();
    try {
        // Session 4 reaches the callback before session 5 turns out to be empty, and session 6 is
        // not handed over, so run ends with one entry.
        p.BuildSessions(2, 4, 6, [&](qint32 seans) { run.insert(seans, p.SessionBytes()); });
        ADD_FAILURE() << "session 5 has no rows";
    } catch (const AppError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Нет данных для отправки сеанса 5 на узел 2"));
    }
    EXPECT_EQ(run, (QMap<int, QByteArray>{{4, single[4]}}));
}

TEST_F(Seans, NoRowsIsRefused) {
    try {
        build(2, 9);
        FAIL();
    } catch (const AppError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Нет данных для отправки сеанса 9 на узел 2"));
    }
}

// ---------------------------------------------------------------------------------------------
// The reader's checks

TEST_F(Seans, HeaderRefusals) {
    // A header from node 1 to node 2, session 7, with no records and no body; the CR LF is left
    // off so that cases can go on with a version text. The messages quote the header only as far
    // as it was read: a bad count leaves 27 characters, a cut at byte 20 leaves 18.
    const QByteArray good = int9(1) + int9(2) + int9(7) + int9(0) + int9(0);
    const struct {
        QByteArray header;
        int mode;
        QString message;
    } cases[] = {
        {int9(3) + int9(2) + int9(7) + int9(0) + int9(0) + "\r\n", 0,
         QStringLiteral("Ошибка формата заголовка сеанса. '        3        2        7        0"
                        "        0'")},
        {int9(1) + int9(5) + int9(7) + int9(0) + int9(0) + "\r\n", 0,
         QStringLiteral("Ошибка формата заголовка сеанса. '        1        5        7        0"
                        "        0'")},
        {good + "\r\n", 1,
         QStringLiteral("Ошибка формата заголовка сеанса. '        1        2        7        0"
                        "        0'")},
        {int9(1) + int9(2) + int9(7) + "      x 0" + int9(0) + "\r\n", 0,
         QStringLiteral("Ошибка формата заголовка сеанса. '        1        2        7'")},
        {good + str("2.0", 30) + "\n\n", 0,
         QStringLiteral("Нет перевода строки после заголовка сеанса. '        1        2        "
                        "7        0        02.0                           ' ")},
        {good.left(20), 0, QStringLiteral("Ошибка формата заголовка сеанса. '        1        2'")},
    };
    for (const auto &c : cases) {
        try {
            // The last argument is the expected session number. With mode 1, expecting 8 refuses
            // session 7, and the call after the loop, expecting 7, takes it.
            B->processor->ParseHeader(c.header.constData(), c.header.size(), 1, c.mode, 8);
            ADD_FAILURE() << c.header.constData();
        } catch (const SeansError &e) {
            EXPECT_EQ(e.message().toStdString(), c.message.toStdString());
            EXPECT_EQ(e.kind(), SeansError::Damaged);
        }
    }
    const QByteArray withVersion = good + str("2.0", 30) + "\r\n";
    // The header is 45 + 30 + 2 = 77 bytes long, and the version text comes back without its
    // padding.
    B->processor->ParseHeader(withVersion.constData(), withVersion.size(), 1, 1, 7);
    EXPECT_EQ(B->processor->HeaderLength(), 77);
    EXPECT_EQ(B->processor->GetVersionText(), QStringLiteral("2.0"));
    // A version field of spaces counts as no version, and the length reported is that of the short
    // header.
    const QByteArray blankVersion = good + QByteArray(30, ' ') + "\r\n";
    B->processor->ParseHeader(blankVersion.constData(), blankVersion.size(), 1);
    EXPECT_EQ(B->processor->HeaderLength(), 47);
}

TEST_F(Seans, SessionRefusals) {
    Packet ack;
    ack.count = 1;
    ack.records = "1        5\r\n";
    // packet changes the parts before sums and signatures are made, so both fit the change unless
    // the case overrides a sum. bytes, below, alters a finished session, whose sums and signatures
    // are not made again.
    auto packet = [&](auto change) {
        Packet p = ack;
        change(p);
        return MakePacket(p);
    };
    auto bytes = [&](auto change) {
        QByteArray b = MakePacket(ack);
        change(b);
        return b;
    };
    const QByteArray good = MakePacket(ack);
    const int body = good.size() - 12;
    // Offsets in a session without version: body checksum at 47, header checksum at 55, CR LF at
    // 63, body signature block at 65 and header signature block at 65 + 41 + 64 = 170. Faults in
    // this frame are Damaged; those in the records behind a good frame are Unloadable. Writing '1'
    // at byte 25 turns session 7 into 17.
    const struct {
        QByteArray bytes;
        bool crypt;
        SeansError::Kind kind;
        QString message;
    } cases[] = {
        {bytes([](QByteArray &b) { b[47] = ' '; }), false, SeansError::Damaged,
         QStringLiteral("Ошибка при чтении контрольной суммы сеанса ")},
        {bytes([](QByteArray &b) { b[56] = 'x'; }), false, SeansError::Damaged,
         QStringLiteral("Ошибка при чтении контрольной суммы заголовка ")},
        {bytes([](QByteArray &b) { b[64] = ' '; }), false, SeansError::Damaged,
         QStringLiteral("Нет перевода строки после контрольных сумм ")},
        {bytes([](QByteArray &b) { b.replace(65 + 32, 9, int9(999999)); }), false,
         SeansError::Damaged, QStringLiteral("Ошибка при чтении размера подписи сеанса")},
        {bytes([](QByteArray &b) { b.replace(65 + 105 + 32, 9, int9(-1)); }), false,
         SeansError::Damaged, QStringLiteral("Ошибка при чтении размера подписи заголовка ")},
        {bytes([body](QByteArray &b) { b[body - 1] = ' '; }), false, SeansError::Damaged,
         QStringLiteral("Нет перевода строки перед телом сеанса ")},
        // A damaged header byte is found by the header signature first.
        {bytes([](QByteArray &b) { b[25] = '1'; }), false, SeansError::Damaged,
         QStringLiteral("Ошибка 1 ( bad signature ) при проверке ЭЦП ")},
        {bytes([body](QByteArray &b) { b[body + 3] = '7'; }), false, SeansError::Damaged,
         QStringLiteral("Ошибка 1 ( bad signature ) при проверке ЭЦП ")},
        {packet([](Packet &p) { p.bodySum = 1; }), false, SeansError::Damaged,
         QStringLiteral("Ошибка проверки контрольной суммы сеанса")},
        {packet([](Packet &p) { p.headerSum = 1; }), false, SeansError::Damaged,
         QStringLiteral("Ошибка проверки контрольной суммы заголовка ")},
        {packet([](Packet &p) {
             // plainField changes only the stated length; the deciphered body still has its 12
             // bytes, and the reader compares the two.
             p.crypt = true;
             p.plainField = 100;
         }),
         true, SeansError::Damaged,
         QStringLiteral("Несовпадение длины расшифрованных данных 100!=12")},
        // A truncated session: its body is shorter than the header says.
        {good.left(good.size() - 1), false, SeansError::Damaged,
         QStringLiteral("Ошибка формата заголовка сеанса. '        1        2        7        1"
                        "       12'")},
        {packet([](Packet &p) { p.records = "x        5\r\n"; }), false, SeansError::Unloadable,
         QStringLiteral("Ошибка получения вида записи")},
        {packet([](Packet &p) { p.records = "1        5\n\n"; }), false, SeansError::Unloadable,
         QStringLiteral("Ошибка чтения окончания строки")},
        // A record count far beyond the records: those there are read, then the count fails
        // without the reader taking room or keys for the records that are not there.
        {packet([](Packet &p) {
             p.count = 999999999;
             p.records = DataRecord("TXT", "a") + DataRecord("TXT", "b") + DataRecord("TXT", "c");
         }),
         false, SeansError::Unloadable, QStringLiteral("Ошибка получения вида записи")},
        {packet([](Packet &p) { p.records = "1      x 5\r\n"; }), false, SeansError::Unloadable,
         QStringLiteral("Ошибка получения номера сеанса для квитовки")},
        {packet([](Packet &p) { p.records = "2      x 5\r\n"; }), false, SeansError::Unloadable,
         QStringLiteral("Ошибка получения номера сеанса для повтора")},
        {packet([](Packet &p) { p.records = DataRecord("NONE", "abc"); }), false,
         SeansError::Unloadable, QStringLiteral("Отсутствует класс приема с типом NONE")},
        {packet([](Packet &p) { p.records = "0" + str("TXT", 9) + int9(50) + "abc\r\n"; }), false,
         SeansError::Unloadable, QStringLiteral("Ошибка получения длины записи")},
        {packet([](Packet &p) {
             // The head promises 99 bytes of file and 2 follow. The reader has to notice before it
             // takes bytes beyond the body.
             p.records = "3" + int9(1) + str("F", 8) + "TXT" + int9(99) + "ab\r\n";
         }),
         false, SeansError::Unloadable,
         QStringLiteral("Ошибка получения данных о принимаемом файле")},
        {packet([](Packet &p) {
             p.records =
                 "5" + int9(0) + int9(70) + int9(3) + int9(44) + int5(1) + "F" + "0" + "ab\r\n";
         }),
         false, SeansError::Unloadable,
         QStringLiteral("Ошибка получения данных о принимаемом файле к платежу")},
        {packet([](Packet &p) { p.records = "4" + int9(7) + int9(40) + "ab\r\n"; }), false,
         SeansError::Unloadable, QStringLiteral("Ошибка получения данных репликации справочника")},
        // Texts taken whole from their bytes cannot keep a zero byte.
        {packet([](Packet &p) { p.records = DataRecord("TXT", QByteArray("a\0b", 3)); }), false,
         SeansError::Unloadable,
         QStringLiteral("Сеанс 7 от узла 1: запись TXT содержит байт с кодом 0, который не может "
                        "быть сохранен в тексте")},
        {packet([](Packet &p) {
             // The message length 3 counts the zero byte, so the record is well formed and it is
             // the text that cannot be stored.
             p.records =
                 DataRecord("KVT", int9(1) + int9(2) + QByteArray(183, ' ') + int9(0) + int9(3) +
                                       QByteArray("o\0k", 3) + "2012.03.0114-30-00");
         }),
         false, SeansError::Unloadable,
         QStringLiteral("Сеанс 7 от узла 1: запись KVT содержит байт с кодом 0, который не может "
                        "быть сохранен в тексте")},
        {packet([](Packet &p) { p.records = "4" + int9(7) + int9(3) + QByteArray("a\0b\r\n", 5); }),
         false, SeansError::Unloadable,
         QStringLiteral("Сеанс 7 от узла 1: запись репликации справочника 7 содержит байт с кодом "
                        "0, который не может быть сохранен в тексте")},
    };
    for (const auto &c : cases) {
        // A value outside the enumeration, so that a session that loads by mistake does not match
        // an expected kind by chance.
        SeansError::Kind kind = SeansError::Kind(-1);
        EXPECT_EQ(load(c.bytes, c.crypt, &kind), c.message);
        EXPECT_EQ(kind, c.kind) << c.message.toStdString();
        // Rolling back first means that a row counted afterwards must have been committed by the
        // reader.
        B->session->rollback();
        EXPECT_EQ(rowCount(*B), 0) << c.message.toStdString();
    }
}

TEST_F(Seans, ZeroFillAndEmptyRecordsAndAcknowledgements) {
    // A second node row with the same CODE 1 but id 22. Both nodes get a row of session 5, so a
    // reader that deleted by code, or by session alone, would take away 'y' as well.
    B->exec(QStringLiteral("insert into %1.node (ID_NODE, CODE) values (22, 1)"));
    B->exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, SEANS, KIND, VARLEN) values "
                           "(1, :N, 5, 0, 'x')"),
            {{"N", NodeOfA}});
    B->exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, SEANS, KIND, VARLEN) values "
                           "(1, 22, 5, 0, 'y')"));
    // Committed, so that the two rollbacks below bring both rows back.
    B->session->commit();
    Packet p;
    p.count = 4;
    p.records = "7\r\n1        5\r\n1        6\r\n2        3\r\n";
    p.bodyLength = p.records.size() + 20; // zero fill: checked and signed, never read
    EXPECT_EQ(load(MakePacket(p)), QString());
    // Only the node served loses its acknowledged rows; the acknowledgement goes to it alone.
    EXPECT_EQ(B->rows(QStringLiteral("select ID_NODE, IO, SEANS, KIND, VARLEN from %1.gbuf order "
                                     "by ID_GBUF")),
              (QList<QVariantList>{{22, 1, 5, 0, "y"}, {NodeOfA, 1, 0, 1, "1        7"}}));
    EXPECT_TRUE(B->log.contains(QStringLiteral("  Квитовка сеанса 5 узлом 1")));
    EXPECT_TRUE(B->log.contains(QStringLiteral("  Повтор сеанса 3 на узел 1")));
    EXPECT_TRUE(B->log.contains(QStringLiteral("Отсутствует функционал повтора сеанса")));

    // A resend request goes to the file gate's hook when there is one.
    B->session->rollback();
    p.count = 1;
    p.records = "2        3\r\n";
    p.bodyLength = -1;
    const QByteArray bytes = MakePacket(p);
    // Not through load(), which has no way to pass the hook. The hook gets the node's number 1,
    // not its row id 21.
    B->processor->ParseHeader(bytes.constData(), bytes.size(), 1);
    B->processor->PlaceSession(bytes);
    QList<std::pair<int, int>> asked;
    B->processor->ParseSession(false, [&](qint32 node, qint32 s) { asked.append({node, s}); });
    EXPECT_EQ(asked, (QList<std::pair<int, int>>{{1, 3}}));

    // Record count 0 loads nothing and still acknowledges.
    B->session->rollback();
    p.count = 0;
    p.records.clear();
    EXPECT_EQ(load(MakePacket(p)), QString());
    EXPECT_EQ(rowCount(*B), 2 + 1);
}

// The rows waiting for the node's next session (session 0) stay whatever a session says: an
// acknowledgement or a resend request of session 0 or below is logged as refused, and the
// session loads.
TEST_F(Seans, AcknowledgementsAndRequestsOfNoSessionTouchNoWaitingRow) {
    B->exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, SEANS, KIND, VARLEN) values "
                           "(1, :N, 0, 0, 'waiting')"),
            {{"N", NodeOfA}});
    B->session->commit();
    Packet p;
    p.count = 3;
    // Taken as an ordinary session number, the 0 would delete the waiting row, because rows not
    // yet sent are kept under session 0. The row B adds for its own acknowledgement is kept there
    // too.
    p.records = "1        0\r\n1       -4\r\n2        0\r\n";
    const QByteArray bytes = MakePacket(p);
    TSeansProcessor &b = *B->processor;
    b.ParseHeader(bytes.constData(), bytes.size(), 1);
    b.PlaceSession(bytes);
    int asked = 0;
    b.ParseSession(false, [&](qint32, qint32) { ++asked; });
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(B->rows(QStringLiteral("select SEANS, KIND, VARLEN from %1.gbuf where IO = 1 order "
                                     "by ID_GBUF")),
              (QList<QVariantList>{{0, 0, "waiting"}, {0, 1, "1        7"}}));
    for (const QString &line : {QStringLiteral("  Квитовка сеанса 0 узлом 1 не принята"),
                                QStringLiteral("  Квитовка сеанса -4 узлом 1 не принята"),
                                QStringLiteral("  Повтор сеанса 0 на узел 1 не принят")})
        EXPECT_TRUE(B->log.contains(line + QStringLiteral(": сеансов с таким номером не бывает")))
            << B->log.join(u'\n').toStdString();
    EXPECT_TRUE(b.Acknowledged().isEmpty());
}

// A node acknowledges no session past the last one sent to it and waits for none past the one
// after it: such a word, up to the largest number a record carries, is logged as refused and
// touches no row, while the sessions sent are acknowledged and asked for as ever.
TEST_F(Seans, AcknowledgementsAndRequestsPastTheSessionsSentChangeNothing) {
    for (int seans : {5, 6, 7})
        B->exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, SEANS, KIND, VARLEN) values "
                               "(1, :N, :S, 0, 'sent')"),
                {{"N", NodeOfA}, {"S", seans}});
    B->session->commit();
    Packet p;
    p.count = 6;
    p.records = "1        5\r\n1        6\r\n1999999999\r\n2        6\r\n2        7\r\n"
                "2999999999\r\n";
    const QByteArray bytes = MakePacket(p);
    TSeansProcessor &b = *B->processor;
    // With 5 the last session sent, acknowledgements are taken up to 5 and resend requests up to
    // 6. So the same number 6 is refused as an acknowledgement and passed on as a request, and 7
    // is refused as a request.
    b.SetSentThrough(5);
    b.ParseHeader(bytes.constData(), bytes.size(), 1);
    b.PlaceSession(bytes);
    QList<qint32> asked;
    b.ParseSession(false, [&](qint32, qint32 seans) { asked << seans; });
    // The processor is shared by the suite; the largest number takes the limit off again for the
    // tests that follow.
    b.SetSentThrough(std::numeric_limits<qint32>::max());
    EXPECT_EQ(asked, QList<qint32>{6});
    EXPECT_EQ(b.Acknowledged(), QList<qint32>{5});
    // KIND = 0 leaves out the acknowledgement B has just queued. Session 5's row is gone, the
    // other two stay.
    EXPECT_EQ(B->rows(QStringLiteral("select SEANS from %1.gbuf where IO = 1 and KIND = 0 order "
                                     "by ID_GBUF")),
              (QList<QVariantList>{{6}, {7}}));
    for (const QString &line : {QStringLiteral("  Квитовка сеанса 6 узлом 1 не принята"),
                                QStringLiteral("  Квитовка сеанса 999999999 узлом 1 не принята"),
                                QStringLiteral("  Повтор сеанса 7 на узел 1 не принят"),
                                QStringLiteral("  Повтор сеанса 999999999 на узел 1 не принят")})
        EXPECT_TRUE(B->log.contains(line + QStringLiteral(": узлу отправлены сеансы только по 5")))
            << B->log.join(u'\n').toStdString();
}

// ---------------------------------------------------------------------------------------------
// Received data records

TEST_F(Seans, DocumentRecords) {
    const QByteArray sig1 = "\r\n" + QByteArray(6, 'a');
    const QString sigXml = QStringLiteral(
        "<SIGNREC><ID_SCRYPTOSYS><TEXT>C_TEST</TEXT></ID_SCRYPTOSYS><KEYID>KEY1</KEYID><ID_SSIGN>"
        "<CODE>3</CODE></ID_SSIGN><SIGNLENGTH>8</SIGNLENGTH></SIGNREC>");
    const QString ident = QStringLiteral("3/44 код формы 5");
    // A document with a fault is still stored, except in the last case, with what could be read
    // and an ERROR element: 1001 for the field count, 1002 for the width, 1003 for unreadable
    // fields or signatures. With both count and width wrong the row carries 1002 while the log has
    // the count message. A broken second signature leaves the first in place.
    const struct {
        QByteArray data;
        QString xml;
        QString head1, head2;
        QByteArray sgn1, sgn2;
        QString logged;
    } cases[] = {
        {document(VarPart + int5(2) + signatureRecord(sig1) + signatureRecord("zz")),
         docXml(VarXml, QStringLiteral("<PAYMADD></PAYMADD>")), sigXml,
         QString(sigXml).replace(QStringLiteral("<SIGNLENGTH>8"), QStringLiteral("<SIGNLENGTH>2")),
         sig1, "zz", QString()},
        {document(VarPart + int5(0)), docXml(VarXml, QStringLiteral("<PAYMADD></PAYMADD>")),
         QString(), QString(), QByteArray(), QByteArray(), QString()},
        {document(VarPart + int5(3), 5),
         docXml(QString(), QString(),
                QStringLiteral("<ERROR>1001</ERROR><ERRORMESSAGE>Несоответствие количества полей "
                               "переменной части для документа 3&#47;44 код формы 5, Пришло 5, у "
                               "нас 4</ERRORMESSAGE>")),
         QString(), QString(), QByteArray(), QByteArray(),
         QStringLiteral("Несоответствие количества полей переменной части для документа ") + ident +
             QStringLiteral(", Пришло 5, у нас 4")},
        {document(VarPart, 5, 50),
         docXml(QString(), QString(),
                QStringLiteral("<ERROR>1002</ERROR><ERRORMESSAGE>Несоответствие размера полей "
                               "переменной части для документа 3&#47;44 код формы 5, Пришло 50, у "
                               "нас 52</ERRORMESSAGE>")),
         QString(), QString(), QByteArray(), QByteArray(),
         QStringLiteral("Несоответствие количества полей переменной части для документа ") + ident +
             QStringLiteral(", Пришло 5, у нас 4")},
        {document(VarPart + int5(2) + signatureRecord(sig1) + "broken"),
         docXml(VarXml, QStringLiteral("<PAYMADD></PAYMADD>"),
                QStringLiteral("<ERROR>1003</ERROR><ERRORMESSAGE>Ошибка чтения подписей для "
                               "документа 3&#47;44 код формы 5</ERRORMESSAGE>")),
         sigXml, QString(), sig1, QByteArray(),
         QStringLiteral("Ошибка чтения подписей для документа ") + ident},
        {document(int5(3) + "a<b" + "x" + QByteArray(60, ' ')),
         docXml(QStringLiteral("<PURPOSE>a&#60;b</PURPOSE>"), QString(),
                QStringLiteral("<ERROR>1003</ERROR><ERRORMESSAGE>Ошибка разбора полей переменной "
                               "части для документа 3&#47;44 код формы 5</ERRORMESSAGE>")),
         QString(), QString(), QByteArray(), QByteArray(),
         QStringLiteral("Ошибка разбора полей переменной части для документа ") + ident},
        {int9(3) + int9(44) + int9(5) + int9(0) + "  x  " + int5(52) + constPart() + VarPart +
             int5(0),
         docXml(QString(), QString(),
                QStringLiteral("<ERROR>1001</ERROR><ERRORMESSAGE>Ошибка получения количества или "
                               "размера полей для  документа 3&#47;44 код формы 5</ERRORMESSAGE>"))
             .replace(ConstXml, QString()),
         QString(), QString(), QByteArray(), QByteArray(), QString()},
    };
    for (const auto &c : cases) {
        B->log.clear();
        Packet p;
        p.count = 2;
        // The empty record behind the document loads only if the reader goes on exactly at the
        // document's end, whatever went wrong inside it.
        p.records = DataRecord("DOC", c.data) + "7\r\n";
        const QString refused = load(MakePacket(p));
        if (c.data.contains("  x  ")) {
            // The constant part read after the failed count is misaligned: no row.
            EXPECT_EQ(refused, QString());
            EXPECT_TRUE(received().isEmpty());
            B->session->rollback();
            continue;
        }
        ASSERT_EQ(refused, QString()) << c.xml.toStdString();
        const auto rows = received();
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows[0][0].toInt(), 1);
        EXPECT_EQ(rows[0][1].toString(), QStringLiteral("DOC"));
        EXPECT_EQ(rows[0][2].toString(), c.xml);
        EXPECT_EQ(rows[0][3].toString(), c.head1);
        EXPECT_EQ(rows[0][4].toByteArray(), c.sgn1);
        EXPECT_EQ(rows[0][5].toString(), c.head2);
        EXPECT_EQ(rows[0][6].toByteArray(), c.sgn2);
        if (!c.logged.isEmpty()) {
            EXPECT_TRUE(B->log.contains(c.logged)) << B->log.join('\n').toStdString();
        }
        B->session->rollback();
    }
}

TEST_F(Seans, ConstantPartElements) {
    // A blank payer bank, a payer directory reference, an empty value date.
    const QByteArray data = int9(3) + int9(44) + int9(6) + int9(0) + int5(0) + int5(0) +
                            constPart("", 77, "0000.00.00") + int5(0);
    Packet p;
    p.count = 1;
    p.records = DataRecord("DOC", data);
    ASSERT_EQ(load(MakePacket(p)), QString());
    const QString xml = received().value(0).value(2).toString();
    // A bank of 20 spaces and the date 0000.00.00 leave no element, and the reference 77 gives
    // ID_STBICPAYER, which the default 0 behind ConstXml does not.
    EXPECT_FALSE(xml.contains(QStringLiteral("PAYERBANKID")));
    EXPECT_FALSE(xml.contains(QStringLiteral("VALUEDATE")));
    EXPECT_TRUE(xml.contains(QStringLiteral("<AMOUNT>1050</AMOUNT><ID_STBICPAYER><CODE>77</CODE>"
                                            "</ID_STBICPAYER><PAYERACCOUNT>")));
    EXPECT_FALSE(xml.contains(QStringLiteral("ERROR")));
}

TEST_F(Seans, ReceiptsExtensionsAndGenericRecords) {
    // The 183 dots are bytes that leave no trace in the XML. The length 8 covers the 5 letters and
    // the two spaces and tab behind them, which are trimmed off.
    const QByteArray receipt = int9(3) + int9(44) + QByteArray(183, '.') + int9(-5) + int9(8) +
                               oem(QStringLiteral("Прием")) + "  \t" + "2012.03.0114-30-00";
    // The blank currency gives an empty ID_SFI element rather than none, and the 999 appears
    // nowhere in the XML. Behind the 80-character text comes the variable part of form 7, EXTRA
    // with its length 2.
    const QByteArray extension = int9(3) + int9(44) + int9(999) + int9(7) + str("", 3) +
                                 QByteArray::number(-250).rightJustified(20, ' ') +
                                 str(oem(QStringLiteral("Текст")), 80) + int5(2) + "ab";
    // This text is 8 + 2 + 9 = 19 bytes. The older sender's record states 18, and the reader must
    // still find its end; both records give the same XML.
    const QByteArray generic = oem(QStringLiteral("строка 1\r\nстрока 2 "));
    // A generic record from an older sender, whose length counts CR LF as one byte.
    const QByteArray olderGeneric =
        "0" + str("TXT", 9) + int9(generic.size() - 1) + generic + "\r\n";
    Packet p;
    // Six records leave four rows: ODD is logged as not processed, and the KVT too short for its
    // fields is logged without a row. The session loads all the same.
    p.count = 6;
    p.records = DataRecord("KVT", receipt) + DataRecord("EXT", extension) +
                DataRecord("TXT", generic) + olderGeneric + DataRecord("ODD", "skipped") +
                DataRecord("KVT", int9(1) + int9(2) + "short");
    ASSERT_EQ(load(MakePacket(p)), QString());
    const auto rows = received();
    ASSERT_EQ(rows.size(), 4);
    EXPECT_EQ(rows[0][2].toString(),
              QStringLiteral("<DATAREC><DATA><NODEID>3</NODEID><NODEPAYMENTID>44</NODEPAYMENTID>"
                             "<ERRORCODE>-5</ERRORCODE><MESSAGE>Прием</MESSAGE><FRNDATE>"
                             "2012.03.0114-30-00</FRNDATE></DATA><DATATYPE>KVT</DATATYPE>"
                             "</DATAREC>"));
    EXPECT_EQ(rows[1][2].toString(),
              QStringLiteral("<DATAREC><DATA><PEXP><NODEID>3</NODEID><NODEPAYMENTID>44"
                             "</NODEPAYMENTID><ID_NFORM><CODE>7</CODE></ID_NFORM><ID_SFI>"
                             "</ID_SFI><AMOUNT>-250</AMOUNT><TEXT>Текст</TEXT><EXTRA>ab</EXTRA>"
                             "</PEXP></DATA><DATATYPE>EXT</DATATYPE></DATAREC>"));
    const QString buffer = QStringLiteral("<DATAREC><DATA><BUFFER>строка 1\r\nстрока 2 </BUFFER>"
                                          "</DATA><DATATYPE>TXT</DATATYPE></DATAREC>");
    EXPECT_EQ(rows[2][2].toString(), buffer);
    EXPECT_EQ(rows[3][2].toString(), buffer);
    EXPECT_EQ((QList<int>{rows[0][0].toInt(), rows[1][0].toInt(), rows[2][0].toInt()}),
              (QList<int>{2, 10, 20}));
    EXPECT_TRUE(B->log.contains(QStringLiteral("Необрабатываемый тип записи 'ODD'")));
    EXPECT_TRUE(B->log.contains(QStringLiteral("Ошибка получения информации об ошибке")));
    EXPECT_TRUE(B->log.contains(QStringLiteral("Сеанс 7<-1: запись KVT")));
}

TEST_F(Seans, FilesAndReplicationRecords) {
    const QByteArray file = "\0\r\n\xff" + QByteArray("data", 4);
    Packet p;
    // The two records that begin with 3 go to gfil, where the first number of the head becomes
    // FILEKIND; those that begin with 5 and 4 go to gbuf.
    p.count = 4;
    // A file head with an 8-character name, one with the 80-character name of a newer writer,
    // a file of a document and a reference-book replication record.
    p.records = "3" + int9(2) + str("REPORT", 8) + "TXT" + int9(file.size()) + file + "\r\n" + "3" +
                int9(3) + str(oem(QStringLiteral("длинное имя файла")), 80) + "DAT" + int9(2) +
                "ok\r\n" + "5" + int9(0) + int9(4) + int9(3) + int9(44) + int5(5) + "a.pdf" + "0" +
                "%PDF\r\n" + "4" + int9(12) + int9(10) + "ab\r\ncd\r\nef" + "\r\n";
    ASSERT_EQ(load(MakePacket(p)), QString());
    EXPECT_EQ(B->rows(QStringLiteral("select IO, FILEKIND, ID_NODE, NAME, EXT, BYNARYDATA from "
                                     "%1.gfil order by ID_GFIL")),
              (QList<QVariantList>{
                  {2, 2, NodeOfA, "REPORT", "TXT", file},
                  {2, 3, NodeOfA, QStringLiteral("длинное имя файла"), "DAT", QByteArray("ok")}}));
    const auto rows = received();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0][0].toInt(), 5);
    EXPECT_EQ(rows[0][2].toString(),
              QStringLiteral("<FILEREC><FILENAME>a.pdf</FILENAME><FILELEN>4</FILELEN><NODEID>3"
                             "</NODEID><NODEPAYMENTID>44</NODEPAYMENTID></FILEREC>"));
    EXPECT_EQ(rows[0][10].toByteArray(), QByteArray("%PDF"));
    EXPECT_EQ(rows[1][0].toInt(), 4);
    EXPECT_EQ(rows[1][7].toInt(), 12);
    EXPECT_EQ(rows[1][8].toInt(), 4);
    // The 10 bytes in the record hold two CR LF; the stored text has plain line feeds. Generic
    // records keep their CR LF, as the BUFFER element in the test before shows.
    EXPECT_EQ(rows[1][9].toString(), QStringLiteral("ab\ncd\nef"));
    EXPECT_TRUE(B->log.contains(QStringLiteral("Прием репликации справочника 12 от узла 1")));
    EXPECT_TRUE(B->log.contains(QStringLiteral("Прием файла REPORT.TXT от узла 1")));
    EXPECT_TRUE(B->log.contains(QStringLiteral("Прием файла a.pdf к платежу 3 / 44")));
}

// Long runs of rows of one kind are gathered in large blocks (COPY on PostgreSQL): each row is
// stored as when the same records come in sessions too short for such a block.
TEST_F(Seans, LongRunsOfRecordsLoadAsShortSessionsLoadThem) {
    // 140 rows of one kind are enough for a block and 70 are not, as the COPY counts below expect.
    // 140 is a multiple of 70, so each short session holds records of one kind.
    constexpr int Run = 140, Short = 70;
    QList<QByteArray> records;
    // Tab, backslash, \N and \. mean something in PostgreSQL's COPY text format; here they must
    // come through as plain text.
    for (int i = 0; i < Run; ++i)
        records << DataRecord(
            "TXT", oem(QStringLiteral("строка %1\tтаб \\ косая \\N \\.\r\nвторая").arg(i)));
    // Every seventh file is empty, 20 of 140, so that empty and filled values lie in one block.
    for (int i = 0; i < Run; ++i) {
        const QByteArray file =
            i % 7 ? QByteArray("\0\\\t\n\r", 5) + QByteArray::number(i) + "\xff" : QByteArray();
        const QByteArray name = "f" + QByteArray::number(i) + ".pdf";
        records << "5" + int9(0) + int9(file.size()) + int9(3) + int9(i) + int5(name.size()) +
                       name + "0" + file + "\r\n";
    }
    for (int i = 0; i < Run; ++i) {
        const QByteArray text = oem(QStringLiteral("ряд %1\r\n\\t\tконец").arg(i));
        records << "4" + int9(i) + int9(text.size()) + text + "\r\n";
    }
    const auto loadIn = [&](int perSession) {
        // clear() also deletes and commits the node row, so it is put back. Its id is the same, so
        // the processor's node id still points to a row.
        B->clear();
        B->addNode(NodeOfA, 1);
        B->session->commit();
        int copies = 0;
        // The hook holds a reference to copies, a local variable, and so has to be taken off
        // before the lambda returns.
        B->session->setTraceHook(
            [&](const db::TraceEvent &e) { copies += e.sql.startsWith(QStringLiteral("COPY")); });
        for (qsizetype from = 0; from < records.size(); from += perSession) {
            Packet p;
            p.seans = 7 + int(from / perSession);
            for (qsizetype i = from; i < qMin(records.size(), from + perSession); ++i, ++p.count)
                p.records += records.at(i);
            EXPECT_EQ(load(MakePacket(p)), QString()) << from;
        }
        B->session->setTraceHook({});
        const auto rows = received();
        B->session->rollback();
        return std::make_pair(rows, copies);
    };
    const auto [inShort, shortCopies] = loadIn(Short);
    const auto [inOne, oneCopies] = loadIn(int(records.size()));
    ASSERT_EQ(inOne.size(), 3 * Run);
    EXPECT_EQ(shortCopies, 0);
    if (B->session->backend() == db::Backend::PostgreSQL) {
        EXPECT_EQ(oneCopies, 3);
    }
    for (int i = 0; i < 3 * Run; ++i)
        EXPECT_EQ(inOne.value(i), inShort.value(i)) << i;
}

// ---------------------------------------------------------------------------------------------
// From one installation to another

TEST_F(Seans, SessionOfEveryKindLoadsAtTheOtherInstallation) {
    const QString generic = QStringLiteral("020 две\nстроки");
    const QByteArray sig = "\r\n\x01\x02";
    const QByteArray data = document(VarPart + int5(1));
    const QByteArray sigHead = str("C_TEST", 10) + str("KEY1", 32) + int9(3) + int5(sig.size());
    for (const bool crypt : {false, true}) {
        A->exec(QStringLiteral("delete from %1.gbuf"));
        // Without a version text the file's 80-character name comes from an older writer.
        A->exec(QStringLiteral("update %1.node set ISCRYP = :C, VERSION = :V"),
                {{"C", int(crypt)}, {"V", crypt ? QStringLiteral("2.0") : QString()}});
        // The stated length must cover what the builder joins from three columns: 311 bytes of
        // data, 56 of signature head and 4 of signature, together 371.
        addRow({{"KIND", 0},
                {"TYP", "DOC"},
                {"VARLEN",
                 QString::fromLatin1("0" + str("DOC", 9) +
                                     int9(data.size() + sigHead.size() + sig.size()) + data)},
                {"HSGN1", QString::fromLatin1(sigHead)},
                {"SGN1", sig}});
        // The + 1 is for the line feed, which goes out as CR LF: 14 characters become 15 bytes.
        addRow({{"KIND", 0},
                {"VARLEN", QStringLiteral("0") + QString::fromLatin1(str("TXT", 9)) +
                               QString::fromLatin1(int9(oem(generic).size() + 1)) + generic}});
        addRow({{"KIND", 3},
                {"VARLENFILE", QByteArray("3" + int9(1) + str("F", 80) + "BIN" + int9(3)) +
                                   QByteArray("\0\r\n", 3)}});
        QueueReplicationRecord(*A->session, {NodeOfB}, 12, QStringLiteral("a\nb\nc"));
        // The replication record is queued under session 0 with the rows waiting to be sent, so it
        // has to be moved to session 7 before the build.
        A->exec(QStringLiteral("update %1.gbuf set SEANS = 7 where SEANS = 0"));
        addRow({{"KIND", 1}, {"VARLEN", QStringLiteral("1        5")}});
        const QByteArray bytes = build();
        EXPECT_EQ(load(bytes, crypt), QString()) << crypt;
        const auto rows = received();
        // Five records are sent and three rows received: the file goes to gfil, and the
        // acknowledgement of session 5 leaves no received row.
        ASSERT_EQ(rows.size(), 3);
        EXPECT_EQ(rows[0][2].toString(), docXml(VarXml, QStringLiteral("<PAYMADD></PAYMADD>")));
        EXPECT_EQ(rows[0][4].toByteArray(), sig);
        EXPECT_EQ(rows[1][2].toString(),
                  QStringLiteral("<DATAREC><DATA><BUFFER>020 две\r\nстроки</BUFFER></DATA>"
                                 "<DATATYPE>TXT</DATATYPE></DATAREC>"));
        EXPECT_EQ(rows[2][9].toString(), QStringLiteral("a\nb\nc"));
        EXPECT_EQ(B->rows(QStringLiteral("select NAME, EXT, BYNARYDATA from %1.gfil")),
                  (QList<QVariantList>{{"F", "BIN", QByteArray("\0\r\n", 3)}}));
        EXPECT_EQ(B->scalar(QStringLiteral("select VARLEN from %1.gbuf where IO = 1 and KIND = 1"))
                      .toString(),
                  QStringLiteral("1        7"));
        B->session->rollback();
    }
}

TEST_F(Seans, OpenSslPluginSignsEnciphersAndVerifies) {
    const OpenSslSignedIn plugin;
    ASSERT_TRUE(plugin.ok());

    A->exec(QStringLiteral("update %1.node set ISCRYP = 1, KEYID = 'alice'"));
    // B checks the session against the key in its own row for A, so that row needs the signer's
    // key id too.
    B->exec(QStringLiteral("update %1.node set KEYID = 'alice'"));
    B->session->commit();
    addRow({{"KIND", 0},
            {"VARLEN", QStringLiteral("0") + QString::fromLatin1(str("TXT", 9) + int9(5)) +
                           QStringLiteral("текст")}});
    A->processor->BuildSession(2, 7);
    const QByteArray bytes = A->processor->SessionBytes();
    // The cipher keeps the length; the records area is no longer plain.
    EXPECT_EQ(bytes.mid(36, 9), int9(26 + 9));
    EXPECT_FALSE(bytes.contains("TXT"));
    EXPECT_EQ(load(bytes, true), QString());
    EXPECT_EQ(received().value(0).value(2).toString(),
              QStringLiteral("<DATAREC><DATA><BUFFER>текст</BUFFER></DATA><DATATYPE>TXT"
                             "</DATATYPE></DATAREC>"));
    B->session->rollback();
    // One altered byte of the enciphered body fails the body signature.
    QByteArray altered = bytes;
    altered[altered.size() - 3] = char(altered[altered.size() - 3] ^ 1);
    SeansError::Kind kind = SeansError::Unloadable;
    EXPECT_TRUE(load(altered, true, &kind).endsWith(QStringLiteral(") при проверке ЭЦП ")));
    EXPECT_EQ(kind, SeansError::Damaged);
    EXPECT_EQ(rowCount(*B), 0);
}

// A session is taken only when both of its signatures were made with the key of the sending
// node's row: a key the receiver also knows is not enough, and a node without a key has none of
// its sessions taken. The same with and without the header's version text.
TEST_F(Seans, SessionsAreTakenOnlyUnderTheKeyOfTheSendersRow) {
    const OpenSslSignedIn plugin; // signs as alice; the key store also knows bob
    ASSERT_TRUE(plugin.ok());
    addRow({{"KIND", 0}, {"VARLEN", QString::fromLatin1("0" + str("TXT", 9) + int9(2) + "ok")}});
    // The key ids of both signature blocks replaced: the signatures stay alice's.
    const auto renamed = [](QByteArray bytes, const QByteArray &key) {
        // Byte 45 is CR in a header without version and the first version character otherwise. The
        // 18 bytes of checksums follow the header, then the first block.
        const qsizetype first = (bytes.at(45) == '\r' ? 47 : 77) + 18;
        // The second block's place depends on the length of the first signature. It is read from
        // the session, since this plug-in's signatures need not have the test plug-in's 64 bytes.
        const qsizetype second = first + 41 + bytes.mid(first + 32, 9).trimmed().toInt();
        for (qsizetype at : {first, second})
            bytes.replace(at, 32, str(key, 32));
        return bytes;
    };
    // In the last case the key id in the session matches the node's row, bob, but the signatures
    // are alice's: only the check of the signature itself can refuse it. The second case has a
    // good signature under a name that is not the row's.
    const struct {
        const char *nodeKey;
        bool renameToBob;
        QString refusal;
    } cases[] = {
        {"alice", false, {}},
        {"bob", false,
         QStringLiteral("Сеанс 7 от узла 1 подписан ключом 'alice', а не ключом узла 'bob'")},
        {"", false,
         QStringLiteral("Для узла 1 не задан ID ключа: подписанные им сеансы не принимаются")},
        {"bob", true, QStringLiteral(") при проверке ЭЦП ")},
    };
    for (const QString &version : {QString(), QStringLiteral("2.0")}) {
        A->exec(QStringLiteral("update %1.node set VERSION = :V"), {{"V", version}});
        A->processor->BuildSession(2, 7);
        const QByteArray bytes = A->processor->SessionBytes();
        for (const auto &c : cases) {
            SCOPED_TRACE(QStringLiteral("%1 %2 '%3'")
                             .arg(version)
                             .arg(c.renameToBob)
                             .arg(c.nodeKey)
                             .toStdString());
            B->exec(QStringLiteral("update %1.node set KEYID = :K"),
                    {{"K", QString::fromLatin1(c.nodeKey)}});
            // A gate reads the node's key once a pass: the changed row counts from the next one.
            B->processor->SetNodeId(B->processor->NodeId());
            SeansError::Kind kind = SeansError::Unloadable;
            const QString refusal =
                load(c.renameToBob ? renamed(bytes, "bob") : bytes, false, &kind);
            if (c.refusal.isEmpty()) {
                EXPECT_EQ(refusal, QString());
                EXPECT_EQ(received().size(), 1);
            } else {
                EXPECT_TRUE(refusal.endsWith(c.refusal)) << refusal.toStdString();
                EXPECT_EQ(kind, SeansError::Damaged);
                EXPECT_EQ(rowCount(*B), 0);
            }
            B->session->rollback();
        }
    }
}

// Sessions of every kind from the builder, altered at random: each one loads or is refused with
// a message, never reads past its bytes, and leaves the database as it was.
TEST_F(Seans, AlteredSessionsLoadOrAreRefusedCleanly) {
    // seeds[0] becomes the plain session without version, seeds[1] the enciphered one with
    // version; bodies and counts hold the plain one only, since its records are altered and packed
    // again below.
    QList<QByteArray> seeds, bodies;
    QList<int> counts;
    for (const bool crypt : {false, true}) {
        A->exec(QStringLiteral("delete from %1.gbuf"));
        A->exec(QStringLiteral("update %1.node set ISCRYP = :C, VERSION = :V"),
                {{"C", int(crypt)}, {"V", crypt ? QStringLiteral("2.0") : QString()}});
        const QByteArray data = document(VarPart + int5(1)) + signatureRecord("sig");
        // chopped(2) takes off the CR LF that DataRecord() wrote, because the builder adds one.
        addRow({{"VARLEN", QString::fromLatin1(DataRecord("DOC", data).chopped(2))}});
        addRow(
            {{"VARLEN", QString::fromLatin1(
                            DataRecord("KVT", int9(1) + int9(2) + QByteArray(183, ' ') + int9(0) +
                                                  int9(2) + "ok" + "2012.03.0114-30-00")
                                .chopped(2))}});
        addRow({{"VARLEN",
                 QString::fromLatin1(DataRecord("EXT", int9(3) + int9(44) + int9(1) + int9(7) +
                                                           "810" + int9(0).rightJustified(20) +
                                                           str("t", 80) + int5(1) + "x")
                                         .chopped(2))}});
        // The length 4 counts the line break as one byte although "a", CR LF and "bc" are 5 when
        // sent, the way older senders count.
        addRow({{"VARLEN", QString::fromLatin1("0" + str("TXT", 9) + int9(4) + "a\nbc")}});
        addRow(
            {{"VARLENFILE", QByteArray("3" + int9(1) + str("F", 80) + "BIN" + int9(2) + "\r\n")}});
        addRow({{"VARLENFILE", QByteArray("5" + int9(0) + int9(2) + int9(3) + int9(44) + int5(1) +
                                          "f" + "0" + "zz")}});
        QueueReplicationRecord(*A->session, {NodeOfB}, 12, QStringLiteral("a\nb"));
        A->exec(QStringLiteral("update %1.gbuf set SEANS = 7"));
        addRow({{"VARLEN", QStringLiteral("1        5")}});
        addRow({{"VARLEN", QStringLiteral("7")}});
        seeds << build();
        // The unaltered seed has to load; otherwise the alterations would be tried on a session
        // that is refused anyway.
        ASSERT_EQ(load(seeds.last(), crypt), QString()) << crypt;
        B->session->rollback();
        if (!crypt) {
            bodies << A->processor->Body();
            counts << A->processor->RecordCount();
        }
    }
    // The seeds as the fuzz target takes them (first byte: record count, 0x80 a whole session,
    // 0x40 enciphered), when a corpus directory is asked for.
    if (const QString corpus = qEnvironmentVariable("TARV_SEANS_CORPUS"); !corpus.isEmpty()) {
        // 0xC0 is both marks, 0x80 and 0x40, for the enciphered session; the bare body gets its
        // record count in front.
        const QList<QByteArray> inputs = {char(counts[0]) + bodies[0], char(0x80) + seeds[0],
                                          char(0xC0) + seeds[1]};
        for (int i = 0; i < inputs.size(); ++i) {
            QFile f(corpus + QStringLiteral("/seed%1").arg(i));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(inputs[i]);
        }
    }
    const int before = rowCount(*B);
    // A fixed seed, so a failing alteration comes back when the same program is run again.
    std::mt19937 random(20121212);
    // Gives 0 when n is 0 or negative, as size - 9 can be for a short text, and avoids a division
    // by zero.
    auto pick = [&](qsizetype n) { return qsizetype(random() % quint32(qMax<qsizetype>(n, 1))); };
    auto mutate = [&](QByteArray b) {
        switch (random() % 5) {
        case 0:
            b[pick(b.size())] = char(random());
            break;
        case 1: {
            const qsizetype at = pick(b.size() - 9);
            // The number lies between -2999999 and 999999 and fits nine characters, so the session
            // keeps its length. The place is chosen freely: it can hit a real length or count, or
            // straddle two fields.
            b.replace(at, 9, int9(qint32(random()) % 2000000 - 1000000));
            break;
        }
        case 2:
            b.truncate(pick(b.size()));
            break;
        case 3:
            b.insert(pick(b.size()), QByteArray(int(random() % 4) + 1, char(random())));
            break;
        default:
            b.insert(pick(b.size()), "\r\n");
        }
        return b;
    };
    // Loading and being refused both pass, and only an AppError counts as a refusal. What is
    // checked is that its message is not empty and that, after the rollback, the number of rows is
    // as before.
    auto check = [&](const QByteArray &bytes, bool crypt) {
        try {
            TSeansProcessor &p = *B->processor;
            p.ParseHeader(bytes.constData(), bytes.size(), 1);
            p.PlaceSession(bytes);
            p.ParseSession(crypt);
        } catch (const AppError &e) {
            EXPECT_FALSE(e.message().isEmpty());
        }
        B->session->rollback();
        // The bytes are printed in hex so that a failing session can be rebuilt and tried alone.
        // ASSERT here leaves the lambda, not the test.
        ASSERT_EQ(rowCount(*B), before) << bytes.toHex().constData();
    };
    for (int round = 0; round < 300; ++round) {
        const int s = round % seeds.size();
        check(mutate(seeds[s]), s == 1);
    }
    // Records altered behind intact checksums and signatures reach every record reader.
    for (int round = 0; round < 300; ++round) {
        Packet p;
        // The count stays that of the unaltered body, so an alteration that adds or cuts a record
        // also gives a wrong count.
        p.count = counts[0];
        p.records = mutate(bodies[0]);
        check(MakePacket(p), false);
    }
}

TEST_F(Seans, DocumentWithErrorFromAWriterWhoseLengthLeftOutTheSignatures) {
    const QByteArray data = document(VarPart + int5(2), 5);
    Packet p;
    p.count = 2;
    // The stated length ends in front of the two signatures and is (56 + 4) + (56 + 2) = 118 bytes
    // short. To find the acknowledgement behind them, the reader must go by the signature count,
    // and the CR LF inside the first signature must not pass for the record's end.
    p.records = "0" + str("DOC", 9) + int9(data.size()) + data + signatureRecord("s\r\n1") +
                signatureRecord("s2") + "\r\n" + "1        5\r\n";
    ASSERT_EQ(load(MakePacket(p)), QString());
    const auto rows = received();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_TRUE(rows[0][2].toString().contains(QStringLiteral("<ERROR>1001</ERROR>")));
    EXPECT_TRUE(B->log.contains(QStringLiteral("  Квитовка сеанса 5 узлом 1")));
}

// Outside the fixture, so it installs and uninstalls the plug-in itself. The session is not
// opened, as nothing here needs the database.
TEST(SeansProcessor, BufferGrowsOnlyAndIsZeroFilled) {
    seanstest::TestCrypt::Install();
    db::Session unused;
    TSeansProcessor p(unused, nullptr, ExchangeSettings{});
    ASSERT_TRUE(p.EnsureBuffer(16));
    std::memset(p.Buffer(), 'x', 16);
    ASSERT_TRUE(p.EnsureBuffer(8)); // smaller: the same buffer, zero-filled
    EXPECT_EQ(p.BufferSize(), 16);
    EXPECT_EQ(QByteArray(p.Buffer(), 16), QByteArray(16, '\0'));
    ASSERT_TRUE(p.EnsureBuffer(32));
    EXPECT_EQ(p.BufferSize(), 32);
    p.SetVersionText(QString(40, u'v'));
    EXPECT_EQ(p.GetVersionText(), QString(29, u'v'));
    p.SetVersionText(QString());
    EXPECT_TRUE(p.GetVersionText().isEmpty());
    seanstest::TestCrypt::Uninstall();
}

TEST_F(Seans, VariableFieldsGoIntoTheElementsOfTheirTables) {
    Packet p;
    p.count = 1;
    // Three fields with a width of 10 + 8 + (5 + 5) = 28. The two closing int5(0) are different
    // things: an empty ID_NFORM string, then the signature count. The time 00-00-00 still gives
    // its TM element.
    p.records = DataRecord("DOC", int9(3) + int9(44) + int9(8) + int9(0) + int5(3) + int5(28) +
                                      constPart() + "2012.01.02" + "00-00-00" + int5(0) + int5(0));
    ASSERT_EQ(load(MakePacket(p)), QString());
    const QString xml = received().value(0).value(2).toString();
    // The other table's element follows PAYM; an empty reference keeps its wrapping element.
    EXPECT_TRUE(xml.endsWith(QStringLiteral(
        "<PRIORITY>5</PRIORITY><TM>00-00-00</TM><ID_NFORM></ID_NFORM></PAYM><PAYMADD><NOTE>"
        "2012.01.02</NOTE></PAYMADD></DATA><DATATYPE>DOC</DATATYPE></DATAREC>")))
        << xml.toStdString();
}

// A variable date or date-time gives its element only when it is later than the zero day's
// midnight; the zero day's own time of day counts, an earlier day's does not.
TEST_F(Seans, VariableDatesLaterThanTheZeroDayOnly) {
    // elements holds two parts around the bar: what stands behind PAYM, from NOTE, and what stands
    // inside it, from STAMP. The stamps 1899.12.30 with 00-00-00 and with 00-00-01 mark the
    // border: midnight gives no element, one second later does.
    const struct {
        QByteArray note, stamp;
        QString elements;
    } cases[] = {
        {"2012.01.02", "2012.03.0114-30-00",
         "<PAYMADD><NOTE>2012.01.02</NOTE></PAYMADD>|<STAMP>2012.03.0114-30-00</STAMP>"},
        {"1899.12.30", "1899.12.3000-00-00", "<PAYMADD></PAYMADD>|"},
        {"1899.12.31", "1899.12.3000-00-01",
         "<PAYMADD><NOTE>1899.12.31</NOTE></PAYMADD>|<STAMP>1899.12.3000-00-01</STAMP>"},
        {"1899.12.29", "1899.12.2912-00-00", "<PAYMADD></PAYMADD>|"},
        {"0001.01.01", "1800.06.1523-59-59", "<PAYMADD></PAYMADD>|"},
        {"0000.00.00", "0000.00.0000-00-00", "<PAYMADD></PAYMADD>|"},
    };
    for (const auto &c : cases) {
        Packet p;
        p.count = 1;
        p.records =
            DataRecord("DOC", document(int5(1) + "x" + int9(5) + c.note + c.stamp + int5(0)));
        ASSERT_EQ(load(MakePacket(p)), QString()) << c.stamp.constData();
        const QStringList parts = c.elements.split(u'|');
        EXPECT_EQ(received().value(0).value(2).toString(),
                  docXml(QStringLiteral("<PURPOSE>x</PURPOSE><ID_NFORM><CODE>5</CODE></ID_NFORM>") +
                             parts[1],
                         parts[0]))
            << c.stamp.constData();
        B->session->rollback();
    }
}
