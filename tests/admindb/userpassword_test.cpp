// The digest of a user's password: its stored form, the check against new and old digests and
// the refusal of stored texts that cannot be read.
#include "admin/admin.h"
#include "core/apperror.h"
#include "core/msguser.h"
#include "core/toolsbtr.h"

#include <QRegularExpression>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace {

TEST(UserPassword, NewDigestIsSaltedPbkdf2InOneText) {
    const QString a = PasswordDigest(QStringLiteral("adminpw"));
    const QString b = PasswordDigest(QStringLiteral("adminpw"));
    const QRegularExpression form(
        QStringLiteral("^pbkdf2-sha256\\$(\\d+)\\$[0-9a-f]{32}\\$[0-9a-f]{64}$"));
    const auto m = form.match(a);
    ASSERT_TRUE(m.hasMatch()) << a.toStdString();
    EXPECT_EQ(m.captured(1).toInt(), PasswordIterations());
    EXPECT_NE(a, b); // a fresh salt each time
    EXPECT_NE(a, Md5Hex("adminpw"));
    EXPECT_TRUE(PasswordDigestIsCurrent(a));
    EXPECT_FALSE(PasswordDigestIsCurrent(Md5Hex("adminpw")));
    EXPECT_TRUE(PasswordMatches(QStringLiteral("adminpw"), a));
    EXPECT_TRUE(PasswordMatches(QStringLiteral("  adminpw "), b)); // blanks around are no part
    EXPECT_FALSE(PasswordMatches(QStringLiteral("adminPW"), a));
    EXPECT_FALSE(PasswordMatches(QString(), a));
}

TEST(UserPassword, ChecksKnownAndOldDigests) {
    // PBKDF2-HMAC-SHA256("passwd", "salt", 1): the first 32 bytes of the RFC 7914 vector.
    const QString vector =
        QStringLiteral("pbkdf2-sha256$1$73616c74$"
                       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
    EXPECT_TRUE(PasswordMatches(QStringLiteral("passwd"), vector));
    // a digest of fewer rounds than the program's is rewritten at its user's next sign-on
    EXPECT_FALSE(PasswordDigestIsCurrent(vector));
    EXPECT_EQ(PasswordDigest(QStringLiteral("passwd"), vector), vector);
    EXPECT_FALSE(PasswordMatches(QStringLiteral("passwe"), vector));
    // Many rounds and two blocks of output (RFC 7914), a password longer than the hash's block
    // and an output that ends inside its second block.
    const struct {
        const char *password, *stored;
    } vectors[] = {
        {"Password", "pbkdf2-sha256$80000$4e61436c$4ddcd8f60b98be21830cee5ef22701f9641a4418d04c04"
                     "14aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b3"
                     "97f33c8d"},
        {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxlong",
         "pbkdf2-sha256$3$73616c742d6f662d7369787465656e21$162e04f2b5b3c906466eb3bb552ada70d078cc"
         "bfd3f762351efb8ef14c20288617"},
    };
    for (const auto &v : vectors) {
        EXPECT_EQ(PasswordDigest(QLatin1String(v.password), QLatin1String(v.stored)),
                  QLatin1String(v.stored))
            << v.password;
        EXPECT_FALSE(PasswordMatches(QLatin1String(v.password).left(7), QLatin1String(v.stored)));
    }

    // An old row: the MD5 of the text in code page 1251.
    const QString old = Md5Hex(TextToAnsi(u"Пароль"));
    EXPECT_TRUE(PasswordMatches(QStringLiteral("Пароль"), old));
    EXPECT_FALSE(PasswordMatches(QStringLiteral("пароль"), old));

    // A character code page 1251 lacks gives no digest at all.
    EXPECT_TRUE(PasswordDigest(QStringLiteral("pw密")).isEmpty());
    EXPECT_FALSE(PasswordMatches(QStringLiteral("pw密"), PasswordDigest(QStringLiteral("pw"))));
}

TEST(UserPassword, StoredTextsThatCannotBeReadMatchNothing) {
    const QString hash =
        QStringLiteral("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
    const QString cases[] = {
        QString(),
        QStringLiteral("pbkdf2-sha256$0$73616c74$") + hash,
        QStringLiteral("pbkdf2-sha256$-1$73616c74$") + hash,
        QStringLiteral("pbkdf2-sha256$99999999999$73616c74$") + hash, // would hold the log-on
        QStringLiteral("pbkdf2-sha256$1$7361zz74$") + hash,
        QStringLiteral("pbkdf2-sha256$1$73616c74$"),
        QStringLiteral("pbkdf2-sha256$1$73616c74"),
        QStringLiteral("pbkdf2-sha256$1$73616c74$") + hash + QStringLiteral("$x"),
        QStringLiteral("pbkdf2-sha256$1$73616C74$") + hash.toUpper(),
    };
    for (const QString &stored : cases) {
        EXPECT_FALSE(PasswordMatches(QStringLiteral("passwd"), stored)) << stored.toStdString();
        EXPECT_FALSE(PasswordMatches(QString(), stored)) << stored.toStdString();
    }
}

// A check prepared ahead answers as one worked out on the spot: it is taken only for the same
// password and stored digest, and once.
TEST(UserPassword, APreparedCheckAnswersOnlyForItsOwnTexts) {
    const QString vector =
        QStringLiteral("pbkdf2-sha256$1$73616c74$"
                       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
    const QString other = PasswordDigest(QStringLiteral("other"));
    const QString old = Md5Hex(TextToAnsi(u"passwd"));
    const struct {
        QString preparedPassword, preparedStored, password, stored;
        bool matches;
    } cases[] = {
        {QStringLiteral("passwd"), vector, QStringLiteral("passwd"), vector, true},
        {QStringLiteral("passwd"), vector, QStringLiteral("passwe"), vector, false},
        {QStringLiteral("passwe"), vector, QStringLiteral("passwd"), vector, true},
        {QStringLiteral("passwd"), vector, QStringLiteral("passwd"), other, false},
        {QStringLiteral("other"), vector, QStringLiteral("other"), other, true},
        {QStringLiteral("passwd"), old, QStringLiteral("passwd"), old, true},
        {QStringLiteral("passwd"), vector, QStringLiteral("passwd"), QString(), false},
    };
    for (const auto &c : cases) {
        PreparePasswordCheck(c.preparedPassword, c.preparedStored);
        EXPECT_EQ(PasswordMatches(c.password, c.stored), c.matches)
            << c.password.toStdString() << " " << c.stored.toStdString();
        // taken once: the next check of the same texts works its own out
        EXPECT_EQ(PasswordMatches(c.password, c.stored), c.matches) << c.password.toStdString();
    }
    // The stored digest read on the check's own thread: whatever the reading gives, or its
    // failure, the answer is the one worked out on the spot.
    const std::function<QString()> readers[] = {
        [&] { return vector; }, [&] { return other; }, [] { return QString(); },
        []() -> QString { throw AppError(QStringLiteral("нет базы данных")); }};
    for (const auto &read : readers) {
        PreparePasswordCheck(QStringLiteral("passwd"), read);
        EXPECT_TRUE(PasswordMatches(QStringLiteral("passwd"), vector));
        PreparePasswordCheck(QStringLiteral("passwd"), read);
        EXPECT_FALSE(PasswordMatches(QStringLiteral("passwd"), other));
    }
}

// What the reading holds (a session, which stays with the thread that opened it) is let go on
// the check's own thread, and the answer does not wait for it.
TEST(UserPassword, APreparedCheckLetsGoOfItsReadingOnItsOwnThread) {
    const QString vector =
        QStringLiteral("pbkdf2-sha256$1$73616c74$"
                       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
    struct Held {
        std::thread::id read, released;
        std::promise<void> mayGo;
        std::shared_future<void> go = mayGo.get_future().share();
    };
    auto held = std::make_shared<Held>();
    // Held by the reading alone; its end waits (a while) until the answer is in.
    struct Reading {
        explicit Reading(std::shared_ptr<Held> h) : held(std::move(h)) {}
        std::shared_ptr<Held> held;
        ~Reading() {
            held->go.wait_for(std::chrono::seconds(5));
            held->released = std::this_thread::get_id();
        }
    };
    PreparePasswordCheck(QStringLiteral("passwd"),
                         [reading = std::make_shared<Reading>(held), vector] {
                             reading->held->read = std::this_thread::get_id();
                             return vector;
                         });
    EXPECT_TRUE(PasswordMatches(QStringLiteral("passwd"), vector));
    EXPECT_EQ(held->released, std::thread::id()) << "the answer waited for the reading's end";
    held->mayGo.set_value();
    DropPreparedPasswordCheck();
    EXPECT_NE(held->read, std::this_thread::get_id());
    EXPECT_EQ(held->released, held->read);
}

TEST(UserPassword, NoEnvironmentVariableLowersTheIterations) {
    qputenv("TARV_PASSWORD_ITERATIONS", "1");
    // the test program's own count, linked in; never the environment's
    EXPECT_EQ(PasswordIterations(), 1000);
    EXPECT_TRUE(PasswordDigest(QStringLiteral("x"))
                    .startsWith(QStringLiteral("pbkdf2-sha256$%1$").arg(PasswordIterations())));
    qunsetenv("TARV_PASSWORD_ITERATIONS");
}

} // namespace
