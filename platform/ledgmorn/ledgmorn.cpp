// The posting engine stand-in: a small ledger in a SQLite file of its own behind the
// ILedgmorn table of operations.
#include "ledgmorn_abi.h"
#include "standin.h"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

// fromExtended and toExtended copy raw bytes between long double and the record format, so a
// platform whose long double has another layout must fail to build instead of passing on garbled
// amounts.
static_assert(std::numeric_limits<long double>::digits == 64,
              "the engine's amounts are x87 80-bit extended values");

namespace {

using standin::Statement;

// One injected error code per operation position, shared by every engine object in the process.
// Zero means no fault, which is also the starting value. The elements are atomic because
// LedgmornSetFault writes them without taking an engine's lock.
std::array<std::atomic<int32_t>, LEDGMORN_OPERATION_COUNT> faults{};

// Balances and postings are whole numbers on this scale, so adding and subtracting them brings in
// no binary rounding: 12.34 is held as 123400.
constexpr int64_t kScale = 10000; // amounts in ten-thousandths

// A plain byte copy with no numeric conversion, so the full 64-bit mantissa survives.
long double fromExtended(const LedgmornExtended &e) {
    long double v = 0;
    std::memcpy(&v, e.bytes, sizeof e.bytes);
    return v;
}

// A null target is allowed and skipped, which lets rate(), convert() and details() pass on an
// optional result pointer unchecked.
void toExtended(long double v, LedgmornExtended *e) {
    if (!e)
        return;
    long double copy = v;
    std::memcpy(e->bytes, &copy, sizeof e->bytes);
}

// Two codes count as the same national currency. checkAccount() accepts either one for the other,
// and rateLocked() gives both the rate 1.
bool isNational(int32_t currency) {
    return currency == 810 || currency == 643;
}

// It runs at each init(), so IF NOT EXISTS keeps an existing ledger as it is. The CHECK on bankday
// allows a single row, which dayLocked() reads by id = 1. The column appkey may be null because
// post() first inserts the row and then derives the key from its id; SQLite's UNIQUE lets several
// nulls stand side by side.
const char *kSchema = R"(
CREATE TABLE IF NOT EXISTS bankday (id INTEGER PRIMARY KEY CHECK (id = 1), day INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS users (userno INTEGER PRIMARY KEY, login TEXT NOT NULL,
    name TEXT NOT NULL, salt TEXT NOT NULL, digest TEXT NOT NULL, isadmin INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS accounts (accnum TEXT PRIMARY KEY, currency INTEGER NOT NULL,
    name TEXT NOT NULL, offbalance INTEGER NOT NULL DEFAULT 0,
    balance INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS rates (currency INTEGER NOT NULL, day INTEGER NOT NULL,
    rate REAL NOT NULL, PRIMARY KEY (currency, day));
CREATE TABLE IF NOT EXISTS postings (id INTEGER PRIMARY KEY, appkind INTEGER NOT NULL,
    appkey TEXT UNIQUE, debit TEXT NOT NULL, credit TEXT NOT NULL, amount INTEGER NOT NULL,
    currency INTEGER NOT NULL, valuedate INTEGER NOT NULL, packnumber INTEGER,
    userid INTEGER, referdoc TEXT, referdate INTEGER, priority INTEGER,
    state INTEGER NOT NULL, reversed INTEGER NOT NULL DEFAULT 0);
)";

struct DemoAccount {
    const char *number;
    int32_t currency;
    const char *name;
    int offBalance;
};

// The last field must agree with the kind of posting on both sides. The two accounts flagged 1 can
// therefore be posted against each other through the off-balance operation, while a pair such as
// 40702... and 91202... is refused by checkAccount().
const DemoAccount kDemoAccounts[] = {
    {"30102810000000000001", 810, "Корреспондентский счет в РКЦ", 0},
    {"40702810000000000001", 810, "ООО \"Ромашка\"", 0},
    {"40702810000000000002", 810, "АО \"Василек\"", 0},
    {"40702840000000000001", 840, "ООО \"Ромашка\" (доллары США)", 0},
    {"30114840000000000001", 840, "Счет НОСТРО в долларах США", 0},
    {"91202810000000000001", 810, "Бланки строгой отчетности", 1},
    {"99999810000000000000", 810, "Счет для корреспонденции с внебалансовыми", 1},
};

struct DemoUser {
    int number;
    const char *name;
    int admin;
};

const DemoUser kDemoUsers[] = {
    {1, "Администратор АБС", 1},
    {2, "Иванова Мария Петровна", 0},
    {3, "Петров Сергей Иванович", 0},
};

// Keeps the ledger behind the operation table. init() has to succeed before the ledger can be
// used; until then the methods answer with an error or 0. Public methods take lock_ once and then
// call private helpers that expect it to be held, because std::mutex can't be locked twice by one
// thread. Changes of several statements go through atomically(), which works both inside a
// begin()/commit() pair and alone. Failures are recorded by code in errors_, and errorText() reads
// them back.
class Engine {
public:
    explicit Engine(std::string directory) : directory_(std::move(directory)) {}
    // An object released in the middle of a transaction drops its uncommitted changes. The
    // destructor body runs before the members are destroyed, so store_ can still execute the
    // statement.
    ~Engine() {
        if (inTransaction_)
            store_.exec("ROLLBACK");
    }

    int32_t init(CKavItf *kav, char *error, int32_t size);
    int32_t post(void *record, int32_t date, bool offBalance);
    int32_t reverse(void *record, int32_t date, char *message, int32_t size);
    int32_t rate(int32_t currency, int32_t date, LedgmornExtended *result);
    int32_t convert(const LedgmornExtended *amount, int32_t currency, int32_t date,
                    LedgmornExtended *result);
    int32_t find(const char *referDoc, int32_t packNumber, int32_t referDate);
    int32_t details(const char *appKey, int32_t appKind, int32_t *valueDate,
                    LedgmornExtended *amount, char *debit, char *credit);
    int32_t bankDay();
    int32_t begin();
    int32_t commit();
    int32_t rollback();
    int32_t errorText(int32_t code, char *buffer, int32_t size);
    int32_t login(int32_t user, const char16_t *password, int32_t *isAdmin, char *error,
                  int32_t size);
    int32_t listUsers(LedgmornUserCallback callback);

private:
    // Records the text under its code and hands the code back, so a refusal can be written as one
    // return statement. Texts are kept in UTF-8 and converted to a code page where they leave the
    // engine.
    int32_t fail(int32_t code, const std::string &text) { return errors_.set(code, text); }
    // Builds its text from failure_, so the caller has to set failure_ first, either directly or
    // through atomically().
    int32_t storeFailure() { return fail(LEDGMORN_E_STORE, "Ошибка базы проводок: " + failure_); }
    template <class Work> bool atomically(Work work);
    bool createDemo();
    // The ending Locked marks helpers whose caller already holds lock_. Locking again inside them
    // would deadlock.
    int32_t dayLocked();
    int32_t rateLocked(int32_t currency, int32_t date, long double &rate);
    int32_t checkAccount(const std::string &number, int32_t currency, bool offBalance);
    bool moveBalances(const std::string &debit, const std::string &credit, int64_t amount);
    int32_t stateFor(int32_t date);

    std::mutex lock_;
    std::string directory_;
    standin::Store store_;
    standin::ErrorTexts errors_;
    CKavItf *kav_ = nullptr;
    std::string failure_; // the store's text of the last failed change
    bool initialised_ = false;
    // Mirrors the transaction opened by begin(). Savepoints made by atomically() don't touch it.
    bool inTransaction_ = false;
};

// Runs a change of several statements as one: inside the caller's transaction or alone.
template <class Work> bool Engine::atomically(Work work) {
    // With no transaction open, SQLite starts one at SAVEPOINT and the matching RELEASE commits
    // it. Inside begin()/commit() the savepoint is nested, so a failed posting undoes its own
    // statements and leaves the caller's earlier ones in place.
    if (!store_.exec("SAVEPOINT change")) {
        failure_ = store_.lastError();
        return false;
    }
    // The release is part of the success condition, since outside a transaction it is the step
    // that commits and can itself fail.
    if (work() && store_.exec("RELEASE change"))
        return true;
    // The text is taken before the clean-up statements below, which would replace the store's last
    // error.
    failure_ = store_.lastError();
    // ROLLBACK TO undoes the changes but leaves the savepoint open. The RELEASE after it removes
    // the savepoint and so ends a transaction that SAVEPOINT had started.
    store_.exec("ROLLBACK TO change");
    store_.exec("RELEASE change");
    return false;
}

// Fallback texts for codes that have no recorded text of their own. An unlisted code is still
// answered, with its number added to a general phrase.
std::string defaultText(int32_t code) {
    switch (code) {
    case LEDGMORN_E_NOT_INITIALISED:
        return "Машина проводок не инициализирована";
    case LEDGMORN_E_STORE:
        return "Ошибка базы проводок";
    case LEDGMORN_E_NO_ACCOUNT:
        return "Счет не найден";
    case LEDGMORN_E_CURRENCY:
        return "Валюта проводки не совпадает с валютой счета";
    case LEDGMORN_E_AMOUNT:
        return "Неверная сумма проводки";
    case LEDGMORN_E_NOT_FOUND:
        return "Проводка не найдена";
    case LEDGMORN_E_REVERSED:
        return "Проводка уже сторнирована";
    case LEDGMORN_E_NO_TRANSACTION:
        return "Транзакция не начата";
    case LEDGMORN_E_IN_TRANSACTION:
        return "Транзакция уже начата";
    case LEDGMORN_E_LOGIN:
        return "Ошибка регистрации пользователя";
    case LEDGMORN_E_UNSUPPORTED:
        return "Операция не поддерживается";
    case LEDGMORN_E_NO_RATE:
        return "Курс валюты не найден";
    default:
        return "Ошибка машины проводок " + std::to_string(code);
    }
}

// Opens the store, creates the tables and fills an empty ledger with the demo day. On failure the
// text goes to the caller's buffer in code page 1251 and is also recorded under the store code.
int32_t Engine::init(CKavItf *kav, char *error, int32_t size) {
    std::lock_guard guard(lock_);
    const standin::IniFile ini(directory_ + "ledgmorn.ini");
    const std::string path =
        standin::resolvePath(directory_, standin::setting("LEDGMORN_DATABASE", ini, "Ledger",
                                                          "DATABASE", "ledgmorn.db"));
    if (!store_.open(path) || !store_.exec(kSchema)) {
        failure_ = store_.lastError();
        const int32_t code = fail(LEDGMORN_E_STORE, "Не могу открыть базу проводок " + path + ": " +
                                                        store_.lastError());
        standin::copyText(error, size, standin::toCp1251(errors_.text(code, "")));
        return code;
    }
    failure_ = store_.lastError();
    Statement count(store_, "SELECT COUNT(*) FROM bankday");
    // An empty bankday table is the sign of a new ledger. A file that already holds its day row
    // keeps its data and gets no demo rows.
    if (!count.step() || (count.integer(0) == 0 && !createDemo())) {
        const int32_t code = storeFailure();
        standin::copyText(error, size, standin::toCp1251(errors_.text(code, "")));
        return code;
    }
    kav_ = kav;
    // Set last, so an init() that fails on a fresh engine leaves the other methods refusing to
    // work.
    initialised_ = true;
    return 0;
}

// The first use of a ledger file makes a demo day: today, three users, a few accounts and
// rates. The users' password is the ini value [Demo] PASSWORD.
bool Engine::createDemo() {
    const standin::IniFile ini(directory_ + "ledgmorn.ini");
    const std::string password = ini.value("Demo", "PASSWORD", "demo");
    const int32_t day = standin::today();
    // The day row and the demo rows are written as one change. If one insert fails, bankday stays
    // empty as well, and the next init() tries the whole set again instead of accepting half a
    // ledger.
    return atomically([&] {
        bool ok =
            Statement(store_, "INSERT INTO bankday (id, day) VALUES (1, ?)").bind(1, day).run();
        for (const DemoUser &u : kDemoUsers) {
            // A fresh salt for each user keeps the digests different although the demo users share
            // one password.
            const std::string salt = standin::newSalt();
            // Once ok is false, the && skips the remaining inserts, so the first failure decides
            // the result. The user's number also serves as the login text.
            ok = ok && Statement(store_, "INSERT INTO users VALUES (?, ?, ?, ?, ?, ?)")
                           .bind(1, int64_t{u.number})
                           .bind(2, std::to_string(u.number))
                           .bind(3, std::string(u.name))
                           .bind(4, salt)
                           .bind(5, standin::passwordDigest(salt, password))
                           .bind(6, int64_t{u.admin})
                           .run();
        }
        for (const DemoAccount &a : kDemoAccounts) {
            // The balance is left out of the column list and starts at the table's default of 0.
            ok =
                ok && Statement(store_, "INSERT INTO accounts (accnum, currency, name, offbalance) "
                                        "VALUES (?, ?, ?, ?)")
                          .bind(1, std::string(a.number))
                          .bind(2, int64_t{a.currency})
                          .bind(3, std::string(a.name))
                          .bind(4, int64_t{a.offBalance})
                          .run();
        }
        // Both rates are dated with the demo day. Asking for an earlier day finds nothing, while
        // later days keep using these values until a newer row exists.
        const std::pair<int32_t, double> rates[] = {{840, 90.5}, {978, 98.25}};
        for (const auto &[currency, rate] : rates) {
            ok = ok && Statement(store_, "INSERT INTO rates VALUES (?, ?, ?)")
                           .bind(1, int64_t{currency})
                           .bind(2, int64_t{day})
                           .bind(3, rate)
                           .run();
        }
        return ok;
    });
}

// Gives 0 when the day row can't be read.
int32_t Engine::dayLocked() {
    Statement q(store_, "SELECT day FROM bankday WHERE id = 1");
    return q.step() ? static_cast<int32_t>(q.integer(0)) : 0;
}

// Chooses a posting's state by comparing its date with the bank day. With bank day 100, date 99
// gives archive, 100 executed and 101 planned; date 0 means deferred. The choice matters for
// money, because post() and reverse() move balances for the executed state alone.
int32_t Engine::stateFor(int32_t date) {
    const int32_t day = dayLocked();
    if (date == 0)
        return LEDGMORN_STATE_DEFERRED;
    if (date < day)
        return LEDGMORN_STATE_ARCHIVE;
    return date > day ? LEDGMORN_STATE_PLANNED : LEDGMORN_STATE_EXECUTED;
}

// Returns 0 if the account exists, fits the currency and is of the wanted kind; otherwise it
// returns the code of a recorded error. The number is compared as it stands in the record and is
// converted from code page 1251 just for the message.
int32_t Engine::checkAccount(const std::string &number, int32_t currency, bool offBalance) {
    Statement q(store_, "SELECT currency, offbalance FROM accounts WHERE accnum = ?");
    q.bind(1, number);
    if (!q.step())
        return fail(LEDGMORN_E_NO_ACCOUNT, "Счет " + standin::fromCp1251(number) + " не найден");
    const auto accountCurrency = static_cast<int32_t>(q.integer(0));
    // A posting in 643 may use an account kept in 810 and the other way round. Other currencies
    // have to match exactly.
    const bool sameCurrency =
        accountCurrency == currency || (isNational(accountCurrency) && isNational(currency));
    if (!sameCurrency)
        return fail(LEDGMORN_E_CURRENCY, "Валюта проводки " + std::to_string(currency) +
                                             " не совпадает с валютой счета " +
                                             standin::fromCp1251(number));
    // An account of the wrong kind is answered with the same code as a missing account; the
    // recorded text tells the two apart.
    if ((q.integer(1) != 0) != offBalance)
        return fail(LEDGMORN_E_NO_ACCOUNT,
                    "Счет " + standin::fromCp1251(number) +
                        (offBalance ? " не внебалансовый" : " внебалансовый"));
    return 0;
}

// Takes the amount from the debit account and adds it to the credit account, so the sum of the
// balances stays the same. Both updates must succeed or fail together, so it is called from inside
// atomically().
bool Engine::moveBalances(const std::string &debit, const std::string &credit, int64_t amount) {
    return Statement(store_, "UPDATE accounts SET balance = balance - ? WHERE accnum = ?")
               .bind(1, amount)
               .bind(2, debit)
               .run() &&
           Statement(store_, "UPDATE accounts SET balance = balance + ? WHERE accnum = ?")
               .bind(1, amount)
               .bind(2, credit)
               .run();
}

// Checks the record, stores the posting and, if it falls on the bank day, moves the balances. The
// record receives its key, kind and value date after the change has succeeded, so a refused
// posting leaves it untouched.
int32_t Engine::post(void *record, int32_t date, bool offBalance) {
    std::lock_guard guard(lock_);
    if (!initialised_)
        return fail(LEDGMORN_E_NOT_INITIALISED, defaultText(LEDGMORN_E_NOT_INITIALISED));
    if (!record)
        return fail(LEDGMORN_E_AMOUNT, "Нет записи проводки");
    auto *p = static_cast<LedgmornPosting *>(record);
    // The account fields have a fixed size and may be filled to the last byte without a
    // terminating zero, so strnlen limits the read to the field.
    const std::string debit(p->debitAccount, strnlen(p->debitAccount, sizeof p->debitAccount));
    const std::string credit(p->creditAccount, strnlen(p->creditAccount, sizeof p->creditAccount));
    // The amount must be above zero. A negative one would turn moveBalances() round and credit the
    // debit account.
    if (p->amount <= 0)
        return fail(LEDGMORN_E_AMOUNT, "Неверная сумма проводки");
    if (debit == credit)
        return fail(LEDGMORN_E_NO_ACCOUNT, "Счета дебета и кредита совпадают");
    if (const int32_t rc = checkAccount(debit, p->currency, offBalance))
        return rc;
    if (const int32_t rc = checkAccount(credit, p->currency, offBalance))
        return rc;
    const int32_t state = stateFor(date);
    const int32_t kind = offBalance ? LEDGMORN_KIND_OFFBALANCE : LEDGMORN_KIND_BALANCE;
    // Lives outside the lambda because the key is made inside the change and copied to the record
    // after it.
    char key[LEDGMORN_APPKEY_SIZE] = {};
    const bool ok = atomically([&] {
        Statement ins(store_, "INSERT INTO postings (appkind, debit, credit, amount, currency, "
                              "valuedate, packnumber, userid, referdoc, referdate, priority, "
                              "state) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        ins.bind(1, int64_t{kind}).bind(2, debit).bind(3, credit).bind(4, p->amount);
        ins.bind(5, int64_t{p->currency}).bind(6, int64_t{date});
        ins.bind(7, int64_t{p->packNumber}).bind(8, int64_t{p->userId});
        ins.bind(9, std::string(p->referDoc, strnlen(p->referDoc, sizeof p->referDoc)));
        ins.bind(10, int64_t{p->referDate}).bind(11, int64_t{p->priority});
        ins.bind(12, int64_t{state});
        if (!ins.run())
            return false;
        // The id exists once the row is inserted, hence the second statement that stores the key.
        // Row 42 gets the key LM0000000042.
        const int64_t id = sqlite3_last_insert_rowid(store_.handle());
        std::snprintf(key, sizeof key, "LM%010lld", static_cast<long long>(id));
        // Planned, deferred and archive postings end here with success and leave the balances
        // alone.
        return Statement(store_, "UPDATE postings SET appkey = ? WHERE id = ?")
                   .bind(1, std::string(key))
                   .bind(2, id)
                   .run() &&
               (state != LEDGMORN_STATE_EXECUTED || moveBalances(debit, credit, p->amount));
    });
    if (!ok)
        return storeFailure();
    p->appKind = kind;
    standin::copyText(p->appKey, sizeof p->appKey, key);
    p->valueDate = date;
    return 0;
}

// Marks a posting as reversed and undoes its effect on the balances. The posting is found by key
// and kind together, so a record whose kind was changed no longer matches. The row is kept, but
// find() and details() skip it from then on.
int32_t Engine::reverse(void *record, int32_t date, char *message, int32_t size) {
    std::lock_guard guard(lock_);
    // Sends the text to the caller's buffer for success and failure alike, but records it in
    // errors_ for failures alone.
    auto answer = [&](int32_t code, const std::string &text) {
        standin::copyText(message, size, standin::toCp1251(text));
        return code == 0 ? 0 : fail(code, text);
    };
    if (!initialised_)
        return answer(LEDGMORN_E_NOT_INITIALISED, defaultText(LEDGMORN_E_NOT_INITIALISED));
    if (!record)
        return answer(LEDGMORN_E_NOT_FOUND, defaultText(LEDGMORN_E_NOT_FOUND));
    const auto *p = static_cast<const LedgmornPosting *>(record);
    const std::string key(p->appKey, strnlen(p->appKey, sizeof p->appKey));
    Statement q(store_, "SELECT id, debit, credit, amount, state, reversed FROM postings "
                        "WHERE appkey = ? AND appkind = ?");
    q.bind(1, key).bind(2, int64_t{p->appKind});
    if (!q.step())
        return answer(LEDGMORN_E_NOT_FOUND, "Проводка " + key + " не найдена");
    // This check keeps the amount from being moved back twice.
    if (q.integer(5) != 0)
        return answer(LEDGMORN_E_REVERSED, "Проводка " + key + " уже сторнирована");
    const bool ok = atomically([&] {
        // The query q stays on its row during the change and supplies the id, state, accounts and
        // amount. Passing credit before debit swaps the sides: a posting that took 15000 from A
        // and gave it to B now takes it from B and returns it to A.
        return Statement(store_, "UPDATE postings SET reversed = 1 WHERE id = ?")
                   .bind(1, q.integer(0))
                   .run() &&
               (q.integer(4) != LEDGMORN_STATE_EXECUTED ||
                moveBalances(q.text(2), q.text(1), q.integer(3)));
    });
    if (!ok)
        return answer(LEDGMORN_E_STORE, "Ошибка базы проводок: " + failure_);
    const int32_t day = date ? date : dayLocked();
    return answer(0, "Проводка " + key + " сторнирована датой " + standin::dateText(day));
}

// Finds the latest rate set on or before the date, so days without a row of their own use the
// previous one. Date 0 stands for the bank day. A national currency gets 1 without a query.
int32_t Engine::rateLocked(int32_t currency, int32_t date, long double &rate) {
    if (isNational(currency)) {
        rate = 1;
        return 0;
    }
    Statement q(store_, "SELECT rate FROM rates WHERE currency = ? AND day <= ? "
                        "ORDER BY day DESC LIMIT 1");
    q.bind(1, int64_t{currency}).bind(2, int64_t{date ? date : dayLocked()});
    if (!q.step())
        return fail(LEDGMORN_E_NO_RATE, "Курс валюты " + std::to_string(currency) + " на " +
                                            standin::dateText(date) + " не найден");
    rate = static_cast<long double>(q.real(0));
    return 0;
}

int32_t Engine::rate(int32_t currency, int32_t date, LedgmornExtended *result) {
    std::lock_guard guard(lock_);
    if (!initialised_)
        return fail(LEDGMORN_E_NOT_INITIALISED, defaultText(LEDGMORN_E_NOT_INITIALISED));
    long double r = 0;
    if (const int32_t rc = rateLocked(currency, date, r))
        return rc;
    toExtended(r, result);
    return 0;
}

int32_t Engine::convert(const LedgmornExtended *amount, int32_t currency, int32_t date,
                        LedgmornExtended *result) {
    std::lock_guard guard(lock_);
    if (!initialised_)
        return fail(LEDGMORN_E_NOT_INITIALISED, defaultText(LEDGMORN_E_NOT_INITIALISED));
    if (!amount)
        return fail(LEDGMORN_E_AMOUNT, defaultText(LEDGMORN_E_AMOUNT));
    long double r = 0;
    if (const int32_t rc = rateLocked(currency, date, r))
        return rc;
    // Converts from the given currency into the national one, without rounding. With a rate of
    // 90.5, an amount of 100 becomes 9050.
    toExtended(fromExtended(*amount) * r, result);
    return 0;
}

// Counts the postings not reversed that carry this document number and pack. An engine not yet
// initialised and a null document number also give 0, so 0 alone doesn't prove that the search
// ran.
int32_t Engine::find(const char *referDoc, int32_t packNumber, int32_t referDate) {
    std::lock_guard guard(lock_);
    if (!initialised_ || !referDoc)
        return 0;
    // The date is bound twice: a value of 0 makes the first comparison true and switches the date
    // filter off, and otherwise the second comparison applies.
    Statement q(store_, "SELECT COUNT(*) FROM postings WHERE reversed = 0 AND referdoc = ? "
                        "AND packnumber = ? AND (? = 0 OR referdate = ?)");
    q.bind(1, std::string(referDoc)).bind(2, int64_t{packNumber});
    q.bind(3, int64_t{referDate}).bind(4, int64_t{referDate});
    return q.step() ? static_cast<int32_t>(q.integer(0)) : 0;
}

// The return value is the posting's state, and 0 answers a posting that is unknown, reversed or
// can't be looked up. The value date and amount pointers may be null.
int32_t Engine::details(const char *appKey, int32_t appKind, int32_t *valueDate,
                        LedgmornExtended *amount, char *debit, char *credit) {
    std::lock_guard guard(lock_);
    if (!initialised_ || !appKey)
        return 0;
    Statement q(store_, "SELECT state, valuedate, amount, debit, credit FROM postings "
                        "WHERE appkey = ? AND appkind = ? AND reversed = 0");
    q.bind(1, std::string(appKey)).bind(2, int64_t{appKind});
    if (!q.step())
        return 0;
    if (valueDate)
        *valueDate = static_cast<int32_t>(q.integer(1));
    // The amount goes out as stored, in ten-thousandths: 15000 for a posting of 1.5.
    toExtended(static_cast<long double>(q.integer(2)), amount);
    // No sizes are passed in, so both buffers are taken to have LEDGMORN_DETAIL_ACCOUNT_SIZE
    // bytes.
    standin::copyText(debit, LEDGMORN_DETAIL_ACCOUNT_SIZE, q.text(3));
    standin::copyText(credit, LEDGMORN_DETAIL_ACCOUNT_SIZE, q.text(4));
    return static_cast<int32_t>(q.integer(0));
}

int32_t Engine::bankDay() {
    std::lock_guard guard(lock_);
    return initialised_ ? dayLocked() : 0;
}

int32_t Engine::begin() {
    std::lock_guard guard(lock_);
    if (!initialised_)
        return fail(LEDGMORN_E_NOT_INITIALISED, defaultText(LEDGMORN_E_NOT_INITIALISED));
    if (inTransaction_)
        return fail(LEDGMORN_E_IN_TRANSACTION, defaultText(LEDGMORN_E_IN_TRANSACTION));
    // IMMEDIATE takes SQLite's write lock at once. A ledger busy with another writer therefore
    // shows up here and not in the middle of the caller's postings.
    if (!store_.exec("BEGIN IMMEDIATE")) {
        failure_ = store_.lastError();
        return storeFailure();
    }
    inTransaction_ = true;
    return 0;
}

int32_t Engine::commit() {
    std::lock_guard guard(lock_);
    if (!inTransaction_)
        return fail(LEDGMORN_E_NO_TRANSACTION, defaultText(LEDGMORN_E_NO_TRANSACTION));
    // If COMMIT fails, inTransaction_ stays set, so the caller can try again or call rollback().
    if (!store_.exec("COMMIT")) {
        failure_ = store_.lastError();
        return storeFailure();
    }
    inTransaction_ = false;
    return 0;
}

int32_t Engine::rollback() {
    std::lock_guard guard(lock_);
    if (!inTransaction_)
        return fail(LEDGMORN_E_NO_TRANSACTION, defaultText(LEDGMORN_E_NO_TRANSACTION));
    // Cleared before the statement runs, so begin() is accepted again even when ROLLBACK reports
    // an error.
    inTransaction_ = false;
    if (store_.exec("ROLLBACK"))
        return 0;
    failure_ = store_.lastError();
    return storeFailure();
}

int32_t Engine::errorText(int32_t code, char *buffer, int32_t size) {
    // This text leaves in code page 866, while init(), reverse() and login() fill their buffers in
    // 1251. The recorded text for the code is asked for first, with defaultText() as the fallback.
    standin::copyText(buffer, size, standin::toCp866(errors_.text(code, defaultText(code))));
    return 0;
}

// Recomputes the digest from the stored salt and the given password and compares it with the
// stored one. The admin flag is written after the password has matched, so a refused login leaves
// it unchanged.
int32_t Engine::login(int32_t user, const char16_t *password, int32_t *isAdmin, char *error,
                      int32_t size) {
    std::lock_guard guard(lock_);
    // Every refusal here carries the login code, even an engine not yet initialised; the text
    // gives the actual reason.
    auto refuse = [&](const std::string &text) {
        standin::copyText(error, size, standin::toCp1251(text));
        return fail(LEDGMORN_E_LOGIN, text);
    };
    if (!initialised_)
        return refuse(defaultText(LEDGMORN_E_NOT_INITIALISED));
    Statement q(store_, "SELECT salt, digest, isadmin FROM users WHERE userno = ?");
    q.bind(1, int64_t{user});
    if (!q.step())
        return refuse("Пользователь " + std::to_string(user) + " не зарегистрирован в АБС");
    const std::string digest = standin::passwordDigest(q.text(0), standin::fromUtf16(password));
    if (!standin::sameDigest(digest, q.text(1)))
        return refuse("Неверный пароль пользователя " + std::to_string(user));
    if (isAdmin)
        *isAdmin = q.integer(2) != 0 ? 1 : 0;
    return 0;
}

// The callback runs while lock_ is held, so it must not call back into the same engine's locking
// operations: that would deadlock.
int32_t Engine::listUsers(LedgmornUserCallback callback) {
    std::lock_guard guard(lock_);
    if (!initialised_ || !callback)
        return LEDGMORN_E_NOT_INITIALISED;
    Statement q(store_, "SELECT login, name FROM users ORDER BY userno");
    while (q.step())
        callback(standin::toCp866(q.text(0)).c_str(), standin::toCp866(q.text(1)).c_str());
    return 0;
}

// Joins the public table header with the engine, so that the pointer given to the caller leads
// back to its Engine.
struct LedgmornObject : ILedgmorn {
    explicit LedgmornObject(std::string directory) : engine(std::move(directory)) {}
    Engine engine;
};

// The cast is valid for objects made by GetILedgmorn, which creates them as LedgmornObject.
Engine &engineOf(ILedgmorn *self) {
    return static_cast<LedgmornObject *>(self)->engine;
}

// A position outside the table counts as having no fault, which keeps the array access in range.
int32_t faultAt(int position) {
    return position >= 0 && position < LEDGMORN_OPERATION_COUNT ? faults[position].load() : 0;
}

// Fills the unused places of kOperations, so a call through one gets an error code and not a jump
// through a null pointer.
int32_t opReserved(ILedgmorn *) {
    return LEDGMORN_E_UNSUPPORTED;
}

int32_t opInit(ILedgmorn *self, CKavItf *kav, char *error, int32_t size) {
    return engineOf(self).init(kav, error, size);
}

// The number given to faultAt() is this function's index in kOperations. An injected fault is
// returned before the engine is reached, so nothing is stored and no error text is recorded.
int32_t opPost(ILedgmorn *self, void *record, int32_t date) {
    if (const int32_t f = faultAt(2))
        return f;
    return engineOf(self).post(record, date, false);
}

int32_t opReverse(ILedgmorn *self, void *record, int32_t date, char *message, int32_t size) {
    return engineOf(self).reverse(record, date, message, size);
}

int32_t opPostOffBalance(ILedgmorn *self, void *record, int32_t date) {
    if (const int32_t f = faultAt(4))
        return f;
    return engineOf(self).post(record, date, true);
}

int32_t opRate(ILedgmorn *self, int32_t currency, int32_t date, LedgmornExtended *result) {
    return engineOf(self).rate(currency, date, result);
}

int32_t opConvert(ILedgmorn *self, const LedgmornExtended *amount, int32_t currency, int32_t date,
                  LedgmornExtended *result) {
    return engineOf(self).convert(amount, currency, date, result);
}

int32_t opFind(ILedgmorn *self, const char *referDoc, int32_t packNumber, int32_t referDate) {
    return engineOf(self).find(referDoc, packNumber, referDate);
}

int32_t opDetails(ILedgmorn *self, const char *appKey, int32_t appKind, int32_t, int32_t *valueDate,
                  LedgmornExtended *amount, char *debit, char *credit) {
    return engineOf(self).details(appKey, appKind, valueDate, amount, debit, credit);
}

int32_t opBankDay(ILedgmorn *self) {
    return engineOf(self).bankDay();
}

// The uint8_t argument is accepted for the table's signature and ignored.
int32_t opBegin(ILedgmorn *self, uint8_t) {
    if (const int32_t f = faultAt(14))
        return f;
    return engineOf(self).begin();
}

int32_t opRollback(ILedgmorn *self) {
    if (const int32_t f = faultAt(15))
        return f;
    return engineOf(self).rollback();
}

int32_t opCommit(ILedgmorn *self) {
    if (const int32_t f = faultAt(16))
        return f;
    return engineOf(self).commit();
}

int32_t opErrorText(ILedgmorn *self, int32_t code, char *buffer, int32_t size) {
    return engineOf(self).errorText(code, buffer, size);
}

int32_t opLogin(ILedgmorn *self, int32_t user, const char16_t *password, int32_t *isAdmin,
                char *error, int32_t size) {
    return engineOf(self).login(user, password, isAdmin, error, size);
}

int32_t opListUsers(ILedgmorn *self, LedgmornUserCallback callback) {
    return engineOf(self).listUsers(callback);
}

// Builds a posting record from a request without touching the ledger. Clearing the record first
// leaves the key and kind empty until opPost or opPostOffBalance fills them in. Null texts in the
// request become empty fields.
int32_t opFill(ILedgmorn *, void *buffer, const LedgmornPostingRequest *r) {
    if (!buffer || !r)
        return LEDGMORN_E_AMOUNT;
    auto *p = static_cast<LedgmornPosting *>(buffer);
    std::memset(p, 0, sizeof *p);
    standin::copyText(p->debitAccount, sizeof p->debitAccount,
                      r->debitAccount ? r->debitAccount : "");
    standin::copyText(p->creditAccount, sizeof p->creditAccount,
                      r->creditAccount ? r->creditAccount : "");
    // Scales to ten-thousandths and rounds to the nearest whole number, because a product such as
    // 12.34 * 10000 may land just beside 123400 and plain truncation could lose a unit.
    p->amount = std::llround(r->amount * kScale);
    p->valueDate = r->postingDate;
    p->currency = r->debitCurrency;
    p->packNumber = r->packNumber;
    p->userId = r->userId;
    standin::copyText(p->referDoc, sizeof p->referDoc, r->referDoc ? r->referDoc : "");
    p->referDate = r->referDate;
    p->priority = r->priority;
    return 0;
}

const LedgmornPosting *postingOf(const void *record) {
    return static_cast<const LedgmornPosting *>(record);
}

// The pointer leads into the caller's record, so it is valid no longer than that record.
const char *opAppKey(ILedgmorn *, const void *record) {
    return record ? postingOf(record)->appKey : "";
}

int32_t opAppKind(ILedgmorn *, const void *record) {
    return record ? postingOf(record)->appKind : 0;
}

const char *opPostingAccount(ILedgmorn *, const void *record) {
    return record ? postingOf(record)->debitAccount : "";
}

int32_t opIsCurrency(ILedgmorn *, const void *record) {
    return record && !isNational(postingOf(record)->currency) ? 1 : 0;
}

// Looks at the record alone, without accounts or balances. Equal accounts are reported ahead of a
// zero amount, so a record with both problems gives the first code. A null record gives 0.
int32_t opCheck(ILedgmorn *, const void *record) {
    if (!record)
        return 0;
    const LedgmornPosting *p = postingOf(record);
    if (strncmp(p->debitAccount, p->creditAccount, sizeof p->debitAccount) == 0)
        return LEDGMORN_CHECK_SAME_ACCOUNT;
    return p->amount == 0 ? LEDGMORN_CHECK_ZERO_AMOUNT : 0;
}

// Callers reach operations by position, so the order is part of the interface. The positions 2, 4,
// 14, 15 and 16 are also written as numbers in the faultAt() calls and must change together with
// this table.
const ILedgmornOps kOperations = {
    opInit,    opReserved, opPost,           opReverse,    opPostOffBalance, opReserved,  opRate,
    opConvert, opReserved, opFind,           opDetails,    opReserved,       opReserved,  opBankDay,
    opBegin,   opRollback, opCommit,         opErrorText,  opLogin,          opListUsers, opFill,
    opAppKey,  opAppKind,  opPostingAccount, opIsCurrency, opCheck,
};

} // namespace

extern "C" {

// Each call makes a separate engine, which the caller gives back through ReleaseILedgmorn. The
// engine is not open yet: init() has to follow. The function's own address tells libraryDirectory
// which library's directory is wanted.
__attribute__((visibility("default"))) ILedgmorn *GetILedgmorn(void) {
    auto *object = new LedgmornObject(
        standin::libraryDirectory(reinterpret_cast<const void *>(&GetILedgmorn)));
    object->ops = &kOperations;
    object->operationCount = LEDGMORN_OPERATION_COUNT;
    return object;
}

__attribute__((visibility("default"))) void ReleaseILedgmorn(ILedgmorn *object) {
    // The cast back to the full type makes delete run the Engine destructor, which rolls back an
    // open transaction. A null pointer does nothing.
    delete static_cast<LedgmornObject *>(object);
}

// Sets the code an operation will return, and 0 clears it. Positions out of range are ignored, and
// a code has an effect just where the operation asks faultAt().
__attribute__((visibility("default"))) void LedgmornSetFault(int32_t position, int32_t code) {
    if (position >= 0 && position < LEDGMORN_OPERATION_COUNT)
        faults[position] = code;
}

} // extern "C"
