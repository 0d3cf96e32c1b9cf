// The record of the highest payment key that has left the installation and of the sessions sent
// to each node: what it keeps, for which database, and a record that cannot be written.
#include "coretest.h"

#include "core/apperror.h"
#include "core/sentnumbers.h"

#include <QFile>
#include <QTemporaryDir>

namespace {

TEST(SentNumbers, KeepsTheHighestKeyOfItsOwnDatabase) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("tarvolt.sent"));
    const QString pg = QStringLiteral("postgresql://tarv:s3cret@127.0.0.1:5432/bank");
    EXPECT_EQ(RecordedSentPayments(file, pg, QStringLiteral("TARV")), 0);
    RecordSentPayments(file, pg, QStringLiteral("tarv"), 120);
    RecordSentPayments(file, pg, QStringLiteral("TARV"), 90); // lower: not recorded
    struct Case {
        QString database, schema;
        qint64 recorded;
    };
    const Case cases[] = {
        {pg, QStringLiteral("TARV"), 120},
        {QStringLiteral("postgresql://tarv@127.0.0.1:5432/bank"), QStringLiteral("Tarv"), 120},
        {QStringLiteral("postgresql://tarv:s3cret@127.0.0.1:5432/other"), QStringLiteral("TARV"),
         0},
        {pg, QStringLiteral("TARV2"), 0},
        {QStringLiteral("/srv/tarv/tarvolt.db"), QStringLiteral("TARV"), 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(RecordedSentPayments(file, c.database, c.schema), c.recorded)
            << c.database.toStdString() << ' ' << c.schema.toStdString();
    // The sessions sent to each node are kept beside the payments' key, each record of its own.
    RecordSentSessions(file, pg, QStringLiteral("TARV"), 2, 7);
    RecordSentSessions(file, pg, QStringLiteral("TARV"), 3, 4);
    RecordSentSessions(file, pg, QStringLiteral("TARV"), 2, 5); // lower: not recorded
    RecordSentPayments(file, pg, QStringLiteral("TARV"), 130);
    EXPECT_EQ(RecordedSentSessions(file, pg, QStringLiteral("TARV"), 2), 7);
    EXPECT_EQ(RecordedSentSessions(file, pg, QStringLiteral("TARV"), 3), 4);
    EXPECT_EQ(RecordedSentSessions(file, pg, QStringLiteral("TARV"), 5), 0);
    EXPECT_EQ(RecordedSentSessions(file, pg, QStringLiteral("TARV2"), 2), 0);
    EXPECT_EQ(RecordedSentPayments(file, pg, QStringLiteral("TARV")), 130);
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    EXPECT_FALSE(text.contains("s3cret")) << text.toStdString();
    EXPECT_EQ(f.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

    const QString nowhere = dir.filePath(QStringLiteral("missing/tarvolt.sent"));
    try {
        RecordSentPayments(nowhere, pg, QStringLiteral("TARV"), 1);
        FAIL() << "recorded into a missing directory";
    } catch (const AppError &e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("Не удалось записать файл ") + nowhere))
            << e.message().toStdString();
    }
}

} // namespace
