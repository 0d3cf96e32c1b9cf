// The digest of a user's password as USERS.PAROL keeps it and its check.
#include "admin.h"

#include "core/core.h"

#include "opensslkeys.h"

#include <QStringList>
#include <future>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <optional>
#include <system_error>

namespace {

const QString Scheme = QStringLiteral("pbkdf2-sha256");
constexpr int SaltBytes = 16;
constexpr int HashBytes = 32;
// A kept digest asking for more work than this is refused rather than computed: a row written
// by hand must not hold the log-on for minutes.
constexpr qint64 MaxIterations = 10000000;

struct Parts {
    qint64 iterations = 0;
    QByteArray salt;
    QByteArray hash;
};

bool isLowerHex(const QString &text) {
    for (QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return !text.isEmpty() && text.size() % 2 == 0;
}

bool isCurrentForm(const QString &stored) {
    return stored.startsWith(Scheme + QLatin1Char('$'));
}

std::optional<Parts> parse(const QString &stored) {
    const QStringList fields = stored.split(QLatin1Char('$'));
    if (fields.size() != 4 || fields[0] != Scheme || !isLowerHex(fields[2]) ||
        !isLowerHex(fields[3]))
        return std::nullopt;
    bool ok = false;
    Parts p;
    p.iterations = fields[1].toLongLong(&ok);
    if (!ok || p.iterations < 1 || p.iterations > MaxIterations)
        return std::nullopt;
    p.salt = QByteArray::fromHex(fields[2].toLatin1());
    p.hash = QByteArray::fromHex(fields[3].toLatin1());
    return p;
}

QByteArray pbkdf2(const QByteArray &password, const QByteArray &salt, qint64 iterations,
                  int length) {
    QByteArray out(length, '\0');
    opensslkeys::pbkdf2Sha256(password.constData(), size_t(password.size()),
                              reinterpret_cast<const unsigned char *>(salt.constData()),
                              size_t(salt.size()), iterations,
                              reinterpret_cast<unsigned char *>(out.data()), size_t(length));
    return out;
}

QString format(qint64 iterations, const QByteArray &salt, const QByteArray &hash) {
    return Scheme + QLatin1Char('$') + QString::number(iterations) + QLatin1Char('$') +
           QString::fromLatin1(salt.toHex()) + QLatin1Char('$') + QString::fromLatin1(hash.toHex());
}

} // namespace

QString PasswordDigest(const QString &password, const QString &stored) {
    const QString text = password.trimmed();
    const QByteArray ansi = TextToAnsi(text);
    if (AnsiToText(ansi) != text)
        return {};
    if (stored.isEmpty()) {
        QByteArray salt(SaltBytes, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char *>(salt.data()), SaltBytes) != 1)
            throw AppError(QStringLiteral("Ошибка получения случайных чисел для пароля"));
        const qint64 iterations = PasswordIterations();
        return format(iterations, salt, pbkdf2(ansi, salt, iterations, HashBytes));
    }
    if (!isCurrentForm(stored))
        return Md5Hex(ansi);
    const std::optional<Parts> p = parse(stored);
    if (!p || p->hash.isEmpty())
        return {};
    return format(p->iterations, p->salt,
                  pbkdf2(ansi, p->salt, p->iterations, int(p->hash.size())));
}

namespace {

// The digest worked out ahead, for one check: the stored digest it was worked out against
// (empty when none was read) and the digest.
struct PreparedDigest {
    QString stored;
    QString digest;
};

// The digest is there as soon as it is worked out; the thread then lets go of what it read the
// stored digest with (finished: the thread's end).
struct PreparedCheck {
    QString password;
    std::future<PreparedDigest> digest;
    std::future<void> finished;
};

// Made after OpenSSL's own state, a digest still being worked out at the process's end is
// waited for before that state goes, as is a thread of a check already taken that is still
// letting go of its reading.
struct PreparedChecks {
    PreparedChecks() { OPENSSL_init_crypto(0, nullptr); }
    std::future<void> finishing;
    std::optional<PreparedCheck> check;
};

PreparedChecks &preparedChecks() {
    static PreparedChecks prepared;
    return prepared;
}

std::optional<PreparedCheck> &preparedCheck() {
    return preparedChecks().check;
}

// Forgets the prepared check, waiting for its thread to end.
void dropPreparedCheck() {
    preparedChecks().check.reset();
    preparedChecks().finishing = {};
}

QString checkDigest(const QString &password, const QString &stored) {
    std::optional<PreparedCheck> prepared = std::move(preparedCheck());
    preparedCheck().reset();
    if (prepared) {
        // The check goes on while the thread closes what it read with.
        preparedChecks().finishing = std::move(prepared->finished);
        if (prepared->password == password) {
            PreparedDigest ahead = prepared->digest.get();
            if (!ahead.stored.isEmpty() && ahead.stored == stored)
                return ahead.digest;
        }
    }
    return PasswordDigest(password, stored);
}

} // namespace

void PreparePasswordCheck(const QString &password, const QString &stored) {
    if (!isCurrentForm(stored)) {
        preparedCheck().reset();
        return;
    }
    PreparePasswordCheck(password, [stored] { return stored; });
}

void PreparePasswordCheck(const QString &password, std::function<QString()> readStored) {
    dropPreparedCheck();
    auto result = std::make_shared<std::promise<PreparedDigest>>();
    PreparedCheck check{password, result->get_future(), {}};
    try {
        check.finished = std::async(
            std::launch::async, [password, result, read = std::move(readStored)]() mutable {
                // A failure here leaves nothing prepared: the check reads and works out its own,
                // and meets the failure itself.
                PreparedDigest ahead;
                try {
                    const QString stored = read();
                    if (isCurrentForm(stored))
                        ahead = PreparedDigest{stored, PasswordDigest(password, stored)};
                } catch (const std::exception &) {
                }
                result->set_value(std::move(ahead));
                read = nullptr;
            });
    } catch (const std::system_error &) {
        // no thread to be had: the check works its digest out when it comes
        return;
    }
    preparedCheck() = std::move(check);
}

void DropPreparedPasswordCheck() {
    dropPreparedCheck();
}

bool PasswordMatches(const QString &password, const QString &stored) {
    if (stored.isEmpty())
        return false;
    const QByteArray digest = checkDigest(password, stored).toLatin1();
    const QByteArray kept = stored.toLatin1();
    return !digest.isEmpty() && digest.size() == kept.size() &&
           CRYPTO_memcmp(digest.constData(), kept.constData(), size_t(kept.size())) == 0;
}

bool PasswordDigestIsCurrent(const QString &stored) {
    const std::optional<Parts> p = isCurrentForm(stored) ? parse(stored) : std::nullopt;
    return p && p->iterations >= PasswordIterations();
}
