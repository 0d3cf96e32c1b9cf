// The crypto plug-in registry over SCRYPTOSYS and NSIGN: the row an empty table gets, the load
// order by CODE and the key-permission check of the sign-in.
#include "platformtest.h"

#include "core/datamodule.h"
#include "db/query.h"
#include "documents/documents.h"
#include "documents/signinit.h"
#include "server/server.h"
#include "testdb.h"

#include <QLineEdit>

namespace {

// Exercises the crypto plug-in registry against a test database with the server schema installed.
// SetUp opens the session, commits the schema and resets the globals; a test then inserts its
// rows, commits them and calls LoadCryptoPlugins, which fills CryptPlugins and ActiveCryptPlugin.
// The sign-in tests add key permissions in NSIGN and switch CurrentUserId to see who gets the key.
// Because the plug-in list and sign-in values are process globals, TearDown clears them before
// closing the session.
class RegistryDbTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        DM->OSMain.open(db.database(), db.schema());
        server::installSchema(DM->OSMain);
        DM->OSMain.commit();
        PLUGINDIR = QStringLiteral(TARV_PLUGIN_DIR "/");
        CRYPTONAME.clear();
        NEEDCHKKEY = false;
        CurrentUserId.clear();
    }
    void TearDown() override {
        // Sign-out is called through the list's entries, so it has to come before the list is
        // cleared.
        for (const auto &p : CryptPlugins)
            p->SignOut();
        CryptPlugins.clear();
        // This pointer is separate from the list and would otherwise still refer to a plug-in of
        // the finished test.
        ActiveCryptPlugin = nullptr;
        NEEDCHKKEY = false;
        PLUGINDIR.clear();
        BatchCryptoUser.clear();
        BatchCryptoPassword.clear();
        CurrentUserId.clear();
        DM->OSMain.close();
        PlatformTest::TearDown();
    }
    QString table(const QString &name) const { return db.schema() + QLatin1Char('.') + name; }
    // Executes one statement with named binds and does not commit; the tests commit once their
    // rows are in.
    void exec(const QString &sql, const QVariantMap &binds = {}) {
        db::Query q(DM->OSMain, sql);
        for (auto it = binds.begin(); it != binds.end(); ++it)
            q.bind(it.key(), it.value());
        q.execute();
    }
    // The name :M is bound once and fills both MODULE and TEXT, so the display text equals the
    // module name.
    void addPlugin(int id, int code, int general, const QString &module) {
        exec("insert into " + table("SCRYPTOSYS") +
                 " (ID_SCRYPTOSYS, CODE, ISGENERAL, MODULE, TEXT) values (:ID, :CODE, :G, :M, :M)",
             {{"ID", id}, {"CODE", code}, {"G", general}, {"M", module}});
    }

    // Members are destroyed in reverse order, so dm goes before the database it worked on.
    testdb::TestDatabase db;
    TDM dm;
};

TEST_F(RegistryDbTest, EmptyTableGetsTheZeroPlugin) {
    LoadCryptoPlugins();
    DM->OSMain.rollback(); // the row was committed by the loading
    db::Query q(DM->OSMain,
                "select ID_SCRYPTOSYS, CODE, ISGENERAL, MODULE, TEXT from " + table("SCRYPTOSYS"));
    q.execute();
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.field("CODE").toInt(), 1);
    EXPECT_EQ(q.field("ISGENERAL").toInt(), 1);
    EXPECT_EQ(q.field("MODULE").toString(), QStringLiteral("C_ZERO"));
    EXPECT_EQ(q.field("TEXT").toString(), QStringLiteral("Пустой плагин криптозащиты"));
    // Read before the next call to next(), which moves off this row and proves there is no second
    // one.
    const int id = q.field("ID_SCRYPTOSYS").toInt();
    EXPECT_FALSE(q.next());
    ASSERT_NE(ActiveCryptPlugin, nullptr);
    EXPECT_EQ(ActiveCryptPlugin->Name, QStringLiteral("C_ZERO"));
    EXPECT_EQ(ActiveCryptPlugin->Id, id);
}

TEST_F(RegistryDbTest, RowsLoadInCodeOrder) {
    // Ids 10, 20 and 30 get codes 2, 1 and 3, so the load order must be 20, 10, 30, unlike both
    // insertion and id order. Id 30 alone has ISGENERAL set and becomes active although it loads
    // last.
    addPlugin(10, 2, 0, "C_ZERO");
    addPlugin(20, 1, 0, "c_openssl.dll");
    addPlugin(30, 3, 1, "C_ZERO");
    DM->OSMain.commit();
    LoadCryptoPlugins();
    ASSERT_EQ(CryptPlugins.size(), 3u);
    EXPECT_EQ(CryptPlugins[0]->Id, 20);
    // The stored "c_openssl.dll" comes out in upper case and without its extension.
    EXPECT_EQ(CryptPlugins[0]->Name, QStringLiteral("C_OPENSSL"));
    EXPECT_EQ(CryptPlugins[1]->Id, 10);
    EXPECT_EQ(ActiveCryptPlugin->Id, 30);
}

TEST_F(RegistryDbTest, KeyPermissionDecidesTheBatchSignIn) {
    addPlugin(7, 1, 1, "C_OPENSSL");
    // Grants key alice of plug-in 7 to ivanov alone.
    exec("insert into " + table("NSIGN") +
         " (KEYID, ID_SCRYPTOSYS, USERNICK) values ('alice', 7, 'ivanov')");
    DM->OSMain.commit();
    LoadCryptoPlugins();
    NEEDCHKKEY = true;
    BatchSignIn = true;
    BatchCryptoUser = QStringLiteral("alice");
    BatchCryptoPassword = AlicePassword;

    // Key and password stay the same for both attempts; only the user changes, so the refusal
    // comes from the permission row. In batch mode it goes to the log and no message box appears.
    CurrentUserId = QStringLiteral("petrov");
    EXPECT_FALSE(CheckActiveCryptPlugin());
    EXPECT_TRUE(logged(
        QStringLiteral("Инициализация криптоплагина: Недопустимый идентификатор ключа СКЗИ! ")));
    EXPECT_TRUE(boxes.isEmpty());

    // The earlier refusal must not block a later sign-in by the permitted user.
    CurrentUserId = QStringLiteral("ivanov");
    EXPECT_TRUE(CheckActiveCryptPlugin());
    EXPECT_EQ(ActiveCryptPlugin->UserText, QStringLiteral("alice"));
}

// The sign-in dialog proposes the one key the permissions give the signed-on user, and none to
// a user they give no key.
TEST_F(RegistryDbTest, SignInDialogProposesTheUsersKey) {
    addPlugin(7, 1, 1, "C_OPENSSL");
    exec("insert into " + table("NSIGN") +
         " (KEYID, ID_SCRYPTOSYS, USERNICK) values ('ivanov.k3x9q2ma', 7, 'ivanov')");
    DM->OSMain.commit();
    for (const char *user : {"ivanov", "petrov"}) {
        CurrentUserId = QLatin1String(user);
        // A new dialog for each user keeps the first proposal from carrying over; petrov has no
        // NSIGN row, so his field must stay empty.
        TfrmSignInit dialog(7);
        dialog.prepare(QStringLiteral("Криптоплагин"), CRYPT_LOGIN_BOTH);
        EXPECT_EQ(dialog.edUser->text(), CurrentUserId == QLatin1String("ivanov")
                                             ? QStringLiteral("ivanov.k3x9q2ma")
                                             : QString())
            << user;
    }
}

} // namespace
