// A bank's day on a fresh demo installation, on the lane's backend, through the program's own
// start, menus, lists, card and headless step run: the clerk enters and signs a payment, the
// background step sends it to the visa, the controller visas and posts it, the security
// officer adds a user; the signed and posted payment is edited only with the correction right,
// and the card it was signed in turns read-only at once;
// the card's bank fields choose from the book of banks.
#include "admin/admin.h"
#include "admin/fradmin.h"
#include "admin/fredpassw.h"
#include "admin/freduser.h"
#include "core/datamodule.h"
#include "core/globals.h"
#include "core/messages.h"
#include "core/persist.h"
#include "db/dataset.h"
#include "db/query.h"
#include "documents/alldoc.h"
#include "documents/documents.h"
#include "documents/frmaket.h"
#include "documents/frvisdoc.h"
#include "forms/forms.h"
#include "references/frnsigrd.h"
#include "references/references.h"
#include "server/server.h"
#include "shell/maincnt.h"
#include "testdb.h"

#include <QAction>
#include <QApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

namespace {

const QString Password = QStringLiteral("day-pw");

// A visible action with the caption under the widget (menus, tool bars, sub-menus).
QAction *shownAction(QWidget *root, const QString &text) {
    for (QAction *a : root->findChildren<QAction *>())
        if (a->text() == text && a->isVisible())
            return a;
    return nullptr;
}

template <class W> W *shownWindow() {
    W *found = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *t = qobject_cast<W *>(w); t && t->isVisible())
            found = t;
    return found;
}

// Runs fn on the modal window of the type once it is the active one; gives up after a while.
template <class W> void onModal(std::function<void(W *)> fn, int attempts = 500) {
    QTimer::singleShot(attempts == 500 ? 0 : 10, [fn, attempts] {
        if (auto *w = qobject_cast<W *>(QApplication::activeModalWidget()))
            fn(w);
        else if (attempts > 0)
            onModal<W>(fn, attempts - 1);
    });
}

// Deleting one window may delete others of the list with it.
void closeWorkWindows() {
    QList<QPointer<QWidget>> windows;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qobject_cast<TfrmAllDoc *>(w) || qobject_cast<TfrmVisDoc *>(w))
            windows << w;
    for (const QPointer<QWidget> &w : windows)
        delete w.data();
}

class DemoDay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        database = new testdb::TestDatabase;
        home = new QTemporaryDir;
        server::InstallOptions o;
        o.dir = installDir();
        o.adminPassword = Password;
        o.documents = 0;
        if (testdb::postgresLane()) {
            o.database = database->database();
            o.schema = database->schema();
        }
        server::install(o);
    }
    static void TearDownTestSuite() {
        delete home;
        delete database;
    }
    static QString installDir() { return home->path() + QStringLiteral("/demo"); }

    void SetUp() override {
        qputenv("TARVOLTINE_HOME", installDir().toLocal8Bit());
        SetMessageBoxHook([this](const QString &text, const QString &, int) {
            boxes << text;
            return int(AnswerOk);
        });
        forms::SetBoxHook([this](const QString &text, const QString &, int) {
            boxes << text;
            return int(forms::AnswerYes);
        });
        HeadlessMode = false;
        startDir = QDir::currentPath();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, layouts.path());
    }
    void TearDown() override {
        closeWorkWindows();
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
    std::unique_ptr<TForm1> start(const QString &user) {
        BatchSignIn = true;
        BatchLogin = user;
        BatchPassword = Password;
        auto form = std::make_unique<TForm1>();
        form->Create();
        form->timer()->stop();
        EXPECT_EQ(CurrentUserId, user);
        // A user who signs opens the signing plug-in with his key, as the plug-in's sign-in
        // dialog would; the security officer has no key.
        if (user != QLatin1String("security")) {
            BatchCryptoUser = user;
            BatchCryptoPassword = Password;
            EXPECT_TRUE(InitCryptPlugin(ActiveCryptPlugin, true)) << user.toStdString();
        }
        return form;
    }
    // Closes the user's windows and main window; the pooled documents go with his session.
    void stop(std::unique_ptr<TForm1> &form) {
        closeWorkWindows();
        ReleaseAllDocs();
        SignOutActiveCryptPlugin();
        form->close();
        form.reset();
        StartupComplete = false;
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

    int runBackgroundStep(const QString &user) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TARVOLTINE_HOME"), installDir());
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        p.setProcessEnvironment(env);
        p.start(QCoreApplication::applicationDirPath() + QStringLiteral("/tarvoltine"),
                {"/V", "1", "/B", "/L", user, "/P", Password, "/U", user, "/C", Password});
        EXPECT_TRUE(p.waitForFinished(120000));
        return p.exitCode();
    }

    static testdb::TestDatabase *database;
    static QTemporaryDir *home;
    QStringList boxes;
    QString startDir;
    QTemporaryDir layouts;
};

testdb::TestDatabase *DemoDay::database = nullptr;
QTemporaryDir *DemoDay::home = nullptr;

TEST_F(DemoDay, ClerkControllerAndSecurityOfficerWalkTheDay) {
    qint64 doc = 0;
    {
        TDM dm;
        auto form = start(QStringLiteral("oper"));
        // The clerk sees the payments but neither the control nor the visa list.
        EXPECT_EQ(shownAction(form.get(), QStringLiteral("Документы на контроле")), nullptr);
        EXPECT_EQ(shownAction(form.get(), QStringLiteral("Визирование документов")), nullptr);
        EXPECT_FALSE(HasRight(GetRightIdByCode(202)));
        QAction *entry = shownAction(form.get(), QStringLiteral("Ввод документов"));
        ASSERT_NE(entry, nullptr);
        entry->trigger();
        TfrmAllDoc *list = shownWindow<TfrmAllDoc>();
        ASSERT_NE(list, nullptr);

        // A new payment filled, saved and signed in its card.
        QString cardError = QStringLiteral("no card");
        onModal<TfrmMaket>([&](TfrmMaket *card) {
            cardError.clear();
            db::DataSet *ds = card->document()->DataSet.get();
            ds->setValue(QStringLiteral("PAYM8NUMREFERDOC"), QStringLiteral("17"));
            ds->setValue(QStringLiteral("PAYM8DATEREFERDOC"), QDate::currentDate());
            ds->setValue(QStringLiteral("PAYM8AMOUNT"), 1500000.0);
            ds->setValue(QStringLiteral("PAYM8PAYERACCOUNT"),
                         QStringLiteral("40702810000000000001"));
            ds->setValue(QStringLiteral("PAYM8RECEIVERACCOUNT"),
                         QStringLiteral("40702810000000000002"));
            // Saved, the payment stays in the entry list and its card stays editable; signed,
            // it has left the list and the card turns read-only at once.
            const auto amountEditable = [card] {
                for (const auto &f : card->document()->Fields)
                    if (f->NAME == QLatin1String("AMOUNT") && f->Control)
                        return card->acceptsInput(f->Control);
                return false;
            };
            if (!card->SaveDocument()) {
                cardError = QStringLiteral("not saved");
            } else if (!amountEditable()) {
                cardError = QStringLiteral("read only after the save");
            } else if (QAction *sign = shownAction(card, QStringLiteral("Подписать"))) {
                sign->trigger();
                if (amountEditable())
                    cardError = QStringLiteral("editable after signing");
            } else {
                cardError = QStringLiteral("no sign item");
            }
            card->reject();
        });
        list->NewExecute();
        EXPECT_EQ(cardError.toStdString(), "") << boxes.join('\n').toStdString();
        db::Query q(DM->OSMain);
        q.execute(QStringLiteral("select ID_PAYM, NODEID, NODEPAYMENTID, INPUTDATE from %1.PAYM")
                      .arg(DM->OSMain.schema()));
        ASSERT_TRUE(q.next()) << boxes.join('\n').toStdString();
        doc = q.field(0).toLongLong();
        EXPECT_EQ(q.field(1).toInt(), 1);
        EXPECT_GT(q.field(2).toLongLong(), 0);
        EXPECT_FALSE(q.field(3).isNull());
        EXPECT_FALSE(q.next());
        EXPECT_EQ(payment(doc).toStdString(), "state 1, signs 1, open visas 0")
            << boxes.join('\n').toStdString();
        // Signed, the payment has left the clerk's entry list.
        list->tbPay->refresh();
        list->tbPay->fetchAll();
        EXPECT_EQ(list->tbPay->fetchedRows(), 0);
        stop(form);
    }

    // The background step: a payment of a million and more waits for the controller's visa.
    EXPECT_EQ(runBackgroundStep(QStringLiteral("kontr")), 0);

    {
        TDM dm;
        auto form = start(QStringLiteral("kontr"));
        EXPECT_EQ(payment(doc).toStdString(), "state 4, signs 1, open visas 1");
        QAction *visa = shownAction(form.get(), QStringLiteral("Визирование документов"));
        ASSERT_NE(visa, nullptr);
        visa->trigger();
        TfrmVisDoc *visas = shownWindow<TfrmVisDoc>();
        ASSERT_NE(visas, nullptr);
        db::Query q(DM->OSMain);
        visas->SetVisaType(
            q.scalar(QStringLiteral("select ID_NVTYP from %1.NVTYP").arg(DM->OSMain.schema()))
                .toInt());
        visas->ODSPaymB->fetchAll();
        ASSERT_EQ(visas->ODSPaymB->fetchedRows(), 1);
        visas->FGrid1NextExecute();
        EXPECT_EQ(payment(doc).toStdString(), "state 2, signs 1, open visas 0");

        QAction *control = shownAction(form.get(), QStringLiteral("Документы на контроле"));
        ASSERT_NE(control, nullptr);
        control->trigger();
        TfrmAllDoc *list = shownWindow<TfrmAllDoc>();
        ASSERT_NE(list, nullptr);
        list->tbPay->fetchAll();
        ASSERT_EQ(list->tbPay->fetchedRows(), 1);
        list->FGrid1->Next()->trigger();
        EXPECT_EQ(payment(doc).toStdString(), "state 3, signs 1, open visas 0");
        stop(form);
    }

    // The posted payment's card from the list of every payment: read only for the clerk and the
    // controller, editable for the administrator, who holds the correction right.
    for (const auto &[user, editable] :
         {std::pair{QStringLiteral("oper"), false}, std::pair{QStringLiteral("kontr"), false},
          std::pair{QStringLiteral("admin"), true}}) {
        SCOPED_TRACE(user.toStdString());
        TDM dm;
        auto form = start(user);
        QAction *payments = shownAction(form.get(), QStringLiteral("Платежные документы"));
        ASSERT_NE(payments, nullptr);
        payments->trigger();
        TfrmAllDoc *list = shownWindow<TfrmAllDoc>();
        ASSERT_NE(list, nullptr);
        ASSERT_TRUE(list->tbPay->locate(QStringLiteral("ID_PAYM"), doc));
        QString card = QStringLiteral("no card");
        onModal<TfrmMaket>([&](TfrmMaket *c) {
            for (const auto &f : c->document()->Fields)
                if (f->NAME == QLatin1String("AMOUNT") && f->Control)
                    card = c->acceptsInput(f->Control) ? QStringLiteral("editable")
                                                       : QStringLiteral("read only");
            c->reject();
        });
        list->btOpenClick();
        EXPECT_EQ(card, editable ? QStringLiteral("editable") : QStringLiteral("read only"))
            << boxes.join('\n').toStdString();
        stop(form);
    }

    {
        TDM dm;
        auto form = start(QStringLiteral("security"));
        EXPECT_TRUE(IsOnlyUserAdmin());
        EXPECT_EQ(shownAction(form.get(), QStringLiteral("Платежные документы")), nullptr);
        QAction *rights = form->findChild<QAction *>(QStringLiteral("mmRight"));
        ASSERT_NE(rights, nullptr);
        EXPECT_TRUE(rights->isVisible());
        bool added = false;
        onModal<TfrmAdmin>([&](TfrmAdmin *admin) {
            onModal<TfrmEdUser>([&](TfrmEdUser *ed) {
                ed->edLogin->setText(QStringLiteral("kassir"));
                ed->edName->setText(QStringLiteral("Кассир"));
                onModal<TfrmEdPassw>([&](TfrmEdPassw *pw) {
                    pw->ed1->setText(QStringLiteral("kassa-1"));
                    pw->ed2->setText(QStringLiteral("kassa-1"));
                    pw->btOk->click();
                });
                ed->btOk->click();
                added = !ed->isVisible();
                if (!added)
                    ed->btCancel->click();
            });
            admin->btAdd->click();
            admin->reject();
        });
        rights->trigger();
        EXPECT_TRUE(added) << boxes.join('\n').toStdString();
        db::Query q(DM->OSMain);
        EXPECT_EQ(q.scalar(QStringLiteral("select count(*) from %1.USERS where USERNICK = "
                                          "'kassir'")
                               .arg(DM->OSMain.schema()))
                      .toInt(),
                  1);
        stop(form);
    }
}

// The clerk's new payment chooses its payer's bank from the book of banks through the button
// of the card's field; the book's own screen from the main menu lists the banks read only for
// him.
TEST_F(DemoDay, CardBankFieldChoosesFromTheBookOfBanks) {
    TDM dm;
    auto form = start(QStringLiteral("oper"));
    QAction *banks = shownAction(form.get(), QStringLiteral("Банки"));
    ASSERT_NE(banks, nullptr);
    int rows = -1;
    bool editable = true;
    onModal<TfrmNSIGrd>([&](TfrmNSIGrd *book) {
        book->Spr->DataSet().fetchAll();
        rows = book->Spr->DataSet().fetchedRows();
        editable = book->Editable;
        book->reject();
    });
    banks->trigger();
    EXPECT_EQ(rows, 6);
    EXPECT_FALSE(editable);

    QAction *entry = shownAction(form.get(), QStringLiteral("Ввод документов"));
    ASSERT_NE(entry, nullptr);
    entry->trigger();
    TfrmAllDoc *list = shownWindow<TfrmAllDoc>();
    ASSERT_NE(list, nullptr);
    QString chosen = QStringLiteral("no card");
    onModal<TfrmMaket>([&](TfrmMaket *card) {
        chosen = QStringLiteral("no bank field");
        for (const auto &f : card->document()->Fields) {
            if (f->NAME != QLatin1String("PAYERBANKID") || !f->Control)
                continue;
            chosen = QStringLiteral("no choice");
            onModal<TfrmNSIGrd>([&](TfrmNSIGrd *book) {
                if (book->Spr->DataSet().locate(QStringLiteral("BIC"), QStringLiteral("044030003")))
                    book->btEnterClick();
                else
                    book->reject();
            });
            card->FldButtonClick(f->Control);
            chosen =
                card->document()->DataSet->value(QStringLiteral("PAYM8PAYERBANKID")).toString();
        }
        // The payment is not kept.
        forms::SetBoxHook([this](const QString &text, const QString &, int) {
            boxes << text;
            return int(forms::AnswerNo);
        });
        card->reject();
    });
    list->NewExecute();
    EXPECT_EQ(chosen, QStringLiteral("044030003")) << boxes.join('\n').toStdString();
    stop(form);
}

} // namespace
