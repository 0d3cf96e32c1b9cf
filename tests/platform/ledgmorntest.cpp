// The posting engine stand-in through the run-time loader: its demo ledger, logins, postings
// in and out of transactions, reversals, rates and the fault hook.
#include "platformtest.h"

#include "core/toolsbtr.h"
#include "ledgmorn_abi.h"

#include <QDate>
#include <QFile>
#include <cstring>

namespace {

// The bytes are copied without conversion, so the host's long double must have the layout the
// engine uses. Starting from zero keeps any bytes the structure does not cover defined.
long double extended(const LedgmornExtended &e) {
    long double v = 0;
    std::memcpy(&v, e.bytes, sizeof e.bytes);
    return v;
}

// The reverse of extended, under the same condition on the layout of long double.
LedgmornExtended extendedOf(long double v) {
    LedgmornExtended e{};
    std::memcpy(e.bytes, &v, sizeof e.bytes);
    return e;
}

// Loads the engine directly through dynlib::Library and calls it through its table of operations.
// Each test gets an initialised engine and the bank day.
class LedgmornTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        // Must precede Init, so that the engine opens a ledger in the test's directory.
        env.set("LEDGMORN_DATABASE", QFile::encodeName(dir + "ledger.db"));
        ASSERT_TRUE(library.load(dynlib::libraryDirectory() + QLatin1Char('/') +
                                 dynlib::libraryFileName("Ledgmorn.dll")));
        auto get = library.entry<GetILedgmornFn>("GetILedgmorn");
        release = library.entry<ReleaseILedgmornFn>("ReleaseILedgmorn");
        setFault = library.entry<LedgmornSetFaultFn>("LedgmornSetFault");
        // Checked before get is called, since a missing entry would leave a null pointer.
        ASSERT_TRUE(get && release && setFault);
        engine = get();
        // Operations are found by their position in the table, so a differing count would mean a
        // different table; this is checked before the first call through it.
        ASSERT_EQ(engine->operationCount, LEDGMORN_OPERATION_COUNT);
        char error[LEDGMORN_INIT_ERROR_SIZE] = {};
        ASSERT_EQ(ops().Init(engine, nullptr, error, sizeof error), 0) << error;
        day = ops().GetBankDay(engine);
    }
    void TearDown() override {
        // The fault hook is addressed by table position, among them 2 for Post, 14 for
        // BeginTransaction and 16 for CommitTransaction. A test may end with a fault still set, as
        // the commit fault does, so they are cleared here.
        for (int position : {2, 4, 14, 15, 16})
            setFault(position, 0);
        // The release function lives in the library, so the engine has to be released before the
        // unload.
        release(engine);
        library.unload();
        PlatformTest::TearDown();
    }
    const ILedgmornOps &ops() const { return *engine->ops; }

    // The step engine's way: a request filled into the posting buffer.
    LedgmornPosting *fill(const char *debit, const char *credit, double amount, int32_t currency,
                          const char *referDoc = "17") {
        // Every call reuses the one buffer, so a pointer returned by an earlier call then shows
        // the new posting.
        std::memset(buffer, 0, sizeof buffer);
        // The initialiser goes by position, with each account given twice. FindPosting later looks
        // a posting up by the document "17" together with the number 5 set here.
        const LedgmornPostingRequest request{debit, debit, credit,   credit,   amount, day,
                                             5,     2,     currency, referDoc, day,    3};
        ops().FillPosting(engine, buffer, &request);
        return reinterpret_cast<LedgmornPosting *>(buffer);
    }
    // Returns the posting's state, or 0 when the key has no live posting, as after a rollback or a
    // reversal. The amount is handed over only if the caller asks for it.
    int32_t details(const QByteArray &appKey, int32_t kind, long double *amount = nullptr) {
        int32_t date = 0;
        LedgmornExtended sum{};
        char debit[LEDGMORN_DETAIL_ACCOUNT_SIZE] = {}, credit[LEDGMORN_DETAIL_ACCOUNT_SIZE] = {};
        const int32_t state =
            ops().PostingDetails(engine, appKey.constData(), kind, 810, &date, &sum, debit, credit);
        if (amount)
            *amount = extended(sum);
        return state;
    }
    // These texts are in the OEM code page, whereas the messages written by Login and Reverse are
    // ANSI.
    QString errorText(int32_t code) {
        char text[LEDGMORN_ERROR_TEXT_SIZE] = {};
        ops().GetErrorText(engine, code, text, sizeof text);
        return OemToText(QByteArray(text));
    }

    dynlib::Library library;
    ILedgmorn *engine = nullptr;
    ReleaseILedgmornFn release = nullptr;
    LedgmornSetFaultFn setFault = nullptr;
    int32_t day = 0;
    // Raw bytes that are also read as a LedgmornPosting, hence the alignment.
    alignas(8) unsigned char buffer[LEDGMORN_POSTING_BUFFER_SIZE];
};

TEST_F(LedgmornTest, FirstUseMakesTheDemoLedger) {
    const QDate today = QDate::currentDate();
    // The day is packed as year, month and day in one integer: 15 March 2024 is 2024 * 65536 + 3 *
    // 256 + 15 = 132645647. Later dates therefore compare as larger numbers.
    EXPECT_EQ(day, (today.year() << 16) | (today.month() << 8) | today.day());
    // Static because the callback is a plain function pointer and its lambda cannot capture.
    static QStringList users;
    users.clear();
    ops().ListUsers(engine, [](const char *login, const char *name) {
        users << QString::fromLatin1(login) + QLatin1Char(' ') + OemToText(QByteArray(name));
    });
    EXPECT_EQ(users, QStringList({QStringLiteral("1 Администратор АБС"),
                                  QStringLiteral("2 Иванова Мария Петровна"),
                                  QStringLiteral("3 Петров Сергей Иванович")}));
}

// A wrong password and an unknown user share one result code and differ only in the text. The
// password is case-sensitive: "Demo" is refused where "demo" passes.
TEST_F(LedgmornTest, LoginAnswersTheAdministratorFlag) {
    const struct {
        int32_t user;
        const char16_t *password;
        int32_t result, admin;
        const char *error;
    } cases[] = {
        {1, u"demo", 0, 1, ""},
        {2, u"demo", 0, 0, ""},
        {2, u"Demo", LEDGMORN_E_LOGIN, -1, "Неверный пароль пользователя 2"},
        {9, u"demo", LEDGMORN_E_LOGIN, -1, "Пользователь 9 не зарегистрирован в АБС"},
    };
    for (const auto &c : cases) {
        // The -1 expected in the refused cases shows that a failed login leaves the flag
        // untouched.
        int32_t admin = -1;
        char error[LEDGMORN_INIT_ERROR_SIZE] = {};
        EXPECT_EQ(ops().Login(engine, c.user, c.password, &admin, error, sizeof error), c.result);
        EXPECT_EQ(admin, c.admin) << c.user;
        EXPECT_EQ(AnsiToText(error), QString::fromUtf8(c.error));
    }
}

TEST_F(LedgmornTest, PostingFromARequest) {
    LedgmornPosting *p = fill("40702810000000000001", "40702810000000000002", 123.45, 810);
    // Amounts are held in ten-thousandths: 123.45 * 10000 = 1234500.
    EXPECT_EQ(p->amount, 1234500);
    EXPECT_EQ(ops().CheckPosting(engine, buffer), 0);
    ASSERT_EQ(ops().Post(engine, buffer, day), 0);
    const QByteArray key = ops().GetAppKey(engine, buffer);
    // Keys are numbered within the ledger, so the first posting of a new one gets number 1.
    EXPECT_EQ(key, "LM0000000001");
    EXPECT_EQ(ops().GetAppKind(engine, buffer), LEDGMORN_KIND_BALANCE);
    EXPECT_EQ(ops().IsCurrencyPosting(engine, buffer), 0);
    long double amount = 0;
    EXPECT_EQ(details(key, LEDGMORN_KIND_BALANCE, &amount), LEDGMORN_STATE_EXECUTED);
    EXPECT_EQ(amount, 1234500);
    EXPECT_EQ(ops().FindPosting(engine, "17", 5, 0), 1);
    // The document matches but the number does not, so nothing is found: both have to agree.
    EXPECT_EQ(ops().FindPosting(engine, "17", 6, 0), 0);
}

// The date given to Post decides the state, and zero means no date at all. Adding or subtracting
// one need not give a calendar date, as at the end of a month, but the packed number still falls
// after or before the bank day.
TEST_F(LedgmornTest, StateFollowsTheDateAgainstTheBankDay) {
    const struct {
        int32_t date;
        int32_t state;
    } cases[] = {{day, LEDGMORN_STATE_EXECUTED},
                 {day + 1, LEDGMORN_STATE_PLANNED},
                 {day - 1, LEDGMORN_STATE_ARCHIVE},
                 {0, LEDGMORN_STATE_DEFERRED}};
    for (const auto &c : cases) {
        fill("40702810000000000001", "40702810000000000002", 1, 810);
        ASSERT_EQ(ops().Post(engine, buffer, c.date), 0);
        EXPECT_EQ(details(ops().GetAppKey(engine, buffer), LEDGMORN_KIND_BALANCE), c.state)
            << c.date;
    }
}

TEST_F(LedgmornTest, RolledBackPostingIsGone) {
    ASSERT_EQ(ops().BeginTransaction(engine, 0), 0);
    // Transactions do not nest; the refused call leaves the first one open, and the posting below
    // goes into it.
    EXPECT_EQ(ops().BeginTransaction(engine, 0), LEDGMORN_E_IN_TRANSACTION);
    fill("40702810000000000001", "40702810000000000002", 10, 810);
    ASSERT_EQ(ops().Post(engine, buffer, day), 0);
    const QByteArray key = ops().GetAppKey(engine, buffer);
    // Inside its own transaction the posting is already visible as executed.
    EXPECT_EQ(details(key, LEDGMORN_KIND_BALANCE), LEDGMORN_STATE_EXECUTED);
    ASSERT_EQ(ops().RollbackTransaction(engine), 0);
    EXPECT_EQ(details(key, LEDGMORN_KIND_BALANCE), 0);
    EXPECT_EQ(ops().FindPosting(engine, "17", 5, 0), 0);

    ASSERT_EQ(ops().BeginTransaction(engine, 0), 0);
    // The buffer still holds the request after the rollback, so it is posted again without a new
    // fill. The key is read afresh because it belongs to the new posting.
    ASSERT_EQ(ops().Post(engine, buffer, day), 0);
    const QByteArray kept = ops().GetAppKey(engine, buffer);
    ASSERT_EQ(ops().CommitTransaction(engine), 0);
    EXPECT_EQ(details(kept, LEDGMORN_KIND_BALANCE), LEDGMORN_STATE_EXECUTED);
    EXPECT_EQ(ops().CommitTransaction(engine), LEDGMORN_E_NO_TRANSACTION);
}

TEST_F(LedgmornTest, FaultHookFailsBeginCommitAndPost) {
    // While a fault is set, the operation at that position returns the given code; zero removes
    // it.
    setFault(14, 71);
    EXPECT_EQ(ops().BeginTransaction(engine, 0), 71);
    setFault(14, 0);

    setFault(2, 72);
    fill("40702810000000000001", "40702810000000000002", 10, 810);
    EXPECT_EQ(ops().Post(engine, buffer, day), 72);
    // The faulted Post recorded nothing.
    EXPECT_EQ(ops().FindPosting(engine, "17", 5, 0), 0);
    setFault(2, 0);

    // A failed commit leaves the transaction open; the rollback that follows undoes it.
    setFault(16, 73);
    ASSERT_EQ(ops().BeginTransaction(engine, 0), 0);
    ASSERT_EQ(ops().Post(engine, buffer, day), 0);
    EXPECT_EQ(ops().CommitTransaction(engine), 73);
    // Success here proves that the transaction was still open after the failed commit; without one
    // the rollback would have nothing to undo.
    EXPECT_EQ(ops().RollbackTransaction(engine), 0);
    EXPECT_EQ(ops().FindPosting(engine, "17", 5, 0), 0);
}

TEST_F(LedgmornTest, RefusedPostingsAndTheirTexts) {
    fill("40702810000000000001", "40702810000000000001", 10, 810);
    EXPECT_EQ(ops().CheckPosting(engine, buffer), LEDGMORN_CHECK_SAME_ACCOUNT);
    // After a failed check this names the account at fault.
    EXPECT_STREQ(ops().GetPostingAccount(engine, buffer), "40702810000000000001");
    fill("40702810000000000001", "40702810000000000002", 0, 810);
    EXPECT_EQ(ops().CheckPosting(engine, buffer), LEDGMORN_CHECK_ZERO_AMOUNT);

    fill("40702810000000000001", "40702810000000000009", 10, 810);
    const int32_t noAccount = ops().Post(engine, buffer, day);
    EXPECT_EQ(noAccount, LEDGMORN_E_NO_ACCOUNT);
    // The text includes the account number, which the code alone cannot carry, so it is fetched
    // right after the failing call.
    EXPECT_EQ(errorText(noAccount), QStringLiteral("Счет 40702810000000000009 не найден"));
    fill("40702810000000000001", "40702840000000000001", 10, 810);
    EXPECT_EQ(ops().Post(engine, buffer, day), LEDGMORN_E_CURRENCY);
    fill("40702810000000000001", "40702810000000000002", 10, 810);
    // Balance accounts are unknown to the off-balance operation, which reports them as missing.
    // The pair below is accepted and gets the off-balance kind.
    EXPECT_EQ(ops().PostOffBalance(engine, buffer, day), LEDGMORN_E_NO_ACCOUNT);
    fill("91202810000000000001", "99999810000000000000", 10, 810);
    EXPECT_EQ(ops().PostOffBalance(engine, buffer, day), 0);
    EXPECT_EQ(ops().GetAppKind(engine, buffer), LEDGMORN_KIND_OFFBALANCE);
}

TEST_F(LedgmornTest, ReversalOnce) {
    fill("40702840000000000001", "30114840000000000001", 10, 840);
    ASSERT_EQ(ops().Post(engine, buffer, day), 0);
    EXPECT_NE(ops().IsCurrencyPosting(engine, buffer), 0);
    char message[LEDGMORN_ERROR_TEXT_SIZE] = {};
    // The buffer still identifies the posting made above, so the reversal needs no separate key.
    ASSERT_EQ(ops().Reverse(engine, buffer, 0, message, sizeof message), 0);
    const QString key = QString::fromLatin1(ops().GetAppKey(engine, buffer));
    EXPECT_EQ(AnsiToText(message), QStringLiteral("Проводка ") + key +
                                       QStringLiteral(" сторнирована датой ") +
                                       QDate::currentDate().toString("dd.MM.yyyy"));
    EXPECT_EQ(ops().Reverse(engine, buffer, 0, message, sizeof message), LEDGMORN_E_REVERSED);
    EXPECT_EQ(AnsiToText(message),
              QStringLiteral("Проводка ") + key + QStringLiteral(" уже сторнирована"));
    // A reversed posting has state 0, the same answer as for one that was rolled back.
    EXPECT_EQ(details(key.toLatin1(), LEDGMORN_KIND_BALANCE), 0);
}

TEST_F(LedgmornTest, RatesAndConversion) {
    LedgmornExtended rate{};
    ASSERT_EQ(ops().Rate(engine, 840, day, &rate), 0);
    EXPECT_EQ(extended(rate), 90.5L);
    // The 810 currency has rate 1 even with no date given.
    ASSERT_EQ(ops().Rate(engine, 810, 0, &rate), 0);
    EXPECT_EQ(extended(rate), 1.0L);
    EXPECT_EQ(ops().Rate(engine, 999, day, &rate), LEDGMORN_E_NO_RATE);
    // A day without a rate of its own is refused; no neighbouring day's rate is used instead.
    EXPECT_EQ(ops().Rate(engine, 840, day - 1, &rate), LEDGMORN_E_NO_RATE);

    const LedgmornExtended amount = extendedOf(100);
    LedgmornExtended converted{};
    ASSERT_EQ(ops().Convert(engine, &amount, 840, 0, &converted), 0);
    // With date 0 the conversion uses the 90.5 rate seen above: 100 * 90.5 = 9050. These values
    // are exact in binary, so comparing for equality is sound.
    EXPECT_EQ(extended(converted), 9050.0L);
}

TEST_F(LedgmornTest, ReservedPositionsAnswerUnsupported) {
    EXPECT_EQ(ops().reserved1(engine), LEDGMORN_E_UNSUPPORTED);
    EXPECT_EQ(errorText(LEDGMORN_E_UNSUPPORTED), QStringLiteral("Операция не поддерживается"));
    // Every position is filled: the program calls them by position without a test.
    const void *const *table = reinterpret_cast<const void *const *>(engine->ops);
    for (int i = 0; i < engine->operationCount; ++i)
        EXPECT_NE(table[i], nullptr) << i;
}

} // namespace
