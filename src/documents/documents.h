// Documents and signing: the services the other subsystems use.
#pragma once

#include "crypt_abi.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

// One loaded crypto plug-in library with its entry points, sign-in state and buffers. Every
// call into the library is made between Lock() and Unlock().
class CryptPlugin {
public:
    CryptPlugin *Next = nullptr; // next record in load order
    QString Name;                // MODULE upper-cased, cut before the first "."
    QString Info;                // description written by _CryptInit
    void *Library = nullptr;     // stays loaded for the process
    CryptUpFn CryptUp = nullptr;
    CryptDownFn CryptDown = nullptr;
    CryptSignFn CryptSign = nullptr;
    CryptCheckFn CryptCheck = nullptr;
    CryptCryptFn CryptCrypt = nullptr;
    CryptUnCryptFn CryptUnCrypt = nullptr;
    CryptErrorFn CryptError = nullptr;
    CryptInfoFn CryptInfo = nullptr; // optional
    int32_t LoginKind = 0;           // CRYPT_LOGIN_*
    int Id = 0;                      // ID_SCRYPTOSYS
    bool SignedIn = false;
    QString UserText;    // key id of the last successful sign-in
    QString MacroModule; // text-preparation macro, empty when none
    QString MacroProc;
    int32_t SignatureSize = CRYPT_DEFAULT_SIGNATURE_SIZE;
    int32_t KeyIdSize = CRYPT_DEFAULT_KEYID_SIZE;
    QByteArray SignatureBuffer; // SignatureSize bytes after a sign-in
    QByteArray KeyIdBuffer;     // KeyIdSize bytes after a sign-in, "null" at first

    void Lock() { mutex_.lock(); }
    void Unlock() { mutex_.unlock(); }
    // The message _CryptError gives for a result, decoded from code page 1251. Call it under
    // the lock or after it, as the caller's protocol says; it never writes past its buffer.
    QString ErrorText(int32_t result) const;
    // Signs out (_CryptDown under the lock); the user text and buffers stay.
    void SignOut();

private:
    QMutex mutex_;
};

// Holds a plug-in's lock for a scope.
class CryptPluginLock {
public:
    explicit CryptPluginLock(CryptPlugin &p) : p_(p) { p_.Lock(); }
    ~CryptPluginLock() { p_.Unlock(); }
    CryptPluginLock(const CryptPluginLock &) = delete;
    CryptPluginLock &operator=(const CryptPluginLock &) = delete;

private:
    CryptPlugin &p_;
};

// The loaded plug-ins in load order, and the active one (none until loaded). Written only by
// LoadCryptoPlugins.
extern std::vector<std::unique_ptr<CryptPlugin>> CryptPlugins;
extern CryptPlugin *ActiveCryptPlugin;

// One SCRYPTOSYS row as the loading reads it.
struct CryptoSysRow {
    int Id = 0;
    int Code = 0;
    int IsGeneral = 0;
    QString Module;
    QString Text;
};

// Reads SCRYPTOSYS by CODE on the shared session (an empty table gets its C_ZERO row,
// committed) and loads the plug-ins. Raises AppError only for several protected plug-ins in
// the headless run.
void LoadCryptoPlugins();
// The loading and the choice of the active plug-in for rows already read.
void LoadCryptoPluginRows(const QList<CryptoSysRow> &rows);

// An empty name gives the active plug-in; otherwise the first of that name (any case).
CryptPlugin *FindCryptPlugin(const QString &name);
// 0 gives the active plug-in.
CryptPlugin *FindCryptPluginById(int id);
QString CryptPluginKeyText(const QString &name);
// The plug-in's text for a result (as it stands, code page 1251), or the registry's own text
// in code page 866.
QByteArray CryptPluginMessage(const QString &name, int code);

// Signs one plug-in in; batch takes /U and /C instead of asking. A headless run never shows
// the dialog: it signs in as in batch.
bool InitCryptPlugin(CryptPlugin *plugin, bool batch);
bool CheckActiveCryptPlugin();
bool InitAllCryptPlugins();
// After a re-registration of the user: the active plug-in is signed out.
void SignOutActiveCryptPlugin();

// Compiles a plug-in's macro module through the macro cache; set by the macro bridge. Unset,
// a plug-in with a macro module cannot be made ready.
using CryptMacroCompiler = std::function<bool(const QString &module)>;
void SetCryptMacroCompiler(CryptMacroCompiler compiler);

// The protocol file viewer with today's operation log file, modal; throws AppError when the
// file cannot be read.
void ShowProtocolFile();

// The document list of a form for a menu item (form 0: the form of table PAYM), and the visa
// work list of a menu item; both open modeless.
void ShowAllDocList(int formId, int menuItemId);
void ShowVisaWorkList(int menuItemId);
