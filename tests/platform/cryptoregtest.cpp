// The crypto plug-in registry over rows already read: loading, broken libraries, the choice of
// the active plug-in, sign-in without a dialog and the registry's texts.
#include "platformtest.h"

#include "core/apperror.h"
#include "core/toolsbtr.h"
#include "documents/documents.h"
#include "documents/signinit.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

namespace {

class RegistryTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        // One plug-in directory holding the real plug-ins and the broken ones of the tests.
        const QString plugins = dir + QStringLiteral("plugins/");
        ASSERT_TRUE(QDir().mkpath(plugins));
        for (const char *name : {"libc_zero.so", "libc_openssl.so"})
            QFile::link(QStringLiteral(TARV_PLUGIN_DIR "/") + name, plugins + name);
        for (const char *name : {"libc_noinit.so", "libc_nosign.so", "libc_noinfo.so"})
            QFile::link(QStringLiteral(TARV_BROKEN_DIR "/plugins/") + name, plugins + name);
        PLUGINDIR = plugins;
        CRYPTONAME.clear();
        NEEDCHKKEY = false;
    }
    void TearDown() override {
        for (const auto &p : CryptPlugins)
            p->SignOut();
        CryptPlugins.clear();
        ActiveCryptPlugin = nullptr;
        PLUGINDIR.clear();
        CRYPTONAME.clear();
        BatchCryptoUser.clear();
        BatchCryptoPassword.clear();
        PlatformTest::TearDown();
    }
    // Rows with ids from 1 and codes in the given order.
    static QList<CryptoSysRow> rows(const QList<QPair<QString, int>> &modules) {
        QList<CryptoSysRow> out;
        for (const auto &[module, general] : modules)
            out.append({int(out.size()) + 1, int(out.size()) + 1, general, module, module});
        return out;
    }
    static QStringList loaded() {
        QStringList names;
        for (const CryptPlugin *p = CryptPlugins.empty() ? nullptr : CryptPlugins.front().get(); p;
             p = p->Next)
            names << p->Name;
        return names;
    }
    // Signs the text with the plug-in's key in its own buffers and checks that signature against
    // the second text under alice's key: the check's answer, -1 when the signing failed.
    static int32_t signAndCheck(CryptPlugin *p, const QByteArray &text, const QByteArray &checked) {
        int32_t length = 0;
        CryptPluginLock guard(*p);
        if (p->CryptSign(text.constData(), int32_t(text.size()), p->SignatureBuffer.data(), &length,
                         p->KeyIdBuffer.data()) != 0)
            return -1;
        return p->CryptCheck(checked.constData(), int32_t(checked.size()),
                             p->SignatureBuffer.constData(), &length, "alice");
    }
    void loadOpenSsl() {
        LoadCryptoPluginRows(rows({{"C_OPENSSL", 1}}));
        ASSERT_NE(ActiveCryptPlugin, nullptr);
    }
};

TEST_F(RegistryTest, ActivePluginRule) {
    const struct {
        QList<QPair<QString, int>> modules;
        const char *cryptoName;
        QStringList loaded;
        const char *active;
    } cases[] = {
        {{{"C_ZERO", 0}, {"C_OPENSSL", 1}}, "", {"C_ZERO", "C_OPENSSL"}, "C_OPENSSL"},
        {{{"C_ZERO", 0}, {"C_OPENSSL", 0}}, "", {"C_ZERO", "C_OPENSSL"}, "C_ZERO"},
        // A name no row has: the first loaded, whatever ISGENERAL says.
        {{{"C_ZERO", 0}, {"C_OPENSSL", 1}}, "NOSUCH", {"C_ZERO", "C_OPENSSL"}, "C_ZERO"},
        {{{"C_ZERO", 1}, {"C_OPENSSL", 0}}, "c_openssl", {"C_ZERO", "C_OPENSSL"}, "C_OPENSSL"},
        // A row whose library is missing is skipped, ISGENERAL and all.
        {{{"C_MISSING", 1}, {"C_OPENSSL", 0}, {"C_ZERO", 1}},
         "",
         {"C_OPENSSL", "C_ZERO"},
         "C_ZERO"},
        // The extension in lower case: the upper-cased file, the name without it.
        {{{"c_openssl.dll", 0}}, "", {"C_OPENSSL"}, "C_OPENSSL"},
    };
    for (const auto &c : cases) {
        CRYPTONAME = QString::fromLatin1(c.cryptoName);
        LoadCryptoPluginRows(rows(c.modules));
        EXPECT_EQ(loaded(), c.loaded) << c.cryptoName;
        ASSERT_NE(ActiveCryptPlugin, nullptr);
        EXPECT_EQ(ActiveCryptPlugin->Name, QString(c.active)) << loaded().join(',').toStdString();
    }
    LoadCryptoPluginRows({});
    EXPECT_EQ(ActiveCryptPlugin, nullptr);
}

TEST_F(RegistryTest, LibrariesWithoutTheirEntryPointsAreSkipped) {
    FULLTRACE = true;
    LoadCryptoPluginRows(
        rows({{"C_MISSING", 1}, {"C_NOINIT", 1}, {"C_NOSIGN", 1}, {"C_NOINFO", 0}, {"C_ZERO", 0}}));
    EXPECT_EQ(loaded(), QStringList({"C_NOINFO", "C_ZERO"}));
    EXPECT_TRUE(logged(QStringLiteral("libc_nosign.so, код ошибки : 127 (нет функции _CryptSign)")))
        << log.join('\n').toStdString();
    EXPECT_TRUE(logged(QStringLiteral("Инициализация криптоплагина ") + PLUGINDIR +
                       QStringLiteral("libc_noinit.so, код ошибки : 127")));
    EXPECT_TRUE(logged(QStringLiteral("Загрузка криптоплагина ") + PLUGINDIR +
                       QStringLiteral("libc_missing.so, код ошибки : 126")));
    EXPECT_TRUE(logged(QStringLiteral("libc_zero.so успешно инициализирован")));
    // Without _CryptInfo the default sizes stay.
    EXPECT_EQ(CryptPlugins.front()->SignatureSize, 2048);
    EXPECT_EQ(CryptPlugins.front()->KeyIdSize, 64);
    EXPECT_EQ(FindCryptPluginById(0), ActiveCryptPlugin);
    EXPECT_EQ(FindCryptPluginById(4)->Name, QStringLiteral("C_NOINFO"));
    EXPECT_EQ(FindCryptPlugin(QStringLiteral("c_zero"))->Id, 5);
    EXPECT_EQ(FindCryptPlugin(QStringLiteral("C_NOSIGN")), nullptr);
}

TEST_F(RegistryTest, HeadlessRunTakesOneProtectedPlugin) {
    HeadlessMode = true;
    EXPECT_NO_THROW(LoadCryptoPluginRows(rows({{"C_ZERO", 1}, {"C_OPENSSL", 0}})));
    // A library counts once it loads, even without _CryptInit.
    try {
        LoadCryptoPluginRows(rows({{"C_OPENSSL", 1}, {"C_NOINIT", 0}}));
        ADD_FAILURE() << "two protected plug-ins accepted";
    } catch (const AppError &e) {
        EXPECT_EQ(e.message(),
                  QStringLiteral("Работа с несколькими криптоплагинами не поддерживается"));
    }
}

TEST_F(RegistryTest, ZeroPluginSignsInWithoutAsking) {
    LoadCryptoPluginRows(rows({{"C_ZERO", 1}}));
    CryptPlugin *p = ActiveCryptPlugin;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->LoginKind, CRYPT_LOGIN_NONE);
    EXPECT_EQ(p->Info, QStringLiteral("Пустой плагин криптозащиты"));
    EXPECT_TRUE(InitAllCryptPlugins());
    EXPECT_TRUE(p->SignedIn);
    EXPECT_TRUE(boxes.isEmpty());
    EXPECT_EQ(p->UserText, QString());
    EXPECT_EQ(p->SignatureBuffer.size(), 2048);
    EXPECT_EQ(p->KeyIdBuffer.size(), 64);
    EXPECT_STREQ(p->KeyIdBuffer.constData(), "null");
}

TEST_F(RegistryTest, BatchSignInWithTheCommandLineKey) {
    loadOpenSsl();
    CryptPlugin *p = ActiveCryptPlugin;
    EXPECT_EQ(p->LoginKind, CRYPT_LOGIN_BOTH);
    EXPECT_EQ(p->SignatureSize, 64);
    BatchSignIn = true;
    BatchCryptoUser = QStringLiteral("alice");
    BatchCryptoPassword = BobPassword;
    const QString refused = QStringLiteral("Инициализация криптоплагина: Не могу открыть секретный "
                                           "ключ alice: неверный пароль или формат ключа");
    const auto timesSaid = [&] { return std::count(log.cbegin(), log.cend(), refused); };
    // Nobody reads it: the cycles that meet the same refusal again say it once.
    for (int cycle = 0; cycle < 3; ++cycle)
        EXPECT_FALSE(CheckActiveCryptPlugin());
    EXPECT_EQ(timesSaid(), 1);
    EXPECT_TRUE(boxes.isEmpty());

    BatchCryptoPassword = AlicePassword;
    ASSERT_TRUE(CheckActiveCryptPlugin());
    // After a sign-in that worked the same refusal is news again.
    p->SignOut();
    BatchCryptoPassword = BobPassword;
    EXPECT_FALSE(CheckActiveCryptPlugin());
    EXPECT_EQ(timesSaid(), 2);
    BatchCryptoPassword = AlicePassword;
    ASSERT_TRUE(CheckActiveCryptPlugin());
    EXPECT_EQ(CryptPluginKeyText({}), QStringLiteral("alice"));
    EXPECT_EQ(p->SignatureBuffer.size(), 64);

    // The buffers are the ones signing uses.
    EXPECT_EQ(signAndCheck(p, "платеж 42", "платеж 42"), 0);
    EXPECT_STREQ(p->KeyIdBuffer.constData(), "alice");

    SignOutActiveCryptPlugin();
    EXPECT_FALSE(p->SignedIn);
    EXPECT_TRUE(p->UserText.isEmpty()); // signed out: no key is named any more
}

// A new user signs every plug-in in anew: the one that is not active keeps no key either.
TEST_F(RegistryTest, EveryPluginIsSignedOutForTheNextUser) {
    LoadCryptoPluginRows(rows({{"C_ZERO", 0}, {"C_OPENSSL", 1}}));
    ASSERT_EQ(loaded(), QStringList({"C_ZERO", "C_OPENSSL"}));
    BatchSignIn = true;
    BatchCryptoUser = QStringLiteral("alice");
    BatchCryptoPassword = AlicePassword;
    ASSERT_TRUE(InitAllCryptPlugins());
    ASSERT_EQ(ActiveCryptPlugin->Name, QStringLiteral("C_OPENSSL"));
    for (const auto &p : CryptPlugins)
        EXPECT_TRUE(p->SignedIn) << p->Name.toStdString();

    SignOutCryptPlugins();
    for (const auto &p : CryptPlugins)
        EXPECT_FALSE(p->SignedIn) << p->Name.toStdString();
}

// Headless, started with /B, or without a display (the tests run offscreen): the cycle and
// signing sign in with /U and /C and never show the dialog; what the command line lacks is named.
TEST_F(RegistryTest, UnattendedSignInNeverShowsTheDialog) {
    const struct {
        bool headless, batch;
        const char *user;
        const char *missing;
    } cases[] = {
        {true, false, "", "не заданы пользователь (/U) и пароль (/C)"},
        {false, true, "bob", "не задан пароль (/C)"},
        {false, false, "", "не заданы пользователь (/U) и пароль (/C)"},
    };
    for (const auto &c : cases) {
        loadOpenSsl();
        HeadlessMode = c.headless;
        BatchSignIn = c.batch;
        BatchCryptoUser = QString::fromLatin1(c.user);
        BatchCryptoPassword.clear();
        EXPECT_FALSE(InitAllCryptPlugins()) << c.missing;
        EXPECT_FALSE(InitCryptPlugin(ActiveCryptPlugin, false)) << c.missing;
        EXPECT_TRUE(boxes.isEmpty()) << c.missing;
        EXPECT_TRUE(logged(QStringLiteral("Инициализация криптоплагина C_OPENSSL: ") +
                           QString::fromUtf8(c.missing) +
                           QStringLiteral(" в командной строке (/B /U пользователь /C пароль), а "
                                          "окно входа некому показать")))
            << c.missing;
        BatchCryptoUser = QStringLiteral("bob");
        BatchCryptoPassword = BobPassword;
        EXPECT_TRUE(InitAllCryptPlugins()) << c.missing;
        EXPECT_EQ(ActiveCryptPlugin->UserText, QStringLiteral("bob"));
        ActiveCryptPlugin->SignOut();
        CryptPlugins.clear();
        ActiveCryptPlugin = nullptr;
    }
    HeadlessMode = BatchSignIn = false;
}

TEST_F(RegistryTest, MessagesOfTheRegistry) {
    loadOpenSsl();
    EXPECT_EQ(CryptPluginMessage(QStringLiteral("C_OTHER"), 1),
              TextToOem(QStringLiteral("Плагин C_OTHER не найден")));
    EXPECT_EQ(CryptPluginMessage({}, 1),
              TextToOem(QStringLiteral("Плагин C_OPENSSL не инициализирован")));
    BatchCryptoUser = QStringLiteral("alice");
    BatchCryptoPassword = AlicePassword;
    ASSERT_TRUE(InitCryptPlugin(ActiveCryptPlugin, true));
    // The plugin names the key of its last refused check (the plugin's library, and so that text,
    // stays for the whole process): a check of a changed text refused here is the one named.
    ASSERT_EQ(signAndCheck(ActiveCryptPlugin, "платеж 42", "платеж 43"), 6);
    EXPECT_EQ(AnsiToText(CryptPluginMessage(QStringLiteral("c_openssl"), 6)),
              QStringLiteral("Подпись ключом alice неверна"));
    EXPECT_EQ(CryptPluginKeyText(QStringLiteral("C_OTHER")), QString());
}

TEST_F(RegistryTest, NoPluginToCheck) {
    LoadCryptoPluginRows(rows({{"C_MISSING", 1}}));
    EXPECT_FALSE(CheckActiveCryptPlugin());
    EXPECT_EQ(boxes, QStringList{QStringLiteral("Криптоплагин не загружен!")});
    BatchSignIn = true;
    EXPECT_FALSE(CheckActiveCryptPlugin());
    EXPECT_EQ(boxes.size(), 1);
    EXPECT_TRUE(logged(QStringLiteral("Криптоплагин не загружен!")));
}

} // namespace

namespace {

TEST(SignInDialog, FieldsFollowTheLoginKindAndTheHeader) {
    const struct {
        int kind;
        bool user, password;
    } cases[] = {{CRYPT_LOGIN_USER, true, false},
                 {CRYPT_LOGIN_PASSWORD, false, true},
                 {CRYPT_LOGIN_BOTH, true, true}};
    for (const auto &c : cases) {
        TfrmSignInit dialog(1);
        dialog.prepare(QStringLiteral("Криптоплагин"), c.kind);
        EXPECT_EQ(dialog.edUser->isHidden(), !c.user) << c.kind;
        EXPECT_EQ(dialog.edPassw->isHidden(), !c.password) << c.kind;
        if (c.kind != CRYPT_LOGIN_BOTH) {
            QLineEdit *shown = c.user ? dialog.edUser : dialog.edPassw;
            EXPECT_EQ(shown->y(), 64) << c.kind;
        }
        EXPECT_EQ(dialog.edPassw->echoMode(), QLineEdit::Password);
    }
    // A header of several lines moves the fields and buttons down by its extra height.
    TfrmSignInit dialog(1);
    const int okTop = dialog.btOk->y();
    dialog.prepare(QStringLiteral("подпись и шифрование ").repeated(8), CRYPT_LOGIN_BOTH);
    const int extra = dialog.lbHeader->height() - 16;
    EXPECT_GT(extra, 0);
    EXPECT_EQ(dialog.btOk->y(), okTop + extra);
}

TEST(SignInDialog, OkWithoutKeyCheckAccepts) {
    NEEDCHKKEY = false;
    TfrmSignInit dialog(1);
    dialog.btOkClick(true);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

} // namespace
