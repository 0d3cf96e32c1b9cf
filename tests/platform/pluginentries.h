// A crypto plug-in's entry points, loaded from the plug-in directory of the build as the
// registry loads them (tests and the benchmark).
#pragma once

#include "core/dynlib.h"
#include "core/toolsbtr.h"
#include "crypt_abi.h"

#include <QString>

// Loads one crypto plug-in from the build's plug-in directory and resolves its entry points to
// typed pointers that can be called directly. The constructor does all the loading; if the library
// does not load, every pointer stays null. signIn and text go through up and error unchecked, so
// they need a loaded plug-in, and they convert between Qt strings and the plug-in's ANSI text.
struct Plugin {
    explicit Plugin(const char *module) {
        const QString path = QStringLiteral(TARV_PLUGIN_DIR "/") + dynlib::libraryFileName(module);
        if (!library.load(path))
            return;
        init = library.entry<CryptInitFn>(CRYPT_INIT_NAME);
        // Looked up with false, like the optional node entries below, so test the pointer before
        // calling it.
        info = library.entry<CryptInfoFn>(CRYPT_INFO_NAME, false);
        up = library.entry<CryptUpFn>(CRYPT_UP_NAME);
        down = library.entry<CryptDownFn>(CRYPT_DOWN_NAME);
        sign = library.entry<CryptSignFn>(CRYPT_SIGN_NAME);
        check = library.entry<CryptCheckFn>(CRYPT_CHECK_NAME);
        crypt = library.entry<CryptCryptFn>(CRYPT_CRYPT_NAME);
        uncrypt = library.entry<CryptUnCryptFn>(CRYPT_UNCRYPT_NAME);
        error = library.entry<CryptErrorFn>(CRYPT_ERROR_NAME);
        nodeKeep = library.entry<CryptNodeKeepFn>(CRYPT_NODEKEEP_NAME, false);
        nodeSign = library.entry<CryptSignFn>(CRYPT_NODESIGN_NAME, false);
        nodeCrypt = library.entry<CryptCryptFn>(CRYPT_NODECRYPT_NAME, false);
        nodeUncrypt = library.entry<CryptUnCryptFn>(CRYPT_NODEUNCRYPT_NAME, false);
    }
    int32_t signIn(const char *user, const QString &password) {
        // The converted password is a temporary that lives until the call returns, so the pointer
        // must not be kept.
        return up(user, TextToAnsi(password).constData());
    }
    QString text(int32_t handle) {
        char message[CRYPT_ERROR_TEXT_SIZE] = {};
        error(handle, message);
        // The length stops at the first zero or at the buffer's end, so an unterminated message is
        // not read past the array.
        return AnsiToText(QByteArray(message, qstrnlen(message, sizeof message)));
    }

    dynlib::Library library;
    CryptInitFn init = nullptr;
    CryptInfoFn info = nullptr;
    CryptUpFn up = nullptr;
    CryptDownFn down = nullptr;
    CryptSignFn sign = nullptr;
    CryptCheckFn check = nullptr;
    CryptCryptFn crypt = nullptr;
    CryptUnCryptFn uncrypt = nullptr;
    CryptErrorFn error = nullptr;
    CryptNodeKeepFn nodeKeep = nullptr; // the exchange's calls, optional
    CryptSignFn nodeSign = nullptr;
    CryptCryptFn nodeCrypt = nullptr;
    CryptUnCryptFn nodeUncrypt = nullptr;
};
