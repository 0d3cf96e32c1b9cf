// Typed record buffers of macros over stored layouts (field kinds, packed decimals, 16-bit
// integers, texts, the dump file) and the posting built-ins that take them, over a posting
// engine of the test that records what it was given.
#include "kavdbfixture.h"

#include "core/frnabs.h"
#include "core/globals.h"
#include "core/ledgmornload.h"
#include "core/settings.h"
#include "ledgmorn_abi.h"
#include "macro/kavrec.h"

#include <QApplication>
#include <QDir>
#include <QRegularExpression>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstring>

namespace {

// What the test's posting engine was last called with.
struct Calls {
    // The -1 defaults mean "not called", which keeps a missing call apart from a call that passed
    // date 0 or number 0.
    int postDate = -1;
    int reverseDate = -1;
    QByteArray firstBytes;
    int findNumber = -1;
    int converts = 0;
} calls;

// Serves both the normal and the off-balance posting slot. It keeps the first two bytes of the
// record, so the record must hold at least two, and answers 9 only for date 1.
int32_t post(ILedgmorn *, void *record, int32_t date) {
    calls.postDate = date;
    calls.firstBytes = QByteArray(static_cast<const char *>(record), 2);
    return date == 0 ? 0 : (date == 1 ? 9 : 0);
}
int32_t reverse(ILedgmorn *, void *, int32_t date, char *message, int32_t size) {
    calls.reverseDate = date;
    qstrncpy(message, "reversed", size_t(size));
    return 0;
}
// Copies the ten bytes of an x87 extended value; a long double takes more room than that in
// memory, so sizeof must not be used here.
int32_t rate(ILedgmorn *, int32_t, int32_t, LedgmornExtended *result) {
    const long double r = 2.5L;
    std::memcpy(result->bytes, &r, 10);
    return 0;
}
// Gives 75 whatever the input, so the counter is what shows whether a sum reached the engine at
// all.
int32_t convert(ILedgmorn *, const LedgmornExtended *, int32_t, int32_t, LedgmornExtended *result) {
    ++calls.converts;
    const long double r = 75.0L;
    std::memcpy(result->bytes, &r, 10);
    return 0;
}
int32_t find(ILedgmorn *, const char *, int32_t, int32_t number) {
    calls.findNumber = number;
    return 3;
}
const char *appKey(ILedgmorn *, const void *) {
    return "K1";
}
int32_t appKind(ILedgmorn *, const void *) {
    return 7;
}
int32_t isCurrency(ILedgmorn *, const void *) {
    return 1;
}

} // namespace

class KavRecTest : public KavDbTest {
protected:
    // Sets up layout 1, which the scripts load as "post" although it is stored as "Post". The base
    // fixture comes first because the inserts need its schema and connection.
    void SetUp() override {
        KavDbTest::SetUp();
        FreeKavStructs();
        const QString s = db.schema() + QLatin1Char('.');
        db::Query q(DM->OSMain);
        q.execute("insert into " + s + "KAVSTRUCTS (REC_ID, REC_NAME) values (1, 'Post')");
        int n = 0;
        // Fields lie one after another without padding: 2 + 4 + 8 + 6 + 4 + 15 + 3 = 42 bytes, the
        // BufferSize a script sees. FLD_NUM counts from 1 while script indexes count from 0, so
        // DEC is number 6 but index 5.
        for (const auto &[name, type, size] :
             std::initializer_list<std::tuple<const char *, int, int>>{{"I16", 1, 2},
                                                                       {"I32", 1, 4},
                                                                       {"D", 3, 8},
                                                                       {"T", 6, 6},
                                                                       {"DT", 9, 4},
                                                                       {"DEC", 28, 15},
                                                                       {"X", 99, 3}})
            q.execute(QStringLiteral("insert into %1KAVSTRUCTFIELDS (REC_ID, FLD_NUM, FLD_NAME, "
                                     "FLD_TYPE, FLD_SIZE) values (1, %2, '%3', %4, %5)")
                          .arg(s)
                          .arg(++n)
                          .arg(name)
                          .arg(type)
                          .arg(size));
        DM->OSMain.commit();
    }
    void TearDown() override {
        FreeKavStructs();
        KavDbTest::TearDown();
    }
};

// Covers conversion on assignment. A value that does not fit the field's kind, such as 5.5, true
// or "abc", leaves zero instead of stopping the script, and a write to an unknown field is passed
// over.
TEST_F(KavRecTest, FieldsOfEveryKind) {
    const std::string out = run(QStringLiteral(R"LUA(
function Main()
  local r = TKavRec("post")
  print(r.BufferSize, r:FldNumber(), r:FldIndex("dec"), r:FldName(0), TKavRec("nosuch"))
  r.I16 = 70000 print(r.I16)
  r.I32 = 5.0 print(r.I32) r.I32 = 5.5 print(r.I32) r.I32 = "12" print(r.I32)
  r.D = "1.5" print(r.D) r.D = "abc" print(r.D) r.D = "1,500" print(r.D)
  r.T = "abcdefgh" print(r.T)
  r.DT = Date(2024, 3, 5) print(r.DT)
  r.DEC = Decimal("-0.00005") print(r.DEC) r.DEC = Decimal("0.00004") print(r.DEC)
  r.DEC = Decimal("100.0000") print(r.DEC, r.DEC.scale)
  r.DEC = Decimal("1234.5") print(r.DEC, r.DEC.scale, r.DEC.value)
  r.X = 5 print(r.X, r.nosuch)
  r.nosuch = 1
  r.I32 = true print(r.I32)
  r.I32 = 3 r:Clear() print(r.I32)
end
)LUA"));
    // 70000 wraps to 70000 - 65536 = 4464 in 16 bits. The six-byte text keeps five characters.
    // Decimals round at the fourth place, so -0.00005 becomes -0.0001 and 0.00004 becomes 0, and
    // trailing zeros are dropped, so 100.0000 has scale 0.
    EXPECT_EQ(out, std::string("42\t7\t5\tI16\tnil\n"
                               "4464\n5\n0\n12\n1.5\n0.0\n0.0\nabcde\n05.03.2024\n"
                               "-0.0001\n0\n100\t0\n1234.5\t1\t1234.5\n"
                               "nil\tnil\n0\n0"));
}

TEST_F(KavRecTest, DumpFileIsNamedByTheLayoutTimeAndAddress) {
    const QString s = db.schema() + QLatin1Char('.');
    db::Query q(DM->OSMain);
    q.execute("insert into " + s + "KAVSTRUCTS (REC_ID, REC_NAME) values (2, 'Проводка')");
    q.execute("insert into " + s +
              "KAVSTRUCTFIELDS (REC_ID, FLD_NUM, FLD_NAME, FLD_TYPE, FLD_SIZE) "
              "values (2, 1, 'N', 1, 4)");
    DM->OSMain.commit();
    TKavRec rec;
    // The stored name begins with a capital, so this also needs a case-blind lookup that works for
    // Cyrillic letters.
    ASSERT_TRUE(rec.Load(QStringLiteral("проводка")));
    const int32_t n = 0x01020304;
    ASSERT_TRUE(rec.CopyIn(&n, 4));
    // Dump writes into the current directory, so the test moves to its temporary one and goes back
    // before the first assertion that could leave the function.
    const QString saved = QDir::currentPath();
    QDir::setCurrent(tempDir.path());
    rec.Dump();
    QDir::setCurrent(saved);
    const QStringList files = QDir(tempDir.path()).entryList({QStringLiteral("*.dat")});
    ASSERT_EQ(files.size(), 1);
    // hours, minutes, seconds, the seconds again without a leading zero, the buffer's address
    const QRegularExpression name(
        QStringLiteral("^ПРОВОДКА_(\\d{6})(\\d{1,2})_([0-9A-F]{8})\\.dat$"));
    const QRegularExpressionMatch m = name.match(files[0]);
    ASSERT_TRUE(m.hasMatch()) << files[0].toStdString();
    // For a time of 09:15:07 the name holds "0915077": six digits, then 7. Comparing as numbers
    // makes "07" equal to "7".
    EXPECT_EQ(m.captured(1).right(2).toInt(), m.captured(2).toInt());
    // Only the low 32 bits of the address are used, padded to eight digits: 0x7F12000ABCDE gives
    // 000ABCDE.
    EXPECT_EQ(m.captured(3), QStringLiteral("%1")
                                 .arg(quintptr(rec.buffer()) & 0xFFFFFFFFu, 8, 16, QLatin1Char('0'))
                                 .toUpper());
    QFile dump(tempDir.filePath(files[0]));
    ASSERT_TRUE(dump.open(QIODevice::ReadOnly));
    EXPECT_EQ(dump.readAll(), QByteArray("\x04\x03\x02\x01", 4));
}

TEST_F(KavRecTest, PostingBuiltinsPassRecordsDatesAndLogTheOutcome) {
    ILedgmornOps ops{};
    ops.Post = post;
    // One stub fills both slots, so only the log text tells the two kinds of posting apart.
    ops.PostOffBalance = post;
    ops.Reverse = reverse;
    ops.Rate = rate;
    ops.Convert = convert;
    ops.FindPosting = find;
    ops.GetAppKey = appKey;
    ops.GetAppKind = appKind;
    ops.IsCurrencyPosting = isCurrency;
    ILedgmorn engine{&ops, 25};
    LedgmornObject = &engine;
    // Both flags must be off before run, because they decide whether RunCarry and its companions
    // are registered for the script.
    NOFERROWIN = FRNABS = false;
    // Packed as year, month and day, here 0x07E80305. It equals the date of the first RunCarry,
    // which is therefore logged as current; 1 January is earlier and is logged as archived.
    BankDay = (2024u << 16) | (3u << 8) | 5u;
    const std::string out = run(QStringLiteral(R"LUA(
function Main()
  local r = TKavRec("post")
  r.I16 = 513
  print(RunCarry(r, Date(2024, 3, 5), 1234, 2), RunCarry(r, "x"), RunCarry("r"))
  print(RunOBCarry(r, Date(2024, 1, 1)), RunBackout(r))
  print(FindCarry("12", 3, "ref"), FindCarry(" x", 3, "ref"), FindCarry(1, "3", "ref"))
  print(CurrRate(810).value, CurrRate("810").value, ConvSum(Money(0), 810).value, ConvSum(Money(30), 810).value)
end
)LUA"));
    // The engine and its table are locals of this test, so the global pointer is cleared before
    // anything else can follow it.
    LedgmornObject = nullptr;
    BankDay = 0;
    // RunCarry answers 1 when its argument is not a record, and FindCarry answers -1 for a number
    // given as text. CurrRate with a text code gives 0.0, not the stub's 2.5.
    EXPECT_EQ(out, std::string("0\t0\t1\n0\t0\n3\t3\t-1\n2.5\t0.0\t0.0\t75.0"));
    // 513 is 0x0201, stored low byte first.
    EXPECT_EQ(calls.firstBytes, QByteArray("\x01\x02", 2));
    EXPECT_EQ(calls.reverseDate, 0);
    // Left by the " x" call, whose text converts to 0; the FindCarry after it never reached the
    // engine.
    EXPECT_EQ(calls.findNumber, 0);
    // Two ConvSum calls but one conversion: a zero sum is answered without the engine.
    EXPECT_EQ(calls.converts, 1);
    EXPECT_TRUE(logLines.contains(QStringLiteral(
        "Макросом сделана текущая валютная проводка <AppKind=7, AppKey=K1> с привязкой к платежу "
        "1234 / 2")))
        << logLines.join('\n').toStdString();
    EXPECT_TRUE(logged(QStringLiteral("Макросом сделана отложенная валютная проводка <AppKind=7")));
    EXPECT_TRUE(logged(
        QStringLiteral("Макросом сделана архивная валютная внебалансовая проводка <AppKind=7")));
    EXPECT_TRUE(logged(QStringLiteral("reversed")));
}

namespace {

// Holds the buffer of the first posting only, as it stood before the stub wrote its answer. A test
// must clear it before running a script.
QByteArray lastCall;
QByteArray sqlLog;

// Answers in the buffer it was given: the kind at 0, the key in the 33 bytes from 2, the packed
// date at 35 and a terminated "810" at 95. The copy for the test has to come before these writes.
int32_t frnPrvDo(void *buffer) {
    auto *b = static_cast<char *>(buffer);
    if (lastCall.isEmpty())
        lastCall = QByteArray(b, FRNABS_RESULT_BUFFER_SIZE);
    const int16_t kind = 7;
    std::memcpy(b, &kind, 2);
    std::memset(b + 2, 0, 33);
    std::memcpy(b + 2, "KEY1", 4);
    const uint32_t date = (2024u << 16) | (3u << 8) | 5u;
    std::memcpy(b + 35, &date, 4);
    std::memcpy(b + 95, "810", 4);
    return 0;
}
int32_t frnPrvChg(void *) {
    return 5;
}
int32_t frnGetError(int32_t code, char *text) {
    std::snprintf(text, 64, "error %d", code);
    return 0;
}
int32_t frnQuery(const char *sql) {
    sqlLog += QByteArray("query:") + sql + ";";
    return 77;
}
void frnDrop(int32_t handle) {
    sqlLog += "drop:" + QByteArray::number(handle) + ";";
}
// Nonzero beyond the low byte, and the script must still see plain true.
int32_t frnNext(int32_t) {
    return 0x101;
}
// Hands out a pointer to the value and returns its type code, 11 for the timestamp and 1 for text.
// The values are static because the caller reads them after the return.
int32_t frnByName(int32_t, const char *name, const void **value) {
    static const KavTimestamp ts{(2024u << 16) | (3u << 8) | 5u, 9u << 24};
    static const char text[] = "abc";
    if (qstrcmp(name, "TS") == 0) {
        *value = &ts;
        return 11;
    }
    *value = text;
    return 1;
}
// Only 77 passes as a query. With handle 5 SQLNext gives false, and SQLDrop never reaches frnDrop.
const char *frnClass(int32_t handle) {
    return handle == 77 ? "TQuery" : "TForm";
}

} // namespace

// Adds layouts with ids from 2 upward, since the base class already uses 1, and puts the session
// state and function pointers back afterwards.
class KavFrnTest : public KavRecTest {
protected:
    void SetUp() override {
        KavRecTest::SetUp();
        saved = FrnAbsFunctions.State;
        const QString s = db.schema() + QLatin1Char('.');
        db::Query q(DM->OSMain);
        q.execute("insert into " + s + "KAVSTRUCTS (REC_ID, REC_NAME) values (2, 'FR1')");
        q.execute("insert into " + s + "KAVSTRUCTS (REC_ID, REC_NAME) values (3, 'FR2')");
        q.execute("insert into " + s + "KAVSTRUCTS (REC_ID, REC_NAME) values (4, 'FR3')");
        // FR1 takes 2 + 33 + 65 = 100 bytes, FR2 takes 50 and FR3 takes 200. The first two fields
        // of FR1 match where frnPrvDo writes the kind and the key.
        for (const char *row :
             {"(2, 1, 'K', 1, 2)", "(2, 2, 'KEY', 6, 33)", "(2, 3, 'REST', 99, 65)",
              "(3, 1, 'G', 6, 50)", "(4, 1, 'H', 99, 200)"})
            q.execute("insert into " + s +
                      "KAVSTRUCTFIELDS (REC_ID, FLD_NUM, FLD_NAME, FLD_TYPE, FLD_SIZE) values " +
                      row);
        q.execute("insert into " + s + "NFORM (ID_NFORM) values (1)");
        // The payment that the posting script names by id; it refers to the form inserted just
        // before it.
        q.execute("insert into " + s + "PAYM (ID_PAYM, ID_NFORM) values (12345, 1)");
        q.execute("insert into " + s + "SFI (ID_SFI, CODE, TEXT) values (810, '810', 'Рубль')");
        DM->OSMain.commit();
        FRNABS = true;
        NOFERROWIN = false;
    }
    void TearDown() override {
        FrnAbsFunctions.FrnABSPrvDo = nullptr;
        FrnAbsFunctions.FrnABSPrvChg = nullptr;
        FrnAbsFunctions.FrnABSGetError = nullptr;
        FrnAbsFunctions.FrnABSSQLQuery = nullptr;
        FrnAbsFunctions.FrnABSSQLDrop = nullptr;
        FrnAbsFunctions.FrnABSSQLNext = nullptr;
        FrnAbsFunctions.FrnABSSQLByName = nullptr;
        FrnAbsFunctions.FrnABSSQLClass = nullptr;
        FrnAbsFunctions.State = saved;
        FRNABS = false;
        KavRecTest::TearDown();
    }
    FrnAbsSessionState saved{};
};

TEST_F(KavFrnTest, PostingPacksRecordsAndLinksThePayment) {
    FrnAbsFunctions.FrnABSPrvDo = frnPrvDo;
    FrnAbsFunctions.FrnABSPrvChg = frnPrvChg;
    FrnAbsFunctions.FrnABSGetError = frnGetError;
    FrnAbsFunctions.State = FrnAbsSessionState{};
    lastCall.clear();
    const QString saved = QDir::currentPath();
    QDir::setCurrent(tempDir.path());
    // With tracing on, posting also dumps its records into the current directory, hence the move
    // to the temporary one.
    FULLTRACE = true;
    const std::string out = run(QStringLiteral(R"LUA(
function Main()
  local a, b = TKavRec("fr1"), TKavRec("fr2")
  a.K = 1 b.G = "B"
  print(FrnProvDo(a, b, 12345), a.K, a.KEY)
  print(FrnProvDo(a, "x"), FrnProvChng(), FrnProvChng(a, b), FrnErrorCode(5))
  local c = TKavRec("fr3")
  print(SetRecOnProvBuf(c, 15800), SetRecOnProvBuf(c, 15801), SetRecOnProvBuf(c, -1), SetRecOnProvBuf("c"))
  print(RunCarry, SQLQuery, KavFrnAbsQuery)
  local q = TKavOraQuery()
  q.SqlText = "select ID_PAYM, APPLICATIONKEY, APPLICATIONKIND, CARRYDATE from S.DOCLNK"
  q:Execute()
  while not q.Eof do print(q.Rec.ID_PAYM, q.Rec.APPLICATIONKEY, q.Rec.APPLICATIONKIND, q.Rec.CARRYDATE) q:Next() end
end
)LUA"));
    FULLTRACE = false;
    QDir::setCurrent(saved);
    // FR3 at offset 15800 ends at 15800 + 200 = 16000 and is accepted; one byte further, or a
    // negative offset, is refused. The three nils are built-ins not registered under these
    // settings.
    EXPECT_EQ(out,
              std::string("0\t7\tKEY1\n0\t-1\t5\terror 5\ntrue\tfalse\tfalse\t0\nnil\tnil\tnil\n"
                          "12345\tKEY1\t7\t05.03.2024"));
    EXPECT_EQ(lastCall.at(0), '\x01');
    EXPECT_EQ(lastCall.at(100), 'B');
    // FR1 and FR2 fill 150 bytes, and the rest of the buffer must reach the engine as zeros.
    EXPECT_EQ(lastCall.mid(150), QByteArray(FRNABS_RESULT_BUFFER_SIZE - 150, '\0'));
    EXPECT_FALSE(QDir(tempDir.path()).entryList({"FR1_*.dat"}).isEmpty());
}

TEST_F(KavFrnTest, SqlBuiltinsAndTheQueryObjectInASession) {
    FrnAbsFunctions.FrnABSSQLQuery = frnQuery;
    FrnAbsFunctions.FrnABSSQLDrop = frnDrop;
    FrnAbsFunctions.FrnABSSQLNext = frnNext;
    FrnAbsFunctions.FrnABSSQLByName = frnByName;
    FrnAbsFunctions.FrnABSSQLClass = frnClass;
    // Set before run: with this state and the SQL entry points in place, the script gets the SQL
    // built-ins.
    FrnAbsFunctions.State = FrnAbsSessionState{1, 0, 0};
    sqlLog.clear();
    const std::string out = run(QStringLiteral(R"LUA(
function Main()
  local h = SQLQuery("select 1")
  print(h, SQLNext(h), SQLNext(5), SQLGetByName(h, "TS"), SQLGetByName(h, "A"), SQLTrnStart())
  SQLDrop(5) SQLDrop(h)
  local q = KavFrnAbsQuery("select 2")
  print(q.SQLTEXT, q:FldByName("TS"), q:Next())
  q:Open("select 3")
end
)LUA"));
    EXPECT_EQ(out, std::string("77\ttrue\tfalse\t05.03.2024\tabc\tfalse\n"
                               "select 2\t05.03.2024 09:00:00\ttrue"));
    // Open drops the object's earlier handle before it runs the new query. The last drop has no
    // call in the script; it comes from the release of the query object.
    EXPECT_EQ(sqlLog, "query:select 1;drop:77;query:select 2;drop:77;query:select 3;drop:77;");
}

TEST_F(KavRecTest, RegistrationFollowsTheSettings) {
    NOFERROWIN = true;
    FRNABS = false;
    // The record type and SetRecOnProvBuf are there under either setting; the posting built-ins
    // are not.
    EXPECT_EQ(run(QStringLiteral("function Main() print(RunCarry, CurrRate, FrnProvDo, "
                                 "SetRecOnProvBuf ~= nil, TKavRec ~= nil) end")),
              "nil\tnil\tnil\ttrue\ttrue");
    NOFERROWIN = false;
    EXPECT_EQ(run(QStringLiteral("function Main() print(RunCarry ~= nil, ConvSum ~= nil) end")),
              "true\ttrue");
    EXPECT_EQ(run(QStringLiteral("function Main() print(ShowFil('T; drop', 'N', 'D', 1), "
                                 "ShowFil('T', 'N', 'D', '1')) end")),
              "false\tfalse");
}

// ShowFil blocks while its dialog is open, so the script cannot close it. A timer served by the
// dialog's own event loop does, and must be started before run.
TEST_F(KavRecTest, ShowFilOpensTheAttachedFilesOfOneDocumentModally) {
    QStringList titles;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&titles] {
        if (QWidget *w = QApplication::activeModalWidget()) {
            titles << w->windowTitle();
            w->close();
        }
    });
    closer.start(20);
    EXPECT_EQ(run(QStringLiteral(
                  "function Main() print(ShowFil('PAYFIL', 'ID_PAYFIL', 'ID_PAYM', 5, true)) end")),
              "true");
    // One title means one dialog, closed at the first tick that found it.
    EXPECT_EQ(titles, QStringList{QStringLiteral("Присоединенные файлы")});
    // A table that does not exist: the dialog cannot read it and the built-in answers false.
    titles.clear();
    EXPECT_EQ(
        run(QStringLiteral("function Main() print(ShowFil('NOFILES', 'ID', 'ID_PAYM', 5)) end")),
        "false");
    // The timer is still running, so a modal window caught by a tick would have left its title
    // here.
    EXPECT_TRUE(titles.isEmpty()) << titles.join(u',').toStdString();
}
