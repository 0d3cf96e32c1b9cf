// Helpers of the outside-library stand-ins: library directory, ini files, texts, dates,
// password digests and the SQLite store.
#include "standin.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fstream>

namespace standin {
namespace {

// The lambda takes unsigned char because std::toupper accepts no negative value, and bytes above
// 127 would be negative where plain char is signed.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// Blank or empty text gives an empty string. Once a first non-blank is found, a last one must
// exist too, so e needs no check.
std::string trim(const std::string &s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Two lower-case digits per byte, the high half first: the byte 0xAF becomes "af".
std::string hex(const unsigned char *data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

} // namespace

// The loader is asked which loaded object contains the address: "/opt/x/lib.so" gives "/opt/x/".
// When it names no file, or a name without a slash, the answer is the current directory.
std::string libraryDirectory(const void *address) {
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname)
        return "./";
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// Nothing is put between the two parts, so the directory has to end with a slash, as
// libraryDirectory returns it. An empty path stays empty instead of turning into the directory
// itself.
std::string resolvePath(const std::string &directory, const std::string &path) {
    if (path.empty() || path[0] == '/')
        return path;
    return directory + path;
}

// A file that can't be opened yields no lines, so every later lookup gives its fallback. A
// repeated key keeps its last value, and keys before the first section are stored under "/KEY".
IniFile::IniFile(const std::string &path) {
    std::ifstream in(path);
    std::string line, section;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line.front() == '[' && line.back() == ']') {
            section = upper(trim(line.substr(1, line.size() - 2)));
            continue;
        }
        // Only the first equals sign divides the line, so "a=b=c" stores "b=c" under A. A line
        // without one is dropped.
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            values_[section + "/" + upper(trim(line.substr(0, eq)))] = trim(line.substr(eq + 1));
    }
}

std::string IniFile::value(const std::string &section, const std::string &key,
                           const std::string &fallback) const {
    // Both names are upper-cased exactly as the constructor did for its keys; otherwise the lookup
    // would miss.
    const auto it = values_.find(upper(section) + "/" + upper(key));
    return it == values_.end() ? fallback : it->second;
}

std::string setting(const char *environment, const IniFile &ini, const std::string &section,
                    const std::string &key, const std::string &fallback) {
    // A variable that is set but empty counts as not set, so the ini file still decides.
    if (const char *env = std::getenv(environment); env && *env)
        return env;
    return ini.value(section, key, fallback);
}

void copyText(char *buffer, std::int64_t size, std::string_view text) {
    if (!buffer || size <= 0)
        return;
    // One byte is held back for the terminator: size 4 with "abcdef" copies "abc". The cut counts
    // bytes, not characters.
    const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(text.size()), size - 1);
    std::memcpy(buffer, text.data(), static_cast<size_t>(n));
    buffer[n] = '\0';
}

// 5 March 2024 becomes 132644864 + 768 + 5 = 132645637. With the year in the highest bits, packed
// values sort in date order.
std::int32_t packDate(int year, int month, int day) {
    return (year << 16) | (month << 8) | day;
}

std::int32_t today() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // The C library counts years from 1900 and months from 0, hence both corrections.
    return packDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string dateText(std::int32_t packed) {
    char text[16];
    // The masks limit day and month to 255 and the year to 65535, so even a damaged value needs at
    // most 14 bytes with its terminator and fits the buffer.
    std::snprintf(text, sizeof text, "%02d.%02d.%04d", packed & 0xFF, (packed >> 8) & 0xFF,
                  (packed >> 16) & 0xFFFF);
    return text;
}

std::string newSalt() {
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    return hex(bytes, sizeof bytes);
}

std::string passwordDigest(const std::string &salt, const std::string &password) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    const std::string input = salt + ":" + password;
    EVP_Digest(input.data(), input.size(), digest, &n, EVP_sha256(), nullptr);
    return hex(digest, n);
}

bool sameDigest(const std::string &a, const std::string &b) {
    if (a.size() != b.size())
        return false;
    // Differences are gathered over the whole length instead of stopping at the first one, so the
    // time taken doesn't tell how many leading characters agree.
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// A later text for the same code replaces the earlier one. Handing the code back lets a caller
// record the message and return the code in one expression.
int ErrorTexts::set(int code, std::string text) {
    std::lock_guard guard(lock_);
    texts_[code] = std::move(text);
    return code;
}

std::string ErrorTexts::text(int code, const std::string &fallback) const {
    // The text is returned as a copy, so it stays valid after the lock is released and another
    // thread replaces the entry.
    std::lock_guard guard(lock_);
    const auto it = texts_.find(code);
    return it == texts_.end() ? fallback : it->second;
}

Store::~Store() {
    close();
}

bool Store::open(const std::string &path) {
    // An earlier connection is released first, since sqlite3_open_v2 overwrites db_ and the old
    // handle would be lost.
    close();
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and that handle has to be
        // closed too.
        close();
        return false;
    }
    // A database locked by another connection is waited for up to five seconds before a call gives
    // up with a busy error.
    sqlite3_busy_timeout(db_, 5000);
    // SQLite keeps this setting per connection, so it has to be made again at each open.
    return exec("PRAGMA foreign_keys = ON");
}

void Store::close() {
    // The v2 form puts off the real closing until the remaining statements are finalized, so a
    // Statement may still be destroyed after its Store was closed.
    if (db_)
        sqlite3_close_v2(db_);
    db_ = nullptr;
}

bool Store::exec(const std::string &sql) {
    return db_ && sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string Store::lastError() const {
    return db_ ? sqlite3_errmsg(db_) : "база данных не открыта";
}

// When the store is closed or the SQL doesn't compile, stmt_ stays null: ok() is false, binds do
// nothing, and step() and run() answer false.
Statement::Statement(Store &store, const std::string &sql) {
    if (!store.handle() ||
        sqlite3_prepare_v2(store.handle(), sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

// A failed bind is only remembered, which lets calls be chained; step() then refuses to execute
// with an incomplete set of values.
Statement &Statement::bind(int index, std::int64_t value) {
    if (stmt_ && sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK)
        failed_ = true;
    return *this;
}

Statement &Statement::bind(int index, double value) {
    if (stmt_ && sqlite3_bind_double(stmt_, index, value) != SQLITE_OK)
        failed_ = true;
    return *this;
}

Statement &Statement::bind(int index, const std::string &value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so a temporary string may be
    // passed.
    if (stmt_ && sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                                   SQLITE_TRANSIENT) != SQLITE_OK)
        failed_ = true;
    return *this;
}

Statement &Statement::bindNull(int index) {
    if (stmt_ && sqlite3_bind_null(stmt_, index) != SQLITE_OK)
        failed_ = true;
    return *this;
}

// False means either the end of the rows or an error; failed_ keeps the two apart, and run() reads
// it for its answer.
bool Statement::step() {
    if (!stmt_ || failed_)
        return false;
    const int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        failed_ = true;
    return rc == SQLITE_ROW;
}

bool Statement::run() {
    while (step()) {
    }
    return stmt_ && !failed_;
}

// Columns count from 0, while binds count from 1. A column may be read only after step() has
// returned true.
std::int64_t Statement::integer(int column) const {
    return sqlite3_column_int64(stmt_, column);
}
double Statement::real(int column) const {
    return sqlite3_column_double(stmt_, column);
}

// NULL becomes an empty string, so isNull() is needed to tell them apart. Taking the length from
// SQLite keeps zero bytes inside the text.
std::string Statement::text(int column) const {
    const auto *p = sqlite3_column_text(stmt_, column);
    return p ? std::string(reinterpret_cast<const char *>(p),
                           static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
             : std::string();
}

bool Statement::isNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

} // namespace standin
