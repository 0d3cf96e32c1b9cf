// What the layer shows of a database address, and the modes of the SQLite files it makes.
#include "db/address.h"
#include "db/ddl.h"
#include "db/query.h"
#include "db/session.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

TEST(DatabaseAddress, ShowsNoPasswordInAnyForm) {
    const struct {
        const char *given, *shown;
    } cases[] = {
        {"postgresql://tarv:s3cret@host:5432/db", "postgresql://tarv@host:5432/db"},
        {"postgres://tarv:s3cret@host/db", "postgres://tarv@host/db"},
        {"pgsql://tarv:s3cret@host/db", "pgsql://tarv@host/db"},
        {"postgresql:/tarv:s3cret@host/db", "postgresql:/tarv@host/db"},
        {"postgresql:tarv:s3cret@host/db", "postgresql:tarv@host/db"},
        // a password holding '@', '/' or ':' unencoded
        {"postgresql://tarv:s3:c/r@t@host/db", "postgresql://tarv@host/db"},
        {"postgresql://host/db?user=tarv&password=s3cret", "postgresql://host/db?user=tarv"},
        {"postgresql://host/db?PASSWORD=s3cret&sslmode=require",
         "postgresql://host/db?sslmode=require"},
        {"postgresql://tarv@host:5432/db?password=a@b", "postgresql://tarv@host:5432/db"},
        {"postgresql://tarv@host/db", "postgresql://tarv@host/db"},
        // a leading blank, percent-encoded keys and separators of every kind
        {" postgresql://tarv:s3cret@host/db", "postgresql://tarv@host/db"},
        {"postgresql://tarv@host/db?pass%77ord=s3cret", "postgresql://tarv@host/db"},
        {"postgresql://host/db?sslmode=require&%70%61%73%73%77%6F%72%64=s3cret;user=tarv",
         "postgresql://host/db?sslmode=require&user=tarv"},
        {"postgresql://host/db?user=tarv&Pass%57ord=s3cret#x", "postgresql://host/db?user=tarv#x"},
        // key=value connection texts, the value bare, quoted, or quoted and never closed
        {"host=h dbname=d password=s3cret user=u", "host=h dbname=d user=u"},
        {"  password = 's3 cr\\'et' host=h", "host=h"},
        {"host=h PASSWORD='s3cret", "host=h"},
        {"/srv/tarv/tarvolt.db", "/srv/tarv/tarvolt.db"},
        {"file:tarvolt.db?mode=rwc", "file:tarvolt.db?mode=rwc"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(db::databaseWithoutPassword(QString::fromUtf8(c.given)).toStdString(), c.shown)
            << c.given;
}

int modeOf(const QString &path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

TEST(SqliteFiles, ANewDatabaseAndItsLogAreTheOwnersOnly) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const mode_t saved = ::umask(022);
    {
        db::Session s;
        s.open(dir.filePath("new.db"), "TARV");
        db::applyDdl(s, "CREATE TABLE T (A NUMBER, PRIMARY KEY (A));\n");
        db::Query(s, "INSERT INTO TARV.T (A) VALUES (1)").execute();
        s.commit();
        const QStringList files = QDir(dir.path()).entryList({"new.db*"}, QDir::Files);
        EXPECT_GE(files.size(), 2) << files.join(' ').toStdString(); // the log beside it
        for (const QString &f : files)
            EXPECT_EQ(modeOf(dir.filePath(f)), 0600) << f.toStdString();
    }
    ::umask(saved);
}

} // namespace
