// Helpers of the outside-library stand-ins: where the library lies and its ini file, code-page
// texts, packed dates, password digests and a small SQLite store.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace standin {

// Directory (with a trailing slash) of the shared library that holds the address.
std::string libraryDirectory(const void *address);
// The path as it stands when absolute, else relative to the directory.
std::string resolvePath(const std::string &directory, const std::string &path);

// A plain ini file: [section] and key=value lines, names compared without regard to case.
class IniFile {
public:
    IniFile() = default;
    explicit IniFile(const std::string &path);
    std::string value(const std::string &section, const std::string &key,
                      const std::string &fallback = {}) const;

private:
    std::map<std::string, std::string> values_; // "SECTION/KEY" upper-cased
};

// The environment variable when set, else the ini value, else the fallback.
std::string setting(const char *environment, const IniFile &ini, const std::string &section,
                    const std::string &key, const std::string &fallback = {});

// Copies the text into a buffer of the given size, cut to fit and zero-terminated.
void copyText(char *buffer, std::int64_t size, std::string_view text);

// UTF-8 to and from the 8-bit code pages of the interfaces (Cyrillic letters, Ё, №);
// characters without a place in the code page become '?'.
std::string toCp1251(std::string_view utf8);
std::string toCp866(std::string_view utf8);
std::string fromCp1251(std::string_view text);
std::string fromCp866(std::string_view text);
std::string fromUtf16(const char16_t *text);

// Packed dates: year << 16 | month << 8 | day.
std::int32_t packDate(int year, int month, int day);
std::int32_t today();
std::string dateText(std::int32_t packed); // dd.mm.yyyy

// Salted password digests (SHA-256, hexadecimal).
std::string newSalt();
std::string passwordDigest(const std::string &salt, const std::string &password);
bool sameDigest(const std::string &a, const std::string &b);

// Messages kept per error code for the error-text entry points.
class ErrorTexts {
public:
    int set(int code, std::string text); // answers the code
    std::string text(int code, const std::string &fallback) const;

private:
    mutable std::mutex lock_;
    std::map<int, std::string> texts_;
};

class Statement;

// One SQLite database file of a stand-in.
class Store {
public:
    Store() = default;
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    bool open(const std::string &path); // creates the file when missing
    void close();
    bool isOpen() const { return db_ != nullptr; }
    bool exec(const std::string &sql); // one or more statements
    std::string lastError() const;
    sqlite3 *handle() const { return db_; }

private:
    sqlite3 *db_ = nullptr;
};

// A prepared statement with positional binds from 1.
class Statement {
public:
    Statement(Store &store, const std::string &sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool ok() const { return stmt_ != nullptr; }
    Statement &bind(int index, std::int64_t value);
    Statement &bind(int index, std::int32_t value) { return bind(index, std::int64_t{value}); }
    Statement &bind(int index, double value);
    Statement &bind(int index, const std::string &value);
    Statement &bindNull(int index);
    bool step(); // true while a row is there
    bool run();  // executes to the end; true on success
    std::int64_t integer(int column) const;
    double real(int column) const;
    std::string text(int column) const;
    bool isNull(int column) const;
    sqlite3_stmt *handle() const { return stmt_; }

private:
    sqlite3_stmt *stmt_ = nullptr;
    bool failed_ = false;
};

} // namespace standin
