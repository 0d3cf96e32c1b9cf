// The run-time loader and the foreign core-banking interface: the fixed load-failure texts, the
// function table, logins, postings in the result-buffer layouts and the SQL entry points.
#include "platformtest.h"

#include "core/apperror.h"
#include "core/frnabs.h"
#include "core/toolsbtr.h"

#include <cstring>

namespace {

// The mapping drops any directory part and the extension, lowers the case, then adds "lib" and
// ".so". A name without an extension maps the same way, so C_ZERO and C_ZERO.DLL both give
// libc_zero.so, while a name already in the shared-object form passes through unchanged.
TEST(DynLib, WindowsNamesMapToSharedObjects) {
    const struct {
        const char *windowsName, *file;
    } cases[] = {
        {"FrnAbs.Dll", "libfrnabs.so"}, {"Ledgmorn.dll", "libledgmorn.so"},
        {"C_ZERO.DLL", "libc_zero.so"}, {"c:\\plugins\\C_OPENSSL.DLL", "libc_openssl.so"},
        {"C_ZERO", "libc_zero.so"},     {"libx.so", "libx.so"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dynlib::libraryFileName(c.windowsName), QString(c.file)) << c.windowsName;
}

// Each test loads the library itself: through openSession when it needs a login, or by calling
// LoadFrnAbs directly when it checks loading, logins or refusals without a session.
class FrnAbsTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        // Set before a test calls LoadFrnAbs, so that the library works on a database in the
        // test's directory.
        env.set("FRNABS_DATABASE", QFile::encodeName(dir + "frnabs.db"));
    }
    void TearDown() override {
        // The library goes first, while the base fixture's surroundings still stand.
        UnloadFrnAbs();
        PlatformTest::TearDown();
    }
    // Loads the real library and opens a batch session.
    void openSession() {
        LoadFrnAbs();
        // Starts at 1 so that the 0 expected below can only have been written by the login.
        uint8_t admin = 1;
        // The login also fills day, which the tests then use as the value date of their postings,
        // and the State flags from which writeTransfer picks a layout.
        ASSERT_EQ(
            FrnAbsFunctions.FrnABSSLogin(&day, &FrnAbsFunctions.State, "operator", "demo", &admin),
            0);
        EXPECT_EQ(admin, 0);
    }
    // Error texts arrive in the OEM code page, unlike the version, user and client names, which
    // the tests decode as ANSI.
    QString errorText(int32_t code) {
        char text[FRNABS_ERROR_TEXT_SIZE] = {};
        FrnAbsFunctions.FrnABSGetError(code, text);
        return OemToText(QByteArray(text));
    }
    // Clears the posting record and writes one transfer in the session's layout.
    void writeTransfer(const char *debit, const char *credit, double hundredths, int32_t date) {
        // The posting pointers are views of this one buffer, and the library answers in it too.
        // Clearing it wipes the previous answer, its key included.
        std::memset(FrnAbsFunctions.Buffer, 0, sizeof(FrnAbsPostingFull));
        FrnAbsPostingHead &h = *FrnAbsFunctions.PostingHead;
        h.valueDate = date;
        std::strcpy(h.firstAccount, debit);
        // Coverage matters only together with recordLayout: both flags give the full record,
        // recordLayout alone the two-sided one, and without it the single record is used whatever
        // coverage says. The flags come from the session, so openSession has to run first.
        if (FrnAbsFunctions.State.recordLayout && FrnAbsFunctions.State.coverage) {
            FrnAbsPostingFull &r = *FrnAbsFunctions.PostingFull;
            std::strcpy(r.firstCurrency, "810");
            // The amount is stored unscaled: 12345 written here is read back as 12345 by the
            // layout test.
            r.firstAmount = hundredths;
            std::strcpy(r.secondAccount, credit);
            std::strcpy(r.secondCurrency, "810");
            r.secondAmount = hundredths;
        } else if (FrnAbsFunctions.State.recordLayout) {
            FrnAbsPostingSides &r = *FrnAbsFunctions.PostingSides;
            std::strcpy(r.firstCurrency, "810");
            r.firstAmount = hundredths;
            std::strcpy(r.secondAccount, credit);
            std::strcpy(r.secondCurrency, "810");
            r.secondAmount = hundredths;
        } else {
            // This layout has one currency and one amount that serve both accounts.
            FrnAbsPostingSingle &r = *FrnAbsFunctions.PostingSingle;
            std::strcpy(r.secondAccount, credit);
            std::strcpy(r.currency, "810");
            r.amount = hundredths;
        }
    }
    // The request of the postings screen: kind, key and currency, the rest cleared.
    void writeRequest(int16_t kind, const QByteArray &key) {
        // The key has to be a copy taken earlier, as a QByteArray made from appKey is, because
        // this clearing destroys the key held in the buffer.
        std::memset(FrnAbsFunctions.Buffer, 0, sizeof(FrnAbsPostingFull));
        FrnAbsFunctions.PostingHead->appKind = kind;
        std::strcpy(FrnAbsFunctions.PostingHead->appKey, key.constData());
        // With recordLayout set the currency is reached through PostingFull even when coverage is
        // off. That relies on both two-sided layouts keeping firstCurrency at the same offset.
        char *currency = FrnAbsFunctions.State.recordLayout
                             ? FrnAbsFunctions.PostingFull->firstCurrency
                             : FrnAbsFunctions.PostingSingle->currency;
        std::strcpy(currency, "810");
    }

    // Zero until a login writes the bank day into it.
    int32_t day = 0;
};

TEST_F(FrnAbsTest, LoadFailuresGiveTheFailureTexts) {
    const struct {
        const char *variant;
        const char *message;
    } cases[] = {
        {"missing", "Не могу загрузить DLL сопряжения с АБС FrnABS.Dll"},
        {"nologin", "В DLL сопряжения с АБС FrnABS.Dll нету функции FrnABSLogin"},
        // "_FrnABSClose" is tested only after the two optional names that follow it.
        {"noclose", "В DLL сопряжения с АБС FrnABS.Dll нету функции FrnABSClose"},
        // A missing "_FrnABSGetUsers" is reported before a missing "_FrnABSGetError".
        {"nousers", "В DLL сопряжения с АБС FrnABS.Dll нету функции FrnABSGetUsers"},
    };
    for (const auto &c : cases) {
        // Without this, a line logged for an earlier variant could satisfy the log check of this
        // one.
        log.clear();
        dynlib::setLibraryDirectory(QStringLiteral(TARV_BROKEN_DIR "/") + c.variant);
        try {
            LoadFrnAbs();
            // Reached only when the load did not throw; the failure is recorded and the remaining
            // variants still run.
            ADD_FAILURE() << c.variant << " loaded";
        } catch (const AppError &e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(c.message)) << c.variant;
        }
        // A failed load must not count as loaded, even when part of the table has already been
        // filled, as in the noclose case below.
        EXPECT_FALSE(FrnAbsLoaded()) << c.variant;
        // dlerror() names the library or the entry point in the log.
        EXPECT_TRUE(logged(QStringLiteral("libfrnabs.so")) || logged(QStringLiteral("_FrnABS")))
            << c.variant << ": " << log.join('|').toStdString();
        // Both optional entries are present although the load failed, which proves they were
        // looked up before the missing FrnABSClose. The QByteArray makes this a comparison of
        // text, not of pointers.
        if (QByteArray(c.variant) == "noclose") {
            EXPECT_NE(FrnAbsFunctions.FrnABSGetODBDate, nullptr);
            EXPECT_NE(FrnAbsFunctions.FrnABSSLogin, nullptr);
        }
        // Drops whatever the failed load left in the table, so the next variant starts afresh.
        UnloadFrnAbs();
    }
}

// Without FrnABSSLogin the load still succeeds and leaves that slot null, so a caller has to test
// the pointer before using it. The other entries checked here are filled as usual.
TEST_F(FrnAbsTest, OptionalEntryMayBeMissing) {
    dynlib::setLibraryDirectory(QStringLiteral(TARV_BROKEN_DIR "/noslogin"));
    LoadFrnAbs();
    EXPECT_TRUE(FrnAbsLoaded());
    EXPECT_EQ(FrnAbsFunctions.FrnABSSLogin, nullptr);
    EXPECT_NE(FrnAbsFunctions.FrnABSGetODBDate, nullptr);
    EXPECT_NE(FrnAbsFunctions.FrnABSSQLChange, nullptr);
}

TEST_F(FrnAbsTest, RealLibraryFillsTheWholeTable) {
    // The pattern makes the zeros expected below meaningful: they can only come from the load
    // clearing the buffer.
    std::memset(FrnAbsFunctions.Buffer, 0x5A, sizeof FrnAbsFunctions.Buffer);
    LoadFrnAbs();
    ASSERT_TRUE(FrnAbsLoaded());
    // Reads the structure as a plain array of pointers. This holds only while the function
    // pointers are its first FrnAbsSlotCount members, with nothing between them.
    const void *const *table = reinterpret_cast<void *const *>(&FrnAbsFunctions);
    for (int i = 0; i < FrnAbsSlotCount; ++i)
        EXPECT_NE(table[i], nullptr) << "slot " << i;
    EXPECT_NE(FrnAbsFunctions.FrnABSSQLClass, nullptr);
    EXPECT_EQ(FrnAbsFunctions.State.state, 0);
    EXPECT_EQ(FrnAbsFunctions.Buffer[0], 0);
    EXPECT_EQ(FrnAbsFunctions.Buffer[FRNABS_RESULT_BUFFER_SIZE - 1], 0);
    // The record view begins at the buffer's first byte, which is why the tests can pass Buffer
    // itself to the posting entries.
    EXPECT_EQ(static_cast<void *>(FrnAbsFunctions.PostingSingle), FrnAbsFunctions.Buffer);
    const char *version = nullptr;
    FrnAbsFunctions.FrnABSVersion(&version);
    EXPECT_TRUE(AnsiToText(version).startsWith(QStringLiteral("Сопряжение с АБС")));
}

TEST_F(FrnAbsTest, LoginsFillTheSessionState) {
    LoadFrnAbs();
    auto &f = FrnAbsFunctions;
    uint8_t admin = 0;
    // The code is kept because it is also the argument for fetching the text, which names the
    // refused user.
    const int32_t refused = f.FrnABSSLogin(&day, &f.State, "operator", "wrong", &admin);
    EXPECT_NE(refused, 0);
    EXPECT_FALSE(FrnAbsSessionOpen(f.State.state));
    EXPECT_EQ(errorText(refused), QStringLiteral("Неверный пароль пользователя operator"));

    ASSERT_EQ(f.FrnABSSLogin(&day, &f.State, "admin", "demo", &admin), 0);
    // The state tells which entry opened the session: 2 after FrnABSSLogin, 1 after FrnABSLogin
    // further down.
    EXPECT_EQ(f.State.state, 2);
    EXPECT_EQ(admin, 1);
    EXPECT_EQ(day, f.FrnABSGetODBDate());
    EXPECT_NE(day, 0);

    // FrnABSLogin has no password argument. The password is supplied through the environment, and
    // the entry reports the user it logged in through name.
    env.set("FRNABS_PASSWORD", "demo");
    char name[FRNABS_USER_NAME_SIZE] = {};
    ASSERT_EQ(f.FrnABSLogin(&day, &f.State, name, &admin), 0);
    EXPECT_EQ(f.State.state, 1);
    EXPECT_STREQ(name, "operator");
    EXPECT_TRUE(FrnAbsSessionOpen(f.State.state));

    // The callback is a plain function pointer, so its lambda cannot capture a local; the list is
    // static instead and is cleared because it outlives a single run of the test.
    static QStringList users;
    users.clear();
    f.FrnABSGetUsers([](const char *login, const char *userName) {
        users << AnsiToText(login) + QLatin1Char('=') + AnsiToText(userName);
    });
    EXPECT_EQ(users, QStringList({QStringLiteral("admin=Администратор АБС"),
                                  QStringLiteral("operator=Операционист Сидорова")}));
}

// Every layout the session flags choose: a transfer is posted, then read back by the postings
// screen's request with the fields at the layout's offsets.
TEST_F(FrnAbsTest, PostingRecordLayouts) {
    // In the two-sided record the first amount is a double at 73, so the second account can start
    // at 73 + 8 = 81; coverage moves it 8 bytes further, to 89. In the single record the account
    // comes first, at 69, and the amount follows at 99, with or without coverage.
    const struct {
        const char *layout, *coverage;
        int secondAccountAt, amountAt;
    } cases[] = {{"1", "1", 89, 73}, {"1", "0", 81, 73}, {"0", "1", 69, 99}, {"0", "0", 69, 99}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("layout ") + c.layout + ", coverage " + c.coverage);
        // Both variables are set before openSession, which loads the library and logs in anew on
        // every pass.
        env.set("FRNABS_RECORDLAYOUT", c.layout);
        env.set("FRNABS_COVERAGE", c.coverage);
        openSession();
        auto &f = FrnAbsFunctions;
        EXPECT_EQ(f.State.recordLayout, c.layout[0] == '1');
        EXPECT_EQ(f.State.coverage, c.coverage[0] == '1');
        writeTransfer("40702810000000000001", "40702810000000000002", 12345, day);
        ASSERT_EQ(f.FrnABSPrvDo(f.Buffer), 0);
        // The posting's kind and key come back in the same buffer. They are copied out here
        // because writeRequest clears it.
        const int16_t kind = f.PostingHead->appKind;
        const QByteArray key = f.PostingHead->appKey;
        EXPECT_EQ(kind, 1);
        EXPECT_TRUE(key.startsWith("FA"));
        EXPECT_EQ(int(f.PostingHead->status), 0);

        // After this the buffer holds only the request, so the accounts, date and amount checked
        // below must have been written by FrnABSPrvGet.
        writeRequest(kind, key);
        ASSERT_EQ(f.FrnABSPrvGet(f.Buffer, 0), 0);
        EXPECT_EQ(int(f.PostingHead->valueDate), day);
        EXPECT_EQ(int(f.PostingHead->status), 0);
        EXPECT_STREQ(f.PostingHead->firstAccount, "40702810000000000001");
        // Read by raw offset instead of by member name, so that a shift of the binary layout shows
        // up.
        EXPECT_STREQ(reinterpret_cast<const char *>(f.Buffer + c.secondAccountAt),
                     "40702810000000000002");
        double amount = 0;
        // Copied because offsets 73 and 99 are not aligned for a double.
        std::memcpy(&amount, f.Buffer + c.amountAt, sizeof amount);
        EXPECT_EQ(amount, 12345);
        UnloadFrnAbs();
    }
}

TEST_F(FrnAbsTest, PostingRefusalsAndReversal) {
    openSession();
    auto &f = FrnAbsFunctions;
    writeTransfer("40702810000000000001", "99999999999999999999", 100, day);
    const int32_t noAccount = f.FrnABSPrvDo(f.Buffer);
    EXPECT_EQ(noAccount, FRNABS_E_NO_ACCOUNT);
    EXPECT_EQ(errorText(noAccount), QStringLiteral("Счет 99999999999999999999 не найден"));
    // The credit account is kept in 840 while the record gives 810 for both sides, so the posting
    // is refused.
    writeTransfer("40702810000000000001", "40702840000000000001", 100, day);
    EXPECT_EQ(f.FrnABSPrvDo(f.Buffer), FRNABS_E_CURRENCY);

    // A value date after the bank day is accepted, but the posting stays planned with status 3; a
    // posting dated on the bank day gets 0.
    writeTransfer("40702810000000000001", "40702810000000000002", 100, day + 1);
    ASSERT_EQ(f.FrnABSPrvDo(f.Buffer), 0);
    EXPECT_EQ(int(f.PostingHead->status), 3); // planned
    const QByteArray key = f.PostingHead->appKey;
    // This one request serves the five calls that follow, so the state, status and reversal
    // entries must leave its kind and key intact.
    writeRequest(1, key);
    EXPECT_EQ(f.FrnABSPrvState(f.Buffer), 3);
    EXPECT_EQ(f.FrnABSPrvStatus(f.Buffer), 0);
    EXPECT_EQ(f.FrnABSPrvBak(f.Buffer), 0);
    // FrnABSPrvStatus turns from 0 to 1 with the reversal. A second reversal then has its own
    // error code, and reading the posting reports it as not found.
    EXPECT_EQ(f.FrnABSPrvStatus(f.Buffer), 1);
    EXPECT_EQ(f.FrnABSPrvBak(f.Buffer), FRNABS_E_REVERSED);
    EXPECT_EQ(f.FrnABSPrvGet(f.Buffer, 0), FRNABS_E_NOT_FOUND);
}

TEST_F(FrnAbsTest, RolledBackPostingIsGone) {
    openSession();
    auto &f = FrnAbsFunctions;
    // Only the low byte of the result carries the answer, so the mask discards whatever the higher
    // bits hold.
    ASSERT_TRUE(f.FrnABSSQLTrn() & 0xFF);
    writeTransfer("40702810000000000001", "40702810000000000002", 500, day);
    ASSERT_EQ(f.FrnABSPrvDo(f.Buffer), 0);
    const QByteArray key = f.PostingHead->appKey;
    ASSERT_TRUE(f.FrnABSSQLRollBk() & 0xFF);
    writeRequest(1, key);
    EXPECT_EQ(f.FrnABSPrvGet(f.Buffer, 0), FRNABS_E_NOT_FOUND);

    ASSERT_TRUE(f.FrnABSSQLTrn() & 0xFF);
    // The same transfer again, this time committed: it shows that the rollback, not the posting
    // itself, made the first one vanish.
    writeTransfer("40702810000000000001", "40702810000000000002", 500, day);
    ASSERT_EQ(f.FrnABSPrvDo(f.Buffer), 0);
    const QByteArray kept = f.PostingHead->appKey;
    ASSERT_TRUE(f.FrnABSSQLCommit() & 0xFF);
    writeRequest(1, kept);
    EXPECT_EQ(f.FrnABSPrvGet(f.Buffer, 0), 0);
    EXPECT_FALSE(f.FrnABSSQLCommit() & 0xFF); // no transaction open
}

TEST_F(FrnAbsTest, SqlQueryHandlesAndFieldTypes) {
    openSession();
    auto &f = FrnAbsFunctions;
    // Handle 0 means that no query was opened.
    EXPECT_EQ(f.FrnABSSQLQuery("delete from accounts"), 0); // queries only read
    // The columns cover the four field types, and the ordering makes the first and last rows
    // predictable for the moves below.
    const int32_t h = f.FrnABSSQLQuery(
        "select accnum, balance, r.day, 7 as n from accounts, rates r order by accnum");
    ASSERT_NE(h, 0);
    EXPECT_STREQ(f.FrnABSSQLClass(h), "TQuery");
    EXPECT_EQ(f.FrnABSSQLClass(h + 100), nullptr);

    const void *value = nullptr;
    // Names match without regard to case, and the query already stands on its first row. The
    // returned type tells how to read the data that value points to.
    EXPECT_EQ(f.FrnABSSQLByName(h, "ACCNUM", &value), FRNABS_FIELD_STRING);
    EXPECT_STREQ(static_cast<const char *>(value), "30102810000000000001");
    EXPECT_EQ(f.FrnABSSQLByName(h, "balance", &value), FRNABS_FIELD_FLOAT);
    // Columns count from zero: 2 is r.day and 3 is the constant n.
    EXPECT_EQ(f.FrnABSSQLByNum(h, 2, &value), FRNABS_FIELD_DATE);
    EXPECT_EQ(*static_cast<const int32_t *>(value), day);
    EXPECT_EQ(f.FrnABSSQLByNum(h, 3, &value), FRNABS_FIELD_INTEGER);
    EXPECT_EQ(*static_cast<const int32_t *>(value), 7);
    EXPECT_EQ(f.FrnABSSQLByName(h, "nosuch", &value), -1);

    EXPECT_TRUE(f.FrnABSSQLNext(h) & 0xFF);
    EXPECT_TRUE(f.FrnABSSQLLast(h) & 0xFF);
    // A move past the end answers false and leaves the query on the last row, as the account read
    // next shows.
    EXPECT_FALSE(f.FrnABSSQLNext(h) & 0xFF);
    f.FrnABSSQLByName(h, "ACCNUM", &value);
    EXPECT_STREQ(static_cast<const char *>(value), "40702840000000000001");
    EXPECT_TRUE(f.FrnABSSQLPrev(h) & 0xFF);
    EXPECT_TRUE(f.FrnABSSQLFirst(h) & 0xFF);
    EXPECT_FALSE(f.FrnABSSQLPrev(h) & 0xFF);

    // The result is the number of rows changed, here the two accounts held in 840.
    EXPECT_EQ(f.FrnABSSQLChange("update accounts set balance = 1 where currency = '840'"), 2);
    f.FrnABSSQLDrop(h);
    // A dropped handle is answered like an unknown one: a null class, field type -1 and a false
    // move.
    EXPECT_EQ(f.FrnABSSQLClass(h), nullptr);
    EXPECT_EQ(f.FrnABSSQLByNum(h, 0, &value), -1);
    EXPECT_FALSE(f.FrnABSSQLNext(h) & 0xFF);
}

TEST_F(FrnAbsTest, AccountClientAndRates) {
    openSession();
    auto &f = FrnAbsFunctions;
    // The record works both ways: the caller fills in the account number and the entry completes
    // the rest. The client record below follows the same pattern.
    FrnAbsAccountInfo account{};
    std::strcpy(account.account, "40702840000000000001");
    ASSERT_EQ(f.FrnABSAccInfo(&account), 0);
    EXPECT_STREQ(account.currency, "840");
    EXPECT_STREQ(account.client, "0001");
    FrnAbsClientInfo client{};
    std::strcpy(client.client, "0001");
    ASSERT_EQ(f.FrnABSCliInfo(&client), 0);
    EXPECT_EQ(AnsiToText(client.name), QStringLiteral("ООО \"Ромашка\""));
    EXPECT_EQ(client.accountCount, 2);

    // FrnABSLoad gets no count, so the second, zeroed record with its empty currency marks the end
    // of the list.
    FrnAbsRateRecord rates[2] = {};
    std::strcpy(rates[0].currency, "978");
    rates[0].date = day;
    rates[0].rate = 98.5;
    ASSERT_EQ(f.FrnABSLoad(rates), 0);
    // Filled with 0xFF so that the empty currency ending the list must be written by FrnABSUnload.
    std::memset(f.Buffer, 0xFF, sizeof f.Buffer);
    ASSERT_EQ(f.FrnABSUnload(f.Buffer), 0);
    const auto *back = reinterpret_cast<const FrnAbsRateRecord *>(f.Buffer);
    // The 840 rate was not in the loaded list, so loading adds to the rates already stored.
    EXPECT_STREQ(back[0].currency, "840");
    EXPECT_STREQ(back[1].currency, "978");
    EXPECT_EQ(back[1].rate, 98.5);
    EXPECT_EQ(back[2].currency[0], '\0');
}

TEST_F(FrnAbsTest, EntriesRefuseWithoutSession) {
    LoadFrnAbs();
    auto &f = FrnAbsFunctions;
    // Each entry refuses in the form of its own result: an error code, handle 0 or a false low
    // byte. The error text can still be fetched without a session.
    EXPECT_EQ(f.FrnABSPrvDo(f.Buffer), FRNABS_E_NO_SESSION);
    EXPECT_EQ(f.FrnABSSQLQuery("select 1"), 0);
    EXPECT_FALSE(f.FrnABSSQLTrn() & 0xFF);
    EXPECT_EQ(errorText(FRNABS_E_NO_SESSION), QStringLiteral("Нет сеанса работы с АБС"));
}

} // namespace
