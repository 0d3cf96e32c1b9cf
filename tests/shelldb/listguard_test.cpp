// The clerk of a fresh demo installation, through the program's own start, menus, list and card
// on the lane's backend: a payment that left his entry list behind it (signed or posted while
// the list stood open) is neither changed nor deleted from that list, and a card that is read
// only writes nothing, whatever the clerk presses.
#include "core/datamodule.h"
#include "core/globals.h"
#include "core/messages.h"
#include "core/persist.h"
#include "db/dataset.h"
#include "db/query.h"
#include "demousers.h"
#include "documents/alldoc.h"
#include "documents/documents.h"
#include "documents/frchprio.h"
#include "documents/frmaket.h"
#include "forms/edittyped.h"
#include "forms/forms.h"
#include "references/frnsigrd.h"
#include "server/server.h"
#include "shell/maincnt.h"
#include "testdb.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMimeData>
#include <QPointer>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <functional>
#include <gtest/gtest.h>
#include <tuple>

namespace {

const QString Password = QStringLiteral("guard-pw");

// A card macro bound to a button that tries to change its payment and save it, and one that only
// reads it.
const char *ChangeModule = R"(
function Change(doc)
  doc.PAYM.AMOUNT = 999999.99
  if not doc:Save() then error(doc.Error) end
  OraTrnCommit()
  return true
end
function Look(doc)
  return doc.PAYM.AMOUNT ~= nil
end
)";

QAction *shownAction(QWidget *root, const QString &text) {
    for (QAction *a : root->findChildren<QAction *>())
        if (a->text() == text && a->isVisible())
            return a;
    return nullptr;
}

// Each wait of onModal belongs to one generation; forgetModalWaits ends the current one.
int modalWaits = 0;

// Runs fn on the modal window of the type once it is the active one; gives up after a while,
// or once forgetModalWaits is called.
template <class W>
void onModal(std::function<void(W *)> fn, int attempts = 200, int generation = modalWaits) {
    QTimer::singleShot(attempts == 200 ? 0 : 10, [fn, attempts, generation] {
        if (generation != modalWaits)
            return;
        if (auto *w = qobject_cast<W *>(QApplication::activeModalWidget()))
            fn(w);
        else if (attempts > 0)
            onModal<W>(fn, attempts - 1, generation);
    });
}

// A window waited for that never came leaves no wait behind to act on a later window with
// values gone out of scope.
void forgetModalWaits() {
    ++modalWaits;
}

void closeLists() {
    QList<QPointer<QWidget>> windows;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qobject_cast<TfrmAllDoc *>(w))
            windows << w;
    for (const QPointer<QWidget> &w : windows)
        delete w.data();
}

class ListGuard : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        database = new testdb::TestDatabase;
        home = new QTemporaryDir;
        server::InstallOptions o;
        o.dir = home->path() + QStringLiteral("/demo");
        o.adminPassword = Password;
        o.userPasswords = {{QStringLiteral("oper"), Password}};
        o.documents = 6;
        if (testdb::postgresLane()) {
            o.database = database->database();
            o.schema = database->schema();
        }
        operKey = new QString(testdb::demoKeyId(server::install(o), QStringLiteral("oper")));
    }
    static void TearDownTestSuite() {
        delete operKey;
        delete home;
        delete database;
    }

    void SetUp() override {
        qputenv("TARVOLTINE_HOME", (home->path() + QStringLiteral("/demo")).toLocal8Bit());
        SetMessageBoxHook([this](const QString &text, const QString &, int) {
            boxes << text;
            return int(AnswerOk);
        });
        // The delete question is confirmed; any question about unsaved changes is declined.
        forms::SetBoxHook([this](const QString &text, const QString &, int) {
            boxes << text;
            return int(text.startsWith(QStringLiteral("Удалить")) ? forms::AnswerOk
                                                                  : forms::AnswerNo);
        });
        HeadlessMode = false;
        startDir = QDir::currentPath();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, layouts.path());
        dm = std::make_unique<TDM>();
        BatchSignIn = true;
        BatchLogin = QStringLiteral("oper");
        BatchPassword = Password;
        form = std::make_unique<TForm1>();
        form->Create();
        form->timer()->stop();
        ASSERT_EQ(CurrentUserId, QStringLiteral("oper"));
        BatchCryptoUser = *operKey;
        BatchCryptoPassword = Password;
        ASSERT_TRUE(InitCryptPlugin(ActiveCryptPlugin, true));
        other.open(DM->OSMain.database(), DM->OSMain.schema());
        // Every payment entered and unsigned, as the clerk left them.
        behind(QStringLiteral("delete from %1.SIGN"));
        behind(QStringLiteral("update %1.PAYM set ID_SSTATE = (select ID_SSTATE from %1.SSTATE "
                              "where CODE = 1), AMOUNT = 100 + ID_PAYM, PRIORITY = 1"));
        db::Query q(other, QStringLiteral("select ID_PAYM, NUMREFERDOC from %1.PAYM order by "
                                          "ID_PAYM")
                               .arg(other.schema()));
        q.execute();
        while (q.next())
            payments << qMakePair(q.field(0).toLongLong(), q.field(1).toString());
        ASSERT_EQ(payments.size(), 6);
    }
    void TearDown() override {
        forgetModalWaits();
        other.close();
        closeLists();
        ReleaseAllDocs();
        SignOutActiveCryptPlugin();
        form->close();
        form.reset();
        ReleaseAllDocs(); // what the first call retired, given back since, goes with the session
        dm.reset();
        StartupComplete = false;
        SetMessageBoxHook({});
        forms::SetBoxHook({});
        BatchSignIn = false;
        BatchCryptoUser.clear();
        BatchCryptoPassword.clear();
        LayoutRoot = QStringLiteral("2.1/");
        QDir::setCurrent(startDir);
        qunsetenv("TARVOLTINE_HOME");
    }

    // A statement of another workstation, committed at once; %1 is the schema.
    void behind(const QString &sql, qint64 id = 0) {
        db::Query q(other, sql.arg(other.schema()));
        if (sql.contains(QLatin1String(":ID")))
            q.bind(QStringLiteral("ID"), id);
        q.execute();
        other.commit();
    }
    void signBehind(qint64 id) {
        behind(QStringLiteral("insert into %1.SIGN (ID_PAYM, ID_SSIGN, KEYID) select :ID, "
                              "min(ID_SSIGN), 'kontr' from %1.SSIGN"),
               id);
    }

    // What is stored of a payment: the values the clerk could change, its version, state,
    // signatures and history.
    QString stored(qint64 id) {
        db::Query q(other, QStringLiteral("select p.AMOUNT, p.PAYERBANKID, p.PRIORITY, "
                                          "p.VERSIONREC, p.ID_SSTATE, (select count(*) from "
                                          "%1.SIGN g where g.ID_PAYM = p.ID_PAYM), (select "
                                          "count(*) from %1.PAYHST h where h.ID_PAYM = "
                                          "p.ID_PAYM) from %1.PAYM p where p.ID_PAYM = :ID")
                               .arg(other.schema()));
        q.bind(QStringLiteral("ID"), id);
        q.execute();
        if (!q.next())
            return QStringLiteral("gone");
        QStringList values;
        for (int i = 0; i < 7; ++i)
            values << q.field(i).toString();
        return values.join(QLatin1Char('|'));
    }
    int paymentCount() {
        return db::Query(other)
            .scalar(QStringLiteral("select count(*) from %1.PAYM").arg(other.schema()))
            .toInt();
    }

    // The list window the menu item opens, a new one each time.
    TfrmAllDoc *openList(const QString &name) {
        QAction *item = shownAction(form.get(), name);
        if (!item)
            return nullptr;
        QSet<QWidget *> before;
        for (QWidget *w : QApplication::topLevelWidgets())
            before.insert(w);
        item->trigger();
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *list = qobject_cast<TfrmAllDoc *>(w);
                list && list->isVisible() && !before.contains(w)) {
                list->tbPay->fetchAll();
                return list;
            }
        return nullptr;
    }

    static QWidget *control(TfrmMaket *card, const char *name) {
        for (const auto &f : card->document()->Fields)
            if (f->NAME == QLatin1String(name))
                return f->Control;
        return nullptr;
    }
    static bool editable(TfrmMaket *card) {
        QWidget *amount = control(card, "AMOUNT");
        return amount && card->acceptsInput(amount);
    }
    QString shown() const { return boxes.join('\n'); }

    static testdb::TestDatabase *database;
    static QTemporaryDir *home;
    static QString *operKey;
    std::unique_ptr<TDM> dm;
    std::unique_ptr<TForm1> form;
    db::Session other;
    QList<QPair<qint64, QString>> payments; // key and number
    QStringList boxes;
    QString startDir;
    QTemporaryDir layouts;
};

testdb::TestDatabase *ListGuard::database = nullptr;
QTemporaryDir *ListGuard::home = nullptr;
QString *ListGuard::operKey = nullptr;

// The entry list was read; then, behind it, the payment was signed, or posted (the posting
// step moves its version; another path may leave it). From the stale list the clerk can
// neither change the payment in its card nor delete it; the refusal names the payment and why.
TEST_F(ListGuard, PaymentThatLeftTheEntryListBehindItIsNeitherChangedNorDeleted) {
    struct Case {
        const char *what;
        std::function<void(qint64)> change;
        const char *why; // a part of the refusal of the delete
    };
    const QString posted = QStringLiteral("update %1.PAYM set ID_SSTATE = (select ID_SSTATE from "
                                          "%1.SSTATE where CODE = 3)");
    const Case cases[] = {
        {"signed", [&](qint64 id) { signBehind(id); },
         "он больше не входит в список \"Ввод документов\""},
        {"posted, version moved",
         [&](qint64 id) {
             behind(posted + QStringLiteral(", VERSIONREC = VERSIONREC + 1 where ID_PAYM = :ID"),
                    id);
         },
         "(состояние \""},
        {"posted, version kept",
         [&](qint64 id) { behind(posted + QStringLiteral(" where ID_PAYM = :ID"), id); },
         "(состояние \""},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // One payment for the card, one for the delete, each from a list of its own: the list
        // reads itself again after either.
        const qint64 id = payments[n].first, gone = payments[n + 1].first;
        const QString goneNumber = payments[n + 1].second;
        n += 2;
        boxes.clear();
        TfrmAllDoc *cardList = openList(QStringLiteral("Ввод документов"));
        TfrmAllDoc *deleteList = openList(QStringLiteral("Ввод документов"));
        ASSERT_NE(cardList, nullptr);
        ASSERT_NE(deleteList, nullptr);
        ASSERT_NE(deleteList, cardList);
        c.change(id);
        c.change(gone);
        const QString before = stored(id), goneBefore = stored(gone);
        const int count = paymentCount();

        // The payment to delete is marked in its stale list and deleted.
        ASSERT_TRUE(deleteList->tbPay->locate(QStringLiteral("ID_PAYM"), gone));
        deleteList->FGrid1->dbGrid()->selectionModel()->select(
            deleteList->FGrid1->gridModel()->index(deleteList->tbPay->currentRow(), 0),
            QItemSelectionModel::Select | QItemSelectionModel::Rows);
        deleteList->DeleteExecute();
        EXPECT_EQ(stored(gone), goneBefore);
        EXPECT_EQ(paymentCount(), count);
        EXPECT_TRUE(shown().contains(QStringLiteral("Документ № %1 не удален: ").arg(goneNumber)))
            << shown().toStdString();
        EXPECT_TRUE(shown().contains(QString::fromUtf8(c.why))) << shown().toStdString();

        // The card from the other stale list: read only, or not opened at all when the version
        // moved; a change put into it and saved anyway is refused.
        ASSERT_TRUE(cardList->tbPay->locate(QStringLiteral("ID_PAYM"), id));
        QString card = QStringLiteral("not opened");
        onModal<TfrmMaket>([&](TfrmMaket *m) {
            card = editable(m) ? QStringLiteral("editable") : QStringLiteral("read only");
            m->document()->DataSet->edit();
            m->document()->DataSet->setValue(QStringLiteral("PAYM8AMOUNT"), 999999.99);
            if (m->SaveDocument())
                card += QStringLiteral(", saved");
            m->reject();
        });
        cardList->btOpenClick();
        forgetModalWaits();
        EXPECT_NE(card, QStringLiteral("editable")) << shown().toStdString();
        EXPECT_FALSE(card.endsWith(QStringLiteral("saved"))) << shown().toStdString();
        EXPECT_EQ(stored(id), before);
        EXPECT_EQ(paymentCount(), count);
        closeLists();
    }
}

// The card was opened while the payment stood in the entry list; the payment is signed behind
// it before the clerk saves his change: the save is refused inside its transaction, names the
// payment, writes nothing and leaves the card read only.
TEST_F(ListGuard, SaveOfAPaymentSignedBehindItsCardIsRefused) {
    const qint64 id = payments[0].first;
    const QString number = payments[0].second;
    TfrmAllDoc *list = openList(QStringLiteral("Ввод документов"));
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(list->tbPay->locate(QStringLiteral("ID_PAYM"), id));
    QString before;
    QString card = QStringLiteral("not opened");
    onModal<TfrmMaket>([&](TfrmMaket *m) {
        card = editable(m) ? QStringLiteral("editable") : QStringLiteral("read only");
        auto *amount = qobject_cast<QLineEdit *>(control(m, "AMOUNT"));
        if (!amount || card != QLatin1String("editable")) {
            m->reject();
            return;
        }
        amount->setFocus();
        amount->selectAll();
        QTest::keyClicks(amount, QStringLiteral("999999,99"));
        signBehind(id);
        before = stored(id);
        m->Save->trigger();
        card += editable(m) ? QStringLiteral(", still editable") : QStringLiteral(", read only");
        m->reject();
    });
    list->btOpenClick();
    EXPECT_EQ(card, QStringLiteral("editable, read only")) << shown().toStdString();
    EXPECT_EQ(stored(id), before);
    EXPECT_TRUE(shown().contains(QStringLiteral("Ошибка сохранения документа!\nДокумент № %1 "
                                                "не может быть изменен: он больше не входит в "
                                                "список \"Ввод документов\"")
                                     .arg(number)))
        << shown().toStdString();
}

// The clerk signs a payment in its card; the card turns read only at once, and from then on no
// way of the card writes the payment: the bank's chooser and its Delete, typing, paste, a drop,
// the priority button, Save and Ctrl+S, and the card's own macro buttons (one changes and saves
// the payment, one signs it again; a reading one still runs).
TEST_F(ListGuard, SignedReadOnlyCardWritesNothingByAnyPath) {
    const qint64 id = payments[0].first;
    {
        QFile f(MACRODIR + QStringLiteral("CHANGE.MAC"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(ChangeModule);
    }
    // Two buttons of the entry list's card beside "Подписать".
    for (const auto &[caption, proc, shift] :
         {std::tuple{"Изменить сумму", "Change", 100}, std::tuple{"Посмотреть", "Look", 101}})
        behind(QStringLiteral("insert into %1.NMENU (ID_NMENU, TYPE, NUM, MAINNAME, MENUNAME, "
                              "HINT, ID_NMENUOWNER, ID_SMENU, ID_SRIGHT, MACROFILE, MACROPROC, "
                              "ISTOOLBAR, BUTTONTEXT) select m.ID_NMENU + %4, m.TYPE, m.NUM + "
                              "%4, m.MAINNAME, '%2', m.HINT, m.ID_NMENUOWNER, m.ID_SMENU, "
                              "m.ID_SRIGHT, 'CHANGE', '%3', m.ISTOOLBAR, '%2' from %1.NMENU m "
                              "where m.MACROPROC = 'Sign' and not exists (select 1 from %1.NMENU "
                              "x where x.MENUNAME = '%2')")
                   .arg(QStringLiteral("%1"), QString::fromUtf8(caption), QString::fromUtf8(proc),
                        QString::number(shift)));
    TfrmAllDoc *list = openList(QStringLiteral("Ввод документов"));
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(list->tbPay->locate(QStringLiteral("ID_PAYM"), id));

    QStringList failures;
    QString before;
    onModal<TfrmMaket>([&](TfrmMaket *card) {
        QAction *sign = shownAction(card, QStringLiteral("Подписать"));
        if (!editable(card) || !sign) {
            failures << QStringLiteral("the card opened read only or without its sign button");
            card->reject();
            return;
        }
        sign->trigger();
        if (editable(card))
            failures << QStringLiteral("editable after signing");
        before = stored(id);
        auto *bank = qobject_cast<TEditTyped *>(control(card, "PAYERBANKID"));
        auto *amount = qobject_cast<QLineEdit *>(control(card, "AMOUNT"));
        if (!bank || !amount || !bank->button()) {
            failures << QStringLiteral("no bank or amount field");
            card->reject();
            return;
        }
        // A book that opens anyway gets its first bank chosen.
        const auto chooseAnyBank = [] {
            onModal<TfrmNSIGrd>([](TfrmNSIGrd *book) { book->btEnterClick(); }, 20);
        };
        const auto pasteInto = [](QLineEdit *e) {
            QApplication::clipboard()->setText(QStringLiteral("999999,99"));
            e->selectAll();
            QTest::keyClick(e, Qt::Key_V, Qt::ControlModifier);
            e->paste();
        };
        const auto dropOnto = [](QWidget *w) {
            QMimeData mime;
            mime.setText(QStringLiteral("999999,99"));
            const QPoint at = w->rect().center();
            QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(w, &enter);
            QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(w, &drop);
        };
        const auto button = [card](const char *caption) {
            return shownAction(card, QString::fromUtf8(caption));
        };
        struct Path {
            const char *what;
            std::function<void()> act;
        };
        const Path paths[] = {
            {"the bank's chooser button",
             [&] {
                 chooseAnyBank();
                 bank->button()->trigger();
             }},
            {"the bank's chooser called",
             [&] {
                 chooseAnyBank();
                 card->FldButtonClick(bank);
             }},
            {"Delete in the bank field", [&] { QTest::keyClick(bank, Qt::Key_Delete); }},
            {"typing the amount", [&] { QTest::keyClicks(amount, QStringLiteral("999999,99")); }},
            {"paste into the amount", [&] { pasteInto(amount); }},
            {"a drop onto the amount", [&] { dropOnto(amount); }},
            {"the priority button",
             [&] {
                 onModal<TfrmChPrio>([](TfrmChPrio *d) { d->accept(); }, 20);
                 card->btPrio->click();
             }},
            {"Ctrl+S",
             [&] {
                 QApplication::setActiveWindow(card);
                 QTest::keySequence(card, QKeySequence(Qt::CTRL | Qt::Key_S));
             }},
            {"Сохранить", [&] { card->Save->trigger(); }},
            {"the macro that changes and saves",
             [&] {
                 if (QAction *a = button("Изменить сумму"))
                     a->trigger();
                 else
                     failures << QStringLiteral("no change button");
             }},
            {"signing again", [&] { sign->trigger(); }},
        };
        for (const Path &p : paths) {
            p.act();
            QApplication::processEvents();
            if (stored(id) != before)
                failures << QString::fromUtf8(p.what) + QStringLiteral(": ") + stored(id);
            if (card->Save->isEnabled())
                failures << QString::fromUtf8(p.what) + QStringLiteral(": Save enabled");
        }
        // A reading macro still runs.
        boxes.clear();
        if (QAction *look = button("Посмотреть"))
            look->trigger();
        if (!boxes.isEmpty())
            failures << QStringLiteral("the reading macro: ") + shown();
        card->reject();
    });
    list->btOpenClick();
    EXPECT_TRUE(failures.isEmpty()) << failures.join('\n').toStdString();
    EXPECT_FALSE(before.isEmpty());
    EXPECT_EQ(stored(id), before);
    // Signed once, by the clerk's first press.
    EXPECT_EQ(before.split(QLatin1Char('|')).value(5), QStringLiteral("1")) << before.toStdString();
}

} // namespace
