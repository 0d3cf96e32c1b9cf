// A bank's day on a fresh demo installation, on the lane's backend, through the program's own
// start, menus, lists, card and headless step run: the clerk enters and signs a payment, the
// background step sends it to the visa, the controller visas and posts it, the security
// officer adds a user; the signed and posted payment is edited only with the correction right,
// and the card it was signed in turns read-only at once;
// the card's bank fields choose from the book of banks. A payment moves on only with a signature
// that checks: through the background steps, the controller's visa and posting, and at a second
// installation that receives it over the file gate. A signing key that does not open is
// explained to the clerk in one line.
#include "admin/admin.h"
#include "admin/fradmin.h"
#include "admin/fredpassw.h"
#include "admin/freduser.h"
#include "core/datamodule.h"
#include "core/dynlib.h"
#include "core/globals.h"
#include "core/messages.h"
#include "core/persist.h"
#include "core/toolsbtr.h"
#include "crypt_abi.h"
#include "db/dataset.h"
#include "db/query.h"
#include "demoinstall.h"
#include "demousers.h"
#include "documents/alldoc.h"
#include "documents/documents.h"
#include "documents/frmaket.h"
#include "documents/frvisdoc.h"
#include "documents/signinit.h"
#include "forms/forms.h"
#include "macro/frvclview.h"
#include "macro/macro.h"
#include "references/frnsigrd.h"
#include "references/frnsipnl.h"
#include "references/references.h"
#include "server/server.h"
#include "shell/frlogin.h"
#include "shell/maincmds.h"
#include "shell/maincnt.h"
#include "testdb.h"

#include <QAction>
#include <QApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

namespace {

using namespace demoinstall;

// Closes the modal windows that open within the next attempts, their titles into opened.
void closeModals(const std::shared_ptr<QStringList> &opened, int attempts) {
    QTimer::singleShot(10, TestScope(), [opened, attempts] {
        if (QWidget *w = QApplication::activeModalWidget()) {
            *opened << w->windowTitle();
            w->close();
        }
        if (attempts > 0)
            closeModals(opened, attempts - 1);
    });
}

class DemoDay : public DemoInstallation<0> {
protected:
    // Adds a user in "Права пользователей" as its holder would.
    bool addUser(QAction *rights, const QString &login, const QString &name,
                 const QString &password) {
        bool added = false;
        onModal<TfrmAdmin>([&](TfrmAdmin *admin) {
            onModal<TfrmEdUser>([&](TfrmEdUser *ed) {
                ed->edLogin->setText(login);
                ed->edName->setText(name);
                onModal<TfrmEdPassw>([&](TfrmEdPassw *pw) {
                    pw->ed1->setText(password);
                    pw->ed2->setText(password);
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
        return added;
    }
};

TEST_F(DemoDay, ClerkControllerAndSecurityOfficerWalkTheDay) {
    qint64 doc = 0;
    {
        TDM dm;
        auto form = start(QStringLiteral("oper"));
        // The other tests of the installation may have left payments of their own: this test
        // follows the one it enters.
        const qint64 last =
            scalar(QStringLiteral("select coalesce(max(ID_PAYM), 0) from %S.PAYM")).toLongLong();
        // The clerk sees the payments but neither the control nor the visa list.
        EXPECT_EQ(shownAction(form.get(), QStringLiteral("Документы на контроле")), nullptr);
        EXPECT_EQ(shownAction(form.get(), QStringLiteral("Визирование документов")), nullptr);
        EXPECT_FALSE(HasRight(GetRightIdByCode(202)));
        TfrmAllDoc *list = openShownList<TfrmAllDoc>(form.get(), QStringLiteral("Ввод документов"));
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
        db::Query q(DM->OSMain, QStringLiteral("select ID_PAYM, NODEID, NODEPAYMENTID, INPUTDATE "
                                               "from %1.PAYM where ID_PAYM > :LAST")
                                    .arg(DM->OSMain.schema()));
        q.bind(QStringLiteral("LAST"), last);
        q.execute();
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
        EXPECT_FALSE(list->tbPay->locate(list->KeyColumn, doc));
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
        ASSERT_TRUE(visas->ODSPaymB->locate(visas->KeyColumn, doc));
        visas->FGrid1->setCurrentRow(visas->ODSPaymB->currentRow());
        visas->FGrid1NextExecute();
        EXPECT_EQ(payment(doc).toStdString(), "state 2, signs 1, open visas 0");

        QAction *control = shownAction(form.get(), QStringLiteral("Документы на контроле"));
        ASSERT_NE(control, nullptr);
        control->trigger();
        TfrmAllDoc *list = shownWindow<TfrmAllDoc>();
        ASSERT_NE(list, nullptr);
        ASSERT_TRUE(list->tbPay->locate(list->KeyColumn, doc));
        list->FGrid1->setCurrentRow(list->tbPay->currentRow());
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
        EXPECT_TRUE(addUser(rights, QStringLiteral("kassir"), QStringLiteral("Кассир"),
                            QStringLiteral("kassa-1")))
            << boxes.join('\n').toStdString();
        db::Query q(DM->OSMain);
        EXPECT_EQ(q.scalar(QStringLiteral("select count(*) from %1.USERS where USERNICK = "
                                          "'kassir'")
                               .arg(DM->OSMain.schema()))
                      .toInt(),
                  1);
        stop(form);
    }
}

// "Перерегистрация" starts the next user from a clean desk: the clerk's entry list and the card
// beside it close, its unsaved payment asked about as closing it would, before the controller's
// rights apply. A card the clerk keeps keeps him signed in with his windows. The lock keeps the
// windows for the user who locked it, and only for him.
TEST_F(DemoDay, ReRegistrationClosesThePreviousUsersWindows) {
    TDM dm;
    auto form = start(QStringLiteral("oper"));
    const QString schema = DM->OSMain.schema();
    const auto payments = [&schema] {
        db::Query q(DM->OSMain);
        return q.scalar(QStringLiteral("select count(*) from %1.PAYM").arg(schema)).toInt();
    };
    // The entry list opens its cards beside it, so that a card is open at the re-registration;
    // the other tests find it as the installation made it.
    const auto modalMode = [](const QVariant &mode) {
        db::Transaction unit(DM->OSMain);
        db::Query q(DM->OSMain, QStringLiteral("update %1.NMENU_PARAMLIST set MODALMODE = :MODE "
                                               "where NAMELIST = :NAME")
                                    .arg(DM->OSMain.schema()));
        q.bind(QStringLiteral("MODE"), mode);
        q.bind(QStringLiteral("NAME"), QStringLiteral("Ввод документов"));
        q.execute();
        unit.commit();
    };
    QVariant installedMode;
    {
        db::Query q(DM->OSMain, QStringLiteral("select MODALMODE from %1.NMENU_PARAMLIST where "
                                               "NAMELIST = :NAME")
                                    .arg(schema));
        q.bind(QStringLiteral("NAME"), QStringLiteral("Ввод документов"));
        q.execute();
        ASSERT_TRUE(q.next());
        installedMode = q.field(0);
    }
    modalMode(1);
    struct Restore {
        std::function<void()> undo;
        ~Restore() { undo(); }
    } restore{[&] { modalMode(installedMode.isNull() ? QVariant(0) : installedMode); }};
    const int before = payments();
    TfrmAllDoc *list = openShownList<TfrmAllDoc>(form.get(), QStringLiteral("Ввод документов"));
    ASSERT_NE(list, nullptr);
    list->NewExecute();
    TfrmMaket *card = shownWindow<TfrmMaket>();
    ASSERT_NE(card, nullptr) << boxes.join('\n').toStdString();
    card->document()->DataSet->setValue(QStringLiteral("PAYM8AMOUNT"), 5.0);

    SetLoginDialogRunner([](TfrmLogin &dialog) {
        dialog.edUser->setText(QStringLiteral("kontr"));
        dialog.edPsw->setText(passwordOf(QStringLiteral("kontr")));
        dialog.btOkClick();
        return dialog.result();
    });
    int answer = forms::AnswerCancel;
    QStringList questions;
    forms::SetBoxHook([&](const QString &text, const QString &, int) {
        questions << text;
        return answer;
    });
    QAction *relogin = form->findChild<QAction *>(QStringLiteral("mmRelorin"));
    ASSERT_NE(relogin, nullptr);
    relogin->trigger();
    EXPECT_EQ(questions, QStringList{QStringLiteral("Документ изменен, сохранить?")});
    EXPECT_EQ(CurrentUserId, QStringLiteral("oper"));
    EXPECT_EQ(DM->OSMain.context().userId, QStringLiteral("oper"));
    EXPECT_EQ(shownWindow<TfrmMaket>(), card);
    EXPECT_EQ(shownWindow<TfrmAllDoc>(), list);
    EXPECT_NE(shownAction(form.get(), QStringLiteral("Ввод документов")), nullptr);

    answer = forms::AnswerNo;
    relogin->trigger();
    EXPECT_EQ(CurrentUserId, QStringLiteral("kontr"));
    EXPECT_EQ(DM->OSMain.context().userId, QStringLiteral("kontr"));
    EXPECT_EQ(shownWindow<TfrmMaket>(), nullptr);
    EXPECT_EQ(shownWindow<TfrmAllDoc>(), nullptr);
    EXPECT_EQ(shownAction(form.get(), QStringLiteral("Ввод документов")), nullptr);
    EXPECT_EQ(payments(), before) << "the discarded payment was not saved";
    forms::SetBoxHook([this](const QString &text, const QString &, int) {
        boxes << text;
        return int(forms::AnswerYes);
    });

    // The controller locks his workstation with his control list open: the clerk's password
    // does not unlock it, the controller's does, and his list stays.
    QAction *control = shownAction(form.get(), QStringLiteral("Документы на контроле"));
    ASSERT_NE(control, nullptr);
    control->trigger();
    TfrmAllDoc *controlList = shownWindow<TfrmAllDoc>();
    ASSERT_NE(controlList, nullptr);
    QStringList unlockers{QStringLiteral("oper"), QStringLiteral("kontr")};
    SetLoginDialogRunner([&unlockers](TfrmLogin &dialog) {
        const QString user = unlockers.takeFirst();
        dialog.edUser->setText(user);
        dialog.edPsw->setText(passwordOf(user));
        dialog.btOkClick();
        return dialog.result();
    });
    form->findChild<QAction *>(QStringLiteral("mmBlock"))->trigger();
    SetLoginDialogRunner({});
    EXPECT_TRUE(unlockers.isEmpty());
    EXPECT_EQ(CurrentUserId, QStringLiteral("kontr"));
    EXPECT_EQ(shownWindow<TfrmAllDoc>(), controlList);
    stop(form);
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

    TfrmAllDoc *list = openShownList<TfrmAllDoc>(form.get(), QStringLiteral("Ввод документов"));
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

// The key tool at an installation: its output and exit code, the passwords given as input lines.
struct ToolRun {
    int exitCode = -1;
    QString output;
};
ToolRun keytool(const QString &installation, const QStringList &args, const QString &input) {
    QProcess p;
    p.start(QCoreApplication::applicationDirPath() + QStringLiteral("/tarvoltine-keytool"),
            QStringList{installation} + args);
    p.write(input.toUtf8());
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(60000));
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError())};
}

// One crypto plug-in library of an installation, loaded apart from the program's registry: each
// installation's copy reads the key store beside it.
struct InstalledPlugin {
    explicit InstalledPlugin(const QString &installation) {
        library.load(installation + QStringLiteral("/Plugins/libc_openssl.so"));
        up = library.entry<CryptUpFn>(CRYPT_UP_NAME);
        check = library.entry<CryptCheckFn>(CRYPT_CHECK_NAME);
        crypt = library.entry<CryptCryptFn>(CRYPT_CRYPT_NAME);
        down = library.entry<CryptDownFn>(CRYPT_DOWN_NAME);
    }
    ~InstalledPlugin() {
        if (down)
            down();
    }
    dynlib::Library library;
    CryptUpFn up = nullptr;
    CryptCheckFn check = nullptr;
    CryptCryptFn crypt = nullptr;
    CryptDownFn down = nullptr;
};

// The way a new clerk comes to sign: the security officer adds him, the key tool makes his key
// with the password he chooses, the administrator permits the key for him and for the payments.
// He signs and his signature checks, also at a second installation that imported his key, which
// also enciphers for him; no other user signs in with his key. The installer names no key of
// the second installation as any of the first.
TEST_F(DemoDay, NewClerkGetsAKeyAndSignsAlsoForASecondInstallation) {
    const QString clerk = QStringLiteral("ivanov");
    {
        TDM dm;
        auto form = start(QStringLiteral("security"));
        QAction *rights = form->findChild<QAction *>(QStringLiteral("mmRight"));
        ASSERT_NE(rights, nullptr);
        ASSERT_TRUE(addUser(rights, clerk, QStringLiteral("Иванов"), passwordOf(clerk)))
            << boxes.join('\n').toStdString();
        stop(form);
    }
    const QString key = passwordOf(clerk) + QLatin1Char('\n');
    const ToolRun made = keytool(installDir(), {QStringLiteral("make"), clerk}, key + key);
    ASSERT_EQ(made.exitCode, 0) << made.output.toStdString();
    const QString keyId = made.output.section(QStringLiteral("Ключ создан: "), 1).trimmed();
    ASSERT_TRUE(keyId.startsWith(clerk + QLatin1Char('.'))) << made.output.toStdString();

    QByteArray signedData = "платеж", signature(64, '\0');
    {
        TDM dm;
        auto form = start(QStringLiteral("admin"));
        // A payment for him to sign (the installer's own rows first: they draw their keys from
        // the sequences).
        server::DemoOptions more;
        more.installDir = installDir();
        more.documents = 1;
        db::Transaction unit(DM->OSMain);
        server::createDemo(DM->OSMain, more);
        db::Query q(DM->OSMain);
        const QString schema = DM->OSMain.schema();
        const QString plugin =
            q.scalar(QStringLiteral("select ID_SCRYPTOSYS from %1.SCRYPTOSYS").arg(schema))
                .toString();
        const QString next =
            QStringLiteral("(select coalesce(max(ID_NSIGN), 0) + 1 from %1.NSIGN)").arg(schema);
        q.execute(QStringLiteral("insert into %1.NSIGN (ID_NSIGN, KEYID, ID_SCRYPTOSYS, USERNICK) "
                                 "values (%2, '%3', %4, '%5')")
                      .arg(schema, next, keyId, plugin, clerk));
        q.execute(QStringLiteral("insert into %1.NSIGN (ID_NSIGN, KEYID, ID_SCRYPTOSYS, ID_SSIGN, "
                                 "NODEID) select %2 + s.CODE, '%3', %4, s.ID_SSIGN, 1 from "
                                 "%1.SSIGN s")
                      .arg(schema, next, keyId, plugin));
        unit.commit();
        stop(form);
    }
    {
        TDM dm;
        auto form = start(clerk, keyId);
        ASSERT_TRUE(ActiveCryptPlugin->SignedIn);
        db::Query q(DM->OSMain);
        const QString schema = DM->OSMain.schema();
        const qint64 doc =
            q.scalar(QStringLiteral("select max(ID_PAYM) from %1.PAYM").arg(schema)).toLongLong();
        const int form1 = q.scalar(QStringLiteral("select ID_NFORM from %1.PAYM where ID_PAYM = %2")
                                       .arg(schema)
                                       .arg(doc))
                              .toInt();
        const int type =
            q.scalar(QStringLiteral("select ID_SSIGN from %1.SSIGN where CODE = 1").arg(schema))
                .toInt();
        TDoc *d = AcquireDoc(form1, 0, 0);
        ASSERT_TRUE(d->Open(doc, 0)) << d->LastError.toStdString();
        {
            // Signed as a macro signs: inside a unit of work, which keeps the signature.
            db::Transaction unit(DM->OSMain);
            ASSERT_TRUE(d->SetSign(type, 0, nullptr, false)) << d->LastError.toStdString();
            unit.commit();
        }
        EXPECT_TRUE(d->ChkSign(type, 0, nullptr, false)) << d->LastError.toStdString();
        EXPECT_EQ(q.scalar(QStringLiteral("select KEYID from %1.SIGN where ID_PAYM = %2")
                               .arg(schema)
                               .arg(doc))
                      .toString(),
                  keyId);
        // The same key signs bytes the second installation checks below.
        int32_t length = 0;
        QByteArray keyText(CRYPT_DEFAULT_KEYID_SIZE, '\0');
        ASSERT_EQ(ActiveCryptPlugin->CryptSign(signedData.constData(), int32_t(signedData.size()),
                                               signature.data(), &length, keyText.data()),
                  0);
        signature.resize(length);
        stop(form);
    }
    {
        TDM dm;
        auto form = start(QStringLiteral("kontr"));
        for (const QString &password : {passwordOf(clerk), passwordOf(QStringLiteral("kontr"))}) {
            SignOutActiveCryptPlugin();
            BatchCryptoUser = keyId;
            BatchCryptoPassword = password;
            EXPECT_FALSE(InitCryptPlugin(ActiveCryptPlugin, true));
        }
        stop(form);
    }

    // A second installation made by the installer: its keys are named apart from the first's.
    testdb::TestDatabase secondDatabase;
    server::InstallOptions o;
    o.dir = home->path() + QStringLiteral("/second");
    o.adminPassword = QStringLiteral("second-pw");
    o.documents = 0;
    if (testdb::postgresLane()) {
        o.database = secondDatabase.database();
        o.schema = secondDatabase.schema();
    }
    const server::InstallResult second = server::install(o);
    QStringList firstKeys, secondKeys;
    for (const server::DemoAccount &a : installed->accounts)
        firstKeys << a.keyId;
    for (const server::DemoAccount &a : second.accounts) {
        if (a.keyId.isEmpty())
            continue; // a user who signs nothing (the security officer) gets no key
        secondKeys << a.keyId;
        EXPECT_FALSE(firstKeys.contains(a.keyId)) << a.keyId.toStdString();
    }
    EXPECT_EQ(secondKeys.size(), 3);
    const QString secondAdmin = testdb::demoKeyId(second, QStringLiteral("admin"));

    InstalledPlugin there(o.dir);
    ASSERT_TRUE(there.check && there.crypt && there.up);
    const int32_t signatureLength = int32_t(signature.size());
    const QByteArray keyText = TextToAnsi(keyId);
    EXPECT_NE(there.check(signedData.constData(), int32_t(signedData.size()), signature.constData(),
                          &signatureLength, keyText.constData()),
              0);

    const QString file = home->path() + QStringLiteral("/") + keyId + QStringLiteral(".out");
    const ToolRun exported = keytool(installDir(), {QStringLiteral("export"), keyId, file},
                                     key + QStringLiteral("transfer-1\ntransfer-1\n"));
    ASSERT_EQ(exported.exitCode, 0) << exported.output.toStdString();
    const ToolRun imported = keytool(o.dir, {QStringLiteral("import"), keyId, file, secondAdmin},
                                     QStringLiteral("transfer-1\nsecond-pw\n"));
    ASSERT_EQ(imported.exitCode, 0) << imported.output.toStdString();
    EXPECT_EQ(there.check(signedData.constData(), int32_t(signedData.size()), signature.constData(),
                          &signatureLength, keyText.constData()),
              0);
    // The second installation's administrator enciphers for the clerk; his own installation's
    // plug-in, signed in with his key, deciphers it.
    ASSERT_EQ(there.up(TextToAnsi(secondAdmin).constData(), "second-pw"), 0);
    QByteArray body = "тело сеанса для ivanov, длиннее тридцати двух байт";
    const QByteArray plain = body;
    int32_t length = 0;
    ASSERT_EQ(there.crypt(body.data(), int32_t(body.size()), &length, keyText.constData()), 0);
    EXPECT_NE(body, plain);
    {
        TDM dm;
        auto form = start(clerk, keyId);
        ASSERT_EQ(ActiveCryptPlugin->CryptUnCrypt(body.data(), int32_t(body.size()), &length), 0);
        EXPECT_EQ(body, plain);
        stop(form);
    }
}

// The background step takes an entered payment on only with the clerk's signature checking: a
// payment not signed yet waits, one changed after its signature goes to "Ошибка подписи" with the
// reason in its history. The controller's visa and posting check the signatures of what they act
// on: a payment that got past the step some other way is refused, named, and the rest goes on. A
// signed payment copied to a new row, or under its own number, does not check.
TEST_F(DemoDay, PaymentsMoveOnOnlyWithSignaturesThatCheck) {
    qint64 big = 0, small = 0, unsigned_ = 0, tampered = 0;
    {
        TDM dm;
        auto form = start(QStringLiteral("oper"));
        TfrmAllDoc *list = openShownList<TfrmAllDoc>(form.get(), QStringLiteral("Ввод документов"));
        ASSERT_NE(list, nullptr);
        big = enterPayment(list, 1500000.0, true);
        small = enterPayment(list, 2500.0, true);
        unsigned_ = enterPayment(list, 3000.0, false);
        tampered = enterPayment(list, 4000.0, true);
        ASSERT_TRUE(big && small && unsigned_ && tampered) << boxes.join('\n').toStdString();
        exec(QStringLiteral("update %S.PAYM set AMOUNT = 40000 where ID_PAYM = :ID"),
             {{"ID", tampered}});
        DM->OSMain.commit();
        stop(form);
    }

    EXPECT_EQ(runBackgroundStep(QStringLiteral("kontr")), 0);

    TDM dm;
    auto form = start(QStringLiteral("kontr"));
    EXPECT_EQ(stateOf(big), 4);
    EXPECT_EQ(stateOf(small), 2);
    EXPECT_EQ(stateOf(unsigned_), 1);
    EXPECT_EQ(stateOf(tampered), 5);
    EXPECT_TRUE(scalar(QStringLiteral("select VARLEN from %S.PAYHST where ID_PAYM = :ID and "
                                      "ID_SSTATE = :S"),
                       {{"ID", tampered}, {"S", stateId(5)}})
                    .toString()
                    .contains(QStringLiteral("неверна")));

    // The two bad ones put on visa and on control past the step, as a faulty path would.
    const qint64 visaType = scalar(QStringLiteral("select ID_NVTYP from %S.NVTYP")).toLongLong();
    exec(QStringLiteral("update %S.PAYM set ID_SSTATE = :S, VERSIONREC = VERSIONREC + 1 where "
                        "ID_PAYM in (:A, :B)"),
         {{"S", stateId(4)}, {"A", unsigned_}, {"B", tampered}});
    for (qint64 id : {unsigned_, tampered})
        exec(QStringLiteral("insert into %S.VISA (ID_PAYM, ID_NVTYP, STATE) values (:ID, :T, 0)"),
             {{"ID", id}, {"T", visaType}});
    DM->OSMain.commit();

    QAction *visa = shownAction(form.get(), QStringLiteral("Визирование документов"));
    ASSERT_NE(visa, nullptr);
    visa->trigger();
    TfrmVisDoc *visas = shownWindow<TfrmVisDoc>();
    ASSERT_NE(visas, nullptr);
    visas->SetVisaType(int(visaType));
    markAll(visas->FGrid1, visas->ODSPaymB);
    // This test's three, beside what earlier tests of the installation left there.
    ASSERT_GE(visas->ODSPaymB->fetchedRows(), 3);
    boxes.clear();
    visas->FGrid1NextExecute();
    EXPECT_EQ(stateOf(big), 2);
    EXPECT_EQ(stateOf(unsigned_), 4);
    EXPECT_EQ(stateOf(tampered), 4);
    // The refusals name the payments as the staff know them: by number and date.
    const auto nameOf = [&](qint64 id) {
        const QString number =
            scalar(QStringLiteral("select NUMREFERDOC from %S.PAYM where ID_PAYM = :ID"),
                   {{"ID", id}})
                .toString();
        const QDate date =
            scalar(QStringLiteral("select DATEREFERDOC from %S.PAYM where ID_PAYM = :ID"),
                   {{"ID", id}})
                .toDate();
        EXPECT_FALSE(number.isEmpty());
        EXPECT_TRUE(date.isValid());
        return QStringLiteral("Документ № %1 от %2")
            .arg(number, date.toString(QStringLiteral("dd.MM.yyyy")));
    };
    QString said = boxes.join('\n');
    EXPECT_TRUE(said.contains(nameOf(unsigned_) + QStringLiteral(": документ не подписан")))
        << said.toStdString();
    EXPECT_TRUE(said.contains(nameOf(tampered) + QStringLiteral(": "))) << said.toStdString();
    EXPECT_FALSE(said.contains(QStringLiteral("(ИД "))) << said.toStdString();

    exec(QStringLiteral("update %S.PAYM set ID_SSTATE = :S, VERSIONREC = VERSIONREC + 1 where "
                        "ID_PAYM in (:A, :B)"),
         {{"S", stateId(2)}, {"A", unsigned_}, {"B", tampered}});
    DM->OSMain.commit();
    QAction *control = shownAction(form.get(), QStringLiteral("Документы на контроле"));
    ASSERT_NE(control, nullptr);
    control->trigger();
    TfrmAllDoc *list = shownWindow<TfrmAllDoc>();
    ASSERT_NE(list, nullptr);
    markAll(list->FGrid1, list->tbPay);
    ASSERT_GE(list->tbPay->fetchedRows(), 4);
    boxes.clear();
    list->FGrid1->Next()->trigger();
    EXPECT_EQ(stateOf(big), 3);
    EXPECT_EQ(stateOf(small), 3);
    EXPECT_EQ(stateOf(unsigned_), 2);
    EXPECT_EQ(stateOf(tampered), 2);
    said = boxes.join('\n');
    EXPECT_TRUE(said.contains(nameOf(unsigned_) + QStringLiteral(": документ не подписан")))
        << said.toStdString();
    EXPECT_TRUE(said.contains(nameOf(tampered) + QStringLiteral(": "))) << said.toStdString();

    // A copy of the posted payment with its signatures: under a new number of the node, and
    // under its own number beside it.
    const int formId =
        scalar(QStringLiteral("select ID_NFORM from %S.PAYM where ID_PAYM = :ID"), {{"ID", small}})
            .toInt();
    EXPECT_EQ(CheckDocumentSignatures(formId, small, 0, 0).text.toStdString(), "");
    const qint64 renumbered = copyPayment(small, QStringLiteral("NODEPAYMENTID + 1000000"));
    EXPECT_TRUE(
        CheckDocumentSignatures(formId, renumbered, 0, 0).text.contains(QStringLiteral("неверна")));
    const qint64 twin = copyPayment(small, QStringLiteral("NODEPAYMENTID"));
    for (qint64 id : {small, twin})
        EXPECT_TRUE(CheckDocumentSignatures(formId, id, 0, 0)
                        .text.contains(QStringLiteral("под тем же номером есть другой документ")));
    DM->OSMain.rollback();
    stop(form);
}

// "Подписать" with a key that does not open, through a wrong password or a key that is not
// there: the clerk reads one line that says what failed and what to do, no window of macro
// output opens, and the payment stays unsigned; the log keeps the plug-in's reason and the
// document's failure.
TEST_F(DemoDay, KeyThatDoesNotOpenTellsTheClerkWhatToDo) {
    TDM dm;
    auto form = start(QStringLiteral("oper"));
    // He works at the screen, not in a /B run; his sign-in at "Подписать" is answered with the
    // key id and the password he would type (the dialog is not shown offscreen).
    SignOutActiveCryptPlugin();
    BatchSignIn = false;
    const QString keyId = testdb::demoKeyId(*installed, QStringLiteral("oper"));
    BatchCryptoUser = keyId;
    QStringList log;
    SetLogWindowSink([&log](const QString &line) { log << line; });
    TfrmAllDoc *list = openShownList<TfrmAllDoc>(form.get(), QStringLiteral("Ввод документов"));
    ASSERT_NE(list, nullptr);
    const QString key =
        installDir() + QStringLiteral("/Plugins/keys/") + keyId + QStringLiteral(".key");
    const QString todo = QStringLiteral(". Проверьте идентификатор ключа и пароль и повторите; "
                                        "если ключа нет, обратитесь к администратору.");
    const struct {
        const char *what;
        QString password;
        bool keyAway;
        QString line, reason;
    } cases[] = {
        {"wrong password", QStringLiteral("wrong-pw"), false,
         QStringLiteral("Ключ подписи не открыт: не могу открыть секретный ключ %1: неверный "
                        "пароль или формат ключа")
                 .arg(keyId) +
             todo,
         QStringLiteral("Не могу открыть секретный ключ ") + keyId},
        {"no key", passwordOf(QStringLiteral("oper")), true,
         QStringLiteral("Ключ подписи не открыт: секретный ключ %1 не найден").arg(keyId) + todo,
         QStringLiteral("Секретный ключ %1 не найден").arg(keyId)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        boxes.clear();
        log.clear();
        if (c.keyAway) {
            ASSERT_TRUE(QFile::rename(key, key + QStringLiteral(".away")));
        }
        BatchCryptoPassword = c.password;
        qint64 doc = 0;
        onModal<TfrmMaket>([&](TfrmMaket *card) {
            db::DataSet *ds = card->document()->DataSet.get();
            ds->setValue(QStringLiteral("PAYM8NUMREFERDOC"), QStringLiteral("18"));
            ds->setValue(QStringLiteral("PAYM8DATEREFERDOC"), QDate::currentDate());
            ds->setValue(QStringLiteral("PAYM8AMOUNT"), 100.0);
            ds->setValue(QStringLiteral("PAYM8PAYERACCOUNT"),
                         QStringLiteral("40702810000000000001"));
            ds->setValue(QStringLiteral("PAYM8RECEIVERACCOUNT"),
                         QStringLiteral("40702810000000000002"));
            if (!card->SaveDocument()) {
                card->reject();
                return;
            }
            doc = card->document()->DocId;
            if (QAction *sign = shownAction(card, QStringLiteral("Подписать")))
                sign->trigger();
            card->reject();
        });
        list->NewExecute();
        if (c.keyAway)
            QFile::rename(key + QStringLiteral(".away"), key);
        ASSERT_GT(doc, 0) << boxes.join('\n').toStdString();
        EXPECT_EQ(boxes, QStringList{c.line});
        QWidget *viewer = CurrentOutputViewer();
        EXPECT_TRUE(!viewer || !viewer->isVisible())
            << "a window of macro output opened: "
            << qobject_cast<TfrmVclView *>(viewer)->text().toStdString();
        EXPECT_EQ(payment(doc).toStdString(), "state 1, signs 0, open visas 0");
        const QString logged = log.join(QLatin1Char('\n'));
        EXPECT_TRUE(logged.contains(QStringLiteral("Инициализация криптоплагина: ") + c.reason))
            << logged.toStdString();
        EXPECT_TRUE(logged.contains(QStringLiteral(" - не не инициализирована подпись")))
            << logged.toStdString();
    }
    SetLogWindowSink({});
    stop(form);
}

// A text longer than its column, or an amount with more digits before the decimal point than
// its column holds, is refused at the save on both databases, naming the field and the room it
// has, whether the clerk typed it or something set it in the record: no payment is stored to be
// cut later where it travels, nor one whose amount SQLite keeps and PostgreSQL refuses. An
// amount of more digits than the program's numbers keep is refused as typed, not stored
// rounded, and one past the most an installation holds to the kopeck is refused whatever its
// digits. A text that fills the column is stored as typed.
TEST_F(DemoDay, ValueThatDoesNotFitIsRefusedNamingTheField) {
    TDM dm;
    auto form = start(QStringLiteral("oper"));
    TfrmAllDoc *list = openShownList<TfrmAllDoc>(form.get(), QStringLiteral("Ввод документов"));
    ASSERT_NE(list, nullptr);
    const QString refused = QStringLiteral("Ошибка сохранения документа!\nВ поле \"%1\" %2, а "
                                           "помещается не более %3");
    // An amount past the most the installations hold to the kopeck, whatever its digits.
    const QString tooLarge =
        QStringLiteral("Ошибка сохранения документа!\nВ поле \"Сумма\" сумма больше "
                       "9\u00a0999\u00a0999\u00a0999\u00a0999,99: большую сумму база данных не "
                       "хранит с точностью до копейки");
    const struct {
        const char *field;
        bool typed; // typed into the card's field, else set in the record
        QString text;
        QString box; // none: stored
    } cases[] = {
        {"PAYM8NUMREFERDOC", true, QStringLiteral("1'; drop table PAYM; --"),
         refused.arg(QStringLiteral("Номер документа"), QStringLiteral("23 символа")).arg(20)},
        {"PAYM8NUMREFERDOC", false, QString(21, QChar(0x0416)),
         refused.arg(QStringLiteral("Номер документа"), QStringLiteral("21 символ")).arg(20)},
        {"PAYM8PAYERACCOUNT", false, QString(26, QLatin1Char('4')),
         refused.arg(QStringLiteral("Счет плательщика"), QStringLiteral("26 символов")).arg(25)},
        {"PAYM8NUMREFERDOC", false, QStringLiteral("№") + QString(19, QChar(0x0416)), {}},
        {"PAYM8AMOUNT", true, QStringLiteral("100000000000000000000"),
         QStringLiteral("Ошибка сохранения документа!\nВ поле \"Сумма\" 21 знак до запятой, а "
                        "помещается не более 20")},
        {"PAYM8AMOUNT", true, QStringLiteral("1234567890123.45"), {}},
        {"PAYM8AMOUNT", true, QStringLiteral("12345678901234567,89"),
         QStringLiteral("Неверное значение поля \"Сумма\" (12345678901234567,89): ожидается "
                        "сумма не более чем из 15 значащих цифр")},
        {"PAYM8AMOUNT", true, QStringLiteral("100000000000000"), tooLarge},
        {"PAYM8AMOUNT", false, QStringLiteral("90071992547409.93"), tooLarge},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.text.toStdString());
        const qint64 before = scalar(QStringLiteral("select count(*) from %S.PAYM")).toLongLong();
        boxes.clear();
        qint64 id = 0;
        onModal<TfrmMaket>([&](TfrmMaket *card) {
            db::DataSet *ds = card->document()->DataSet.get();
            ds->setValue(QStringLiteral("PAYM8DATEREFERDOC"), QDate::currentDate());
            ds->setValue(QStringLiteral("PAYM8AMOUNT"), 100.0);
            ds->setValue(QStringLiteral("PAYM8PAYERACCOUNT"),
                         QStringLiteral("40702810000000000001"));
            ds->setValue(QStringLiteral("PAYM8RECEIVERACCOUNT"),
                         QStringLiteral("40702810000000000002"));
            ds->setValue(QStringLiteral("PAYM8NUMREFERDOC"), QStringLiteral("7"));
            if (c.typed) {
                auto *edit = card->findChild<QLineEdit *>(QLatin1String(c.field));
                ASSERT_NE(edit, nullptr);
                edit->setFocus();
                edit->selectAll();
                QTest::keyClicks(edit, c.text);
            } else {
                ds->setValue(QLatin1String(c.field), c.text);
            }
            if (card->SaveDocument())
                id = card->document()->DocId;
            else
                ds->cancel();
            card->reject();
        });
        list->NewExecute();
        EXPECT_EQ(boxes, c.box.isEmpty() ? QStringList() : QStringList{c.box});
        EXPECT_EQ(scalar(QStringLiteral("select count(*) from %S.PAYM")).toLongLong(),
                  before + (c.box.isEmpty() ? 1 : 0));
        if (c.box.isEmpty()) {
            ASSERT_GT(id, 0);
            EXPECT_EQ(scalar(QStringLiteral("select %1 from %S.PAYM where ID_PAYM = :ID")
                                 .arg(QLatin1String(c.field).mid(5)),
                             {{"ID", id}})
                          .toString(),
                      c.text);
        }
    }
    stop(form);
}

// The clerk's right of entry is taken away while a payment's card from his entry list is open:
// the card's "Подписать", built while he held the right, signs nothing and says why.
TEST_F(DemoDay, AWindowsMenuItemActsOnlyWhileItsUserHoldsItsRight) {
    TDM dm;
    auto form = start(QStringLiteral("oper"));
    TfrmAllDoc *list = openShownList<TfrmAllDoc>(form.get(), QStringLiteral("Ввод документов"));
    ASSERT_NE(list, nullptr);
    qint64 id = 0;
    bool signShown = false;
    onModal<TfrmMaket>([&](TfrmMaket *card) {
        db::DataSet *ds = card->document()->DataSet.get();
        ds->setValue(QStringLiteral("PAYM8NUMREFERDOC"), QStringLiteral("31"));
        ds->setValue(QStringLiteral("PAYM8DATEREFERDOC"), QDate::currentDate());
        ds->setValue(QStringLiteral("PAYM8AMOUNT"), 310.0);
        ds->setValue(QStringLiteral("PAYM8PAYERACCOUNT"), QStringLiteral("40702810000000000001"));
        ds->setValue(QStringLiteral("PAYM8RECEIVERACCOUNT"),
                     QStringLiteral("40702810000000000002"));
        QAction *sign = shownAction(card, QStringLiteral("Подписать"));
        signShown = sign != nullptr;
        if (sign && card->SaveDocument()) {
            id = card->document()->DocId;
            exec(QStringLiteral("update %S.USERROLE set USERNICK = 'oper-away' where USERNICK "
                                "= 'oper'"));
            DM->OSMain.commit();
            boxes.clear();
            sign->trigger();
            exec(QStringLiteral("update %S.USERROLE set USERNICK = 'oper' where USERNICK = "
                                "'oper-away'"));
            DM->OSMain.commit();
        }
        card->reject();
    });
    list->NewExecute();
    ASSERT_TRUE(signShown);
    ASSERT_GT(id, 0) << boxes.join('\n').toStdString();
    EXPECT_EQ(boxes, QStringList{QStringLiteral("Нет права на пункт меню «Подписать»")});
    EXPECT_EQ(payment(id).toStdString(), "state 1, signs 0, open visas 0");
    stop(form);
}

// The clerk's entry right taken away while his entry list and a new payment's card are open: the
// card's save stores nothing and says why.
TEST_F(DemoDay, ANewPaymentIsStoredOnlyWhileItsUserHoldsTheEntryRight) {
    TDM dm;
    auto form = start(QStringLiteral("oper"));
    TfrmAllDoc *list = openShownList<TfrmAllDoc>(form.get(), QStringLiteral("Ввод документов"));
    ASSERT_NE(list, nullptr);
    const QVariant before = scalar(QStringLiteral("select count(*) from %S.PAYM"));
    bool saved = true;
    onModal<TfrmMaket>([&](TfrmMaket *card) {
        db::DataSet *ds = card->document()->DataSet.get();
        ds->setValue(QStringLiteral("PAYM8NUMREFERDOC"), QStringLiteral("41"));
        ds->setValue(QStringLiteral("PAYM8DATEREFERDOC"), QDate::currentDate());
        ds->setValue(QStringLiteral("PAYM8AMOUNT"), 410.0);
        ds->setValue(QStringLiteral("PAYM8PAYERACCOUNT"), QStringLiteral("40702810000000000001"));
        ds->setValue(QStringLiteral("PAYM8RECEIVERACCOUNT"),
                     QStringLiteral("40702810000000000002"));
        exec(QStringLiteral("update %S.USERROLE set USERNICK = 'oper-away' where USERNICK = "
                            "'oper'"));
        DM->OSMain.commit();
        boxes.clear();
        saved = card->SaveDocument();
        exec(QStringLiteral("update %S.USERROLE set USERNICK = 'oper' where USERNICK = "
                            "'oper-away'"));
        DM->OSMain.commit();
        forms::SetBoxHook(
            [](const QString &, const QString &, int) { return int(forms::AnswerNo); });
        card->reject();
    });
    list->NewExecute();
    EXPECT_FALSE(saved);
    EXPECT_EQ(boxes.join('\n').toStdString(),
              "Ошибка сохранения документа!\nНовый документ не сохранен: у пользователя нет права "
              "\"Ввод документов\"");
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from %S.PAYM")), before);
    stop(form);
}

// The administrator's rights and administrator flag taken away while he is signed in: the fixed
// items of the main window built before, reached as a click or a hot key would, open nothing and
// say why, and the menu then shows what he holds.
TEST_F(DemoDay, TheMainWindowsFixedItemsActOnlyWhileTheirUserHoldsTheirRights) {
    TDM dm;
    auto form = start(QStringLiteral("admin"));
    // As another administrator would in "Права пользователей": every grant and the flag.
    const auto standing = [this](bool held) {
        const QString from = held ? QStringLiteral("admin-away") : QStringLiteral("admin");
        const QString to = held ? QStringLiteral("admin") : QStringLiteral("admin-away");
        for (const char *table : {"URIGHT", "USERROLE"})
            exec(QStringLiteral("update %S.%1 set USERNICK = :TO where USERNICK = :FROM")
                     .arg(QLatin1String(table)),
                 {{"TO", to}, {"FROM", from}});
        exec(QStringLiteral("update %S.USERS set SEEK = :F where USERNICK = 'admin'"),
             {{"F", held ? 1 : 0}});
        DM->OSMain.commit();
    };
    const struct {
        const char *item, *caption;
    } items[] = {
        {"mmSetupSys", "Настройки системы"},
        {"mmGate", "Шлюз"},
        {"mmSteps", "Шаги"},
        {"mmMenuSettings", "Настройка меню"},
        {"mmForm", "Формы документов"},
        {"mmFSpr", "Формы справочников"},
        {"mmNSign", "Привязка ключей к подписям"},
        {"mmPtkVie", "Файл протокола"},
        {"mmDayCl", "Закрытие дня"},
    };
    const QDate day = OperationalDay;
    for (const auto &c : items) {
        SCOPED_TRACE(c.item);
        QAction *item = form->Commands->Item(QLatin1String(c.item));
        ASSERT_TRUE(item->isVisible() && item->isEnabled());
        standing(false);
        const auto opened = std::make_shared<QStringList>();
        closeModals(opened, 50);
        boxes.clear();
        item->trigger();
        EXPECT_EQ(opened->join('\n').toStdString(), "");
        EXPECT_EQ(boxes.join('\n'),
                  QStringLiteral("Нет права на пункт меню «%1»").arg(QString::fromUtf8(c.caption)))
            << boxes.join('\n').toStdString();
        EXPECT_FALSE(item->isVisible());
        standing(true);
        form->ApplyRightsAndMenus();
    }
    EXPECT_EQ(OperationalDay, day);
    stop(form);
}

// The clerk, given the edit right of the book of banks, opens it editable; the right taken away
// while its screens are open, neither the record panel's OK nor the list's delete writes, and
// each says why.
TEST_F(DemoDay, ReferenceBookIsWrittenOnlyWhileItsUserHoldsTheEditRight) {
    const QString editRight = QStringLiteral("(select ID_SRIGHT from %S.SRIGHT where CODE = 150)");
    const QString bank = QStringLiteral("044525002");
    const auto bankName = [&] {
        return scalar(QStringLiteral("select TEXT from %S.SBANK where BIC = :B"), {{"B", bank}});
    };
    TDM dm;
    auto form = start(QStringLiteral("oper"));
    exec(QStringLiteral("insert into %S.URIGHT (USERNICK, ID_SRIGHT) values ('oper', ") +
         editRight + QLatin1Char(')'));
    DM->OSMain.commit();
    const QVariant name = bankName();
    ASSERT_FALSE(name.toString().isEmpty());
    QAction *banks = shownAction(form.get(), QStringLiteral("Банки"));
    ASSERT_NE(banks, nullptr);
    bool editable = false;
    QStringList onSave, onDelete;
    onModal<TfrmNSIGrd>([&](TfrmNSIGrd *book) {
        editable = book->Editable;
        db::DataSet &ds = book->Spr->DataSet();
        if (editable && ds.locate(QStringLiteral("BIC"), bank)) {
            book->FGrid1->setCurrentRow(ds.currentRow());
            onModal<TfrmNSIPnl>([&](TfrmNSIPnl *panel) {
                ds.edit();
                ds.setValue(QStringLiteral("TEXT"), QStringLiteral("Переименованный банк"));
                exec(QStringLiteral("delete from %S.URIGHT where USERNICK = 'oper' and "
                                    "ID_SRIGHT = ") +
                     editRight);
                DM->OSMain.commit();
                boxes.clear();
                panel->btSave->click();
                onSave = boxes;
                ds.cancel();
                panel->done(QDialog::Rejected);
            });
            book->btOpenClick();
            forms::SetBoxHook([this](const QString &text, const QString &, int) {
                boxes << text;
                return int(forms::AnswerOk);
            });
            boxes.clear();
            book->btDelClick();
            onDelete = boxes;
        }
        book->reject();
    });
    banks->trigger();
    stop(form);
    ASSERT_TRUE(editable);
    const QString refusal = QStringLiteral("Нет права на изменение справочника «Банки»");
    EXPECT_EQ(onSave, QStringList{refusal});
    EXPECT_EQ(onDelete, (QStringList{QStringLiteral("Удалить запись?"), refusal}));
    EXPECT_EQ(bankName(), name);
}

// The clerk's entry list edited per field, the amount only by the correction right he was given:
// the right taken away while he changes the amount of his saved payment, the card's save stores
// nothing, says why and keeps what he typed; the right given back, the same save stores it.
TEST_F(DemoDay, AFieldEditedByItsOwnRightIsStoredOnlyWhileItsUserHoldsIt) {
    const QString correction = QStringLiteral("(select ID_SRIGHT from %S.SRIGHT where CODE = 205)");
    const auto configure = [&](bool perField) {
        exec(QStringLiteral("update %S.NMENU_PARAMLIST set ISEDIT = :E where ID_NMENU = (select "
                            "ID_NMENU from %S.NMENU where MENUNAME = 'Ввод документов')"),
             {{"E", perField ? 2 : 1}});
        exec(QStringLiteral("update %S.NFIELD set ISEDIT = :E, ID_SRIGHT = ") +
                 (perField ? correction : QStringLiteral("null")) +
                 QStringLiteral(" where NAME = 'AMOUNT'"),
             {{"E", perField ? 2 : 1}});
        DM->OSMain.commit();
    };
    const auto holdCorrection = [&](bool held) {
        exec(held ? QStringLiteral("insert into %S.URIGHT (USERNICK, ID_SRIGHT) values ('oper', ") +
                        correction + QLatin1Char(')')
                  : QStringLiteral("delete from %S.URIGHT where USERNICK = 'oper'"));
        DM->OSMain.commit();
    };
    TDM dm;
    auto form = start(QStringLiteral("oper"));
    configure(true);
    holdCorrection(true);
    TfrmAllDoc *list = openShownList<TfrmAllDoc>(form.get(), QStringLiteral("Ввод документов"));
    ASSERT_NE(list, nullptr);
    qint64 id = 0;
    bool refused = true, savedAgain = false;
    QVariant kept;
    QStringList onRefusal;
    onModal<TfrmMaket>([&](TfrmMaket *card) {
        db::DataSet *ds = card->document()->DataSet.get();
        ds->setValue(QStringLiteral("PAYM8NUMREFERDOC"), QStringLiteral("51"));
        ds->setValue(QStringLiteral("PAYM8DATEREFERDOC"), QDate::currentDate());
        ds->setValue(QStringLiteral("PAYM8AMOUNT"), 510.0);
        ds->setValue(QStringLiteral("PAYM8PAYERACCOUNT"), QStringLiteral("40702810000000000001"));
        ds->setValue(QStringLiteral("PAYM8RECEIVERACCOUNT"),
                     QStringLiteral("40702810000000000002"));
        if (card->SaveDocument()) {
            id = card->document()->DocId;
            auto *amount = card->findChild<QLineEdit *>(QStringLiteral("PAYM8AMOUNT"));
            if (amount && !amount->isReadOnly()) {
                amount->setFocus();
                amount->selectAll();
                QTest::keyClicks(amount, QStringLiteral("555"));
                holdCorrection(false);
                boxes.clear();
                refused = !card->SaveDocument();
                onRefusal = boxes;
                kept = ds->value(QStringLiteral("PAYM8AMOUNT"));
                holdCorrection(true);
                savedAgain = card->SaveDocument();
            }
        }
        card->reject();
    });
    list->NewExecute();
    holdCorrection(false);
    configure(false);
    stop(form);
    ASSERT_GT(id, 0) << boxes.join('\n').toStdString();
    EXPECT_TRUE(refused);
    EXPECT_EQ(onRefusal.join('\n').toStdString(),
              "Ошибка сохранения документа!\nДокумент № 51 не может быть изменен: у пользователя "
              "нет права \"Исправление подписанных и проведенных документов\" на поле «Сумма»");
    EXPECT_EQ(kept.toDouble(), 555.0);
    EXPECT_TRUE(savedAgain) << boxes.join('\n').toStdString();
    EXPECT_EQ(scalar(QStringLiteral("select AMOUNT from %S.PAYM where ID_PAYM = :ID"), {{"ID", id}})
                  .toDouble(),
              555.0);
}

// The controller's control list is open when his role is taken away: neither "Провести" nor
// "Отказать" of the list acts on its payment, each says why; given back, "Провести" asks as ever.
TEST_F(DemoDay, AStateListsStepsActOnlyWhileItsUserHoldsTheListsRight) {
    TDM dm;
    auto form = start(QStringLiteral("kontr"));
    exec(QStringLiteral("insert into %S.PAYM (ID_NFORM, ID_SSTATE, CURRSTATEDATE, NODEID, "
                        "NODEPAYMENTID, AMOUNT, PAYERACCOUNT, RECEIVERACCOUNT, RECEIVERBANKID, "
                        "PRIORITY, ISINF, DC, NUMREFERDOC) select min(ID_NFORM), :S, :D, 1, "
                        "960001, 700, '40702810000000000001', '40702810000000000002', "
                        "'044525225', 1, 0, 0, '96' from %S.NFORM where CODE = 1"),
         {{"S", stateId(2)}, {"D", QDateTime(QDate(2026, 12, 1), QTime(10, 0))}});
    const qint64 id = scalar(QStringLiteral("select ID_PAYM from %S.PAYM where NODEPAYMENTID = "
                                            "960001"))
                          .toLongLong();
    DM->OSMain.commit();
    const auto holdRole = [this](bool held) {
        exec(QStringLiteral("update %S.USERROLE set USERNICK = :TO where USERNICK = :FROM"),
             {{"TO", held ? QStringLiteral("kontr") : QStringLiteral("kontr-away")},
              {"FROM", held ? QStringLiteral("kontr-away") : QStringLiteral("kontr")}});
        DM->OSMain.commit();
    };
    QAction *control = shownAction(form.get(), QStringLiteral("Документы на контроле"));
    ASSERT_NE(control, nullptr);
    control->trigger();
    TfrmAllDoc *list = shownWindow<TfrmAllDoc>();
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(list->tbPay->locate(list->KeyColumn, id));
    list->FGrid1->setCurrentRow(list->tbPay->currentRow());
    holdRole(false);
    for (QAction *step : {list->FGrid1->Next(), list->FGrid1->Back()}) {
        SCOPED_TRACE(step->text().toStdString());
        boxes.clear();
        list->FGrid1->execute(step);
        EXPECT_EQ(boxes, QStringList{QStringLiteral("Нет права на пункт меню «Документы на "
                                                    "контроле»")});
        EXPECT_EQ(stateOf(id), 2);
    }
    holdRole(true);
    boxes.clear();
    list->FGrid1->execute(list->FGrid1->Next());
    EXPECT_TRUE(boxes.value(0).startsWith(QStringLiteral("Провести ")))
        << boxes.join('\n').toStdString();
    stop(form);
    exec(QStringLiteral("delete from %S.PAYHST where ID_PAYM = :ID"), {{"ID", id}});
    exec(QStringLiteral("delete from %S.PAYM where ID_PAYM = :ID"), {{"ID", id}});
    DM->OSMain.commit();
}

// The controller's visa type is taken away while his visa list is open: its visa and its refusal
// put nothing on the payment awaiting it, and say why.
TEST_F(DemoDay, AVisaIsPutOnlyWhileItsUserHoldsItsType) {
    TDM dm;
    auto form = start(QStringLiteral("kontr"));
    const QVariant type = scalar(QStringLiteral("select ID_NVTYP from %S.UVISA where USERNICK = "
                                                "'kontr'"));
    ASSERT_FALSE(type.isNull());
    exec(QStringLiteral("insert into %S.PAYM (ID_NFORM, ID_SSTATE, CURRSTATEDATE, NODEID, "
                        "NODEPAYMENTID, AMOUNT, PAYERACCOUNT, RECEIVERACCOUNT, RECEIVERBANKID, "
                        "PRIORITY, ISINF, DC, NUMREFERDOC) select min(ID_NFORM), :S, :D, 1, "
                        "960002, 2000000, '40702810000000000001', '40702810000000000002', "
                        "'044525225', 1, 0, 0, '97' from %S.NFORM where CODE = 1"),
         {{"S", stateId(4)}, {"D", QDateTime(QDate(2026, 12, 1), QTime(10, 0))}});
    const qint64 id = scalar(QStringLiteral("select ID_PAYM from %S.PAYM where NODEPAYMENTID = "
                                            "960002"))
                          .toLongLong();
    exec(QStringLiteral("insert into %S.VISA (ID_PAYM, ID_NVTYP, STATE) values (:P, :T, 0)"),
         {{"P", id}, {"T", type}});
    DM->OSMain.commit();
    QAction *visas = shownAction(form.get(), QStringLiteral("Визирование документов"));
    ASSERT_NE(visas, nullptr);
    visas->trigger();
    TfrmVisDoc *list = shownWindow<TfrmVisDoc>();
    ASSERT_NE(list, nullptr);
    list->ODSPaymB->fetchAll();
    ASSERT_TRUE(list->ODSPaymB->locate(list->KeyColumn, id));
    list->FGrid1->setCurrentRow(list->ODSPaymB->currentRow());
    exec(QStringLiteral("delete from %S.UVISA where USERNICK = 'kontr'"));
    DM->OSMain.commit();
    boxes.clear();
    list->FGrid1->execute(list->FGrid1->Next());
    const QString refused = QStringLiteral("у пользователя kontr нет визы «Крупный платеж»");
    EXPECT_TRUE(boxes.join('\n').contains(refused)) << boxes.join('\n').toStdString();
    EXPECT_EQ(payment(id).toStdString(), "state 4, signs 0, open visas 1");
    stop(form);
    exec(QStringLiteral("insert into %S.UVISA (USERNICK, ID_NVTYP, KIND) values ('kontr', :T, 0)"),
         {{"T", type}});
    exec(QStringLiteral("delete from %S.VISA where ID_PAYM = :ID"), {{"ID", id}});
    exec(QStringLiteral("delete from %S.PAYM where ID_PAYM = :ID"), {{"ID", id}});
    DM->OSMain.commit();
}

} // namespace
