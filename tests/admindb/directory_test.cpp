// Directory groups into the own user registry: the path and GUID forms, and the
// synchronisation against the throw-away LDAP directory of scripts/slapd (TARV_TEST_LDAP).
#include "admin/activedir.h"
#include "admin/admin.h"
#include "admindbfixture.h"
#include "core/core.h"
#include "db/dialect.h"
#include "db/query.h"
#include "server/server.h"
#include "testdb.h"

#include <QTcpServer>
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Checks plain functions on literal values: no session, registry or directory is needed, so it
// runs even where the synchronisation tests are skipped.
TEST(DirectoryPaths, GuidFormsPathsAndDigests) {
    const QString guid = QStringLiteral("{01234567-89AB-CDEF-0123-456789ABCDEF}");
    // The first three groups have their bytes reversed (01234567 to 67452301, 89AB to ab89, CDEF
    // to efcd); the last sixteen digits keep their order. Braces and dashes go and the digits come
    // out in lower case.
    EXPECT_EQ(GuidToOctetHex(guid), QStringLiteral("67452301ab89efcd0123456789abcdef"));
    // Swapping twice restores the order, so one function converts both ways; this call also shows
    // that bare digits are accepted as input.
    EXPECT_EQ(GuidToOctetHex(GuidToOctetHex(guid)), NormalizeGuid(guid));
    // Twelve digits instead of 32 give an empty string, not a partly converted GUID.
    EXPECT_EQ(GuidToOctetHex(QStringLiteral("{01234567-89AB}")), QString());
    // With no GUID the path is built from names: each container part becomes an OU in the order
    // written, and each dotted part of the domain a DC.
    EXPECT_EQ(BuildGroupPath("a.b", "", "Users/Branch", "Grp"),
              QStringLiteral("LDAP://CN=Grp,OU=Users,OU=Branch,DC=a,DC=b"));
    // A usable GUID binds by GUID; one of another length falls back to the name.
    EXPECT_EQ(BuildGroupPath("a.b", "67452301ab89efcd0123456789abcdef", "Users", "Grp"),
              QStringLiteral("LDAP://a.b/<GUID=0123456789abcdef0123456789abcdef>"));
    // Four digits are no usable GUID, so the name is used; an empty container adds no OU between
    // the CN and the DCs.
    EXPECT_EQ(BuildGroupPath("a.b", "0123", "", "Grp"), QStringLiteral("LDAP://CN=Grp,DC=a,DC=b"));
    EXPECT_EQ(GuidBindPath(guid, QString()),
              QStringLiteral("LDAP://<GUID=67452301ab89efcd0123456789abcdef>"));
    // The synchronisation tests compare DOMENSPAROL with what this same function returns, so only
    // this literal would notice a change in how the digest is made.
    EXPECT_EQ(DomainPasswordDigest(42, QStringLiteral("S-1-5-21-1-2-3-1001")),
              QStringLiteral("3e9455418a1df6c1b57473e8ede24d56"));
    // As an int this code is negative, yet the text must show it as unsigned 32-bit: 0x80004005 is
    // 2147500037.
    EXPECT_EQ(AdsErrorText(QStringLiteral("X"), int(0x80004005)),
              QStringLiteral("ActiveDirectory X Ошибка:2147500037"));
}

TEST(DirectoryPaths, NamesAreEscapedAsDnValuesAndSidsReadFromTheirBytes) {
    // Pairs of a raw value and its escaped form. Commas, pluses, equals signs, angle brackets,
    // semicolons, quotes and backslashes are escaped wherever they stand, spaces only at either
    // end. A # is escaped only as the first character: in " #lead " it comes second and stays
    // bare.
    const struct {
        const char *value, *escaped;
    } values[] = {
        {"Grp", "Grp"},
        {"Mixed, Branch", "Mixed\\, Branch"},
        {"a+b=c", "a\\+b\\=c"},
        {"<x>;\"q\"", "\\<x\\>\\;\\\"q\\\""},
        {"back\\slash", "back\\\\slash"},
        {" #lead ", "\\ #lead\\ "},
        {"#x", "\\#x"},
    };
    for (const auto &v : values)
        EXPECT_EQ(EscapeDnValue(QString::fromUtf8(v.value)), QString::fromUtf8(v.escaped))
            << v.value;
    // The container is split at slashes and each part escaped by itself, so the comma in "Branch,
    // East" stays inside one OU instead of starting a new component.
    EXPECT_EQ(BuildGroupPath("a.b", "", "Users/Branch, East", "Ops,Day"),
              QStringLiteral("LDAP://CN=Ops\\,Day,OU=Users,OU=Branch\\, East,DC=a,DC=b"));

    // Layout: revision 01, count 05, a six-byte big-endian authority (5), then five little-endian
    // 32-bit numbers. For example 15000000 is 21, dcf4dc3b is 0x3bdcf4dc or 1004336348, and
    // 51040000 is 0x451 or 1105. That makes 8 + 5 * 4 = 28 bytes.
    const QByteArray sid =
        QByteArray::fromHex("010500000000000515000000dcf4dc3b833d2b46828ba62851040000");
    EXPECT_EQ(SidBytesToString(sid),
              QStringLiteral("S-1-5-21-1004336348-1177238915-682003330-1105"));
    // One sub-authority, 0x12 or 18, in 8 + 4 = 12 bytes: the number of parts follows the count
    // byte.
    EXPECT_EQ(SidBytesToString(QByteArray::fromHex("010100000000000512000000")),
              QStringLiteral("S-1-5-18"));
    // A count that disagrees with the length, another revision, too short: no SID.
    EXPECT_EQ(SidBytesToString(sid.left(sid.size() - 1)), QString());
    EXPECT_EQ(SidBytesToString(QByteArray::fromHex("020100000000000512000000")), QString());
    // These two bytes announce one sub-authority but end before the authority field, so the length
    // has to be checked before anything further is read.
    EXPECT_EQ(SidBytesToString(QByteArray::fromHex("0101")), QString());
}

// Seeds a small registry on top of the shared session: one domain, two groups and one user who
// belongs to both. Tests add their own groups or users and commit every such change before the
// next synchronisation, then check both the protocol text and the rows.
class DirectorySync : public AdminDbTest {
protected:
    // The base call must come first: it opens the session and installs the schema that the inserts
    // below write to.
    void SetUp() override {
        AdminDbTest::SetUp();
        run("insert into %1.DOMENS (ID_DOMENS, NAME) values (1, 'tarv.test')");
        // GUID is left unset, so the first synchronisation of a group has to find it by name and
        // container.
        run("insert into %1.DOMENSGROUP (ID_DOMENSGROUP, ID_DOMENS, NAME, CONTAINER) values "
            "(1, 1, 'Grp', 'Users/Branch')");
        run("insert into %1.DOMENSGROUP (ID_DOMENSGROUP, ID_DOMENS, NAME, CONTAINER) values "
            "(2, 1, 'Machines', 'Users/Branch')");
        // A user who is no member of Grp in the directory, yet a member in the registry.
        run("insert into %1.USERS (ID_USERS, USERNICK, DOMENSSID) values (900, 'gone', "
            "'S-1-22-1-1')");
        run("insert into %1.DOMENSGROUPUSERS (ID_DOMENSGROUP, ID_USERS) values (1, 900)");
        // The second membership shows that removal from group 1 is limited to that group, and
        // gives group 2 a member to keep when the directory lists no users for it.
        run("insert into %1.DOMENSGROUPUSERS (ID_DOMENSGROUP, ID_USERS) values (2, 900)");
        // Once committed, the seed rows outlive any rollback during a test and are visible to
        // other sessions.
        s().commit();
    }

    // Puts the schema in place of %1 and reads a single value. A LIKE pattern can hold its own %
    // because arg() replaces only numbered markers; the patterns below follow it with a quote or a
    // dash, never a digit.
    qint64 number(const char *sql) {
        db::Query q(s());
        return q.scalar(QString::fromUtf8(sql).arg(s().schema())).toLongLong();
    }

    // As number(), but for text. A null column compares equal to QString(), which the last test
    // uses to show that no GUID was stored.
    QString text(const char *sql) {
        db::Query q(s());
        return q.scalar(QString::fromUtf8(sql).arg(s().schema())).toString();
    }

    // Points the LDAP client configuration at the server before its first use.
    static void useServer(const QByteArray &uri) { setenv("LDAPURI", uri.constData(), 1); }

    // Empty when the variable is not set; the tests that need a live directory then skip
    // themselves.
    static QByteArray testServer() { return qgetenv("TARV_TEST_LDAP"); }
};

TEST_F(DirectorySync, MembersBecomeUsersAndMembershipsFollowTheDirectory) {
    // GTEST_SKIP returns only from the function it stands in, so the check belongs in the test
    // body; inside a helper it would not end the test.
    if (testServer().isEmpty())
        GTEST_SKIP() << "no test directory (TARV_TEST_LDAP; scripts/slapd)";
    useServer(testServer());
    QString protocol;
    ASSERT_TRUE(SyncDomainGroup(1, protocol)) << protocol.toStdString();
    const QString path = QStringLiteral("LDAP://CN=Grp,OU=Users,OU=Branch,DC=tarv,DC=test");
    EXPECT_TRUE(protocol.startsWith(QStringLiteral("Синхронизация группы: ") + path + "\r\n"));
    EXPECT_EQ(protocol.count(QStringLiteral("Создан пользователь ИД ")), 2);
    EXPECT_TRUE(protocol.contains(QStringLiteral(" ivanov@tarv.test S-1-22-1-70001\r\n")));
    // The nested group and the device are passed over uncounted.
    EXPECT_TRUE(protocol.contains(QStringLiteral("Обрабатывается 2 пользователей группы\r\n")));
    EXPECT_TRUE(protocol.contains(QStringLiteral("Добавлено в группу 2 пользователей \r\n")));
    EXPECT_TRUE(protocol.contains(QStringLiteral("Удалено из группы 1 пользователей \r\n")));
    EXPECT_TRUE(protocol.endsWith(QStringLiteral("Синхронизация группы: ") + path +
                                  QStringLiteral(" завершена")));
    // Three, not two: the seeded user 900 has a SID of the same S-1-22-1- form as the two created
    // ones.
    EXPECT_EQ(number("select count(*) from %1.USERS where DOMENSSID like 'S-1-22-1-%'"), 3);
    // One seeded member, less the one removed, plus the two added.
    EXPECT_EQ(number("select count(*) from %1.DOMENSGROUPUSERS where ID_DOMENSGROUP = 1"), 2);
    // The one who left keeps his row and his other group.
    EXPECT_EQ(number("select count(*) from %1.USERS where ID_USERS = 900"), 1);
    EXPECT_EQ(number("select count(*) from %1.DOMENSGROUPUSERS where ID_USERS = 900"), 1);
    const qint64 id = number("select ID_USERS from %1.USERS where DOMENSSID = 'S-1-22-1-70001'");
    // The login is the user's own id in decimal; the directory's name goes to USERNAME instead.
    EXPECT_EQ(text("select USERNICK from %1.USERS where DOMENSSID = 'S-1-22-1-70001'"),
              QString::number(id));
    EXPECT_EQ(text("select USERNAME from %1.USERS where DOMENSSID = 'S-1-22-1-70001'"),
              QStringLiteral("ivanov@tarv.test"));
    // The digest takes in both the id and the SID, so it differs between users and depends on the
    // id drawn for the new row.
    EXPECT_EQ(text("select DOMENSPAROL from %1.USERS where DOMENSSID = 'S-1-22-1-70001'"),
              DomainPasswordDigest(id, QStringLiteral("S-1-22-1-70001")));
    EXPECT_EQ(text("select DOMENSGUID from %1.USERS where DOMENSSID = 'S-1-22-1-70001'").size(),
              32);
    const QString guid = text("select GUID from %1.DOMENSGROUP where ID_DOMENSGROUP = 1");
    // Stops here unless a whole GUID was stored: a shorter one would convert to an empty string
    // and make the path expected below meaningless.
    ASSERT_EQ(guid.size(), 32);

    // Rerun, the name spoilt: bound by the stored GUID, nothing created, the GUID unchanged.
    run("update %1.DOMENSGROUP set NAME = 'Nobody' where ID_DOMENSGROUP = 1");
    s().commit();
    // No name lookup could find 'Nobody' as this group, so success depends on the stored GUID.
    ASSERT_TRUE(SyncDomainGroup(1, protocol)) << protocol.toStdString();
    // The path carries the stored GUID with its first three groups swapped. The same variable is
    // passed again, so startsWith also proves that a run begins a new protocol and does not append
    // to the old one.
    EXPECT_TRUE(
        protocol.startsWith(QStringLiteral("Синхронизация группы: LDAP://tarv.test/<GUID=") +
                            GuidToOctetHex(guid) + ">\r\n"));
    EXPECT_FALSE(protocol.contains(QStringLiteral("Создан")));
    EXPECT_TRUE(protocol.contains(QStringLiteral("Добавлено в группу 0 пользователей")));
    EXPECT_TRUE(protocol.contains(QStringLiteral("Удалено из группы 0 пользователей")));
    EXPECT_EQ(text("select GUID from %1.DOMENSGROUP where ID_DOMENSGROUP = 1"), guid);
    EXPECT_EQ(number("select count(*) from %1.USERS"), 3);

    // A group of a device and a computer's account has no users: it keeps its memberships; the
    // run is still committed.
    ASSERT_TRUE(SyncDomainGroup(2, protocol)) << protocol.toStdString();
    EXPECT_TRUE(protocol.contains(
        QStringLiteral("\r\nВ группе отсутствуют пользователи\r\nСинхронизация")));
    // A directory group without users does not empty the registry group, unlike group 1, where a
    // single absent member was removed.
    EXPECT_EQ(number("select count(*) from %1.DOMENSGROUPUSERS where ID_DOMENSGROUP = 2"), 1);
    // A second session sees only committed rows. It counts two GUIDs, those of groups 1 and 2, so
    // the GUID is stored even for the group without users.
    auto other = database.open();
    EXPECT_EQ(db::Query(*other)
                  .scalar(QStringLiteral("select count(*) from %1.DOMENSGROUP where GUID is "
                                         "not null")
                              .arg(database.schema()))
                  .toInt(),
              2);
}

TEST_F(DirectorySync, AHandMadeNumericLoginIsNoDirectoryUsersLogin) {
    if (testServer().isEmpty())
        GTEST_SKIP() << "no test directory (TARV_TEST_LDAP; scripts/slapd)";
    useServer(testServer());
    // Hand-made logins equal to the next two ids the registry will draw.
    const qint64 drawn = s().dialect().nextSequenceValue(s(), QStringLiteral("SEQUENCE_USERS"));
    db::Query add(s(), QStringLiteral("insert into %1.USERS (ID_USERS, USERNICK, PAROL) values "
                                      "(:ID, :NICK, 'digest')")
                           .arg(s().schema()));
    // If the sequence gave 10, the logins "11" and "12" are now taken, by users whose own ids are
    // 901 and 902.
    for (int i = 1; i <= 2; ++i) {
        add.bind(QStringLiteral("ID"), 900 + i);
        add.bind(QStringLiteral("NICK"), QString::number(drawn + i));
        add.execute();
    }
    s().commit();
    QString protocol;
    ASSERT_TRUE(SyncDomainGroup(1, protocol)) << protocol.toStdString();
    EXPECT_EQ(protocol.count(QStringLiteral("Создан пользователь ИД ")), 2);
    // User 900 is left out because its seeded SID matches the pattern too.
    db::Query q(s(), QStringLiteral("select ID_USERS, USERNICK from %1.USERS where DOMENSSID "
                                    "like 'S-1-22-1-%' and ID_USERS <> 900")
                         .arg(s().schema()));
    q.execute();
    int created = 0;
    for (; q.next(); ++created) {
        const qint64 id = q.field(0).toLongLong();
        EXPECT_EQ(q.field(1).toString(), QString::number(id));
        // Since a login equals its id, both occupied numbers must be passed over: with 10 drawn,
        // the first id that can be used is 13.
        EXPECT_GT(id, drawn + 2);
    }
    // Without this count the loop would pass even if it met no rows.
    EXPECT_EQ(created, 2);
    // The hand-made users keep their logins, passwords and no directory identity.
    EXPECT_EQ(number("select count(*) from %1.USERS where ID_USERS in (901, 902) and PAROL = "
                     "'digest' and DOMENSSID is null"),
              2);
}

TEST_F(DirectorySync, AccountsOfADomainDirectoryAndPosixAccountsAreUsers) {
    if (testServer().isEmpty())
        GTEST_SKIP() << "no test directory (TARV_TEST_LDAP; scripts/slapd)";
    useServer(testServer());
    run("insert into %1.DOMENSGROUP (ID_DOMENSGROUP, ID_DOMENS, NAME, CONTAINER) values "
        "(4, 1, 'AdGrp', 'Users/Branch')");
    run("insert into %1.DOMENSGROUP (ID_DOMENSGROUP, ID_DOMENS, NAME, CONTAINER) values "
        "(5, 1, 'Mixed, Branch', 'Users/Branch')");
    s().commit();
    // The accounts of the domain share this prefix and differ only in the last number, such as
    // 1105 and 1106.
    const QString sidBase = QStringLiteral("S-1-5-21-1004336348-1177238915-682003330-");

    // A group of the domain directory: its accounts by objectSid, objectGUID and their names.
    QString protocol;
    ASSERT_TRUE(SyncDomainGroup(4, protocol)) << protocol.toStdString();
    // The two members carry different suffixes, corp.tarv.test and tarv.test, so a login is not
    // simply a name joined to the registry's domain.
    EXPECT_TRUE(protocol.contains(QStringLiteral(" kuznetsov@corp.tarv.test ") + sidBase +
                                  QStringLiteral("1105\r\n")));
    EXPECT_TRUE(protocol.contains(QStringLiteral(" orlova@tarv.test ") + sidBase +
                                  QStringLiteral("1106\r\n")));
    EXPECT_TRUE(protocol.contains(QStringLiteral("Обрабатывается 2 пользователей группы\r\n")));
    // The computer's account of the group is neither created nor counted.
    EXPECT_FALSE(protocol.contains(QStringLiteral("PC01"))) << protocol.toStdString();
    // Looks by SID as well as by login, so the computer's account would be found even if only one
    // of the two had been stored.
    EXPECT_EQ(number("select count(*) from %1.USERS where DOMENSSID like 'S-1-5-21-%-1107' or "
                     "DOMENSLOGIN like 'PC01%'"),
              0);
    const QByteArray kuznetsov = (sidBase + QStringLiteral("1105")).toUtf8();
    // The joined QByteArray is a temporary that lives to the end of the whole expression, long
    // enough for text() to read its constData().
    EXPECT_EQ(
        text(("select DOMENSGUID from %1.USERS where DOMENSSID = '" + kuznetsov + "'").constData()),
        QStringLiteral("67452301ab89efcd0123456789abcd01"));
    EXPECT_EQ(text("select GUID from %1.DOMENSGROUP where ID_DOMENSGROUP = 4"),
              QStringLiteral("1032547698badcfe1032547698badcfe"));

    // Bound again by the stored GUID, which the directory keeps as objectGUID.
    run("update %1.DOMENSGROUP set NAME = 'Nobody' where ID_DOMENSGROUP = 4");
    s().commit();
    ASSERT_TRUE(SyncDomainGroup(4, protocol)) << protocol.toStdString();
    // The stored value with its first three groups swapped: 10325476 becomes 76543210, 98ba
    // becomes ba98, dcfe becomes fedc, and the rest is unchanged.
    EXPECT_TRUE(protocol.startsWith(QStringLiteral(
        "Синхронизация группы: LDAP://tarv.test/<GUID=76543210ba98fedc1032547698badcfe>\r\n")));
    EXPECT_FALSE(protocol.contains(QStringLiteral("Создан")));
    EXPECT_TRUE(protocol.contains(QStringLiteral("Обрабатывается 2 пользователей группы\r\n")));

    // A group whose name needs escaping and which holds both kinds of account.
    ASSERT_TRUE(SyncDomainGroup(5, protocol)) << protocol.toStdString();
    EXPECT_TRUE(protocol.startsWith(QStringLiteral(
        "Синхронизация группы: LDAP://CN=Mixed\\, Branch,OU=Users,OU=Branch,DC=tarv,DC=test")));
    // Only ivanov is new here. The account ending in 1106 already became a user through group 4
    // and just gains a membership.
    EXPECT_EQ(protocol.count(QStringLiteral("Создан пользователь ИД ")), 1);
    EXPECT_TRUE(protocol.contains(QStringLiteral(" ivanov@tarv.test S-1-22-1-70001\r\n")));
    EXPECT_TRUE(protocol.contains(QStringLiteral("Обрабатывается 2 пользователей группы\r\n")));
    EXPECT_EQ(number("select count(*) from %1.DOMENSGROUPUSERS g join %1.USERS u on "
                     "u.ID_USERS = g.ID_USERS where g.ID_DOMENSGROUP = 5 and (u.DOMENSSID = "
                     "'S-1-22-1-70001' or u.DOMENSSID like 'S-1-5-21-%-1106')"),
              2);
}

TEST_F(DirectorySync, TheAccountsSidIsTheObjectSidOfItsLoginInTheDirectory) {
    if (testServer().isEmpty())
        GTEST_SKIP() << "no test directory (TARV_TEST_LDAP; scripts/slapd)";
    useServer(testServer());
    // The directory holds the test's own login as a domain account with a SID of the domain.
    const QString own = QStringLiteral("S-1-5-21-1004336348-1177238915-682003330-1108");
    EXPECT_EQ(CurrentUserSid(), own);

    // Its group, beside a computer's account: the account becomes the one user, with the SID
    // the login by SID looks for and its proof.
    run("insert into %1.DOMENSGROUP (ID_DOMENSGROUP, ID_DOMENS, NAME, CONTAINER) values "
        "(6, 1, 'Staff', 'Users/Branch')");
    s().commit();
    QString protocol;
    ASSERT_TRUE(SyncDomainGroup(6, protocol)) << protocol.toStdString();
    EXPECT_EQ(protocol.count(QStringLiteral("Создан пользователь ИД ")), 1);
    // The login is that of whoever runs the test, so only its suffix and SID are compared.
    EXPECT_TRUE(protocol.contains(QStringLiteral("@tarv.test ") + own + QStringLiteral("\r\n")));
    EXPECT_TRUE(protocol.contains(QStringLiteral("Обрабатывается 1 пользователей группы\r\n")));
    EXPECT_FALSE(protocol.contains(QStringLiteral("PC01")));
    const qint64 id = number(
        ("select ID_USERS from %1.USERS where DOMENSSID = '" + own.toUtf8() + "'").constData());
    ASSERT_GT(id, 0);
    EXPECT_EQ(text(("select DOMENSPAROL from %1.USERS where ID_USERS = " + QByteArray::number(id))
                       .constData()),
              DomainPasswordDigest(id, CurrentUserSid()));

    // A registry whose domains do not know the login: the local account's SID.
    run("update %1.DOMENS set NAME = 'other.test'");
    s().commit();
    // When no directory knows the login, the SID is built from the process's uid. That differs
    // from a directory that cannot be reached, which yields an empty SID, as the last test checks.
    EXPECT_EQ(CurrentUserSid(), QStringLiteral("S-1-22-1-") + QString::number(::getuid()));
}

TEST_F(DirectorySync, ALongPrincipalNameIsCutOnlyInTheUserName) {
    if (testServer().isEmpty())
        GTEST_SKIP() << "no test directory (TARV_TEST_LDAP; scripts/slapd)";
    useServer(testServer());
    run("insert into %1.DOMENSGROUP (ID_DOMENSGROUP, ID_DOMENS, NAME, CONTAINER) values "
        "(3, 1, 'Wide', 'Users/Branch')");
    s().commit();
    QString protocol;
    ASSERT_TRUE(SyncDomainGroup(3, protocol)) << protocol.toStdString();
    // 75 letters and the ten characters of "@tarv.test" make 85. DOMENSLOGIN keeps them all, while
    // USERNAME keeps the first 80 and so ends in "@tarv".
    const QString login = QString(75, QLatin1Char('x')) + QStringLiteral("@tarv.test");
    EXPECT_EQ(text("select DOMENSLOGIN from %1.USERS where DOMENSSID = 'S-1-22-1-70004'"), login);
    EXPECT_EQ(text("select USERNAME from %1.USERS where DOMENSSID = 'S-1-22-1-70004'"),
              login.left(80));
}

// Needs no test directory, so it has no skip: the failure comes from a local port that has been
// closed.
TEST_F(DirectorySync, AnUnreachableDirectoryOrAMissingGroupChangesNothing) {
    // A loopback port nobody listens on: the directory is down.
    QTcpServer probe;
    // Without a port argument the system picks a free one. It must be read before close(), after
    // which serverPort() returns 0.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    useServer("ldap://127.0.0.1:" + QByteArray::number(port) + "/");
    QString protocol;
    EXPECT_FALSE(SyncDomainGroup(1, protocol));
    // The whole protocol is compared: the path line, then the failing call with its code, where -1
    // is shown unsigned as 4294967295.
    EXPECT_EQ(protocol, QStringLiteral("Синхронизация группы: LDAP://CN=Grp,OU=Users,OU=Branch,"
                                       "DC=tarv,DC=test\r\nActiveDirectory "
                                       "AD_GetGroupMembers.ADsGetObject Ошибка:4294967295"));
    // Only the seeded user and his two memberships remain: an unreachable directory is not taken
    // for a group without members.
    EXPECT_EQ(number("select count(*) from %1.USERS"), 1);
    EXPECT_EQ(number("select count(*) from %1.DOMENSGROUPUSERS"), 2);
    EXPECT_EQ(text("select GUID from %1.DOMENSGROUP where ID_DOMENSGROUP = 1"), QString());

    // An id absent from the registry is reported as such, though the directory is still down, and
    // its message replaces the earlier protocol text.
    EXPECT_FALSE(SyncDomainGroup(77, protocol));
    EXPECT_EQ(protocol, QStringLiteral("Не найдено доменной группы с ИД - 77"));

    // The account's SID cannot be read while a directory of the registry is down.
    EXPECT_EQ(CurrentUserSid(), QString());
}

} // namespace
