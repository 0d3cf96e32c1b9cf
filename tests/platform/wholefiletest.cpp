// Files written whole: the new content takes the place of the old one only once it is all on
// disk; a write that fails leaves the old file as it was and nothing beside it, and a link or a
// second name is written where it points.
#include "wholefile.h"
#include "sizelimit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs wholefile::write in a fresh temporary directory for each table row, then compares the
// reported stage and error, the contents of two file names and the directory listing. Each row
// gives the starting files, the path to write and, if wanted, a file size limit that makes the
// write fail part way. A separate test checks the permission bits after an overwrite. The helpers
// go through QFile, so the expected contents do not depend on the writer being tested, and a file
// that cannot be opened reads as "(none)".
QByteArray readAll(const QString &file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(none)");
}

// ASSERT_TRUE needs a function returning void and leaves only this helper, so the caller runs on
// after a failure here.
void writePlain(const QString &file, const QByteArray &bytes) {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The bytes are flushed when f is destroyed at the closing brace, before the caller goes on.
    f.write(bytes);
}

} // namespace

TEST(WholeFile, WritesOverPlainFilesLinksAndSecondNamesAndKeepsTheOldOneOnFailure) {
    using wholefile::Stage;
    const auto plain = [](const QDir &d) { writePlain(d.filePath("target"), "old"); };
    const auto nothing = [](const QDir &) {};
    const struct {
        const char *what;
        std::function<void(const QDir &)> before; // what the directory holds
        const char *path;                         // written, in the directory
        std::size_t sizeLimit;                    // 0: none
        Stage stage;
        int error;
        QByteArray target, other; // "target" and "other" afterwards ("(none)": missing)
        QStringList files;        // the directory afterwards
    } cases[] = {
        {"a new file", nothing, "target", 0, Stage::Done, 0, "new", "(none)", {"target"}},
        {"over a plain file", plain, "target", 0, Stage::Done, 0, "new", "(none)", {"target"}},
        {"through a symbolic link",
         [](const QDir &d) {
             writePlain(d.filePath("other"), "old");
             // The link text is relative, so it resolves against the link's own directory and
             // "target" leads to "other" beside it.
             ASSERT_EQ(::symlink("other", QFile::encodeName(d.filePath("target"))), 0);
         },
         "target",
         0,
         Stage::Done,
         0,
         "new",
         "new",
         {"other", "target"}},
        {"a file with a second name",
         [](const QDir &d) {
             writePlain(d.filePath("other"), "old");
             // Both names share one inode. Renaming a new file over "target" would leave "old"
             // under "other", so expecting "new" under both names proves the shared file itself
             // was rewritten.
             ASSERT_EQ(::link(QFile::encodeName(d.filePath("other")),
                              QFile::encodeName(d.filePath("target"))),
                       0);
         },
         "target",
         0,
         Stage::Done,
         0,
         "new",
         "new",
         {"other", "target"}},
        {"a full disk over a file",
         plain,
         "target",
         2,
         Stage::Write,
         EFBIG,
         "old",
         "(none)",
         {"target"}},
        {"a full disk, no file yet",
         nothing,
         "target",
         2,
         Stage::Write,
         EFBIG,
         "(none)",
         "(none)",
         {}},
        {"into a missing directory",
         nothing,
         "missing/target",
         0,
         Stage::Create,
         ENOENT,
         "(none)",
         "(none)",
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir tmp;
        ASSERT_TRUE(tmp.isValid());
        const QDir dir(tmp.path());
        c.before(dir);
        const std::string path = QFile::encodeName(dir.filePath(c.path)).toStdString();
        wholefile::Outcome outcome;
        {
            // The limit object lives only in this block and is destroyed before the results are
            // read back.
            std::optional<FileSizeLimit> limit;
            // Zero leaves the optional empty. With a limit of 2, the three bytes of "new" do not
            // fit, and the rows expect Stage::Write with EFBIG.
            if (c.sizeLimit)
                limit.emplace(c.sizeLimit);
            outcome = wholefile::write(path, "new");
        }
        EXPECT_EQ(outcome.stage, c.stage);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(readAll(dir.filePath("target")), c.target);
        EXPECT_EQ(readAll(dir.filePath("other")), c.other);
        // Entries come sorted by name, so the expected lists must be in that order: "other" before
        // "target".
        EXPECT_EQ(dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System), c.files);
    }
}

// A file written over keeps its mode.
TEST(WholeFile, AFileWrittenOverKeepsItsMode) {
    QTemporaryDir tmp;
    const QString target = tmp.path() + QStringLiteral("/target");
    writePlain(target, "old");
    // 0640 is neither the 0600 of a typical temporary file nor the 0644 of a usual new one, so a
    // mode that was not carried over shows up.
    ASSERT_EQ(::chmod(QFile::encodeName(target), 0640), 0);
    ASSERT_TRUE(wholefile::write(QFile::encodeName(target).toStdString(), "new"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(target), &st), 0);
    // st_mode also holds the file type; the mask turns 0100640 into 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(readAll(target), QByteArray("new"));
}
