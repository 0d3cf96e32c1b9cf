// What the staff of a demo installation see: who is signed on, only the items their rights give,
// whole titles and status texts, the card's state after saving and signing, a payment order to
// print, the background cycle from any window, and the small windows (log, calendar, working
// users) as they expect them.
#include "demoinstall.h"

#include "admin/frworkusers.h"
#include "core/frlogwin.h"
#include "core/sqltrace.h"
#include "db/dataset.h"
#include "db/query.h"
#include "documents/frmaket.h"
#include "documents/signinit.h"
#include "macro/frvclview.h"
#include "macro/macro.h"
#include "references/frcalendar.h"
#include "shell/dayopcl.h"
#include "shell/frlogin.h"
#include "shell/maincmds.h"

#include <QCalendarWidget>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTest>

namespace {

using namespace demoinstall;

class Staff : public DemoInstallation<0> {
protected:
    QVariant scalar(const QString &sql, const QVariantMap &binds = {}) {
        db::Query q(DM->OSMain, QString(sql).replace(QStringLiteral("%S"), DM->OSMain.schema()));
        for (auto it = binds.cbegin(); it != binds.cend(); ++it)
            q.bind(it.key(), it.value());
        q.execute();
        return q.next() ? q.field(0) : QVariant();
    }
    static QLineEdit *fieldEdit(TfrmMaket *card, const char *column) {
        Field *f = card->document()->FieldByName(QStringLiteral("PAYM8") + QLatin1String(column));
        return f ? qobject_cast<QLineEdit *>(f->Control) : nullptr;
    }
    static void type(QLineEdit *edit, const QString &text) {
        ASSERT_NE(edit, nullptr);
        edit->setFocus();
        QTest::keyClicks(edit, text);
    }
};

// The width a title needs in a bold font somewhat larger than the dialog's, as window managers
// draw titles.
int titleWidth(QWidget *w) {
    QFont f = w->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 1.15);
    return QFontMetrics(f).horizontalAdvance(w->windowTitle());
}

TEST_F(Staff, EachUserIsNamedAndSeesTheDebugItemsOnlyByRight) {
    const struct {
        const char *user;
        bool debugging;
    } cases[] = {{"admin", true}, {"oper", false}, {"kontr", false}, {"security", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        TDM dm;
        auto form = start(QLatin1String(c.user));
        form->show();
        EXPECT_EQ(form->panelText(3), QStringLiteral("Пользователь: ") + QLatin1String(c.user));
        for (const char *item : {"mmDebugMac", "mmTraceOracle"}) {
            QAction *a = form->Commands->Item(QLatin1String(item));
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->isVisible(), c.debugging) << item;
        }
        // The crypto plug-in's text and the day stand whole in their panels.
        for (int panel : {0, 2, 3}) {
            const QString text = form->panelText(panel);
            EXPECT_GE(form->panelWidth(panel),
                      form->statusBarWidget()->fontMetrics().horizontalAdvance(text))
                << panel << ' ' << text.toStdString();
        }
        stop(form);
    }
    // The sign-on, the crypto sign-in and the day's opening show their whole titles.
    TDM dm;
    TfrmLogin login(DM->OSMain);
    TfrmSignInit signIn(1);
    TfrmDayOpen day;
    for (QDialog *d : std::initializer_list<QDialog *>{&login, &signIn, &day}) {
        d->show();
        EXPECT_GE(d->width(), titleWidth(d) + 100) << d->windowTitle().toStdString();
        d->hide();
    }
}

// The administrator's macro debug mode and session trace end when a user without the debugging
// right signs on at his workstation: the clerk neither runs macros under the debugger nor has his
// statements written to the trace file.
TEST_F(Staff, DebugModeAndTraceEndWhenAUserWithoutTheRightSignsOn) {
    TDM dm;
    auto form = start(QStringLiteral("admin"));
    QAction *debug = form->Commands->Item(QStringLiteral("mmDebugMac"));
    QAction *trace = form->Commands->Item(QStringLiteral("mmTraceOracle"));
    debug->trigger();
    trace->trigger();
    ASSERT_TRUE(KavCache && KavCache->debugMode());
    ASSERT_TRUE(trace->isChecked());

    // Signing on again as himself keeps both.
    QString next = QStringLiteral("admin");
    SetLoginDialogRunner([&next](TfrmLogin &dialog) {
        dialog.edUser->setText(next);
        dialog.edPsw->setText(passwordOf(next));
        dialog.btOkClick();
        return dialog.result();
    });
    QAction *relogin = form->Commands->Item(QStringLiteral("mmRelorin"));
    relogin->trigger();
    EXPECT_TRUE(KavCache->debugMode());
    EXPECT_TRUE(debug->isChecked());
    EXPECT_TRUE(trace->isChecked());

    next = QStringLiteral("oper");
    relogin->trigger();
    SetLoginDialogRunner({});
    ASSERT_EQ(CurrentUserId, QStringLiteral("oper"));
    EXPECT_FALSE(KavCache->debugMode());
    EXPECT_FALSE(debug->isChecked());
    EXPECT_FALSE(trace->isChecked());
    const QString file = SqlTraceFileName(TEMPDIR);
    const qint64 size = QFileInfo(file).size();
    EXPECT_EQ(
        scalar(QStringLiteral("select count(*) from %S.USERS where USERNICK = 'oper'")).toInt(), 1);
    EXPECT_EQ(QFileInfo(file).size(), size);
    stop(form);
}

// The clerk's new payment: saved, its card shows the state and the amount written as money;
// signed, the card says so; printed, the output viewer holds it as a payment order.
TEST_F(Staff, CardShowsStateAndSignatureAndPrintsAPaymentOrder) {
    TDM dm;
    auto form = start(QStringLiteral("oper"));
    QAction *entry = shownAction(form.get(), QStringLiteral("Ввод документов"));
    ASSERT_NE(entry, nullptr);
    entry->trigger();
    TfrmAllDoc *list = shownWindow<TfrmAllDoc>();
    ASSERT_NE(list, nullptr);
    QStringList seen;
    QString printed;
    onModal<TfrmMaket>([&](TfrmMaket *card) {
        type(fieldEdit(card, "NUMREFERDOC"), QStringLiteral("731"));
        type(fieldEdit(card, "DATEREFERDOC"), QDate::currentDate().toString("dd.MM.yyyy"));
        type(fieldEdit(card, "AMOUNT"), QStringLiteral("1501021,05"));
        type(fieldEdit(card, "PAYERACCOUNT"), QStringLiteral("40702810000000000001"));
        type(fieldEdit(card, "RECEIVERACCOUNT"), QStringLiteral("40702810000000000002"));
        const auto panel = [card](const char *name) {
            return card->findChild<QLineEdit *>(QLatin1String(name))->text();
        };
        auto *signedMark = card->findChild<QLabel *>(QStringLiteral("lbSign"));
        seen << QStringLiteral("before: ") + panel("edSta") +
                    (signedMark->isVisibleTo(card) ? " signed" : "");
        card->Save->trigger();
        // The amount's groups stand apart by the locale's (non-breaking) space.
        seen << QStringLiteral("saved: ") + panel("edStaNum") + ' ' + panel("edSta") + ' ' +
                    fieldEdit(card, "AMOUNT")->text().replace(QChar(0xA0), u' ') +
                    (signedMark->isVisibleTo(card) ? " signed" : "");
        QAction *sign = shownAction(card, QStringLiteral("Подписать"));
        if (sign)
            sign->trigger();
        seen << QStringLiteral("after sign: ") +
                    (signedMark->isVisibleTo(card) ? signedMark->text() : QStringLiteral("-"));
        card->Print->trigger();
        if (auto *viewer = qobject_cast<TfrmVclView *>(CurrentOutputViewer()))
            printed = viewer->text();
        card->reject();
    });
    list->NewExecute();
    EXPECT_EQ(seen, (QStringList{QStringLiteral("before: "),
                                 QStringLiteral("saved: 1 Введен 1 501 021,05"),
                                 QStringLiteral("after sign: Подписан")}))
        << boxes.join('\n').toStdString();
    for (const QString &part :
         {QStringLiteral("ПЛАТЕЖНОЕ ПОРУЧЕНИЕ N 731"),
          QStringLiteral("Один миллион пятьсот одна тысяча двадцать один рубль 05 копеек"),
          QStringLiteral("1501021-05"), QStringLiteral("40702810000000000001"),
          QStringLiteral("Банк плательщика"), QStringLiteral("Подписи")})
        EXPECT_TRUE(printed.contains(part)) << part.toStdString() << '\n' << printed.toStdString();
    stop(form);
}

// Ctrl+F5 starts the background cycle from a list window or the log window, not only from the
// main window, and the open lists show the documents where the cycle moved them.
TEST_F(Staff, BackgroundCycleRunsFromAnyWindowAndTheListsFollow) {
    TDM dm;
    auto form = start(QStringLiteral("oper"));
    form->show();
    QAction *entry = shownAction(form.get(), QStringLiteral("Ввод документов"));
    ASSERT_NE(entry, nullptr);
    entry->trigger();
    TfrmAllDoc *list = shownWindow<TfrmAllDoc>();
    ASSERT_NE(list, nullptr);
    qint64 id = 0;
    onModal<TfrmMaket>([&](TfrmMaket *card) {
        type(fieldEdit(card, "NUMREFERDOC"), QStringLiteral("732"));
        type(fieldEdit(card, "DATEREFERDOC"), QDate::currentDate().toString("dd.MM.yyyy"));
        type(fieldEdit(card, "AMOUNT"), QStringLiteral("2500"));
        type(fieldEdit(card, "PAYERACCOUNT"), QStringLiteral("40702810000000000001"));
        type(fieldEdit(card, "RECEIVERACCOUNT"), QStringLiteral("40702810000000000002"));
        if (card->SaveDocument()) {
            id = card->document()->DocId;
            if (QAction *sign = shownAction(card, QStringLiteral("Подписать")))
                sign->trigger();
        }
        card->reject();
    });
    list->NewExecute();
    ASSERT_NE(id, 0) << boxes.join('\n').toStdString();
    const auto state = [&] {
        return scalar(QStringLiteral("select s.CODE from %S.PAYM p join %S.SSTATE s on "
                                     "s.ID_SSTATE = p.ID_SSTATE where p.ID_PAYM = :ID"),
                      {{"ID", id}})
            .toInt();
    };
    ASSERT_EQ(state(), 1);

    QAction *all = shownAction(form.get(), QStringLiteral("Платежные документы"));
    ASSERT_NE(all, nullptr);
    all->trigger();
    TfrmAllDoc *payments = nullptr; // the list shown besides the entry list
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *l = qobject_cast<TfrmAllDoc *>(w); l && l != list && l->isVisible())
            payments = l;
    ASSERT_NE(payments, nullptr);
    // The version of a payment as the list shows it, and as stored: a move raises it.
    const auto listed = [](TfrmAllDoc *l, qint64 doc) {
        db::DataSet *ds = l->tbPay;
        const int key = ds->fieldIndex(l->KeyColumn), version = ds->fieldIndex(VersionColumnName());
        for (int row = 0; row < ds->fetchedRows(); ++row)
            if (ds->value(row, key).toLongLong() == doc)
                return ds->value(row, version).toLongLong();
        return qint64(-1);
    };
    const auto stored = [&](qint64 doc) {
        return scalar(QStringLiteral("select VERSIONREC from %S.PAYM where ID_PAYM = :ID"),
                      {{"ID", doc}})
            .toLongLong();
    };
    const qint64 entered = stored(id);
    ASSERT_EQ(listed(payments, id), entered);
    payments->activateWindow();
    QApplication::setActiveWindow(payments);
    QTest::keyClick(payments->FGrid1->dbGrid(), Qt::Key_F5, Qt::ControlModifier);
    EXPECT_EQ(state(), 2) << boxes.join('\n').toStdString();
    EXPECT_GT(stored(id), entered);
    EXPECT_EQ(listed(payments, id), stored(id));

    // From the log window: the open list, not active, follows at once.
    const qint64 second = enterPayment(list, 2601, true);
    ASSERT_NE(second, 0) << boxes.join('\n').toStdString();
    payments->FGrid1->execute(payments->FGrid1->Refrech());
    ASSERT_EQ(listed(payments, second), stored(second));
    QAction *log = form->Commands->Item(QStringLiteral("mmLog"));
    ASSERT_NE(log, nullptr);
    log->trigger();
    QPointer<TfrmLog> logWindow = LogWindow();
    ASSERT_FALSE(logWindow.isNull());
    QApplication::setActiveWindow(logWindow);
    QTest::keyClick(logWindow->me, Qt::Key_F5, Qt::ControlModifier);
    EXPECT_EQ(stateOf(second), 2) << boxes.join('\n').toStdString();
    EXPECT_EQ(listed(payments, second), stored(second));
    logWindow->close();

    // A cycle that ends while a dialog stands over the list leaves the rows and marks under the
    // dialog alone; the list follows once the dialog has closed.
    const qint64 third = enterPayment(list, 2602, true);
    ASSERT_NE(third, 0) << boxes.join('\n').toStdString();
    payments->FGrid1->execute(payments->FGrid1->Refrech());
    const qint64 signedVersion = stored(third);
    ASSERT_EQ(listed(payments, third), signedVersion);
    QApplication::setActiveWindow(payments);
    qint64 underDialog = 0;
    {
        QDialog question(payments);
        onModal<QDialog>([&](QDialog *d) {
            form->btARMClick();
            underDialog = listed(payments, third);
            d->accept();
        });
        question.exec();
    }
    EXPECT_EQ(stateOf(third), 2) << boxes.join('\n').toStdString();
    EXPECT_EQ(underDialog, signedVersion);
    QApplication::setActiveWindow(payments);
    EXPECT_EQ(listed(payments, third), stored(third));

    // A cycle that fails after its steps moved documents: the lists show the moves all the same.
    const qint64 fourth = enterPayment(list, 2603, true);
    ASSERT_NE(fourth, 0) << boxes.join('\n').toStdString();
    payments->FGrid1->execute(payments->FGrid1->Refrech());
    ASSERT_EQ(listed(payments, fourth), stored(fourth));
    const auto steps = form->stages().runSteps;
    form->stages().runSteps = [steps] {
        steps();
        throw AppError(QStringLiteral("обмен недоступен"));
    };
    EXPECT_THROW(form->btARMClick(), AppError);
    form->stages().runSteps = steps;
    EXPECT_EQ(stateOf(fourth), 2) << boxes.join('\n').toStdString();
    EXPECT_EQ(listed(payments, fourth), stored(fourth));
    stop(form);
}

// "Протокол" closes with Esc, the calendar opens on today, "Работающие пользователи" names the
// signed-on user and says each session's state in Russian.
TEST_F(Staff, LogCalendarAndWorkingUsersAreAsTheStaffExpect) {
    TDM dm;
    auto form = start(QStringLiteral("kontr"));
    form->show();
    QAction *log = form->Commands->Item(QStringLiteral("mmLog"));
    ASSERT_NE(log, nullptr);
    log->trigger();
    QPointer<TfrmLog> window = LogWindow();
    ASSERT_FALSE(window.isNull());
    ASSERT_TRUE(window->isVisible());
    QTest::keyClick(window->me, Qt::Key_Escape);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull() || !window->isVisible());

    QAction *calendar = shownAction(form.get(), QStringLiteral("Календарь банка"));
    ASSERT_NE(calendar, nullptr);
    calendar->trigger();
    TfrmCalendar *shown = shownWindow<TfrmCalendar>();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->SMCalendar1->selectedDate(), QDate::currentDate());
    shown->close();

    QString user, status;
    onModal<TFrmWorkUsers>([&](TFrmWorkUsers *w) {
        db::DataSet *ds = w->dataSet();
        for (int row = 0; row < ds->fetchedRows(); ++row) {
            if (ds->value(row, ds->fieldIndex(QStringLiteral("ISMY"))).isNull())
                continue;
            user = ds->value(row, ds->fieldIndex(QStringLiteral("USERID"))).toString();
            status = ds->value(row, ds->fieldIndex(QStringLiteral("STATUS"))).toString();
        }
        w->reject();
    });
    QAction *users = form->Commands->Item(QStringLiteral("mmUsers"));
    ASSERT_NE(users, nullptr);
    users->trigger();
    EXPECT_EQ(user, QStringLiteral("kontr"));
    EXPECT_EQ(status, QStringLiteral("Активен"));
    stop(form);
}

} // namespace
