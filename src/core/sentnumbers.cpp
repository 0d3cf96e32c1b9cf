// The record of the highest payment key that has left the installation, and the payments'
// numbering moved on above it when the database went back to an older copy.
#include "sentnumbers.h"

#include "apperror.h"
#include "db/address.h"
#include "db/dialect.h"
#include "db/session.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

QString SentNumbersFile;

namespace {

const QString PaymentKeys = QStringLiteral("SEQUENCE_PAYM");

// The file's lines: the database, the schema and the highest key, each "NAME=value".
QByteArray recordText(const QString &database, const QString &schema, qint64 highest) {
    return QStringLiteral("DATABASE=%1\nSHEMA=%2\nPAYM=%3\n")
        .arg(db::databaseWithoutPassword(database.trimmed()), schema.toUpper())
        .arg(highest)
        .toUtf8();
}

} // namespace

qint64 RecordedSentPayments(const QString &file, const QString &database, const QString &schema) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    QString base, shema;
    qint64 highest = 0;
    for (const QByteArray &raw : f.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0)
            continue;
        const QString name = line.left(eq), value = line.mid(eq + 1);
        if (name == u"DATABASE")
            base = value;
        else if (name == u"SHEMA")
            shema = value;
        else if (name == u"PAYM")
            highest = value.toLongLong();
    }
    return base == db::databaseWithoutPassword(database.trimmed()) && shema == schema.toUpper()
               ? qMax<qint64>(highest, 0)
               : 0;
}

void RecordSentPayments(const QString &file, const QString &database, const QString &schema,
                        qint64 highest) {
    if (highest <= RecordedSentPayments(file, database, schema))
        return;
    QSaveFile f(file);
    if (!f.open(QIODevice::WriteOnly) || !f.setPermissions(QFile::ReadOwner | QFile::WriteOwner) ||
        f.write(recordText(database, schema, highest)) < 0 || !f.commit())
        throw AppError(QStringLiteral("Не удалось записать файл %1 (%2): документы не "
                                      "отправлены")
                           .arg(QFileInfo(file).absoluteFilePath(), f.errorString()));
}

qint64 ContinuePaymentNumbering(db::Session &session, const QString &file,
                                const QString &database) {
    const qint64 highest = RecordedSentPayments(file, database, session.schema());
    if (highest <= 0 || !session.dialect().raiseSequence(session, PaymentKeys, highest))
        return 0;
    return highest + 1;
}
