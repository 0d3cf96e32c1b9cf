// The installer: tables and demo content on both backends, refusal of an existing
// installation, completing an older one, and nothing left behind after a failure.
#include "servertest.h"

#include "admin/admin.h"
#include "core/msguser.h"
#include "db/ddl.h"
#include "db/dialect.h"
#include "db/dictionary.h"
#include "db/query.h"
#include "demousers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>
#include <sys/stat.h>

using servertest::count;

namespace {

const QStringList Tables{
    "SETUP",           "DATES",    "LOGS",       "SEVENT", "JRNEVENT", "NTABLE",     "STYPEFIELD",
    "SGROUPITEM",      "NFORM",    "NGROUPITEM", "NFIELD", "NLKP",     "NLKPFL",     "NFLT",
    "SSTATE",          "SERROR",   "PAYM",       "PAYHST", "SRIGHT",   "USERS",      "URIGHT",
    "UROLE",           "USERROLE", "UVISA",      "SMENU",  "SKEY",     "NMENUGROUP", "NMENU",
    "NMENU_PARAMLIST", "NMKEY"};

QString messageOf(const std::function<void()> &f) {
    try {
        f();
    } catch (const AppError &e) {
        return e.message();
    }
    return {};
}

QString readAll(const QString &file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

} // namespace

TEST(Install, CreatesTablesAndDemoContent) {
    servertest::Home home;
    const server::InstallResult r = server::install(home.options());
    const QString dir = home.path("inst");

    const QString ini = readAll(r.iniFile);
    EXPECT_TRUE(ini.startsWith("[Common]\n")) << ini.toStdString();
    EXPECT_TRUE(ini.contains("\nSHEMA=" + r.schema + "\n"));
    EXPECT_TRUE(ini.contains("\nDATABASE=" + r.database + "\n"));
    EXPECT_TRUE(ini.contains("\nUSERNAME="));
    EXPECT_FALSE(ini.contains("Пароль-1"));
    if (!testdb::postgresLane()) {
        EXPECT_EQ(r.database, QDir(dir).filePath("tarvolt.db"));
    }

    auto s = home.open(dir);
    db::Dictionary dictionary(*s);
    for (const QString &table : Tables) {
        EXPECT_TRUE(dictionary.tableExists(table)) << table.toStdString();
        EXPECT_FALSE(dictionary.primaryKey(table).isEmpty()) << table.toStdString();
    }
    bool stateKey = false;
    for (const db::ForeignKey &fk : dictionary.foreignKeys("PAYM"))
        stateKey = stateKey || (fk.columns == QStringList{"ID_SSTATE"} && fk.refTable == "SSTATE");
    EXPECT_TRUE(stateKey);

    db::Query q(*s);
    const QString parol =
        q.scalar("select PAROL from " + s->schema() + ".USERS where USERNICK = 'admin'").toString();
    EXPECT_TRUE(PasswordDigestIsCurrent(parol)) << parol.toStdString();
    EXPECT_TRUE(PasswordMatches(QStringLiteral("Пароль-1"), parol));
    // The administrator, the security officer, the clerk and the controller; the administrator
    // alone holds the flag.
    EXPECT_EQ(count(*s, "USERS"), 4);
    EXPECT_EQ(count(*s, "USERS", "SEEK = 1 and USERNICK = 'admin'"), 1);
    EXPECT_EQ(count(*s, "USERS", "SEEK = 1"), 1);
    EXPECT_EQ(count(*s, "PAYM"), 3);
    EXPECT_EQ(count(*s, "PAYHST"), 3);
    EXPECT_EQ(count(*s, "DATES", "ISZ = 0"), 1);
    EXPECT_EQ(count(*s, "SRIGHT",
                    "CODE in (10, 90, 130, 140, 141, 142, 143, 144, 145, 146, 147, "
                    "148, 149, 150, 160, 170)"),
              16);
    EXPECT_EQ(count(*s, "URIGHT", "USERNICK = 'admin'"), count(*s, "SRIGHT"));
    EXPECT_EQ(count(*s, "NMENUGROUP", "ID_NMENUPARENT is null"), 5);
    // Four lists, the calendar and three reference books.
    EXPECT_EQ(count(*s, "NMENU", "TYPE = 0"), 8);
    EXPECT_EQ(count(*s, "NMENU_PARAMLIST"), 4);
    // The escape sequences, banks, currencies and payment purposes, each over its registered
    // table and with rows; the payer's and receiver's banks are looked up by BIC, the purpose of
    // payment is chosen from its book.
    EXPECT_EQ(count(*s, "FORM",
                    "ID_NTABLE in (select ID_NTABLE from " + s->schema() +
                        ".NTABLE where NAME in ('SESC', 'SBANK', 'SFI', 'SPURPOSE'))"),
              4);
    EXPECT_EQ(count(*s, "SBANK"), 6);
    EXPECT_EQ(count(*s, "SFI"), 4);
    EXPECT_EQ(count(*s, "SPURPOSE"), 6);
    EXPECT_EQ(count(*s, "NFIELD",
                    "ISLKP = 1 and ID_NFIELD in (select ID_NFIELD from " + s->schema() + ".NLKP)"),
              3);
    EXPECT_EQ(count(*s, "STYPEFIELD"), 12);
    EXPECT_EQ(count(*s, "SETUP", "ID_SETUPOWN is null"), 1);

    // The payment form has one field per PAYM column, twelve of them in its lists.
    EXPECT_EQ(count(*s, "NFORM", "CODE = 1"), 1);
    EXPECT_EQ(count(*s, "NFIELD"), dictionary.columns("PAYM").size());
    EXPECT_EQ(count(*s, "NFIELD", "ISGRID > 0"), 12);
    EXPECT_EQ(count(*s, "NFIELD", "NAME = 'ID_SSTATE' and ISLKP = 1 and REFFIELD = 'TEXT'"), 1);

    for (const QString &d : server::demoDirectories(dir))
        EXPECT_TRUE(QFileInfo(d).isDir()) << d.toStdString();
}

// What the installer makes is readable by its owner only, whatever the umask.
TEST(Install, MakesTheInstallationTheOwnersOnly) {
    servertest::Home home;
    const mode_t saved = ::umask(022);
    const server::InstallResult r = server::install(home.options());
    ::umask(saved);
    const QString dir = home.path("inst");
    const auto mode = [](const QString &path) {
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
    };
    QStringList dirs = server::demoDirectories(dir);
    dirs << dir;
    for (const QString &d : dirs)
        EXPECT_EQ(mode(d), 0700) << d.toStdString();
    QStringList files{r.iniFile};
    if (!testdb::postgresLane()) {
        for (const QString &name : QDir(dir).entryList({"tarvolt.db*"}, QDir::Files))
            files << QDir(dir).filePath(name);
        EXPECT_GE(files.size(), 2);
    }
    for (const QString &f : files)
        EXPECT_EQ(mode(f), 0600) << f.toStdString();
}

TEST(Install, RefusesAnExistingInstallation) {
    servertest::Home home;
    const server::InstallResult first = server::install(home.options());

    const QString again = messageOf([&] { server::install(home.options()); });
    EXPECT_TRUE(again.contains("уже есть установка")) << again.toStdString();
    EXPECT_TRUE(again.contains("--upgrade"));

    // The same database from another directory: refused, and the directory is not left.
    server::InstallOptions other = home.options("other");
    other.database = testdb::postgresLane() ? other.database : first.database;
    const QString viaDatabase = messageOf([&] { server::install(other); });
    EXPECT_TRUE(viaDatabase.contains("уже содержит установку")) << viaDatabase.toStdString();
    EXPECT_FALSE(QFileInfo::exists(home.path("other")));

    auto s = home.open(home.path("inst"));
    EXPECT_EQ(count(*s, "PAYM"), 3);
}

TEST(Install, UpgradeCompletesAnOlderInstallation) {
    servertest::Home home;
    server::install(home.options());
    QString clerksOldKey;
    qint64 controllersKeys = 0;
    {
        auto s = home.open(home.path("inst"));
        db::Query q(*s);
        const QString schema = s->schema();
        q.execute("drop table " + schema + ".NMKEY");
        q.execute("drop table " + schema + ".UROLERIGHT");
        q.execute("delete from " + schema + ".URIGHT where ID_SRIGHT = (select ID_SRIGHT from " +
                  schema + ".SRIGHT where CODE = 170)");
        q.execute("delete from " + schema + ".SRIGHT where CODE = 170");
        q.execute("drop index " + schema + ".NFORM_CODE");
        // The state index as older installations have it, without the key.
        q.execute("drop index " + schema + ".PAYM_STATE");
        // The priority as older installations have it, 0 by default; on SQLite the rows stored
        // before the column was added read that default from the table's definition.
        q.execute("alter table " + schema + ".PAYM drop column PRIORITY");
        q.execute("alter table " + schema + ".PAYM add column PRIORITY " +
                  s->dialect().columnType("NUMBER") + " DEFAULT 0");
        q.execute("update " + schema + ".PAYM set PRIORITY = 5 where ID_PAYM = (select " +
                  "min(ID_PAYM) from " + schema + ".PAYM)");
        q.execute("update " + schema + ".PAYM set PRIORITY = null where ID_PAYM = (select " +
                  "max(ID_PAYM) from " + schema + ".PAYM)");
        db::applyDdl(*s, "CREATE INDEX PAYM_STATE ON PAYM(ID_SSTATE, PRIORITY);", false);
        q.execute("alter table " + schema + ".NFORM drop column CCOLOR");
        // The journal of loaded sessions as older installations have it, with a session in it.
        q.execute("alter table " + schema + ".GSEANS drop column ACKS");
        q.execute("alter table " + schema + ".GSEANS drop column COUNTREC");
        q.execute("alter table " + schema + ".GSEANS drop column RECSUMS");
        q.execute("insert into " + schema +
                  ".GSEANS (ID_NODE, SEANS, SUMS) values (1, 1, 'AAAAAAAAAAAAAAAA')");
        // The clerk was deleted, and another user, by a delete that left their key permissions.
        clerksOldKey = testdb::demoKeyId(*s, QStringLiteral("oper"));
        ASSERT_FALSE(clerksOldKey.isEmpty());
        for (const char *table : {"URIGHT", "UVISA", "USERROLE", "USERS"})
            q.execute(QStringLiteral("delete from %1.%2 where USERNICK = 'oper'")
                          .arg(schema, QLatin1String(table)));
        q.execute("insert into " + schema +
                  ".NSIGN (KEYID, ID_SCRYPTOSYS, USERNICK) select "
                  "'gone-1', ID_SCRYPTOSYS, 'ivanov' from " +
                  schema + ".SCRYPTOSYS");
        controllersKeys = count(*s, "NSIGN", "USERNICK = 'kontr'");
        // The security officer held the administrator flag beside his right 10.
        q.execute("update " + schema + ".USERS set SEEK = 1 where USERNICK = 'security'");
        if (testdb::postgresLane()) {
            // PAROL as long as an MD5 digest, as an older installation made it.
            q.execute("update " + schema + ".USERS set PAROL = '" + Md5Hex("x") + "'");
            q.execute("alter table " + schema + ".USERS alter column PAROL type varchar(32)");
            // A watched item's login shorter than a login, as an older installation made it.
            q.execute("alter table " + schema + ".SETUPU alter column USERNICK type varchar(30)");
        }
        s->commit();
    }
    server::InstallOptions upgrade = home.options();
    upgrade.upgrade = true;
    upgrade.adminPassword.clear(); // the administrator exists: no password is asked
    upgrade.documents = -1;
    const server::InstallResult r = server::install(upgrade);
    EXPECT_TRUE(r.upgraded);

    auto s = home.open(home.path("inst"));
    EXPECT_TRUE(db::Dictionary(*s).tableExists("NMKEY"));
    EXPECT_EQ(db::Dictionary(*s).indexColumns("NFORM_CODE"), QStringList{"CODE"});
    EXPECT_EQ(db::Dictionary(*s).indexColumns("PAYM_STATE"),
              (QStringList{"ID_SSTATE", "PRIORITY", "CURRSTATEDATE", "ID_PAYM"}));
    bool color = false;
    for (const db::ColumnInfo &c : db::Dictionary(*s).columns("NFORM"))
        color = color || (c.name == "CCOLOR" && c.type == "NUMBER");
    EXPECT_TRUE(color);
    EXPECT_EQ(count(*s, "NFORM", "CCOLOR = 0"), count(*s, "NFORM"));
    QStringList journal;
    for (const db::ColumnInfo &c : db::Dictionary(*s).columns("GSEANS"))
        journal << c.name;
    EXPECT_TRUE(journal.contains("ACKS") && journal.contains("COUNTREC") &&
                journal.contains("RECSUMS"))
        << journal.join(' ').toStdString();
    EXPECT_EQ(count(*s, "GSEANS", "ACKS is null and COUNTREC is null and RECSUMS is null"), 1);
    EXPECT_EQ(count(*s, "SRIGHT", "CODE = 170"), 1);
    EXPECT_EQ(count(*s, "URIGHT", "USERNICK = 'admin'"), count(*s, "SRIGHT"));
    EXPECT_EQ(count(*s, "PAYM"), 3);
    // The priority's default is gone, every stored priority kept: a payment stored from now on
    // without one has none.
    EXPECT_EQ(count(*s, "PAYM", "PRIORITY = 5"), 1);
    EXPECT_EQ(count(*s, "PAYM", "PRIORITY = 0"), 1);
    EXPECT_EQ(count(*s, "PAYM", "PRIORITY is null"), 1);
    for (const db::ColumnInfo &c : db::Dictionary(*s).columns("PAYM")) {
        if (c.name == "PRIORITY") {
            EXPECT_EQ(c.defaultValue, QString());
        }
    }
    db::Query(*s).execute("insert into " + s->schema() +
                          ".PAYM (ID_NFORM, ID_SSTATE, AMOUNT) select ID_NFORM, ID_SSTATE, 1 "
                          "from " +
                          s->schema() + ".PAYM where PRIORITY = 5");
    EXPECT_EQ(count(*s, "PAYM", "PRIORITY is null"), 2);
    s->rollback();
    EXPECT_EQ(count(*s, "USERS"), 4);
    // The permissions of users no longer there are gone: the clerk the upgrade made again has
    // the new key it made him, not his predecessor's; the controller keeps his.
    const QString clerksKey = testdb::demoKeyId(r, QStringLiteral("oper"));
    EXPECT_FALSE(clerksKey.isEmpty());
    EXPECT_NE(clerksKey, clerksOldKey);
    EXPECT_EQ(count(*s, "NSIGN", "USERNICK = 'oper'"), 1);
    EXPECT_EQ(testdb::demoKeyId(*s, QStringLiteral("oper")), clerksKey);
    EXPECT_EQ(count(*s, "NSIGN", "USERNICK = 'ivanov'"), 0);
    EXPECT_EQ(count(*s, "NSIGN", "USERNICK = 'kontr'"), controllersKeys);
    EXPECT_GT(controllersKeys, 0);
    // His right alone makes him a user administrator now; the flag stays the administrator's.
    EXPECT_EQ(count(*s, "USERS", "SEEK <> 0"), 1);
    EXPECT_EQ(count(*s, "USERS", "SEEK <> 0 and USERNICK = 'admin'"), 1);
    for (const db::ColumnInfo &c : db::Dictionary(*s).columns("USERS")) {
        if (c.name == "PAROL" && testdb::postgresLane()) {
            EXPECT_EQ(c.length, 255); // long enough for a salted digest
        }
    }
    for (const db::ColumnInfo &c : db::Dictionary(*s).columns("SETUPU")) {
        if (c.name == "USERNICK" && testdb::postgresLane()) {
            EXPECT_EQ(c.length, 32); // as long as a login
        }
    }
    // The number column the upgrade added refuses a text as a column made with the table does.
    try {
        db::Query(*s, "update " + s->schema() + ".NFORM set CCOLOR = 'abc'").execute();
        ADD_FAILURE() << "a text was stored in NFORM.CCOLOR";
    } catch (const db::DbError &e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("Значение ")) &&
                    e.message().endsWith(QStringLiteral(" не является числом")))
            << e.message().toStdString();
    }
    s->rollback();
}

// Two demo installations that exchange have their own node codes: the documents of each are
// numbered under its own, also those an upgrade adds later.
TEST(Install, OwnNodeCodeNumbersTheDemoDocuments) {
    servertest::Home home;
    server::InstallOptions o = home.options();
    o.ownNode = 7;
    server::install(o);
    server::InstallOptions upgrade = home.options();
    upgrade.upgrade = true;
    upgrade.adminPassword.clear();
    upgrade.documents = 2;
    server::install(upgrade);

    auto s = home.open(home.path("inst"));
    db::Query q(*s);
    EXPECT_EQ(
        q.scalar("select VALUE from " + s->schema() + ".SETUP where NAME = 'OWNNODE'").toString(),
        "7");
    EXPECT_EQ(count(*s, "PAYM"), 5);
    EXPECT_EQ(count(*s, "PAYM", "NODEID = 7"), 5);
}

TEST(Install, BadInputLeavesNothingBehind) {
    servertest::Home home;
    const struct {
        QString database;
        QString expected;
    } cases[] = {
        {"postgresql://tarv@127.0.0.1:1/postgres", "Не удалось открыть базу данных"},
        {"mysql://host/db", "Неверный адрес базы данных"},
        {"/nonexistent-tarv-dir/sub/x.db", "Каталог базы данных"},
        {home.path(""), "недоступен для чтения"},
    };
    for (const auto &c : cases) {
        server::InstallOptions o = home.options("bad");
        o.database = c.database;
        const QString message = messageOf([&] { server::install(o); });
        EXPECT_TRUE(message.contains(c.expected)) << message.toStdString();
        EXPECT_FALSE(QFileInfo::exists(home.path("bad"))) << c.database.toStdString();
    }

    server::InstallOptions noPassword = home.options("bad");
    noPassword.adminPassword.clear();
    EXPECT_EQ(messageOf([&] { server::install(noPassword); }), "пароль не спрашивать");
    EXPECT_FALSE(QFileInfo::exists(home.path("bad")));
}

// No address shows its password, whatever its form; schema names the backend keeps or SQL
// reserves are refused with a message that says why.
TEST(Install, BadUriAndSchemaNamesAreRefusedClearly) {
    servertest::Home home;
    const struct {
        const char *uri, *expected;
    } uris[] = {
        {"postgresql://tarv:pa/ss@127.0.0.1:1/db", "Неверный адрес базы данных PostgreSQL"},
        {"postgresql://tarv:s3cr@t@127.0.0.1:1/db", "Неверный адрес базы данных PostgreSQL"},
        {"postgresql://tarv:s3cret@127.0.0.1:1/db", "Не удалось открыть базу данных"},
        {"postgres://tarv:s3cret@127.0.0.1:1/db", "Неверный адрес базы данных: postgres://tarv@"},
        {"POSTGRES://tarv:s3c/ret@127.0.0.1:1/db", "Неверный адрес базы данных: POSTGRES://tarv@"},
        {"pgsql://tarv:s3cret@127.0.0.1:1/db", "Неверный адрес базы данных: pgsql://tarv@"},
        {"postgresql:/tarv:s3cret@127.0.0.1:1/db", "Неверный адрес базы данных: postgresql:/tarv@"},
        {"postgresql:tarv:s3cret@127.0.0.1/db", "Неверный адрес базы данных: postgresql:tarv@"},
        {"mysql://host/db?user=tarv&password=s3cret",
         "Неверный адрес базы данных: mysql://host/db?user=tarv "},
        {"file://tarv:s3cret@host/x.db", "Каталог базы данных"},
        // a leading blank, a percent-encoded key, key=value texts (never taken for a file)
        {" postgresql://tarv:s3cret@127.0.0.1:1/db", "Не удалось открыть базу данных"},
        {"postgresql://tarv@127.0.0.1:1/db?pass%77ord=s3cret", "Не удалось открыть базу данных"},
        {"host=127.0.0.1 port=1 dbname=db password=s3cret", "«ключ=значение»"},
        {" password='s3 cret' host=127.0.0.1", "«ключ=значение»"},
        {"dbname=db password=s3\\ cret", "«ключ=значение»"},
    };
    for (const auto &u : uris) {
        server::InstallOptions o = home.options("bad");
        o.database = QString::fromUtf8(u.uri);
        const QString message = messageOf([&] { server::install(o); });
        EXPECT_TRUE(message.contains(QString::fromUtf8(u.expected))) << message.toStdString();
        for (const char *secret : {"pa/ss", "ss@", "s3c", "ret@", "t@t", "password", "cret"})
            EXPECT_FALSE(message.contains(QLatin1String(secret))) << message.toStdString();
        EXPECT_FALSE(QFileInfo::exists(home.path("bad"))) << u.uri;
    }
    const struct {
        const char *schema;
        const char *why;
    } names[] = {{"information_schema", "занято системой"},
                 {"public", "занято системой"},
                 {" Public ", "занято системой"},
                 {"pg_catalog", "занято системой"},
                 {"ORDER", "зарезервированное слово"},
                 {"1abc", "латинские буквы"},
                 {"Схема", "латинские буквы"}};
    for (const auto &n : names) {
        server::InstallOptions o = home.options("bad");
        o.schema = n.schema;
        const QString message = messageOf([&] { server::install(o); });
        EXPECT_TRUE(message.startsWith("Недопустимое имя схемы")) << message.toStdString();
        EXPECT_TRUE(message.contains(n.why)) << message.toStdString();
        EXPECT_EQ(message.count("Недопустимое"), 1);
        EXPECT_FALSE(QFileInfo::exists(home.path("bad")));
    }
}

// A password written as a percent-encoded parameter, behind a leading blank, reaches neither
// tarvolt.ini nor what the installer reports; the installation opens without it.
TEST(Install, APasswordParameterIsKeptOutOfTheInstallation) {
    servertest::Home home;
    server::InstallOptions o = home.options();
    const QString plain = o.database.isEmpty() ? QDir(o.dir).filePath("tarvolt.db") : o.database;
    o.database = QLatin1Char(' ') + plain;
    if (testdb::postgresLane())
        o.database += (plain.contains(u'?') ? QStringLiteral("&") : QStringLiteral("?")) +
                      QStringLiteral("pass%77ord=s3cret");
    const server::InstallResult r = server::install(o);
    EXPECT_EQ(r.database, plain);
    EXPECT_EQ(r.passwordOmitted, testdb::postgresLane());
    const QString ini = readAll(r.iniFile);
    EXPECT_TRUE(ini.contains("DATABASE=" + plain + "\n")) << ini.toStdString();
    EXPECT_FALSE(ini.contains("s3cret"));
    auto s = home.open(o.dir);
    EXPECT_GT(count(*s, "USERS"), 0);
}

TEST(Install, FailureHalfWayDropsWhatItMade) {
    servertest::Home home;
    server::InstallOptions o = home.options();
    // A table of the last script exists already, so the installation fails after the others.
    QDir().mkpath(o.dir);
    {
        db::Session s;
        s.open(o.database.isEmpty() ? QDir(o.dir).filePath("tarvolt.db") : o.database, o.schema);
        db::Query(s, "create table " + s.schema() + ".NMKEY (A numeric)").execute();
        s.commit();
    }
    const QString message = messageOf([&] { server::install(o); });
    EXPECT_TRUE(message.startsWith("Установка не создана: ")) << message.toStdString();
    EXPECT_TRUE(message.contains("80_admin.sql"));

    EXPECT_FALSE(QFileInfo::exists(QDir(o.dir).filePath("tarvolt.ini")));
    for (const QString &d : server::demoDirectories(o.dir))
        EXPECT_FALSE(QFileInfo::exists(d)) << d.toStdString();
    db::Session s;
    s.open(o.database.isEmpty() ? QDir(o.dir).filePath("tarvolt.db") : o.database, o.schema);
    EXPECT_EQ(db::Dictionary(s).tables(), QStringList{"NMKEY"});
}

// A password the digest cannot take, found while the rows are being written, fails the
// installation with its reason and takes back everything it made.
TEST(Install, AnUnusablePasswordFailsTheInstallationWhole) {
    for (const char *nick : {"admin", "kontr"}) {
        servertest::Home home;
        server::InstallOptions o = home.options();
        const QString unusable = QStringLiteral("пароль密");
        if (QLatin1String(nick) == QLatin1String("admin"))
            o.adminPassword = unusable;
        else
            o.userPasswords.insert(QLatin1String(nick), unusable);
        EXPECT_EQ(messageOf([&] { server::install(o); }),
                  "Установка не создана: Пароль администратора содержит недопустимые символы")
            << nick;
        EXPECT_FALSE(QFileInfo::exists(o.dir)) << nick;
        if (testdb::postgresLane()) {
            db::Session s;
            s.open(o.database, o.schema);
            EXPECT_EQ(db::Dictionary(s).tables(), QStringList{}) << nick;
        }
    }
}

// The installer killed at any moment leaves either nothing that stops a plain re-run or a
// complete installation; the re-run without --upgrade then succeeds, with every macro module
// whole.
TEST(Install, KilledAtAnyMomentReRunSucceeds) {
    const QString program =
        QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath() + "/tarvoltine-install";
    if (!QFileInfo(program).isExecutable())
        GTEST_SKIP() << "tarvoltine-install is not built";
    servertest::Home home;
    const int delays[] = {20, 60, 120, 250, 500, 900, 1600};
    int complete = 0;
    // The macro modules of each installation, the same whole files as those of the first.
    QMap<QString, QByteArray> firstMacros;
    const auto checkMacros = [&](const QString &dir) {
        QMap<QString, QByteArray> macros;
        const QDir macroDir(QDir(dir).filePath("Macro"));
        for (const QString &name : macroDir.entryList(QDir::Files)) {
            QFile f(macroDir.filePath(name));
            EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
            macros.insert(name, f.readAll());
        }
        EXPECT_FALSE(macros.isEmpty());
        if (firstMacros.isEmpty())
            firstMacros = macros;
        EXPECT_EQ(macros, firstMacros);
    };
    for (int i = 0; i < int(std::size(delays)); ++i) {
        SCOPED_TRACE(delays[i]);
        server::InstallOptions o = home.options(QStringLiteral("kill%1").arg(i));
        o.schema = (o.schema.isEmpty() ? QStringLiteral("KILL") : o.schema.left(24) + "K") +
                   QString::number(i); // on PostgreSQL a schema of this test's own
        QStringList args{o.dir,           "--schema",         o.schema, "--admin-password",
                         o.adminPassword, "--demo-documents", "3000"};
        if (!o.database.isEmpty())
            args << "--database" << o.database;
        QProcess p;
        p.start(program, args);
        ASSERT_TRUE(p.waitForStarted());
        if (p.waitForFinished(delays[i]))
            ++complete;
        p.kill();
        p.waitForFinished();
        if (server::hasInstallation(o.dir)) {
            auto s = home.open(o.dir);
            EXPECT_GT(count(*s, "PAYM"), 0);
            checkMacros(o.dir);
            continue;
        }
        o.documents = 3;
        const QString message = messageOf([&] { server::install(o); });
        EXPECT_TRUE(message.isEmpty()) << message.toStdString();
        ASSERT_TRUE(server::hasInstallation(o.dir));
        auto s = home.open(o.dir);
        EXPECT_GT(count(*s, "USERS"), 0);
        checkMacros(o.dir);
    }
    EXPECT_LT(complete, int(std::size(delays))); // at least one run was really cut short
}

// The upgrade killed at any moment, again and again on one installation, leaves it as it was or
// complete: the same command run again completes it, tarvolt.ini stays as it was, and what its
// users entered stays.
TEST(Install, UpgradeKilledAtAnyMomentReRunCompletesIt) {
    const QString program =
        QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath() + "/tarvoltine-install";
    if (!QFileInfo(program).isExecutable())
        GTEST_SKIP() << "tarvoltine-install is not built";
    servertest::Home home;
    server::InstallOptions o = home.options();
    o.documents = 3;
    server::install(o);
    const QString iniFile = QDir(o.dir).filePath("tarvolt.ini");
    const QString ini = readAll(iniFile);
    const QString owner = QStringLiteral("Филиал № 7");
    {
        auto s = home.open(o.dir);
        db::Query q(*s, "update " + s->schema() + ".SETUP set VALUE = :V where NAME = 'OWNNAME'");
        q.bind("V", owner);
        q.execute();
        s->commit();
    }
    constexpr int Documents = 400;
    QStringList args{o.dir, "--upgrade", "--demo-documents", QString::number(Documents)};
    if (!o.database.isEmpty())
        args << "--database" << o.database << "--schema" << o.schema;
    const int delays[] = {20, 90, 250, 600, 1200};
    qint64 payments = 3;
    int cut = 0;
    for (const int delay : delays) {
        SCOPED_TRACE(delay);
        {
            // What the upgrade makes again.
            auto s = home.open(o.dir);
            db::Query(*s).execute("drop table " + s->schema() + ".NMKEY");
            s->commit();
        }
        QProcess p;
        p.start(program, args);
        ASSERT_TRUE(p.waitForStarted());
        if (!p.waitForFinished(delay))
            ++cut;
        p.kill();
        p.waitForFinished();

        QProcess again;
        again.start(program, args);
        ASSERT_TRUE(again.waitForFinished(120000));
        EXPECT_EQ(again.exitCode(), 0) << again.readAllStandardOutput().toStdString()
                                       << again.readAllStandardError().toStdString();
        EXPECT_EQ(readAll(iniFile), ini);
        auto s = home.open(o.dir);
        EXPECT_TRUE(db::Dictionary(*s).tableExists("NMKEY"));
        EXPECT_EQ(count(*s, "USERS"), 4);
        EXPECT_EQ(count(*s, "SETUP", "NAME = 'OWNNAME'"), 1);
        EXPECT_EQ(db::Query(*s)
                      .scalar("select VALUE from " + s->schema() + ".SETUP where NAME = 'OWNNAME'")
                      .toString(),
                  owner);
        // The killed run added its documents whole or not at all, the run again its own.
        const qint64 now = count(*s, "PAYM");
        EXPECT_TRUE(now == payments + Documents || now == payments + 2 * Documents) << now;
        payments = now;
        s->rollback();
    }
    EXPECT_GT(cut, 0); // at least one run was really cut short
}

// The installer program gives each demo user the password it was told or a random one it
// prints once, and names each signing key by its user and a tag of its own.
TEST(Install, ProgramPrintsTheUsersPasswordsItMadeAndTheirKeys) {
    const QString program =
        QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath() + "/tarvoltine-install";
    if (!QFileInfo(program).isExecutable())
        GTEST_SKIP() << "tarvoltine-install is not built";
    servertest::Home home;
    const server::InstallOptions o = home.options();
    QStringList args{o.dir,
                     "--schema",
                     o.schema,
                     "--admin-password",
                     o.adminPassword,
                     "--user-password",
                     "oper=Опер-1",
                     "--demo-documents",
                     "0"};
    if (!o.database.isEmpty())
        args << "--database" << o.database;
    QProcess p;
    p.start(program, args);
    ASSERT_TRUE(p.waitForFinished(120000));
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    ASSERT_EQ(p.exitCode(), 0) << out.toStdString() << p.readAllStandardError().toStdString();

    auto s = home.open(o.dir);
    const auto digest = [&](const QString &nick) {
        return db::Query(*s)
            .scalar("select PAROL from " + s->schema() + ".USERS where USERNICK = '" + nick + "'")
            .toString();
    };
    EXPECT_FALSE(out.contains("Пароль пользователя oper:")) << out.toStdString();
    EXPECT_TRUE(PasswordMatches("Опер-1", digest("oper")));
    for (const char *nick : {"kontr", "security"}) {
        const QString password =
            out.section(QString("Пароль пользователя %1: ").arg(QLatin1String(nick)), 1)
                .section('\n', 0, 0);
        EXPECT_EQ(password.size(), 12) << out.toStdString();
        EXPECT_TRUE(PasswordMatches(password, digest(nick))) << nick;
        EXPECT_FALSE(PasswordMatches(o.adminPassword, digest(nick))) << nick;
    }
    for (const char *nick : {"admin", "oper", "kontr"}) {
        const QString keyId =
            out.section(QString("Ключ подписи пользователя %1: ").arg(QLatin1String(nick)), 1)
                .section(' ', 0, 0);
        EXPECT_TRUE(keyId.startsWith(QString(nick) + '.')) << out.toStdString();
        EXPECT_EQ(count(*s, "NSIGN", "KEYID = '" + keyId + "' and USERNICK = '" + nick + "'"), 1);
    }
    EXPECT_FALSE(out.contains("Ключ подписи пользователя security")) << out.toStdString();
    EXPECT_EQ(db::Query(*s)
                  .scalar("select VALUE from " + s->schema() + ".SETUP where NAME = 'NEEDCHKKEY'")
                  .toString(),
              "1");
}
