// The foreign core-banking interface stand-in: logins, postings in the result-buffer records,
// account and client information, rates and SQL over a small SQLite store of its own.
#include "frnabs_abi.h"
#include "standin.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

// Exports a C interface for postings, accounts, clients, rates and free SQL over one SQLite store,
// all through a single Library object. The first login, user list or bank day request opens the
// store and fills a new one with demo data; record calls and new SQL statements need the session
// that a login sets. A record call takes the lock, reads its key fields from the caller's buffer,
// runs its statements and, where it has data to return, writes them into the same buffer. Query
// results are fetched whole and kept under a handle until dropped or closed. Error texts are kept
// by code for _FrnABSGetError.
#define FRNABS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using standin::Statement;

// Runs at each open, and IF NOT EXISTS keeps the data of an existing store. The declared column
// types matter beyond SQLite, since fieldType turns them into the field types callers see:
// valuedate reads as a date, status as a small integer. bankday can hold only the row with id 1.
const char *kSchema = R"(
CREATE TABLE IF NOT EXISTS bankday (id INTEGER PRIMARY KEY CHECK (id = 1), day INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS users (login TEXT PRIMARY KEY, name TEXT NOT NULL, salt TEXT NOT NULL,
    digest TEXT NOT NULL, isadmin INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS clients (code TEXT PRIMARY KEY, name TEXT NOT NULL, inn TEXT);
CREATE TABLE IF NOT EXISTS accounts (accnum TEXT PRIMARY KEY, currency TEXT NOT NULL,
    client TEXT, name TEXT NOT NULL, balance REAL NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS rates (currency TEXT NOT NULL, day DATE NOT NULL, rate REAL NOT NULL,
    PRIMARY KEY (currency, day));
CREATE TABLE IF NOT EXISTS postings (id INTEGER PRIMARY KEY, appkind SMALLINT NOT NULL,
    appkey TEXT UNIQUE, valuedate DATE NOT NULL, status SMALLINT NOT NULL,
    debit TEXT NOT NULL, credit TEXT NOT NULL, debitcur TEXT NOT NULL, creditcur TEXT NOT NULL,
    amountd DOUBLE NOT NULL, amountc DOUBLE NOT NULL, coverd DOUBLE NOT NULL DEFAULT 0,
    coverc DOUBLE NOT NULL DEFAULT 0, reversed INTEGER NOT NULL DEFAULT 0);
)";

// One value of a fetched row, with the payload the out pointer of the field entry points shows.
struct FieldValue {
    // Names the member that holds the value. payload follows it, so readField has to fill the
    // matching one.
    int32_t type = FRNABS_FIELD_STRING;
    std::string text;
    int32_t integer = 0;
    double real = 0;
    int64_t money = 0;
    FrnAbsTimestamp stamp{};

    // The pointer leads into this object and ends with it. Dates, times and both integer types
    // share the integer member through the default branch.
    const void *payload() const {
        switch (type) {
        case FRNABS_FIELD_STRING:
            return text.c_str();
        case FRNABS_FIELD_FLOAT:
            return &real;
        case FRNABS_FIELD_MONEY:
            return &money;
        case FRNABS_FIELD_TIMESTAMP:
            return &stamp;
        default:
            return &integer;
        }
    }
};

// An open query: the library's "TQuery" object with every row fetched.
struct QueryObject {
    std::vector<std::string> names; // upper case
    std::vector<std::vector<FieldValue>> rows;
    // Row index of the cursor, or -1 when the result has no rows.
    int current = -1;
};

// The declared type decides when the column has one. An expression such as COUNT(*) has none and
// goes by the storage class of its value, where NULL, text and blobs become strings.
int32_t fieldType(const char *declared, int storage) {
    std::string t = declared ? declared : "";
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::toupper(c); });
    if (t.empty())
        return storage == SQLITE_INTEGER ? FRNABS_FIELD_INTEGER
               : storage == SQLITE_FLOAT ? FRNABS_FIELD_FLOAT
                                         : FRNABS_FIELD_STRING;
    if (t == "TIMESTAMP")
        return FRNABS_FIELD_TIMESTAMP;
    if (t == "DATE")
        return FRNABS_FIELD_DATE;
    if (t == "TIME")
        return FRNABS_FIELD_TIME;
    if (t == "MONEY")
        return FRNABS_FIELD_MONEY;
    // Has to come before the INT search, which SMALLINT would match as well.
    if (t == "SMALLINT")
        return FRNABS_FIELD_SMALLINT;
    if (t.find("INT") != std::string::npos)
        return FRNABS_FIELD_INTEGER;
    if (t == "REAL" || t == "DOUBLE" || t == "FLOAT" || t.rfind("NUMERIC", 0) == 0)
        return FRNABS_FIELD_FLOAT;
    return FRNABS_FIELD_STRING;
}

FieldValue readField(sqlite3_stmt *stmt, int column) {
    FieldValue v;
    // Settled for each value, so a column without a declared type can change its field type from
    // row to row.
    v.type = fieldType(sqlite3_column_decltype(stmt, column), sqlite3_column_type(stmt, column));
    switch (v.type) {
    case FRNABS_FIELD_STRING: {
        const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
        // SQLite hands out a null pointer for NULL, which becomes an empty string here; the
        // numeric branches read NULL as 0.
        v.text = standin::toCp1251(p ? p : "");
        break;
    }
    case FRNABS_FIELD_FLOAT:
        v.real = sqlite3_column_double(stmt, column);
        break;
    case FRNABS_FIELD_MONEY:
        // Money is kept as a whole number of ten-thousandths: 1.2345 becomes about 12345.5 with
        // the added half and is cut to 12345.
        v.money = static_cast<int64_t>(sqlite3_column_double(stmt, column) * 10000.0 + 0.5);
        break;
    case FRNABS_FIELD_TIMESTAMP: {
        // A stored value of 5 * 2^32 + 7 splits into date 5 and time 7.
        const int64_t stamp = sqlite3_column_int64(stmt, column); // date << 32 | time
        v.stamp = {static_cast<int32_t>(stamp >> 32), static_cast<int32_t>(stamp & 0xFFFFFFFF)};
        break;
    }
    default:
        v.integer = sqlite3_column_int(stmt, column);
        break;
    }
    return v;
}

// A record field may fill its array without a terminating null, so the search for the end stops at
// size. An 8-byte field with 810 and nulls gives a text of 3 characters.
std::string fixedText(const char *field, size_t size) {
    return std::string(field, strnlen(field, size));
}

// The posting fields of a result-buffer record, whatever its layout.
struct Posting {
    // The first side is stored as the debit and the second as the credit. Member order matters,
    // because answerPosting and _FrnABSPrvBak fill this struct by position.
    std::string first, second, firstCurrency, secondCurrency;
    double firstAmount = 0, secondAmount = 0, firstCoverage = 0, secondCoverage = 0;
};

// Holds the state that all callers in the process share. Its methods don't lock by themselves: the
// entry points that use them take the lock first, and one thread can't take a std::mutex twice.
class Library {
public:
    std::mutex lock;

    bool ensureOpen();
    // Hands back what errors.set returns, which callers pass on as their own result.
    int32_t fail(int32_t code, const std::string &text) { return errors.set(code, text); }
    int32_t storeFailure() { return fail(FRNABS_E_STORE, "Ошибка базы АБС: " + store.lastError()); }
    int32_t bankDay();
    int32_t login(const std::string &user, const std::string &password, int32_t *day,
                  FrnAbsSessionState *state, uint8_t *isAdmin, uint8_t mode);
    void close();

    Posting readPosting(const void *buffer) const;
    void writePosting(void *buffer, const Posting &p) const;
    int32_t statusFor(int32_t date);

    standin::Store store;
    standin::ErrorTexts errors;
    standin::IniFile ini;
    std::string directory;
    bool opened = false;
    bool session = false;
    bool inTransaction = false;
    // Two flags that pick the record layout in readPosting and writePosting. A login reports them
    // in the session state, so the caller can lay out its buffer to match.
    uint8_t layout = 1, coverage = 1;
    // Held through pointers, so a query and the values callers point into stay in place while
    // other handles come and go.
    std::map<int32_t, std::unique_ptr<QueryObject>> queries;
    // Starts at 1, which leaves 0 free to mean failure. close doesn't reset it, so a handle from
    // before a close doesn't reach a newer query.
    int32_t nextHandle = 1;

private:
    bool createDemo();
};

// Built on the first call; C++ runs that construction once even when several threads arrive
// together.
Library &library() {
    static Library lib;
    return lib;
}

bool Library::ensureOpen() {
    // The flag is set after schema and demo data have succeeded, so a failed open is tried again
    // on the next call.
    if (opened)
        return true;
    directory = standin::libraryDirectory(reinterpret_cast<const void *>(&library));
    ini = standin::IniFile(directory + "frnabs.ini");
    // Any value but 0 turns a flag on, and both are on by default. They are read at open, so a
    // changed setting counts after _FrnABSClose and the next open.
    layout = standin::setting("FRNABS_RECORDLAYOUT", ini, "Session", "RECORDLAYOUT", "1") != "0";
    coverage = standin::setting("FRNABS_COVERAGE", ini, "Session", "COVERAGE", "1") != "0";
    const std::string path = standin::resolvePath(
        directory, standin::setting("FRNABS_DATABASE", ini, "Store", "DATABASE", "frnabs.db"));
    if (!store.open(path) || !store.exec(kSchema)) {
        // The message is built before the close, while the store still has its error.
        fail(FRNABS_E_STORE, "Не могу открыть базу АБС " + path + ": " + store.lastError());
        store.close();
        return false;
    }
    Statement count(store, "SELECT COUNT(*) FROM bankday");
    // An empty bankday marks a new store. createDemo writes that row in one transaction with the
    // other demo data, so the row can't be there without them.
    if (!count.step() || (count.integer(0) == 0 && !createDemo())) {
        storeFailure();
        store.close();
        return false;
    }
    opened = true;
    return true;
}

// A new store gets today as its day, two users, two clients with accounts and a rate; the
// users' password is the ini value [Demo] PASSWORD.
bool Library::createDemo() {
    const std::string password = ini.value("Demo", "PASSWORD", "demo");
    const int32_t day = standin::today();
    // Once a step fails, ok makes the later ones skip their work, and the end chooses between
    // rollback and commit.
    bool ok = store.exec("BEGIN");
    ok = ok && Statement(store, "INSERT INTO bankday VALUES (1, ?)").bind(1, int64_t{day}).run();
    const std::tuple<const char *, const char *, int> users[] = {
        {"admin", "Администратор АБС", 1}, {"operator", "Операционист Сидорова", 0}};
    for (const auto &[user, name, admin] : users) {
        // The digest must be computed with the same salt that goes into the row, because login
        // repeats the calculation from there.
        const std::string salt = standin::newSalt();
        ok = ok && Statement(store, "INSERT INTO users VALUES (?, ?, ?, ?, ?)")
                       .bind(1, std::string(user))
                       .bind(2, std::string(name))
                       .bind(3, salt)
                       .bind(4, standin::passwordDigest(salt, password))
                       .bind(5, int64_t{admin})
                       .run();
    }
    ok = ok && store.exec("INSERT INTO clients VALUES ('0001', 'ООО \"Ромашка\"', '7701000001');"
                          "INSERT INTO clients VALUES ('0002', 'АО \"Василек\"', '7702000002');"
                          "INSERT INTO accounts VALUES ('30102810000000000001', '810', NULL, "
                          "'Корреспондентский счет в РКЦ', 0);"
                          "INSERT INTO accounts VALUES ('40702810000000000001', '810', '0001', "
                          "'ООО \"Ромашка\"', 0);"
                          "INSERT INTO accounts VALUES ('40702810000000000002', '810', '0002', "
                          "'АО \"Василек\"', 0);"
                          "INSERT INTO accounts VALUES ('40702840000000000001', '840', '0001', "
                          "'ООО \"Ромашка\" (доллары США)', 0);"
                          "INSERT INTO accounts VALUES ('30114840000000000001', '840', NULL, "
                          "'Счет НОСТРО в долларах США', 0);");
    // The rate is entered for the bank day, the day on which _FrnABSUnload filters.
    ok = ok &&
         Statement(store, "INSERT INTO rates VALUES ('840', ?, 90.5)").bind(1, int64_t{day}).run();
    if (!ok) {
        store.exec("ROLLBACK");
        return false;
    }
    return store.exec("COMMIT");
}

int32_t Library::bankDay() {
    Statement q(store, "SELECT day FROM bankday WHERE id = 1");
    // 0 stands for a missing row or a failed read.
    return q.step() ? static_cast<int32_t>(q.integer(0)) : 0;
}

// Computes the digest of the given password with the stored salt and compares it with the stored
// digest. The out pointers may be null and are filled only after a match. mode is just handed back
// in the state: 1 from _FrnABSLogin, 2 from _FrnABSSLogin.
int32_t Library::login(const std::string &user, const std::string &password, int32_t *day,
                       FrnAbsSessionState *state, uint8_t *isAdmin, uint8_t mode) {
    if (!ensureOpen())
        return FRNABS_E_STORE;
    Statement q(store, "SELECT salt, digest, isadmin FROM users WHERE login = ?");
    q.bind(1, user);
    if (!q.step())
        return fail(FRNABS_E_LOGIN, "Пользователь " + user + " не зарегистрирован в АБС");
    if (!standin::sameDigest(standin::passwordDigest(q.text(0), password), q.text(1)))
        return fail(FRNABS_E_LOGIN, "Неверный пароль пользователя " + user);
    session = true;
    if (state)
        *state = {mode, layout, coverage};
    if (isAdmin)
        *isAdmin = q.integer(2) != 0 ? 1 : 0;
    if (day)
        *day = bankDay();
    return 0;
}

// Frees the query results, and with them the values callers may still point to. An open
// transaction is rolled back before the store closes, so its changes are lost.
void Library::close() {
    queries.clear();
    if (inTransaction)
        store.exec("ROLLBACK");
    inTransaction = false;
    session = false;
    opened = false;
    store.close();
}

// Reads one of four shapes. With layout set each side has its own currency and amount, otherwise
// one pair serves both sides; coverage says whether the cover amounts are read too.
Posting Library::readPosting(const void *buffer) const {
    Posting p;
    const auto *head = static_cast<const FrnAbsPostingHead *>(buffer);
    p.first = fixedText(head->firstAccount, sizeof head->firstAccount);
    if (layout && coverage) {
        FrnAbsPostingFull r;
        std::memcpy(&r, buffer, sizeof r);
        p.firstCurrency = fixedText(r.firstCurrency, sizeof r.firstCurrency);
        p.second = fixedText(r.secondAccount, sizeof r.secondAccount);
        p.secondCurrency = fixedText(r.secondCurrency, sizeof r.secondCurrency);
        p.firstAmount = r.firstAmount;
        p.secondAmount = r.secondAmount;
        p.firstCoverage = r.firstCoverage;
        p.secondCoverage = r.secondCoverage;
    } else if (layout) {
        FrnAbsPostingSides r;
        std::memcpy(&r, buffer, sizeof r);
        p.firstCurrency = fixedText(r.firstCurrency, sizeof r.firstCurrency);
        p.second = fixedText(r.secondAccount, sizeof r.secondAccount);
        p.secondCurrency = fixedText(r.secondCurrency, sizeof r.secondCurrency);
        p.firstAmount = r.firstAmount;
        p.secondAmount = r.secondAmount;
    } else {
        FrnAbsPostingSingle r;
        std::memcpy(&r, buffer, sizeof r);
        p.second = fixedText(r.secondAccount, sizeof r.secondAccount);
        p.firstCurrency = p.secondCurrency = fixedText(r.currency, sizeof r.currency);
        p.firstAmount = p.secondAmount = r.amount;
        if (coverage)
            p.firstCoverage = p.secondCoverage = r.coverage;
    }
    // A second side left blank takes over the first: 100 in 810 with no second currency and a
    // second amount of 0 becomes 100 in 810 on both sides. Each default applies by itself.
    if (p.secondCurrency.empty())
        p.secondCurrency = p.firstCurrency;
    if (p.secondAmount == 0)
        p.secondAmount = p.firstAmount;
    return p;
}

void Library::writePosting(void *buffer, const Posting &p) const {
    auto *head = static_cast<FrnAbsPostingHead *>(buffer);
    // Has to be written before the record is copied below, since that copy goes back over the
    // buffer. Between the two copies, the new account would be overwritten by the old one.
    standin::copyText(head->firstAccount, sizeof head->firstAccount, p.first);
    if (layout && coverage) {
        FrnAbsPostingFull r;
        // The record is loaded first so that the fields not set here go back unchanged.
        std::memcpy(&r, buffer, sizeof r);
        standin::copyText(r.firstCurrency, sizeof r.firstCurrency, p.firstCurrency);
        standin::copyText(r.secondAccount, sizeof r.secondAccount, p.second);
        standin::copyText(r.secondCurrency, sizeof r.secondCurrency, p.secondCurrency);
        r.firstAmount = p.firstAmount;
        r.secondAmount = p.secondAmount;
        r.firstCoverage = p.firstCoverage;
        r.secondCoverage = p.secondCoverage;
        std::memcpy(buffer, &r, sizeof r);
    } else if (layout) {
        FrnAbsPostingSides r;
        std::memcpy(&r, buffer, sizeof r);
        standin::copyText(r.firstCurrency, sizeof r.firstCurrency, p.firstCurrency);
        standin::copyText(r.secondAccount, sizeof r.secondAccount, p.second);
        standin::copyText(r.secondCurrency, sizeof r.secondCurrency, p.secondCurrency);
        r.firstAmount = p.firstAmount;
        r.secondAmount = p.secondAmount;
        std::memcpy(buffer, &r, sizeof r);
    } else {
        FrnAbsPostingSingle r;
        std::memcpy(&r, buffer, sizeof r);
        standin::copyText(r.secondAccount, sizeof r.secondAccount, p.second);
        standin::copyText(r.currency, sizeof r.currency, p.firstCurrency);
        r.amount = p.firstAmount;
        // Without coverage the write stops in front of that member, and the caller's bytes from
        // there on stay as they were.
        const size_t size = coverage ? sizeof r : offsetof(FrnAbsPostingSingle, coverage);
        if (coverage)
            r.coverage = p.firstCoverage;
        std::memcpy(buffer, &r, size);
    }
}

// Places a value date against the bank day. On day 100, date 100 gives 0, a date of 0 gives 1, 99
// gives 2 and 101 gives 3. Only a posting entered with status 0 moves the balances.
int32_t Library::statusFor(int32_t date) {
    const int32_t day = bankDay();
    if (date == 0)
        return 1;
    if (date < day)
        return 2;
    return date > day ? 3 : 0;
}

// Runs an entry point on a record buffer: under the library's lock, inside an open session.
template <class Work> int32_t onRecord(void *buffer, const char *noRecord, Work work) {
    // The lock is held while work runs, so work must use the Library it is given and not call an
    // entry point that locks again.
    Library &lib = library();
    std::lock_guard guard(lib.lock);
    if (!lib.session)
        return lib.fail(FRNABS_E_NO_SESSION, "Нет сеанса работы с АБС");
    if (!buffer)
        return lib.fail(FRNABS_E_BAD_RECORD, noRecord);
    return work(lib);
}

// A change of several statements made whole or not at all, inside the caller's transaction
// when one is open.
template <class Change> int32_t atomically(Library &lib, Change change) {
    // Outside a transaction the savepoint starts one and RELEASE commits it. Inside the caller's
    // transaction RELEASE just merges the change, and the caller's COMMIT or ROLLBACK still
    // decides.
    if (!lib.store.exec("SAVEPOINT change"))
        return lib.storeFailure();
    if (change() && lib.store.exec("RELEASE change"))
        return 0;
    // The error text is taken first because the statements below would replace it. ROLLBACK TO
    // undoes the change but leaves the savepoint open, so a RELEASE has to follow.
    const int32_t rc = lib.storeFailure();
    lib.store.exec("ROLLBACK TO change");
    lib.store.exec("RELEASE change");
    return rc;
}

// Finds the posting named by the kind and key at the start of the buffer.
bool findPosting(const void *buffer, Statement &q) {
    // Needs a statement whose first parameter is the key and the second the kind. On true, q
    // stands on the row and its columns can be read.
    const auto *head = static_cast<const FrnAbsPostingHead *>(buffer);
    q.bind(1, fixedText(head->appKey, sizeof head->appKey)).bind(2, int64_t{head->appKind});
    return q.step();
}

// The callers address these columns by number: 0 is the id, 1 the value date, 2 the status, 3 to
// 10 the members of Posting in their order, 11 the reversed flag. A new column belongs at the end.
const char *kPostingColumns = "SELECT id, valuedate, status, debit, credit, debitcur, creditcur, "
                              "amountd, amountc, coverd, coverc, reversed FROM postings "
                              "WHERE appkey = ? AND appkind = ?";

// Fills the caller's record from the stored row. Kind and key stay, as they are what found it.
void answerPosting(Library &lib, void *buffer, Statement &q) {
    auto *head = static_cast<FrnAbsPostingHead *>(buffer);
    head->valueDate = static_cast<int32_t>(q.integer(1));
    head->status = static_cast<int16_t>(q.integer(2));
    lib.writePosting(buffer, {q.text(3), q.text(4), q.text(5), q.text(6), q.real(7), q.real(8),
                              q.real(9), q.real(10)});
}

int32_t notFound(Library &lib, const void *buffer) {
    const auto *head = static_cast<const FrnAbsPostingHead *>(buffer);
    return lib.fail(FRNABS_E_NOT_FOUND,
                    "Проводка " + fixedText(head->appKey, sizeof head->appKey) + " не найдена");
}

// The posting the buffer names, or its not-found error.
template <class Work> int32_t onPosting(void *buffer, Work work) {
    // q stays on the found row until work returns, so work can read the columns at any point.
    return onRecord(buffer, "Нет записи проводки", [&](Library &lib) {
        Statement q(lib.store, kPostingColumns);
        return findPosting(buffer, q) ? work(lib, q) : notFound(lib, buffer);
    });
}

// Returns 0 or the error code. An empty currency matches any account; otherwise 810 for an account
// kept in 840 is refused.
int32_t checkAccount(Library &lib, const std::string &account, const std::string &currency) {
    Statement q(lib.store, "SELECT currency FROM accounts WHERE accnum = ?");
    q.bind(1, account);
    if (!q.step())
        return lib.fail(FRNABS_E_NO_ACCOUNT, "Счет " + account + " не найден");
    if (!currency.empty() && q.text(0) != currency)
        return lib.fail(FRNABS_E_CURRENCY,
                        "Валюта " + currency + " не совпадает с валютой счета " + account);
    return 0;
}

// Each side moves by its own amount, so 90.5 taken from the first account can put 1 on the second
// in another currency. Sign -1 turns both moves round. Call it inside atomically, or a failed
// second update would leave the first one standing.
bool adjustBalances(Library &lib, const Posting &p, double sign) {
    return Statement(lib.store, "UPDATE accounts SET balance = balance - ? WHERE accnum = ?")
               .bind(1, sign * p.firstAmount)
               .bind(2, p.first)
               .run() &&
           Statement(lib.store, "UPDATE accounts SET balance = balance + ? WHERE accnum = ?")
               .bind(1, sign * p.secondAmount)
               .bind(2, p.second)
               .run();
}

std::string upperText(std::string s) {
    // The unsigned char parameter keeps bytes above 127 in the range that toupper accepts.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

QueryObject *queryOf(Library &lib, int32_t handle) {
    const auto it = lib.queries.find(handle);
    return it == lib.queries.end() ? nullptr : it->second.get();
}

// Returns the field type, which tells how to read the value, or -1 when there is no such query,
// row or column. The pointer stays valid until the query is dropped or the library closed, since
// fetched rows don't change.
int32_t field(Library &lib, QueryObject *q, int column, const void **value) {
    if (!q || q->current < 0 || column < 0 || column >= static_cast<int>(q->names.size())) {
        lib.fail(FRNABS_E_SQL, "Поле не найдено");
        return -1;
    }
    const FieldValue &v = q->rows[static_cast<size_t>(q->current)][static_cast<size_t>(column)];
    if (value)
        *value = v.payload();
    return v.type;
}

} // namespace

FRNABS_EXPORT int32_t _FrnABSLogin(int32_t *bankDay, FrnAbsSessionState *state, char *userName,
                                   uint8_t *isAdmin) {
    Library &lib = library();
    std::lock_guard guard(lib.lock);
    // Comes first because the user name is read from the ini file that ensureOpen loads. The
    // second call, inside login, then returns at once.
    if (!lib.ensureOpen())
        return FRNABS_E_STORE;
    // The workstation's registration: the user of the ini file, the password from the
    // environment (the stand-in has no dialog of its own).
    const std::string user = lib.ini.value("Login", "USER", "operator");
    const char *password = std::getenv("FRNABS_PASSWORD");
    const int32_t rc = lib.login(user, password ? password : "", bankDay, state, isAdmin, 1);
    // userName needs room for FRNABS_USER_NAME_SIZE bytes and is left alone when the login fails.
    if (rc == 0)
        standin::copyText(userName, FRNABS_USER_NAME_SIZE, user);
    return rc;
}

FRNABS_EXPORT int32_t _FrnABSSLogin(int32_t *bankDay, FrnAbsSessionState *state, const char *login,
                                    const char *password, uint8_t *isAdmin) {
    Library &lib = library();
    std::lock_guard guard(lib.lock);
    return lib.login(login ? login : "", password ? password : "", bankDay, state, isAdmin, 2);
}

FRNABS_EXPORT int32_t _FrnABSClose(void) {
    Library &lib = library();
    std::lock_guard guard(lib.lock);
    lib.close();
    return 0;
}

FRNABS_EXPORT int32_t _FrnABSPrvDo(void *buffer) {
    return onRecord(buffer, "Нет записи проводки", [&](Library &lib) {
        const Posting p = lib.readPosting(buffer);
        // readPosting has already filled in a missing second amount, so 100 and 0 pass here while
        // 0 and 0 don't.
        if (p.firstAmount <= 0 || p.secondAmount <= 0)
            return lib.fail(FRNABS_E_AMOUNT, "Неверная сумма проводки");
        if (const int32_t rc = checkAccount(lib, p.first, p.firstCurrency))
            return rc;
        if (const int32_t rc = checkAccount(lib, p.second, p.secondCurrency))
            return rc;
        auto *head = static_cast<FrnAbsPostingHead *>(buffer);
        const int32_t status = lib.statusFor(head->valueDate);
        char key[sizeof head->appKey] = {};
        // The row goes in without a key, because the key is built from the id that the insert
        // assigns. Row, key and balances then stand or fall together.
        const int32_t rc = atomically(lib, [&] {
            Statement ins(lib.store, "INSERT INTO postings (appkind, valuedate, status, debit, "
                                     "credit, debitcur, creditcur, amountd, amountc, coverd, "
                                     "coverc) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            ins.bind(1, head->valueDate).bind(2, status).bind(3, p.first).bind(4, p.second);
            ins.bind(5, p.firstCurrency).bind(6, p.secondCurrency).bind(7, p.firstAmount);
            ins.bind(8, p.secondAmount).bind(9, p.firstCoverage).bind(10, p.secondCoverage);
            if (!ins.run())
                return false;
            // Read right after the insert, as the next insert on this connection would replace the
            // value. Id 42 gives the key FA0000000042.
            const int64_t id = sqlite3_last_insert_rowid(lib.store.handle());
            std::snprintf(key, sizeof key, "FA%010lld", static_cast<long long>(id));
            return Statement(lib.store, "UPDATE postings SET appkey = ? WHERE id = ?")
                       .bind(1, std::string(key))
                       .bind(2, id)
                       .run() &&
                   (status != 0 || adjustBalances(lib, p, 1));
        });
        if (rc != 0)
            return rc;
        // The record is changed only after the posting is stored, so a failed call leaves the
        // caller's buffer as it came.
        head->appKind = 1;
        standin::copyText(head->appKey, sizeof head->appKey, key);
        head->status = static_cast<int16_t>(status);
        return 0;
    });
}

FRNABS_EXPORT int32_t _FrnABSPrvBak(void *buffer) {
    return onPosting(buffer, [&](Library &lib, Statement &q) {
        const auto *head = static_cast<const FrnAbsPostingHead *>(buffer);
        // A second reversal would take the amounts back twice.
        if (q.integer(11) != 0)
            return lib.fail(FRNABS_E_REVERSED, "Проводка " +
                                                   fixedText(head->appKey, sizeof head->appKey) +
                                                   " уже сторнирована");
        // Uses the stored accounts and amounts, so edits in the caller's buffer have no effect on
        // the reversal. The covers are 0 because adjustBalances doesn't read them.
        const Posting p{q.text(3), q.text(4), q.text(5), q.text(6), q.real(7), q.real(8), 0, 0};
        // A posting whose status isn't 0 was entered without moving the balances, so it only gets
        // the flag.
        const int32_t rc = atomically(lib, [&] {
            return Statement(lib.store, "UPDATE postings SET reversed = 1 WHERE id = ?")
                       .bind(1, q.integer(0))
                       .run() &&
                   (q.integer(2) != 0 || adjustBalances(lib, p, -1));
        });
        if (rc == 0)
            answerPosting(lib, buffer, q);
        return rc;
    });
}

FRNABS_EXPORT int32_t _FrnABSPrvChg(void *buffer) {
    return onPosting(buffer, [&](Library &lib, Statement &q) {
        const auto *head = static_cast<const FrnAbsPostingHead *>(buffer);
        // Status 0 means the balances have already moved, and a reversed posting is final, so
        // neither can get a new date.
        if (q.integer(11) != 0 || q.integer(2) == 0)
            return lib.fail(FRNABS_E_REVERSED, "Проводку " +
                                                   fixedText(head->appKey, sizeof head->appKey) +
                                                   " изменить нельзя");
        // Worked out from the new date in the buffer: on day 100, a posting for 105 moved to 103
        // keeps status 3, and moved to 99 it gets 2.
        const int32_t status = lib.statusFor(head->valueDate);
        // Status 0 would call for a balance change, which the single update below doesn't make.
        if (status == 0)
            return lib.fail(FRNABS_E_BAD_RECORD,
                            "Перенос проводки на текущий день не поддерживается");
        return Statement(lib.store, "UPDATE postings SET valuedate = ?, status = ? WHERE id = ?")
                       .bind(1, head->valueDate)
                       .bind(2, status)
                       .bind(3, q.integer(0))
                       .run()
                   ? 0
                   : lib.storeFailure();
    });
}

// Status and error code share the return value, and the record isn't touched.
FRNABS_EXPORT int32_t _FrnABSPrvState(void *buffer) {
    return onPosting(buffer,
                     [](Library &, Statement &q) { return static_cast<int32_t>(q.integer(2)); });
}

// 1 means reversed and 0 means in force, whatever the value date status is.
FRNABS_EXPORT int32_t _FrnABSPrvStatus(void *buffer) {
    return onPosting(buffer, [](Library &, Statement &q) { return q.integer(11) != 0 ? 1 : 0; });
}

FRNABS_EXPORT int32_t _FrnABSPrvGet(void *buffer, int32_t) {
    return onPosting(buffer, [&](Library &lib, Statement &q) {
        // A reversed posting is reported as not found here, though _FrnABSPrvState and
        // _FrnABSPrvStatus still answer for it.
        if (q.integer(11) != 0)
            return notFound(lib, buffer);
        answerPosting(lib, buffer, q);
        return 0;
    });
}

FRNABS_EXPORT int32_t _FrnABSLoad(void *buffer) {
    return onRecord(buffer, "Нет записей курсов", [&](Library &lib) {
        const auto *r = static_cast<const FrnAbsRateRecord *>(buffer);
        const size_t most = FRNABS_RESULT_BUFFER_SIZE / sizeof *r;
        // The list ends at the first empty currency or at the end of the buffer. A rate for a
        // currency and day already stored replaces the old one, as the two form the primary key.
        for (size_t i = 0; i < most && r[i].currency[0]; ++i) {
            if (!Statement(lib.store, "INSERT OR REPLACE INTO rates VALUES (?, ?, ?)")
                     .bind(1, fixedText(r[i].currency, sizeof r[i].currency))
                     .bind(2, r[i].date)
                     .bind(3, r[i].rate)
                     .run())
                return lib.storeFailure();
        }
        return 0;
    });
}

FRNABS_EXPORT int32_t _FrnABSUnload(void *buffer) {
    return onRecord(buffer, "Нет буфера курсов", [&](Library &lib) {
        auto *r = static_cast<FrnAbsRateRecord *>(buffer);
        const size_t most = FRNABS_RESULT_BUFFER_SIZE / sizeof *r - 1; // room for the end mark
        Statement q(lib.store,
                    "SELECT currency, day, rate FROM rates WHERE day = ? ORDER BY currency");
        q.bind(1, lib.bankDay());
        size_t n = 0;
        // n is tested before the step and can't pass most, so the end mark fits: a buffer for 10
        // records takes at most 9 rates. Without rates for the day the mark lands in r[0].
        for (; n < most && q.step(); ++n) {
            r[n] = {};
            standin::copyText(r[n].currency, sizeof r[n].currency, q.text(0));
            r[n].date = static_cast<int32_t>(q.integer(1));
            r[n].rate = q.real(2);
        }
        r[n] = {};
        return 0;
    });
}

FRNABS_EXPORT int32_t _FrnABSAccInfo(void *buffer) {
    return onRecord(buffer, "Нет записи счета", [&](Library &lib) {
        auto *a = static_cast<FrnAbsAccountInfo *>(buffer);
        // The account in the record is the search key; the other fields are written only once the
        // row is found.
        const std::string account = fixedText(a->account, sizeof a->account);
        Statement q(lib.store,
                    "SELECT currency, client, name, balance FROM accounts WHERE accnum = ?");
        q.bind(1, account);
        if (!q.step())
            return lib.fail(FRNABS_E_NO_ACCOUNT, "Счет " + account + " не найден");
        standin::copyText(a->currency, sizeof a->currency, q.text(0));
        standin::copyText(a->client, sizeof a->client, q.text(1));
        standin::copyText(a->name, sizeof a->name, standin::toCp1251(q.text(2)));
        a->balance = q.real(3);
        return 0;
    });
}

FRNABS_EXPORT int32_t _FrnABSCliInfo(void *buffer) {
    return onRecord(buffer, "Нет записи клиента", [&](Library &lib) {
        auto *c = static_cast<FrnAbsClientInfo *>(buffer);
        const std::string client = fixedText(c->client, sizeof c->client);
        // The subquery counts the accounts for the found client, so a client without accounts is
        // still found and gets 0.
        Statement q(lib.store, "SELECT name, inn, (SELECT COUNT(*) FROM accounts a "
                               "WHERE a.client = c.code) FROM clients c WHERE code = ?");
        q.bind(1, client);
        if (!q.step())
            return lib.fail(FRNABS_E_NOT_FOUND, "Клиент " + client + " не найден");
        standin::copyText(c->name, sizeof c->name, standin::toCp1251(q.text(0)));
        standin::copyText(c->taxNumber, sizeof c->taxNumber, q.text(1));
        c->accountCount = static_cast<int32_t>(q.integer(2));
        return 0;
    });
}

FRNABS_EXPORT int32_t _FrnABSSQLQuery(const char *sql) {
    Library &lib = library();
    std::lock_guard guard(lib.lock);
    if (!lib.session || !sql)
        return 0;
    sqlite3_stmt *stmt = nullptr;
    const std::string text = standin::fromCp1251(sql);
    // Blank text compiles without error but gives no statement, hence the null test. Statements
    // that write to the database are refused here and go through _FrnABSSQLChange.
    // sqlite3_finalize accepts null, so one exit serves all cases.
    if (sqlite3_prepare_v2(lib.store.handle(), text.c_str(), -1, &stmt, nullptr) != SQLITE_OK ||
        !stmt || !sqlite3_stmt_readonly(stmt)) {
        lib.fail(FRNABS_E_SQL, "Ошибка запроса: " + lib.store.lastError());
        sqlite3_finalize(stmt);
        return 0;
    }
    auto q = std::make_unique<QueryObject>();
    for (int i = 0; i < sqlite3_column_count(stmt); ++i)
        q->names.push_back(upperText(sqlite3_column_name(stmt, i)));
    int rc;
    // The rows are copied before the statement is closed, so moving the cursor needs no database,
    // and later changes to the tables don't show in an open query.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::vector<FieldValue> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i)
            row.push_back(readField(stmt, i));
        q->rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    // A result other than SQLITE_DONE means the loop broke off, and the rows read so far are
    // thrown away instead of passing for a full answer.
    if (rc != SQLITE_DONE) {
        lib.fail(FRNABS_E_SQL, "Ошибка запроса: " + lib.store.lastError());
        return 0;
    }
    q->current = q->rows.empty() ? -1 : 0;
    const int32_t handle = lib.nextHandle++;
    lib.queries[handle] = std::move(q);
    return handle;
}

FRNABS_EXPORT void _FrnABSSQLDrop(int32_t handle) {
    Library &lib = library();
    std::lock_guard guard(lib.lock);
    // An unknown handle is ignored. Value pointers obtained from this query end here.
    lib.queries.erase(handle);
}

FRNABS_EXPORT const char *_FrnABSSQLClass(int32_t handle) {
    Library &lib = library();
    std::lock_guard guard(lib.lock);
    return queryOf(lib, handle) ? "TQuery" : nullptr;
}

namespace {

// Asks move for the target row and accepts it only inside the result. With 3 rows, Next from row 2
// asks for row 3: the answer is 0 and the cursor stays on row 2.
template <class Move> int32_t moveCursor(int32_t handle, Move move) {
    Library &lib = library();
    std::lock_guard guard(lib.lock);
    QueryObject *q = queryOf(lib, handle);
    if (!q || q->rows.empty())
        return 0;
    const int target = move(*q);
    if (target < 0 || target >= static_cast<int>(q->rows.size()))
        return 0;
    q->current = target;
    return 1;
}

} // namespace

FRNABS_EXPORT int32_t _FrnABSSQLFirst(int32_t handle) {
    return moveCursor(handle, [](const QueryObject &) { return 0; });
}

FRNABS_EXPORT int32_t _FrnABSSQLLast(int32_t handle) {
    return moveCursor(handle,
                      [](const QueryObject &q) { return static_cast<int>(q.rows.size()) - 1; });
}

FRNABS_EXPORT int32_t _FrnABSSQLNext(int32_t handle) {
    return moveCursor(handle, [](const QueryObject &q) { return q.current + 1; });
}

FRNABS_EXPORT int32_t _FrnABSSQLPrev(int32_t handle) {
    return moveCursor(handle, [](const QueryObject &q) { return q.current - 1; });
}

FRNABS_EXPORT int32_t _FrnABSSQLByName(int32_t handle, const char *name, const void **value) {
    Library &lib = library();
    std::lock_guard guard(lib.lock);
    QueryObject *q = queryOf(lib, handle);
    if (!q || !name)
        return -1;
    // The stored names are in upper case, so Balance finds BALANCE. With duplicate names the first
    // column wins, and a miss passes -1, for which field sets the error.
    const auto it = std::find(q->names.begin(), q->names.end(), upperText(name));
    return field(lib, q, it == q->names.end() ? -1 : static_cast<int>(it - q->names.begin()),
                 value);
}

FRNABS_EXPORT int32_t _FrnABSSQLByNum(int32_t handle, int32_t number, const void **value) {
    Library &lib = library();
    std::lock_guard guard(lib.lock);
    // Column numbers count from 0, as field uses them directly as an index.
    return field(lib, queryOf(lib, handle), number, value);
}

FRNABS_EXPORT int32_t _FrnABSSQLChange(const char *sql) {
    Library &lib = library();
    std::lock_guard guard(lib.lock);
    if (!lib.session || !sql)
        return -1;
    if (!lib.store.exec(standin::fromCp1251(sql))) {
        lib.fail(FRNABS_E_SQL, "Ошибка изменения: " + lib.store.lastError());
        return -1;
    }
    // 0 is a valid count of changed rows, which is why failures above return -1.
    return sqlite3_changes(lib.store.handle());
}

FRNABS_EXPORT int32_t _FrnABSSQLTrn(void) {
    Library &lib = library();
    std::lock_guard guard(lib.lock);
    // IMMEDIATE takes the write lock at once, so a competing writer shows up here and not at the
    // first change. SQLite doesn't nest BEGIN, so a second start is refused.
    if (!lib.session || lib.inTransaction || !lib.store.exec("BEGIN IMMEDIATE"))
        return 0;
    lib.inTransaction = true;
    return 1;
}

FRNABS_EXPORT int32_t _FrnABSSQLCommit(void) {
    Library &lib = library();
    std::lock_guard guard(lib.lock);
    // After a failed COMMIT the flag stays set, and the caller can try again or roll back.
    if (!lib.inTransaction || !lib.store.exec("COMMIT"))
        return 0;
    lib.inTransaction = false;
    return 1;
}

FRNABS_EXPORT int32_t _FrnABSSQLRollBk(void) {
    Library &lib = library();
    std::lock_guard guard(lib.lock);
    if (!lib.inTransaction)
        return 0;
    lib.inTransaction = false;
    return lib.store.exec("ROLLBACK") ? 1 : 0;
}

FRNABS_EXPORT int32_t _FrnABSGetError(int32_t code, char *text) {
    Library &lib = library();
    // The fallback carries the number, so code 77 gives a text ending in 77. Error texts leave in
    // code page 866, while account and client names leave in 1251.
    const std::string fallback = "Ошибка АБС " + std::to_string(code);
    standin::copyText(text, FRNABS_ERROR_TEXT_SIZE,
                      standin::toCp866(lib.errors.text(code, fallback)));
    return 0;
}

FRNABS_EXPORT int32_t _FrnABSGetUsers(FrnAbsUserCallback callback) {
    Library &lib = library();
    std::lock_guard guard(lib.lock);
    if (!callback || !lib.ensureOpen())
        return FRNABS_E_STORE;
    Statement q(lib.store, "SELECT login, name FROM users ORDER BY login");
    // The callback runs under the lock, so it must not call an entry point that takes it. Its
    // strings are temporaries that end with the call and have to be copied to be kept.
    while (q.step())
        callback(standin::toCp1251(q.text(0)).c_str(), standin::toCp1251(q.text(1)).c_str());
    return 0;
}

FRNABS_EXPORT int32_t _FrnABSGetODBDate(void) {
    Library &lib = library();
    std::lock_guard guard(lib.lock);
    // Needs no session, and opens the store if necessary. 0 means that there is no bank day to
    // give.
    return lib.ensureOpen() ? lib.bankDay() : 0;
}

FRNABS_EXPORT int32_t _FrnABSVersion(const char **text) {
    // Static, so the pointer handed out stays valid after the return. No store or session is
    // needed.
    static const std::string version = standin::toCp1251("Сопряжение с АБС (эмуляция) 1.0");
    if (text)
        *text = version.c_str();
    return 0;
}
