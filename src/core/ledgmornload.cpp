// The posting engine of the core banking system: its library, loaded once and kept for the
// run, and its interface object with the bank day and the user login.
#include "ledgmornload.h"

#include "apperror.h"
#include "dynlib.h"
#include "ledgmornops.h"
#include "toolsbtr.h"

#include "ledgmorn_abi.h"

// Holds the one engine object and wraps calls through its operation table. LoadPostingEngine finds
// the two exported functions, obtains the object, checks its table and initialises it; login, user
// listing and the bank day then go through that object until ReleasePostingEngine hands it back.
// Engine errors arrive as text in a caller's buffer and are converted before being thrown or
// returned.
ILedgmorn *LedgmornObject = nullptr;

namespace {

ReleaseILedgmornFn releaseObject = nullptr;

// Reads up to the first zero byte. Callers zero-fill their buffers, so one the engine leaves
// untouched gives an empty text.
QString engineText(const char *buffer) {
    return AnsiToText(QByteArray(buffer));
}

AppError entryMissing(const dynlib::Library &library, const char *name) {
    return AppError(QStringLiteral("Ошибка %1 при поиске функции '%2' в Ledgmorn.dll")
                        .arg(library.errorCode())
                        .arg(QLatin1String(name)));
}

} // namespace

void LoadPostingEngine(CKavItf *kav) {
    dynlib::Library library;
    if (!library.load(dynlib::libraryDirectory() + QLatin1Char('/') +
                      dynlib::libraryFileName(QStringLiteral("Ledgmorn.dll"))))
        throw AppError(
            QStringLiteral("Ошибка %1 при загрузке Ledgmorn.dll").arg(library.errorCode()));
    auto getObject = library.entry<GetILedgmornFn>("GetILedgmorn");
    if (!getObject)
        throw entryMissing(library, "GetILedgmorn");
    // Looked up before the object is created, so an object is not obtained without a way to
    // release it.
    releaseObject = library.entry<ReleaseILedgmornFn>("ReleaseILedgmorn");
    if (!releaseObject)
        throw entryMissing(library, "ReleaseILedgmorn");
    // The engine keeps state of its own: its library stays loaded for the whole process.
    library.keepLoaded();
    LedgmornObject = getObject();
    // Must come before Init, which is itself called through the table being checked.
    CheckLedgmornOperations(LedgmornObject);
    char error[LEDGMORN_INIT_ERROR_SIZE] = {};
    if (LedgmornObject->ops->Init(LedgmornObject, kav, error, sizeof error) != 0)
        throw AppError(engineText(error));
}

bool PostingEngineLoaded() {
    return LedgmornObject != nullptr;
}

quint32 PostingEngineBankDay() {
    // Does not test the object: call it only while the engine is loaded.
    return quint32(LedgmornObject->ops->GetBankDay(LedgmornObject));
}

bool PostingEngineLogin(int user, const QString &password, bool &isAdmin, QString &error) {
    if (!LedgmornObject) {
        error = QStringLiteral("Машина проводок не загружена");
        return false;
    }
    // The named copy keeps the characters behind c_str() alive during the call.
    const std::u16string text = password.toStdU16String();
    int32_t admin = 0;
    char buffer[LEDGMORN_INIT_ERROR_SIZE] = {};
    const int32_t result = LedgmornObject->ops->Login(LedgmornObject, user, text.c_str(), &admin,
                                                      buffer, sizeof buffer);
    if (result != 0) {
        error = engineText(buffer);
        return false;
    }
    // isAdmin is written only on success and error only on failure; the other argument keeps what
    // it held.
    isAdmin = admin != 0;
    return true;
}

bool PostingEngineListUsers(void (*callback)(const char *login, const char *name)) {
    return LedgmornObject && LedgmornObject->ops->ListUsers(LedgmornObject, callback) == 0;
}

void ReleasePostingEngine() {
    if (LedgmornObject && releaseObject)
        releaseObject(LedgmornObject);
    // Clearing the pointer makes a second release do nothing.
    LedgmornObject = nullptr;
}
