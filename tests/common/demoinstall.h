// A demo installation made by the installer on the lane's backend, with its demo users under
// their own passwords and keys, and the program's main window started in the test process as
// one of its users.
#pragma once

#include "core/core.h"
#include "core/datamodule.h"
#include "core/globals.h"
#include "core/messages.h"
#include "core/persist.h"
#include "db/dataset.h"
#include "db/query.h"
#include "db/unitrule.h"
#include "demousers.h"
#include "documents/alldoc.h"
#include "documents/documents.h"
#include "documents/frmaket.h"
#include "documents/frvisdoc.h"
#include "forms/forms.h"
#include "references/references.h"
#include "server/server.h"
#include "shell/maincnt.h"
#include "testdb.h"
#include "testscope.h"

#include <QAction>
#include <QApplication>
#include <QDate>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QItemSelectionModel>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace demoinstall {

inline const QString Password = QStringLiteral("day-pw"); // the administrator's

// Every log line of the .Ptk files under the directory, decoded, without hash and stamp.
inline QStringList logLines(const QString &dir) {
    QStringList lines;
    QDir d(dir);
    const QStringList files = d.entryList({QStringLiteral("*.Ptk")}, QDir::Files, QDir::Name);
    for (const QString &name : files) {
        QFile f(d.filePath(name));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        f.readLine(); // the chain state
        while (!f.atEnd()) {
            const QString line = AnsiToText(f.readLine()).trimmed();
            // hash, date, time, workstation, user (may be empty), text
            const int afterStamp = line.indexOf(QLatin1Char(' '), 9 + 1 + 10 + 1 + 12 + 1);
            lines << line.mid(afterStamp + 1);
        }
    }
    return lines;
}

// Whether the condition came true within ms, looked at ten times a second.
inline bool waitFor(const std::function<bool()> &done, int ms = 120000) {
    const QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(100);
    }
    return true;
}

inline bool anyContains(const QStringList &lines, const QString &text) {
    for (const QString &l : lines)
        if (l.contains(text))
            return true;
    return false;
}

// Each user's own password.
inline QString passwordOf(const QString &user) {
    return user == QLatin1String("admin") ? Password : testdb::demoPassword(user);
}

// A visible action with the caption under the widget (menus, tool bars, sub-menus).
inline QAction *shownAction(QWidget *root, const QString &text) {
    for (QAction *a : root->findChildren<QAction *>())
        if (a->text() == text && a->isVisible())
            return a;
    return nullptr;
}

// A visible button with the caption under the widget.
inline QPushButton *shownButton(QWidget *root, const QString &text) {
    for (QPushButton *b : root->findChildren<QPushButton *>())
        if (b->text() == text && b->isVisible())
            return b;
    return nullptr;
}

// While alive, units of work ask no acting right: the database layer's check is taken out (first
// installed, as the first window given a right installs it), to show what a table of commands owes
// to it.
class WithoutActingCheck {
public:
    WithoutActingCheck() {
        QObject window;
        SetActingRight(&window, {[] { return QString(); }});
        check_ = db::setActingCheck(nullptr);
        EXPECT_NE(check_, nullptr) << "no acting check was installed";
    }
    ~WithoutActingCheck() { db::setActingCheck(check_); }
    WithoutActingCheck(const WithoutActingCheck &) = delete;
    WithoutActingCheck &operator=(const WithoutActingCheck &) = delete;

private:
    db::ActingCheck check_ = nullptr;
};

template <class W> W *shownWindow() {
    W *found = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *t = qobject_cast<W *>(w); t && t->isVisible())
            found = t;
    return found;
}

// The list of the main window's item with that caption, opened as the user opens it; null (and a
// failure) when the item or its list is not there.
template <class W> W *openShownList(QWidget *form, const QString &item) {
    QAction *entry = shownAction(form, item);
    EXPECT_NE(entry, nullptr) << item.toStdString();
    if (!entry)
        return nullptr;
    entry->trigger();
    W *list = shownWindow<W>();
    EXPECT_NE(list, nullptr) << item.toStdString();
    return list;
}

// Runs fn on the modal window of the type once it is the active one; gives up after a while, or
// when the test ends.
template <class W> void onModal(std::function<void(W *)> fn, int attempts = 500) {
    QTimer::singleShot(attempts == 500 ? 0 : 10, TestScope(), [fn, attempts] {
        if (auto *w = qobject_cast<W *>(QApplication::activeModalWidget()))
            fn(w);
        else if (attempts > 0)
            onModal<W>(fn, attempts - 1);
    });
}

// Deleting one window may delete others of the list with it.
inline void closeWorkWindows() {
    QList<QPointer<QWidget>> windows;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qobject_cast<TfrmAllDoc *>(w) || qobject_cast<TfrmVisDoc *>(w))
            windows << w;
    for (const QPointer<QWidget> &w : windows)
        delete w.data();
}

// What the program keeps for its data module's life, its work windows, pooled documents and loaded
// reference books, goes with the test's data module: the next one reads them from its own session.
inline void releaseDataModulesWork() {
    closeWorkWindows();
    ReleaseAllDocs();
    ResetAllSpr();
}

// What the program's shared session left behind it, empty when nothing: a transaction open,
// another program (the other session) unable to write at once, the server seeing the session idle
// inside a transaction.
inline QString leftBehindBy(db::Session &shared, db::Session &other) {
    QStringList left;
    if (shared.inTransaction())
        left << QStringLiteral("the shared session is inside a transaction");
    other.setLockTimeout(1);
    try {
        db::Transaction tr(other);
        db::Query q(other, QStringLiteral("update %1.USERS set USERNAME = USERNAME where USERNICK "
                                          "= 'oper'")
                               .arg(other.schema()));
        q.execute();
        tr.commit();
    } catch (const db::DbError &e) {
        left << QStringLiteral("another program waits: ") + e.message();
    }
    other.setLockTimeout(15);
    if (other.backend() == db::Backend::PostgreSQL) {
        db::Query q(other, QStringLiteral("select count(*) from pg_stat_activity where pid = %1 "
                                          "and state like 'idle in transaction%'")
                               .arg(shared.backendProcessId()));
        q.execute();
        if (q.next() && q.field(0).toInt() > 0)
            left << QStringLiteral("the server sees the session idle in transaction");
        other.rollback();
    }
    return left.join(QStringLiteral("; "));
}

template <int Documents> class DemoInstallation : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        database = new testdb::TestDatabase;
        home = new QTemporaryDir;
        server::InstallOptions o;
        o.dir = installDir();
        o.adminPassword = Password;
        o.userPasswords = testdb::demoUserPasswords();
        o.documents = Documents;
        if (testdb::postgresLane()) {
            o.database = database->database();
            o.schema = database->schema();
        }
        installed = new server::InstallResult(server::install(o));
    }
    static void TearDownTestSuite() {
        delete home;
        delete database;
        delete installed;
    }
    static QString installDir() { return home->path() + QStringLiteral("/demo"); }

    void SetUp() override {
        qputenv("TARVOLTINE_HOME", installDir().toLocal8Bit());
        SetMessageBoxHook([this](const QString &text, const QString &, int) {
            boxes << text;
            return int(AnswerOk);
        });
        // Every question answered as a user who goes on would: OK or Yes.
        forms::SetBoxHook([this](const QString &text, const QString &, int flags) {
            boxes << text;
            const int buttons = flags & 0x0F;
            return int(buttons == forms::BoxOk || buttons == forms::BoxOkCancel ? forms::AnswerOk
                                                                                : forms::AnswerYes);
        });
        HeadlessMode = false;
        startDir = QDir::currentPath();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, layouts.path());
    }
    // The pooled documents and reference books stand on the session of the test's data module,
    // which ends with the test: they go with it, however the test ended.
    void TearDown() override {
        releaseDataModulesWork();
        SetMessageBoxHook({});
        forms::SetBoxHook({});
        BatchSignIn = false;
        BatchCryptoUser.clear();
        BatchCryptoPassword.clear();
        StartupComplete = false;
        LayoutRoot = QStringLiteral("2.1/");
        QDir::setCurrent(startDir);
        qunsetenv("TARVOLTINE_HOME");
    }

    // The main window of a user, started as the program starts; the background cycle is left
    // to the headless run.
    std::unique_ptr<TForm1> start(const QString &user, const QString &keyId = {}) {
        BatchSignIn = true;
        BatchLogin = user;
        BatchPassword = passwordOf(user);
        auto form = std::make_unique<TForm1>();
        form->Create();
        form->timer()->stop();
        EXPECT_EQ(CurrentUserId, user);
        // A user who signs opens the signing plug-in with his key, as the plug-in's sign-in
        // dialog would; the security officer has no key.
        if (user != QLatin1String("security")) {
            BatchCryptoUser = keyId.isEmpty() ? testdb::demoKeyId(*installed, user) : keyId;
            BatchCryptoPassword = passwordOf(user);
            EXPECT_TRUE(InitCryptPlugin(ActiveCryptPlugin, true)) << user.toStdString();
        }
        return form;
    }
    // Closes the user's windows and main window; the pooled documents go with his session.
    void stop(std::unique_ptr<TForm1> &form) {
        releaseDataModulesWork();
        SignOutActiveCryptPlugin();
        form->close();
        form.reset();
        StartupComplete = false;
    }

    // As the security officer would at his own workstation: every grant of the user taken away
    // (held false) or given back.
    static void holdRights(const QString &user, bool held) {
        db::Session officer;
        officer.open(installed->database, installed->schema);
        db::Transaction tr(officer);
        for (const char *table : {"URIGHT", "USERROLE"}) {
            db::Query q(officer, QStringLiteral("update %1.%2 set USERNICK = :TO where USERNICK "
                                                "= :FROM")
                                     .arg(officer.schema(), QLatin1String(table)));
            q.bind(QStringLiteral("TO"), held ? user : QStringLiteral("away"));
            q.bind(QStringLiteral("FROM"), held ? QStringLiteral("away") : user);
            q.execute();
        }
        tr.commit();
    }

    // Puts the payments into the state (with an open visa for "На визировании"), each at a new
    // record version, as another workstation would have left them.
    void putInto(const QList<qint64> &ids, int code) {
        const qint64 visaType =
            scalar(QStringLiteral("select ID_NVTYP from %S.NVTYP")).toLongLong();
        for (qint64 id : ids) {
            exec(QStringLiteral("update %S.PAYM set ID_SSTATE = :S, VERSIONREC = VERSIONREC + 1 "
                                "where ID_PAYM = :ID"),
                 {{"S", stateId(code)}, {"ID", id}});
            exec(QStringLiteral("delete from %S.VISA where ID_PAYM = :ID"), {{"ID", id}});
            if (code == 4)
                exec(QStringLiteral("insert into %S.VISA (ID_PAYM, ID_NVTYP, STATE) values (:ID, "
                                    ":T, 0)"),
                     {{"ID", id}, {"T", visaType}});
        }
        DM->OSMain.commit();
    }

    // The payment's state code, signatures and open visas.
    QString payment(qint64 id) {
        db::Query q(DM->OSMain);
        q.setSql(QStringLiteral(
                     "select s.CODE, (select count(*) from %1.SIGN g where g.ID_PAYM = p.ID_PAYM), "
                     "(select count(*) from %1.VISA v where v.ID_PAYM = p.ID_PAYM and v.STATE "
                     "= 0) from %1.PAYM p join %1.SSTATE s on s.ID_SSTATE = p.ID_SSTATE where "
                     "p.ID_PAYM = :ID")
                     .arg(DM->OSMain.schema()));
        q.bind(QStringLiteral("ID"), id);
        q.execute();
        if (!q.next())
            return QStringLiteral("none");
        return QStringLiteral("state %1, signs %2, open visas %3")
            .arg(q.field(0).toInt())
            .arg(q.field(1).toInt())
            .arg(q.field(2).toInt());
    }

    // The payment's state code.
    int stateOf(qint64 id) {
        db::Query q(DM->OSMain);
        q.setSql(QStringLiteral("select s.CODE from %1.PAYM p join %1.SSTATE s on s.ID_SSTATE = "
                                "p.ID_SSTATE where p.ID_PAYM = :ID")
                     .arg(DM->OSMain.schema()));
        q.bind(QStringLiteral("ID"), id);
        q.execute();
        return q.next() ? q.field(0).toInt() : -1;
    }
    // The test's own write on the shared session, in the transaction it then commits or rolls
    // back itself.
    void exec(const QString &sql, const QVariantMap &binds = {}) {
        db::Transaction unit(DM->OSMain, db::Transaction::CallerEnds{});
        db::Query q(DM->OSMain, QString(sql).replace(QStringLiteral("%S"), DM->OSMain.schema()));
        for (auto it = binds.cbegin(); it != binds.cend(); ++it)
            q.bind(it.key(), it.value());
        q.execute();
        unit.commit();
    }
    QVariant scalar(const QString &sql, const QVariantMap &binds = {}) {
        db::Query q(DM->OSMain, QString(sql).replace(QStringLiteral("%S"), DM->OSMain.schema()));
        for (auto it = binds.cbegin(); it != binds.cend(); ++it)
            q.bind(it.key(), it.value());
        q.execute();
        return q.next() ? q.field(0) : QVariant();
    }
    qint64 stateId(int code) {
        return scalar(QStringLiteral("select ID_SSTATE from %S.SSTATE where CODE = :C"),
                      {{"C", code}})
            .toLongLong();
    }
    // The clerk's new payment of the amount from his entry list's card: saved, and signed there
    // when asked. Its key, 0 when it was not saved.
    qint64 enterPayment(TfrmAllDoc *list, double amount, bool sign) {
        qint64 id = 0;
        onModal<TfrmMaket>([&](TfrmMaket *card) {
            db::DataSet *ds = card->document()->DataSet.get();
            ds->setValue(QStringLiteral("PAYM8NUMREFERDOC"), QString::number(qint64(amount) % 997));
            ds->setValue(QStringLiteral("PAYM8DATEREFERDOC"), QDate::currentDate());
            ds->setValue(QStringLiteral("PAYM8AMOUNT"), amount);
            ds->setValue(QStringLiteral("PAYM8PAYERACCOUNT"),
                         QStringLiteral("40702810000000000001"));
            ds->setValue(QStringLiteral("PAYM8RECEIVERACCOUNT"),
                         QStringLiteral("40702810000000000002"));
            ds->setValue(QStringLiteral("PAYM8PURPOSE"),
                         QStringLiteral("Оплата по счету %1 НДС нет").arg(qint64(amount)));
            if (card->SaveDocument()) {
                id = card->document()->DocId;
                if (QAction *a = shownAction(card, QStringLiteral("Подписать")); a && sign)
                    a->trigger();
            }
            card->reject();
        });
        list->NewExecute();
        return id;
    }
    // A copy of the payment with its signatures under the number the SQL expression gives (over
    // the original's columns), in the original's state; its key. Not committed.
    qint64 copyPayment(qint64 original, const QString &number) {
        exec(QStringLiteral("insert into %S.PAYM (ID_NFORM, ID_SSTATE, NODEID, NODEPAYMENTID, "
                            "ISINF, DC, ID_SPCLASS, AMOUNT, PAYERBANKID, PAYERACCOUNT, "
                            "RECEIVERBANKID, RECEIVERACCOUNT, VALUEDATE, NUMREFERDOC, "
                            "DATEREFERDOC, INPUTDATE, PRIORITY, PURPOSE) select ID_NFORM, "
                            "ID_SSTATE, NODEID, ") +
                 number +
                 QStringLiteral(", ISINF, DC, ID_SPCLASS, AMOUNT, PAYERBANKID, PAYERACCOUNT, "
                                "RECEIVERBANKID, RECEIVERACCOUNT, VALUEDATE, NUMREFERDOC, "
                                "DATEREFERDOC, INPUTDATE, PRIORITY, PURPOSE from %S.PAYM where "
                                "ID_PAYM = :ID"),
             {{"ID", original}});
        const qint64 id = scalar(QStringLiteral("select max(ID_PAYM) from %S.PAYM")).toLongLong();
        exec(QStringLiteral("insert into %S.SIGN (ID_PAYM, ID_SSIGN, ID_SCRYPTOSYS, KEYID, "
                            "SIGNLENGTH, SIGN) select :NEW, ID_SSIGN, ID_SCRYPTOSYS, KEYID, "
                            "SIGNLENGTH, SIGN from %S.SIGN where ID_PAYM = :ID"),
             {{"NEW", id}, {"ID", original}});
        return id;
    }
    // Marks every fetched row of the list's grid.
    static void markAll(TFGrid *grid, db::DataSet *ds) {
        ds->fetchAll();
        for (int row = 0; row < ds->fetchedRows(); ++row)
            grid->dbGrid()->selectionModel()->select(grid->gridModel()->index(row, 0),
                                                     QItemSelectionModel::Select |
                                                         QItemSelectionModel::Rows);
    }

    // The installed program's headless step run of "Введен" as the user, with his signing key
    // (/U, /C) or without it; its exit code.
    int runBackgroundStep(const QString &user, bool withKey = true) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TARVOLTINE_HOME"), installDir());
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        p.setProcessEnvironment(env);
        QStringList args{"/V", "1", "/B", "/L", user, "/P", passwordOf(user)};
        if (withKey)
            args << "/U" << testdb::demoKeyId(*installed, user) << "/C" << passwordOf(user);
        p.start(QCoreApplication::applicationDirPath() + QStringLiteral("/tarvoltine"), args);
        EXPECT_TRUE(p.waitForFinished(120000));
        return p.exitCode();
    }

    static testdb::TestDatabase *database;
    static QTemporaryDir *home;
    static server::InstallResult *installed;
    QStringList boxes;
    QString startDir;
    QTemporaryDir layouts;
};

template <int Documents> testdb::TestDatabase *DemoInstallation<Documents>::database = nullptr;
template <int Documents> QTemporaryDir *DemoInstallation<Documents>::home = nullptr;
template <int Documents> server::InstallResult *DemoInstallation<Documents>::installed = nullptr;

} // namespace demoinstall
