// A PostgreSQL server stopped and started again on the same address under the running program:
// the clerk is told that his action was not done, the card keeps what he typed, and the shared
// session comes back at the next action; a statement of the transaction the connection took
// with it stays refused until the rollback.
#include "demoinstall.h"

#include "db/dberror.h"
#include "db/query.h"
#include "documents/frmaket.h"

#include <QLineEdit>
#include <QProcess>
#include <QTest>

namespace {

using namespace demoinstall;

// The throw-away cluster of this suite: the lane's own is shared with the other tests.
QString clusterDir() {
    return QStringLiteral("/tmp/tarv-reconnect-%1").arg(QCoreApplication::applicationPid());
}

QString cluster(const char *command) {
    QProcess p;
    p.start(QStringLiteral(TARV_PG_CLUSTER), {QLatin1String(command), clusterDir()});
    EXPECT_TRUE(p.waitForFinished(120000)) << command;
    EXPECT_EQ(p.exitCode(), 0) << command << p.readAllStandardError().toStdString();
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

class Reconnect : public DemoInstallation<0> {
protected:
    static void SetUpTestSuite() {
        if (!testdb::postgresLane())
            return;
        home = new QTemporaryDir;
        server::InstallOptions o;
        o.dir = installDir();
        o.adminPassword = Password;
        o.userPasswords = testdb::demoUserPasswords();
        o.documents = 0;
        o.database = cluster("start");
        installed = new server::InstallResult(server::install(o));
    }
    static void TearDownTestSuite() {
        if (!testdb::postgresLane())
            return;
        cluster("stop");
        delete home;
        delete installed;
        home = nullptr;
        installed = nullptr;
    }
    void SetUp() override {
        if (!testdb::postgresLane())
            GTEST_SKIP() << "a server to lose is PostgreSQL's";
        DemoInstallation<0>::SetUp();
    }
    static void type(TfrmMaket *card, const char *column, const QString &text) {
        Field *f = card->document()->FieldByName(QStringLiteral("PAYM8") + QLatin1String(column));
        auto *edit = f ? qobject_cast<QLineEdit *>(f->Control) : nullptr;
        ASSERT_NE(edit, nullptr) << column;
        edit->setFocus();
        QTest::keyClicks(edit, text);
    }
    qint64 count(const QString &sql) {
        db::Query q(DM->OSMain, QString(sql).replace(QStringLiteral("%S"), DM->OSMain.schema()));
        q.execute();
        return q.next() ? q.field(0).toLongLong() : -1;
    }
};

const QString Lost = QStringLiteral("Связь с сервером базы данных потеряна: последнее действие не "
                                    "выполнено");

TEST_F(Reconnect, TheTypedCardSavesOnceTheServerIsBack) {
    TDM dm;
    auto form = start(QStringLiteral("oper"));
    QAction *entry = shownAction(form.get(), QStringLiteral("Ввод документов"));
    ASSERT_NE(entry, nullptr);
    entry->trigger();
    TfrmAllDoc *list = shownWindow<TfrmAllDoc>();
    ASSERT_NE(list, nullptr);
    QStringList said;
    qint64 id = 0;
    onModal<TfrmMaket>([&](TfrmMaket *card) {
        type(card, "NUMREFERDOC", QStringLiteral("733"));
        type(card, "DATEREFERDOC", QDate::currentDate().toString(QStringLiteral("dd.MM.yyyy")));
        type(card, "AMOUNT", QStringLiteral("3300"));
        type(card, "PAYERACCOUNT", QStringLiteral("40702810000000000001"));
        type(card, "RECEIVERACCOUNT", QStringLiteral("40702810000000000002"));
        cluster("halt");
        boxes.clear();
        card->Save->trigger();
        said << boxes.join(QLatin1Char('|'));
        // Still away: the next try says the same and keeps the card.
        boxes.clear();
        card->Save->trigger();
        said << boxes.join(QLatin1Char('|'));
        cluster("resume");
        boxes.clear();
        card->Save->trigger();
        said << boxes.join(QLatin1Char('|'));
        id = card->document()->DocId;
        card->reject();
    });
    list->NewExecute();
    ASSERT_EQ(said.size(), 3);
    EXPECT_TRUE(said[0].contains(Lost)) << said[0].toStdString();
    EXPECT_TRUE(said[1].contains(Lost)) << said[1].toStdString();
    EXPECT_EQ(said[2], QString());
    ASSERT_NE(id, 0);
    EXPECT_EQ(count(QStringLiteral("select count(*) from %S.PAYM where NUMREFERDOC = '733' and "
                                   "AMOUNT = 3300")),
              1);

    // A change inside a transaction the connection took with it is refused until the rollback;
    // then the session works on.
    db::Session &s = DM->OSMain;
    const QString change = QStringLiteral("update %1.PAYM set PRIORITY = 1 where ID_PAYM = %2")
                               .arg(s.schema())
                               .arg(id);
    s.beginIfNeeded();
    db::Query(s, change).execute();
    cluster("halt");
    cluster("resume");
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            db::Query(s, change).execute();
            ADD_FAILURE() << "the lost transaction went on";
        } catch (const db::DbError &e) {
            EXPECT_EQ(e.code(), db::DbError::ConnectFailed);
            EXPECT_TRUE(e.message().startsWith(Lost)) << e.message().toStdString();
        }
    }
    s.rollback();
    EXPECT_EQ(count(QStringLiteral("select count(*) from %S.PAYM where ID_PAYM = ") +
                    QString::number(id)),
              1);
    stop(form);
}

} // namespace
