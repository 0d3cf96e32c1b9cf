// The record of the highest payment key that has left the installation and of the highest
// session sent to each node, and the payments' numbering moved on above it when the database
// went back to an older copy.
#include "sentnumbers.h"

#include "apperror.h"
#include "db/address.h"
#include "db/dialect.h"
#include "db/session.h"

#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMap>
#include <QSaveFile>
#include <limits>
#include <mutex>

// A small text file keeps the highest numbers sent, and they go up only. Recording takes the
// mutex, then the lock file, reads the file again, merges the one new value and replaces the file
// whole. It belongs before the sending, since its errors tell the user that nothing was sent.
// Reading goes through the same parser without a lock, and ContinuePaymentNumbering uses the
// recorded payment key to raise the database sequence.
QString SentNumbersFile;

namespace {

const QString PaymentKeys = QStringLiteral("SEQUENCE_PAYM");
const QString Payments = QStringLiteral("PAYM");

// Node 7 has its value under "SEANS7", beside the payments' "PAYM" in the same file.
QString sessionsOf(qint32 nodeCode) {
    return QStringLiteral("SEANS%1").arg(nodeCode);
}

// The file's lines, each "NAME=value": the database, the schema, the highest payment key and
// the highest session of each node. Values of another database or schema are none of this one.
using Values = QMap<QString, QString>;

// A file that is missing, cannot be opened or belongs to another database or schema reads as
// empty. The next record then starts from nothing and replaces what the file held.
Values readValues(const QString &file, const QString &database, const QString &schema) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    Values values;
    for (const QByteArray &raw : f.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        const qsizetype eq = line.indexOf(u'=');
        // The first '=' splits the line, so a database string with '=' inside stays whole; blank
        // lines and lines without a name are skipped.
        if (eq > 0)
            values.insert(line.left(eq), line.mid(eq + 1));
    }
    if (values.value(QStringLiteral("DATABASE")) !=
            db::databaseWithoutPassword(database.trimmed()) ||
        values.value(QStringLiteral("SHEMA")) != schema.toUpper())
        return {};
    return values;
}

qint64 recorded(const QString &file, const QString &database, const QString &schema,
                const QString &name) {
    // A missing or unreadable number counts as 0, and a negative one is raised to 0.
    return qMax<qint64>(readValues(file, database, schema).value(name).toLongLong(), 0);
}

// Threads of one program and the programs of one installation record one at a time.
std::mutex recording;

void record(const QString &file, const QString &database, const QString &schema,
            const QString &name, qint64 highest, const QString &notDone) {
    // A quick look without the lock: recorded values do not go down, so a file that already covers
    // the number needs no writing.
    if (highest <= recorded(file, database, schema, name))
        return;
    // The mutex covers the threads of this program, the lock file below the other programs; both
    // are held until the new file is in place.
    const std::lock_guard g(recording);
    const QString failed = QStringLiteral("Не удалось записать файл %1 (%2): ") + notDone;
    QLockFile lock(file + QStringLiteral(".lock"));
    if (!lock.tryLock(10000))
        throw AppError(failed.arg(QFileInfo(file).absoluteFilePath(),
                                  lock.error() == QLockFile::LockFailedError
                                      ? QStringLiteral("файл занят другой программой")
                                      : QStringLiteral("нет доступа к каталогу")));
    // Read again under the lock, because another program may have written since the first look.
    // With 100 seen first, 120 to record and 130 written meanwhile, nothing is left to do. The
    // fresh reading also keeps the other nodes' values.
    Values values = readValues(file, database, schema);
    if (highest <= values.value(name).toLongLong())
        return;
    values.insert(name, QString::number(highest));
    QByteArray text = QStringLiteral("DATABASE=%1\nSHEMA=%2\n")
                          .arg(db::databaseWithoutPassword(database.trimmed()), schema.toUpper())
                          .toUtf8();
    // The two heading names are already in the text, so they are skipped here and do not appear
    // twice.
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        if (it.key() != u"DATABASE" && it.key() != u"SHEMA")
            text += (it.key() + u'=' + it.value() + u'\n').toUtf8();
    // QSaveFile writes to a temporary file and renames it on commit, so a failure at any step
    // leaves the old record as it was.
    QSaveFile f(file);
    if (!f.open(QIODevice::WriteOnly) || !f.setPermissions(QFile::ReadOwner | QFile::WriteOwner) ||
        f.write(text) < 0 || !f.commit())
        throw AppError(failed.arg(QFileInfo(file).absoluteFilePath(), f.errorString()));
}

} // namespace

qint64 RecordedSentPayments(const QString &file, const QString &database, const QString &schema) {
    return recorded(file, database, schema, Payments);
}

void RecordSentPayments(const QString &file, const QString &database, const QString &schema,
                        qint64 highest) {
    record(file, database, schema, Payments, highest, QStringLiteral("документы не отправлены"));
}

qint32 RecordedSentSessions(const QString &file, const QString &database, const QString &schema,
                            qint32 nodeCode) {
    // A recorded value above the 32-bit range is cut to its maximum instead of wrapping to a wrong
    // session number.
    return qint32(qMin<qint64>(recorded(file, database, schema, sessionsOf(nodeCode)),
                               std::numeric_limits<qint32>::max()));
}

void RecordSentSessions(const QString &file, const QString &database, const QString &schema,
                        qint32 nodeCode, qint32 highest) {
    record(file, database, schema, sessionsOf(nodeCode), highest,
           QStringLiteral("сеансы на узел %1 не отправлены").arg(nodeCode));
}

qint64 ContinuePaymentNumbering(db::Session &session, const QString &file,
                                const QString &database) {
    const qint64 highest = RecordedSentPayments(file, database, session.schema());
    // With nothing recorded the sequence is not touched. With 500 recorded and the sequence
    // raised, the answer is 501.
    if (highest <= 0 || !session.dialect().raiseSequence(session, PaymentKeys, highest))
        return 0;
    return highest + 1;
}
