// A payment of the demo installation signed with the installation's own OpenSSL plug-in and the
// keys its installer made: each user's key opens with his own password and signs in for him
// alone, the signature covers every field that moves the money and the payment's node and number,
// a signed text whose edit mask fixes its length keeps that length, a key must be permitted to
// sign, and the installer's sample payments come signed with a key nobody keeps.
#include "listfixture.h"
#include "platformtest.h"

#include "core/core.h"
#include "core/frlog.h"
#include "core/settings.h"
#include "core/toolsbtr.h"
#include "forms/forms.h"
#include "opensslkeys.h"

#include <QDir>
#include <QFileInfo>
#include <sys/stat.h>

namespace {

const QString AdminPassword = QStringLiteral("Demo-1234");

int modeOf(const QString &path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

class DemoSign : public DemoListFixture {
protected:
    DemoSign() : DemoListFixture(1) {}
    void SetUp() override {
        DemoListFixture::SetUp();
        // The installation's copy of the plug-in reads the key store beside it, whatever store
        // another test of this process named.
        env_.unset("C_OPENSSL_KEYSTORE");
        SetLogWindowSink([this](const QString &line) { logged << line; });
        pluginDir_ = PLUGINDIR;
        PLUGINDIR = dir.path() + QStringLiteral("/Plugins/");
        CRYPTONAME = setting("CRYPTONAME").toUpper();
        NEEDCHKSGN = setting("NEEDCHKSGN") == QLatin1String("1");
        NEEDCHKKEY = setting("NEEDCHKKEY") == QLatin1String("1");
        LoadCryptoPlugins();
        ASSERT_NE(ActiveCryptPlugin, nullptr);
        signType =
            scalar(QStringLiteral("select ID_SSIGN from %1 where CODE = 1").arg(table("SSIGN")))
                .toInt();
        docId =
            scalar(QStringLiteral("select min(ID_PAYM) from %1").arg(table("PAYM"))).toLongLong();
        signIn(QStringLiteral("oper"));
    }
    void TearDown() override {
        UnloadCryptoPlugins();
        NEEDCHKSGN = false;
        NEEDCHKKEY = false;
        CurrentUserId.clear();
        CRYPTONAME.clear();
        PLUGINDIR = pluginDir_;
        SetLogWindowSink(nullptr);
        DemoListFixture::TearDown();
    }
    QVariant scalar(const QString &sql) { return db::Query(s()).scalar(sql); }
    QString setting(const char *name) {
        return scalar(QStringLiteral("select VALUE from %1 where NAME = '%2'")
                          .arg(table("SETUP"), QLatin1String(name)))
            .toString();
    }
    // Signs the user on and into the plug-in with his own key and password.
    void signIn(const QString &nick) {
        ASSERT_TRUE(trySignIn(nick, testdb::demoKeyId(s(), nick), testdb::demoPassword(nick)))
            << nick.toStdString();
    }
    bool trySignIn(const QString &nick, const QString &keyId, const QString &password) {
        ActiveCryptPlugin->SignOut();
        CurrentUserId = nick;
        BatchCryptoUser = keyId;
        BatchCryptoPassword = password;
        return InitCryptPlugin(ActiveCryptPlugin, true);
    }
    TDoc *reopen() {
        ReleaseAllDocs();
        TDoc *doc = AcquireDoc(scalar(QStringLiteral("select ID_NFORM from %1 where ID_PAYM = %2")
                                          .arg(table("PAYM"))
                                          .arg(docId))
                                   .toInt(),
                               0, 0);
        EXPECT_TRUE(doc->Open(docId, 0)) << doc->LastError.toStdString();
        return doc;
    }
    void update(const QString &column, const QVariant &value) {
        exec(
            QStringLiteral("update %1 set %2 = :V0 where ID_PAYM = :V1").arg(table("PAYM"), column),
            {value, docId});
    }
    QVariant valueOf(const QString &column) {
        return scalar(QStringLiteral("select %1 from %2 where ID_PAYM = %3")
                          .arg(column, table("PAYM"))
                          .arg(docId));
    }
    int signatures() {
        return scalar(QStringLiteral("select count(*) from %1.SIGN where ID_PAYM = %2")
                          .arg(s().schema())
                          .arg(docId))
            .toInt();
    }

    int signType = 0;
    qint64 docId = 0;
    QStringList logged;

private:
    ScopedEnv env_;
    QString pluginDir_;
};

// The installer made a key for each signing user, named apart from any other installation's,
// the owner's only and enciphered with that user's own password, and permitted it for the
// payments of the own node and for that user; the security officer got none.
TEST_F(DemoSign, InstallationSignsWithItsOwnKeys) {
    EXPECT_EQ(ActiveCryptPlugin->Name, QStringLiteral("C_OPENSSL"));
    EXPECT_EQ(setting("NEEDCHKKEY"), QStringLiteral("1"));
    const QString store = dir.path() + QStringLiteral("/Plugins/keys");
    EXPECT_EQ(modeOf(store), 0700);
    const QMap<QString, QString> passwords{
        {QStringLiteral("admin"), AdminPassword},
        {QStringLiteral("oper"), testdb::demoPassword("oper")},
        {QStringLiteral("kontr"), testdb::demoPassword("kontr")}};
    for (auto it = passwords.cbegin(); it != passwords.cend(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        const QString keyId = testdb::demoKeyId(s(), it.key());
        EXPECT_TRUE(keyId.startsWith(it.key() + QLatin1Char('.'))) << keyId.toStdString();
        for (const char *suffix : {".key", ".pub", ".sym"}) {
            const QString file = store + QLatin1Char('/') + keyId + QLatin1String(suffix);
            EXPECT_EQ(modeOf(file), 0600) << file.toStdString();
        }
        EXPECT_EQ(scalar(QStringLiteral("select count(*) from %1 where KEYID = '%2' and NODEID = 1 "
                                        "and USERNICK is null")
                             .arg(table("NSIGN"), keyId))
                      .toInt(),
                  2);
        // Only the user's own password opens his key.
        for (auto other = passwords.cbegin(); other != passwords.cend(); ++other) {
            std::string error;
            EXPECT_EQ(bool(opensslkeys::openPrivateKey(
                          QFile::encodeName(store).toStdString(), keyId.toStdString(),
                          TextToAnsi(other.value()).toStdString(), error)),
                      other == it)
                << other.key().toStdString();
        }
    }
    EXPECT_EQ(testdb::demoKeyId(s(), QStringLiteral("security")), QString());
    EXPECT_TRUE(QDir(store).entryList({QStringLiteral("security*")}).isEmpty());

    TDoc *doc = reopen();
    ASSERT_TRUE(doc->SetSign(signType, 0, nullptr, false)) << doc->LastError.toStdString();
    EXPECT_TRUE(reopen()->ChkSign(signType, 0, nullptr, false));
    update(QStringLiteral("AMOUNT"), 123456.78);
    doc = reopen();
    EXPECT_FALSE(doc->ChkSign(signType, 0, nullptr, false));
    EXPECT_TRUE(doc->LastError.startsWith(QStringLiteral("Проверка подписи плагином C_OPENSSL")))
        << doc->LastError.toStdString();
}

// The clerk signs in with no key but his own, whatever password he gives: the key permissions
// bind the controller's key to the controller.
TEST_F(DemoSign, ClerkCannotSignInWithTheControllersKey) {
    const QString kontrKey = testdb::demoKeyId(s(), QStringLiteral("kontr"));
    for (const QString &password :
         {testdb::demoPassword("kontr"), testdb::demoPassword("oper"), AdminPassword, QString()}) {
        logged.clear();
        EXPECT_FALSE(trySignIn(QStringLiteral("oper"), kontrKey, password));
        EXPECT_FALSE(ActiveCryptPlugin->SignedIn);
        // Without a password the sign-in stops before the key: it names the missing value.
        EXPECT_TRUE(logged.join('\n').contains(
            password.isEmpty()
                ? QStringLiteral("не задан пароль (/C)")
                : QStringLiteral(
                      "Инициализация криптоплагина: Недопустимый идентификатор ключа СКЗИ!")))
            << logged.join('\n').toStdString();
    }
    // His own key with the controller's password does not open either.
    EXPECT_FALSE(trySignIn(QStringLiteral("oper"), testdb::demoKeyId(s(), QStringLiteral("oper")),
                           testdb::demoPassword("kontr")));
    EXPECT_TRUE(trySignIn(QStringLiteral("kontr"), kontrKey, testdb::demoPassword("kontr")));
}

// The installer's sample payment comes signed, with a key whose public half alone is stored and
// which is permitted for the first signature of the own node only.
TEST_F(DemoSign, SamplePaymentCarriesAValidSignature) {
    EXPECT_EQ(signatures(), 1);
    EXPECT_EQ(reopen()->CheckSignatures(signType).text.toStdString(), "");
    const QString keyId = scalar(QStringLiteral("select KEYID from %1.SIGN where ID_PAYM = %2")
                                     .arg(s().schema())
                                     .arg(docId))
                              .toString();
    EXPECT_TRUE(keyId.startsWith(QStringLiteral("samples-1-"))) << keyId.toStdString();
    const QString store = dir.path() + QStringLiteral("/Plugins/keys/") + keyId;
    EXPECT_EQ(modeOf(store + QStringLiteral(".pub")), 0600);
    EXPECT_FALSE(QFileInfo::exists(store + QStringLiteral(".key")));
    EXPECT_EQ(
        scalar(
            QStringLiteral("select count(*) from %1 where KEYID = '%2'").arg(table("NSIGN"), keyId))
            .toInt(),
        1);
    update(QStringLiteral("AMOUNT"), 1.0);
    const SignCheck changed = reopen()->CheckSignatures(signType);
    EXPECT_EQ(changed.verdict, SignVerdict::Fails);
    EXPECT_TRUE(changed.text.contains(QStringLiteral("неверна"))) << changed.text.toStdString();
}

// The card's signatures window checks the signature with the installation's plug-in and says
// when the amount changed after signing.
TEST_F(DemoSign, CardSignaturesWindowChecksTheSignature) {
    TDoc *doc = reopen();
    ASSERT_TRUE(doc->SetSign(signType, 0, nullptr, false)) << doc->LastError.toStdString();
    Boxes boxes;
    const auto check = [&doc] {
        onModal([](QWidget *w) {
            auto *grid = w->findChild<TFGrid *>(QStringLiteral("FGrid1"));
            EXPECT_NE(grid, nullptr);
            if (grid)
                grid->execute(grid->CheckSign());
            w->close();
        });
        ShowDocSignatures(doc);
    };
    check();
    update(QStringLiteral("AMOUNT"), 123456.78);
    doc = reopen();
    check();
    ASSERT_EQ(boxes.texts.size(), 2);
    EXPECT_EQ(boxes.texts[0], QStringLiteral("Подпись корректна!"));
    EXPECT_TRUE(boxes.texts[1].contains(QStringLiteral("Проверка подписи плагином C_OPENSSL")))
        << boxes.texts[1].toStdString();
}

// A key the plug-in knows but the installation does not permit neither signs nor checks.
TEST_F(DemoSign, UnpermittedKeyNeitherSignsNorChecks) {
    ASSERT_TRUE(reopen()->SetSign(signType, 0, nullptr, false));
    const QString operKey = testdb::demoKeyId(s(), QStringLiteral("oper"));
    exec(QStringLiteral("delete from %1 where KEYID = '%2' and USERNICK is null")
             .arg(table("NSIGN"), operKey));
    TDoc *doc = reopen();
    EXPECT_FALSE(doc->ChkSign(signType, 0, nullptr, false));
    EXPECT_TRUE(doc->LastError.endsWith(
        QStringLiteral(" -  Идентификатор ключа %1 недопустим").arg(operKey)))
        << doc->LastError.toStdString();

    exec(QStringLiteral("delete from %1.SIGN where ID_PAYM = %2").arg(s().schema()).arg(docId));
    doc = reopen();
    EXPECT_FALSE(doc->SetSign(signType, 0, nullptr, false));
    EXPECT_EQ(doc->LastError, QStringLiteral("Подпись документа формы 1, идентификатор %1 -  "
                                             "Идентификатор ключа %2 недопустим")
                                  .arg(docId)
                                  .arg(operKey));
    EXPECT_EQ(signatures(), 0);

    signIn(QStringLiteral("kontr"));
    doc = reopen();
    ASSERT_TRUE(doc->SetSign(signType, 0, nullptr, false)) << doc->LastError.toStdString();
    EXPECT_TRUE(reopen()->ChkSign(signType, 0, nullptr, false));
}

// Every field that moves the money or names the payment is signed; the route this installation
// gives the payment is not, and neither is a field that does not travel to the receiver.
TEST_F(DemoSign, ChangedMoneyOrIdentityFieldFailsTheCheck) {
    ASSERT_TRUE(reopen()->SetSign(signType, 0, nullptr, false));
    const struct {
        const char *column;
        QVariant value;
        bool fails = true;
    } cases[] = {
        {"AMOUNT", 123456.78},
        {"ID_SFI", 840},
        {"PAYERBANKID", "044525999"},
        {"ID_STBICPAYER", 2},
        {"RECEIVERBANKID", "044525999"},
        {"ID_STBICRECEIVER", 2},
        {"PAYERACCOUNT", "40702810000000000001"},
        {"RECEIVERACCOUNT", "40702810000000000001"},
        {"VALUEDATE", QDateTime(QDate(2031, 1, 2), QTime(0, 0))},
        {"NODEID", 7},
        {"NODEPAYMENTID", 424242},
        {"ID_NODEOUTPUT", 2, false},
        {"PRIORITY", 5},
        {"NUMREFERDOC", "11"},
        {"DATEREFERDOC", QDateTime(QDate(2031, 1, 2), QTime(0, 0))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.column);
        const QString column = QString::fromLatin1(c.column);
        const QVariant old = valueOf(column);
        update(column, c.value);
        EXPECT_EQ(reopen()->ChkSign(signType, 0, nullptr, false), !c.fails);
        update(column, old);
        TDoc *doc = reopen();
        EXPECT_TRUE(doc->ChkSign(signType, 0, nullptr, false)) << doc->LastError.toStdString();
    }
}

TEST_F(DemoSign, CharacterMovedBetweenSignedFieldsIsCaught) {
    ASSERT_TRUE(reopen()->SetSign(signType, 0, nullptr, false));
    // The payer's account and the payee's BIC stand next to each other in the signed bytes.
    exec(QStringLiteral("update %1 set RECEIVERBANKID = substr(PAYERACCOUNT, 20, 1) || "
                        "RECEIVERBANKID, PAYERACCOUNT = substr(PAYERACCOUNT, 1, 19) where "
                        "ID_PAYM = :V0")
             .arg(table("PAYM")),
         {docId});
    TDoc *doc = reopen();
    const QString tooShort = QStringLiteral("19 символов, а по форме должно быть 20");
    EXPECT_FALSE(doc->ChkSign(signType, 0, nullptr, false));
    EXPECT_TRUE(doc->LastError.contains(tooShort)) << doc->LastError.toStdString();
    EXPECT_FALSE(doc->SetSign(signType, 0, nullptr, false));
    EXPECT_TRUE(doc->LastError.startsWith(QStringLiteral("Подпись документа формы 1, ")))
        << doc->LastError.toStdString();
    EXPECT_TRUE(doc->LastError.contains(tooShort)) << doc->LastError.toStdString();
}

// Only a mask whose every position is required fixes a text's length; a field whose length
// the form merely bounds signs at any length.
TEST_F(DemoSign, OnlyAMaskOfRequiredPositionsFixesTheLength) {
    const struct {
        const char *mask;
        const char *value;
        bool signs;
    } cases[] = {
        {"", "1234567", true},        {"99999;0;_", "12", true},    {"#####;0;_", "12", true},
        {"00000;0;_", "12", false},   {"00000;0;_", "12345", true}, {"00000;0;_", "123456", false},
        {"LL000;0;_", "AB123", true}, {"00/00;1;_", "12/34", true}, {"00/00;1;_", "1234", false},
        {"!00/00;0;_", "1234", true}, {"00\\-0;1;_", "12-3", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mask) + " " + c.value);
        exec(QStringLiteral("update %1 set MASK = :V0 where NAME = 'NUMREFERDOC'")
                 .arg(table("NFIELD")),
             {QString::fromLatin1(c.mask)});
        update(QStringLiteral("NUMREFERDOC"), QString::fromLatin1(c.value));
        TDoc *doc = reopen();
        EXPECT_EQ(doc->SetSign(signType, 0, nullptr, false), c.signs)
            << doc->LastError.toStdString();
    }
}

} // namespace
