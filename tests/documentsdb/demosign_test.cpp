// A signed payment of the demo installation: the signature covers every field that moves the
// money, a signed text keeps the length its form gives it, and the key must be permitted.
#include "listfixture.h"
#include "platformtest.h"

#include "core/core.h"

namespace {

constexpr int PluginId = 77;

class DemoSign : public DemoListFixture {
protected:
    DemoSign() : DemoListFixture(1) {}
    void SetUp() override {
        DemoListFixture::SetUp();
        exec(QStringLiteral("insert into %1 (ID_SCRYPTOSYS, CODE, ISGENERAL, MODULE, TEXT) values "
                            "(:V0, :V0, 1, 'C_OPENSSL', 'C_OPENSSL')")
                 .arg(table("SCRYPTOSYS")),
             {PluginId});
        keyStoreDirectory();
        PLUGINDIR = QStringLiteral(TARV_PLUGIN_DIR "/");
        LoadCryptoPluginRows(
            {{PluginId, PluginId, 1, QStringLiteral("C_OPENSSL"), QStringLiteral("C_OPENSSL")}});
        ASSERT_NE(ActiveCryptPlugin, nullptr);
        BatchCryptoUser = QStringLiteral("alice");
        BatchCryptoPassword = AlicePassword;
        ASSERT_TRUE(InitCryptPlugin(ActiveCryptPlugin, true));
        signType =
            scalar(QStringLiteral("select ID_SSIGN from %1 where CODE = 1").arg(table("SSIGN")))
                .toInt();
        docId =
            scalar(QStringLiteral("select min(ID_PAYM) from %1").arg(table("PAYM"))).toLongLong();
    }
    void TearDown() override {
        for (const auto &p : CryptPlugins)
            p->SignOut();
        CryptPlugins.clear();
        ActiveCryptPlugin = nullptr;
        BatchCryptoUser.clear();
        BatchCryptoPassword.clear();
        NEEDCHKSGN = false;
        DemoListFixture::TearDown();
    }
    QVariant scalar(const QString &sql) { return db::Query(s()).scalar(sql); }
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
    void update(const QString &assignments) {
        exec(QStringLiteral("update %1 set %2 where ID_PAYM = :V0").arg(table("PAYM"), assignments),
             {docId});
    }

    int signType = 0;
    qint64 docId = 0;
};

TEST_F(DemoSign, InstallationChecksKeyPermissions) {
    EXPECT_EQ(
        scalar(QStringLiteral("select VALUE from %1 where NAME = 'NEEDCHKSGN'").arg(table("SETUP")))
            .toString(),
        QStringLiteral("1"));
    NEEDCHKSGN = true;
    TDoc *doc = reopen();
    ASSERT_TRUE(doc->SetSign(signType, 0, nullptr, false)) << doc->LastError.toStdString();
    // A valid signature of a key that is not permitted for the installation's documents.
    EXPECT_FALSE(doc->ChkSign(signType, 0, nullptr, false));
    EXPECT_TRUE(doc->LastError.endsWith(QStringLiteral(" -  Идентификатор ключа alice недопустим")))
        << doc->LastError.toStdString();
    exec(QStringLiteral("insert into %1 (ID_NSIGN, KEYID, ID_SSIGN, ID_SCRYPTOSYS, NODEID) values "
                        "(:V0, 'alice', :V1, :V2, 1)")
             .arg(table("NSIGN")),
         {9001, signType, PluginId});
    EXPECT_TRUE(doc->ChkSign(signType, 0, nullptr, false)) << doc->LastError.toStdString();
}

TEST_F(DemoSign, ChangedMoneyFieldFailsTheCheck) {
    ASSERT_TRUE(reopen()->SetSign(signType, 0, nullptr, false));
    const struct {
        const char *column;
        QVariant value;
    } cases[] = {
        {"AMOUNT", 123456.78},
        {"ID_SFI", 840},
        {"PAYERBANKID", "044525999"},
        {"RECEIVERBANKID", "044525999"},
        {"ID_STBICRECEIVER", 2},
        {"PAYERACCOUNT", "40702810000000000001"},
        {"RECEIVERACCOUNT", "40702810000000000001"},
        {"VALUEDATE", QDateTime(QDate(2031, 1, 2), QTime(0, 0))},
        {"ID_NODEOUTPUT", 2},
        {"PRIORITY", 5},
        {"NUMREFERDOC", "11"},
        {"DATEREFERDOC", QDateTime(QDate(2031, 1, 2), QTime(0, 0))},
    };
    for (const auto &c : cases) {
        const QString column = QString::fromLatin1(c.column);
        const QVariant old = scalar(QStringLiteral("select %1 from %2 where ID_PAYM = %3")
                                        .arg(column, table("PAYM"))
                                        .arg(docId));
        exec(
            QStringLiteral("update %1 set %2 = :V0 where ID_PAYM = :V1").arg(table("PAYM"), column),
            {c.value, docId});
        TDoc *doc = reopen();
        EXPECT_FALSE(doc->ChkSign(signType, 0, nullptr, false)) << c.column;
        exec(
            QStringLiteral("update %1 set %2 = :V0 where ID_PAYM = :V1").arg(table("PAYM"), column),
            {old, docId});
        doc = reopen();
        EXPECT_TRUE(doc->ChkSign(signType, 0, nullptr, false))
            << c.column << " " << doc->LastError.toStdString();
    }
}

TEST_F(DemoSign, CharacterMovedBetweenSignedFieldsIsCaught) {
    ASSERT_TRUE(reopen()->SetSign(signType, 0, nullptr, false));
    // The payer's account and the payee's BIC stand next to each other in the signed bytes.
    update(QStringLiteral("RECEIVERBANKID = substr(PAYERACCOUNT, 20, 1) || RECEIVERBANKID, "
                          "PAYERACCOUNT = substr(PAYERACCOUNT, 1, 19)"));
    TDoc *doc = reopen();
    const QString tooShort = QStringLiteral("19 символов, а по форме должна быть 20");
    EXPECT_FALSE(doc->ChkSign(signType, 0, nullptr, false));
    EXPECT_TRUE(doc->LastError.contains(tooShort)) << doc->LastError.toStdString();
    EXPECT_FALSE(doc->SetSign(signType, 0, nullptr, false));
    EXPECT_TRUE(doc->LastError.startsWith(QStringLiteral("Подпись документа формы 1, ")))
        << doc->LastError.toStdString();
    EXPECT_TRUE(doc->LastError.contains(tooShort)) << doc->LastError.toStdString();
}

} // namespace
