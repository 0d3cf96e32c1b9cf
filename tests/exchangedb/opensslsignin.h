// The OpenSSL plug-in of the exchange tests loaded from the build and signed in (as alice unless
// told) for the lifetime of an object; the plug-in directory is put back at the end.
#pragma once

#include "documents/documents.h"
#include "platformtest.h"

#include <gtest/gtest.h>

class OpenSslSignedIn {
public:
    explicit OpenSslSignedIn(const QString &user = QStringLiteral("alice"),
                             const QString &password = AlicePassword)
        : pluginDir_(PLUGINDIR) {
        // A test program started by another uses the key store its parent made.
        if (!qEnvironmentVariableIsSet("C_OPENSSL_KEYSTORE"))
            keyStoreDirectory();
        PLUGINDIR = QStringLiteral(TARV_PLUGIN_DIR "/");
        LoadCryptoPluginRows({{1, 1, 1, QStringLiteral("C_OPENSSL"), QStringLiteral("C_OPENSSL")}});
        BatchCryptoUser = user;
        BatchCryptoPassword = password;
        ok_ = ActiveCryptPlugin && InitCryptPlugin(ActiveCryptPlugin, true);
        EXPECT_TRUE(ok_) << "the OpenSSL plug-in signs in";
    }
    ~OpenSslSignedIn() {
        UnloadCryptoPlugins();
        PLUGINDIR = pluginDir_;
    }
    OpenSslSignedIn(const OpenSslSignedIn &) = delete;
    OpenSslSignedIn &operator=(const OpenSslSignedIn &) = delete;
    bool ok() const { return ok_; }

private:
    QString pluginDir_;
    bool ok_ = false;
};
