// What the staff of a demo installation see: who is signed on, only the items their rights give,
// whole titles and status texts, the card's state after saving and signing, a payment order to
// print, the background cycle from any window, and the small windows (log, calendar, working
// users) as they expect them.
#include "demoinstall.h"

#include "admin/admin.h"
#include "admin/fredpassw.h"
#include "admin/frworkusers.h"
#include "core/frlogwin.h"
#include "core/sqltrace.h"
#include "db/dataset.h"
#include "db/dialect.h"
#include "db/packages.h"
#include "db/query.h"
#include "db/session.h"
#include "documents/frchprio.h"
#include "documents/frmaket.h"
#include "documents/signinit.h"
#include "macro/frvclview.h"
#include "macro/macro.h"
#include "references/frcalendar.h"
#include "references/frnsigrd.h"
#include "references/references.h"
#include "shell/dayopcl.h"
#include "shell/frlogin.h"
#include "shell/maincmds.h"
#include "steps/steps.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTest>
#include <QThread>
#include <QToolButton>
#include <QWindow>
#include <atomic>

namespace {

using namespace demoinstall;

class Staff : public DemoInstallation<0> {
protected:
    // Signs the workstation on again as the user, through «Перерегистрация».
    static void signOnAgain(TForm1 *form, const QString &user) {
        SetLoginDialogRunner([user](TfrmLogin &dialog) {
            dialog.edUser->setText(user);
            dialog.edPsw->setText(passwordOf(user));
            dialog.btOkClick();
            return dialog.result();
        });
        form->Commands->Item(QStringLiteral("mmRelorin"))->trigger();
        SetLoginDialogRunner({});
    }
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

// The administrator's macro debug mode, session trace and dropping of macro contexts end when a
// user without the debugging right or administrator powers signs on at his workstation: the clerk
// neither runs macros under the debugger, nor has his statements written to the trace file, nor
// loses macro contexts, and the item left in a menu built before switches nothing on for him.
TEST_F(Staff, DebugModeAndTraceEndWhenAUserWithoutTheRightSignsOn) {
    TDM dm;
    auto form = start(QStringLiteral("admin"));
    QAction *debug = form->Commands->Item(QStringLiteral("mmDebugMac"));
    QAction *trace = form->Commands->Item(QStringLiteral("mmTraceOracle"));
    QAction *dropContext = form->Commands->Item(QStringLiteral("mmDropContext"));
    debug->trigger();
    trace->trigger();
    dropContext->trigger();
    ASSERT_TRUE(KavCache && KavCache->debugMode());
    ASSERT_TRUE(trace->isChecked());
    ASSERT_TRUE(dropContext->isChecked() && DropMacroContext);

    // Signing on again as himself keeps them.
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
    EXPECT_TRUE(dropContext->isChecked() && DropMacroContext);

    next = QStringLiteral("oper");
    relogin->trigger();
    SetLoginDialogRunner({});
    ASSERT_EQ(CurrentUserId, QStringLiteral("oper"));
    EXPECT_FALSE(KavCache->debugMode());
    EXPECT_FALSE(debug->isChecked());
    EXPECT_FALSE(trace->isChecked());
    EXPECT_FALSE(dropContext->isChecked());
    EXPECT_FALSE(DropMacroContext);
    boxes.clear();
    // As a menu built before he signed on shows it.
    dropContext->setVisible(true);
    dropContext->setEnabled(true);
    dropContext->trigger();
    EXPECT_FALSE(dropContext->isChecked());
    EXPECT_FALSE(DropMacroContext);
    EXPECT_EQ(boxes, QStringList{QStringLiteral("Нет права на пункт меню «Сброс контекста »")});
    EXPECT_FALSE(dropContext->isVisible());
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
    TfrmAllDoc *list = openShownList<TfrmAllDoc>(form.get(), QStringLiteral("Ввод документов"));
    ASSERT_NE(list, nullptr);
    QStringList seen;
    QString printed;
    onModal<TfrmMaket>([&](TfrmMaket *card) {
        type(fieldEdit(card, "NUMREFERDOC"), QStringLiteral("731"));
        type(fieldEdit(card, "DATEREFERDOC"), QDate::currentDate().toString("dd.MM.yyyy"));
        type(fieldEdit(card, "AMOUNT"), QStringLiteral("1501021,05"));
        type(fieldEdit(card, "PAYERACCOUNT"), QStringLiteral("40702810000000000001"));
        type(fieldEdit(card, "RECEIVERACCOUNT"), QStringLiteral("40702810000000000002"));
        // The purpose is chosen from its book and then typed on.
        onModal<TfrmNSIGrd>([](TfrmNSIGrd *book) {
            // The clerk puts the grid on the row and takes it.
            db::DataSet &rows = book->Spr->DataSet();
            if (rows.locate(QStringLiteral("CODE"), QStringLiteral("02"))) {
                book->FGrid1->setCurrentRow(rows.currentRow());
                book->btEnterClick();
            } else
                book->reject();
        });
        card->FldButtonClick(fieldEdit(card, "PURPOSE"));
        QLineEdit *purpose = fieldEdit(card, "PURPOSE");
        purpose->setFocus();
        purpose->end(false);
        // Key by key as the keyboard sends them (the test helper's clicks know Latin keys only).
        for (const QChar c : QStringLiteral(" N 15 от 01.12.2026 за монтаж и наладку "
                                            "оборудования склада, без НДС")) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QApplication::sendEvent(purpose, &press);
        }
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
        if (auto *viewer = qobject_cast<TfrmVclView *>(CurrentOutputViewer())) {
            printed = viewer->text();
            // The viewer stands above the modal card and takes the user's input.
            EXPECT_TRUE(viewer->isVisible());
            EXPECT_EQ(QApplication::activeModalWidget(), viewer);
            EXPECT_EQ(viewer->windowHandle()->transientParent(), card->windowHandle());
            viewer->close();
            EXPECT_EQ(QApplication::activeModalWidget(), card);
        }
        card->reject();
    });
    list->NewExecute();
    EXPECT_EQ(seen, (QStringList{QStringLiteral("before: "),
                                 QStringLiteral("saved: 1 Введен 1 501 021,05"),
                                 QStringLiteral("after sign: Подписан")}))
        << boxes.join('\n').toStdString();
    const QString purpose = QStringLiteral("Оплата услуг по договору N 15 от 01.12.2026 за "
                                           "монтаж и наладку оборудования склада, без НДС");
    EXPECT_EQ(
        scalar(QStringLiteral("select PURPOSE from %S.PAYM where NUMREFERDOC = '731'")).toString(),
        purpose);
    // The order prints the purpose above its caption, broken at a blank to fit the line.
    const QStringList printedLines = printed.split(u'\n');
    const qsizetype caption = printedLines.indexOf(QStringLiteral("Назначение платежа"));
    ASSERT_GE(caption, 2) << printed.toStdString();
    EXPECT_EQ(printedLines.mid(caption - 2, 2).join(u' '), purpose) << printed.toStdString();
    for (const QString &part :
         {QStringLiteral("ПЛАТЕЖНОЕ ПОРУЧЕНИЕ N 731"),
          QStringLiteral("Один миллион пятьсот одна тысяча двадцать один рубль 05 копеек"),
          QStringLiteral("1501021-05"), QStringLiteral("40702810000000000001"),
          QStringLiteral("Банк плательщика"), QStringLiteral("Подписи")})
        EXPECT_TRUE(printed.contains(part)) << part.toStdString() << '\n' << printed.toStdString();
    stop(form);
}

// "Очередность" left empty on the card: the payment is stored without a priority, its card and
// status panel show none and its order prints none; one given through the priority dialog is
// stored, shown and printed. In the entry list the payment with a priority comes first.
TEST_F(Staff, AnEmptyPriorityStaysEmptyOnTheCardInStoreAndInPrint) {
    TDM dm;
    auto form = start(QStringLiteral("oper"));
    TfrmAllDoc *list = openShownList<TfrmAllDoc>(form.get(), QStringLiteral("Ввод документов"));
    ASSERT_NE(list, nullptr);
    struct Seen {
        qint64 id = 0;
        QString field, panel, printedLine;
    };
    const auto enter = [&](const QString &number, int priority) {
        Seen seen;
        onModal<TfrmMaket>([&](TfrmMaket *card) {
            type(fieldEdit(card, "NUMREFERDOC"), number);
            type(fieldEdit(card, "DATEREFERDOC"), QDate::currentDate().toString("dd.MM.yyyy"));
            type(fieldEdit(card, "AMOUNT"), QStringLiteral("1200"));
            type(fieldEdit(card, "PAYERACCOUNT"), QStringLiteral("40702810000000000001"));
            type(fieldEdit(card, "RECEIVERACCOUNT"), QStringLiteral("40702810000000000002"));
            if (priority > 0) {
                onModal<TfrmChPrio>([priority](TfrmChPrio *dialog) {
                    dialog->edPrio->setValue(priority);
                    dialog->Button1Click();
                });
                card->findChild<QToolButton *>(QStringLiteral("btPrio"))->click();
            }
            if (card->SaveDocument())
                seen.id = card->document()->DocId;
            seen.field = fieldEdit(card, "PRIORITY") ? fieldEdit(card, "PRIORITY")->text()
                                                     : QStringLiteral("<no field>");
            seen.panel = card->findChild<QLineEdit *>(QStringLiteral("edPrio"))->text();
            card->Print->trigger();
            if (auto *viewer = qobject_cast<TfrmVclView *>(CurrentOutputViewer())) {
                for (const QString &line : viewer->text().split(u'\n'))
                    if (line.contains(QStringLiteral("Очер. плат.")))
                        seen.printedLine = line.trimmed();
                viewer->close();
            }
            card->reject();
        });
        list->NewExecute();
        return seen;
    };
    const Seen none = enter(QStringLiteral("741"), 0);
    const Seen second = enter(QStringLiteral("742"), 2);
    ASSERT_GT(none.id, 0) << boxes.join('\n').toStdString();
    ASSERT_GT(second.id, 0) << boxes.join('\n').toStdString();
    const auto stored = [&](qint64 id) {
        return scalar(QStringLiteral("select PRIORITY from %S.PAYM where ID_PAYM = :ID"),
                      {{"ID", id}});
    };
    EXPECT_TRUE(stored(none.id).isNull()) << stored(none.id).toString().toStdString();
    EXPECT_EQ(none.field, QString());
    EXPECT_EQ(none.panel, QString());
    EXPECT_EQ(none.printedLine, QStringLiteral("Очер. плат."));
    EXPECT_EQ(stored(second.id).toInt(), 2);
    EXPECT_EQ(second.field, QStringLiteral("2"));
    EXPECT_EQ(second.panel, QStringLiteral("2"));
    EXPECT_EQ(second.printedLine, QStringLiteral("Очер. плат. 2"));
    // The card opened again from the list shows what is stored.
    list->tbPay->refresh();
    list->tbPay->fetchAll();
    int noneRow = -1, secondRow = -1;
    for (int row = 0; row < list->tbPay->fetchedRows(); ++row) {
        const qint64 id =
            list->tbPay->value(row, list->tbPay->fieldIndex(list->KeyColumn)).toLongLong();
        if (id == none.id)
            noneRow = row;
        if (id == second.id)
            secondRow = row;
    }
    ASSERT_GE(noneRow, 0);
    EXPECT_LT(secondRow, noneRow);
    list->FGrid1->setCurrentRow(noneRow);
    QString reopened = QStringLiteral("<not opened>");
    onModal<TfrmMaket>([&](TfrmMaket *card) {
        reopened = card->findChild<QLineEdit *>(QStringLiteral("edPrio"))->text() + u'|' +
                   fieldEdit(card, "PRIORITY")->text();
        card->reject();
    });
    list->btOpenClick();
    EXPECT_EQ(reopened, QStringLiteral("|"));
    stop(form);
}

// Ctrl+F5 starts the background cycle from a list window or the log window, not only from the
// main window, and the open lists show the documents where the cycle moved them.
TEST_F(Staff, BackgroundCycleRunsFromAnyWindowAndTheListsFollow) {
    TDM dm;
    auto form = start(QStringLiteral("oper"));
    form->show();
    TfrmAllDoc *list = openShownList<TfrmAllDoc>(form.get(), QStringLiteral("Ввод документов"));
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

// «Работающие пользователи» names the user signed on at each workstation now: after
// «Перерегистрация» this workstation's own row names the new user, and so does the row another
// workstation of the database reads for this one's session.
TEST_F(Staff, WorkingUsersNameTheUserSignedOnAgain) {
    TDM dm;
    auto form = start(QStringLiteral("admin"));
    signOnAgain(form.get(), QStringLiteral("kontr"));
    ASSERT_EQ(CurrentUserId, QStringLiteral("kontr"));
    QString own = QStringLiteral("no row");
    onModal<TFrmWorkUsers>([&](TFrmWorkUsers *w) {
        db::DataSet *ds = w->dataSet();
        for (int row = 0; row < ds->fetchedRows(); ++row) {
            if (!ds->value(row, ds->fieldIndex(QStringLiteral("ISMY"))).isNull())
                own = ds->value(row, ds->fieldIndex(QStringLiteral("USERID"))).toString();
        }
        w->reject();
    });
    form->Commands->Item(QStringLiteral("mmUsers"))->trigger();
    EXPECT_EQ(own, QStringLiteral("kontr"));

    // The program's row among the programs at work, which the other workstations list, names him
    // soon after.
    db::Session other;
    other.open(DM->OSMain.database(), DM->OSMain.schema(), DM->UserName, DM->Password);
    QString listed;
    for (QDeadlineTimer deadline(60000); listed != QLatin1String("kontr") && !deadline.hasExpired();
         QThread::msleep(50)) {
        db::Query q(other, QStringLiteral("select USERID from %1.WORKUSERS where SERIAL = :S")
                               .arg(other.schema()));
        q.bind(QStringLiteral("S"), db::programSerial());
        q.execute();
        listed = q.next() ? q.field(0).toString() : QString();
        other.commit();
    }
    EXPECT_EQ(listed, QStringLiteral("kontr"));
    stop(form);
}

// A threaded step's worker that is working when another user signs on again goes on in the name
// of the user signed on now: the batches it moves from then on are recorded under him, and one
// without the right to run the background processing stops it, saying so.
TEST_F(Staff, AStepWorkerGoesOnInTheNameOfTheUserSignedOnNow) {
    // The step's function holds its first batch until the test lets it go.
    static std::atomic<int> calls{0};
    static std::atomic<bool> go{false};
    db::Packages::registerProcedure(QStringLiteral("TACCESS.HOLD"),
                                    [](db::Session &, db::PackageCall &c) {
                                        if (++calls == 1) {
                                            for (int i = 0; i < 2000 && !go; ++i)
                                                QThread::msleep(10);
                                        }
                                        c.result = 0;
                                    });
    const struct {
        const char *next;
        QStringList recordedUnder; // of the documents moved, in their order
        int left;                  // documents the step did not move
        bool stopped;
    } cases[] = {
        {"oper", {"kontr", "oper", "oper"}, 0, false},
        {"security", {"kontr"}, 2, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.next);
        TDM dm;
        auto form = start(QStringLiteral("kontr"));
        calls = 0;
        go = false;
        // Two states of their own, after every other, and the threaded step between them: the
        // main thread has no step left to run while the worker holds its first batch.
        const qint64 from =
            scalar(QStringLiteral("select max(ID_SSTATE) + 1 from %S.SSTATE")).toLongLong();
        exec(QStringLiteral("insert into %S.SSTATE (ID_SSTATE, CODE, TEXT) values (:F, 9701, "
                            "'Задержан'), (:T, 9702, 'Выпущен')"),
             {{"F", from}, {"T", from + 1}});
        exec(QStringLiteral("insert into %S.NSTEP (ID_SSTATE_FROM, ID_SSTATE_TOOK, ID_SSTEP, "
                            "MACROFILE, MACROPROC, COUNTDOC, ISTREED, ISBLK, DETAILREPORT, ARMID) "
                            "select :F, :T, ID_SSTEP, 'TACCESS', 'HOLD', 1, 1, 0, 0, 1 from "
                            "%S.SSTEP where CODE = 4"),
             {{"F", from}, {"T", from + 1}});
        for (int i = 0; i < 3; ++i)
            exec(QStringLiteral(
                     "insert into %S.PAYM (ID_NFORM, ID_SSTATE, CURRSTATEDATE, NODEID, "
                     "NODEPAYMENTID, AMOUNT, PAYERACCOUNT, RECEIVERACCOUNT, "
                     "RECEIVERBANKID, PRIORITY, ISINF, DC) select min(ID_NFORM), :F, "
                     ":D, 1, :N, 100, '40702810000000000001', "
                     "'40702810000000000002', '044525225', :P, 0, 0 from %S.NFORM where CODE = 1"),
                 {{"F", from},
                  {"D", QDateTime(QDate(2026, 12, 1), QTime(10, 0))},
                  {"N", 970001 + i},
                  {"P", i + 1}});
        DM->OSMain.commit();

        form->stages().loadSteps(0);
        form->stages().runSteps(); // the worker starts and holds its first batch
        for (int i = 0; i < 2000 && calls == 0; ++i)
            QThread::msleep(10);
        signOnAgain(form.get(), QLatin1String(c.next));
        ASSERT_EQ(CurrentUserId, QLatin1String(c.next));
        go = true;
        WaitStepWorkers();

        QStringList recorded;
        db::Query h(DM->OSMain,
                    QStringLiteral("select h.USERNICK from %1.PAYHST h join %1.PAYM p on "
                                   "p.ID_PAYM = h.ID_PAYM where p.NODEPAYMENTID >= 970001 and "
                                   "p.NODEPAYMENTID <= 970003 order by p.PRIORITY")
                        .arg(DM->OSMain.schema()));
        for (h.execute(); h.next();)
            recorded << h.field(0).toString();
        EXPECT_EQ(recorded, c.recordedUnder);
        EXPECT_EQ(scalar(QStringLiteral("select count(*) from %S.PAYM where ID_SSTATE = :F"),
                         {{"F", from}})
                      .toInt(),
                  c.left);
        EXPECT_EQ(anyContains(logLines(QFileInfo(LogFileName()).absolutePath()),
                              QStringLiteral("Cостояние -9701 поток остановлен: у пользователя "
                                             "security нет права запуска АРМ-Х")),
                  c.stopped);

        exec(QStringLiteral("delete from %S.PAYHST where ID_PAYM in (select ID_PAYM from "
                            "%S.PAYM where ID_SSTATE in (:F, :T))"),
             {{"F", from}, {"T", from + 1}});
        exec(QStringLiteral("delete from %S.PAYM where ID_SSTATE in (:F, :T)"),
             {{"F", from}, {"T", from + 1}});
        exec(QStringLiteral("delete from %S.NSTEP where ID_SSTATE_FROM = :F"), {{"F", from}});
        exec(QStringLiteral("delete from %S.SSTATE where ID_SSTATE in (:F, :T)"),
             {{"F", from}, {"T", from + 1}});
        DM->OSMain.commit();
        stop(form);
    }
}

// A wrong current password keeps the user in "Смена пароля" with the new password he typed
// twice: he types the current one again and the new one is stored, nothing before.
TEST_F(Staff, OwnPasswordChangeKeepsTheNewPasswordAfterAWrongCurrentOne) {
    TDM dm;
    auto form = start(QStringLiteral("oper"));
    QAction *item = form->Commands->Item(QStringLiteral("mmPassw"));
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(item->isVisible());
    const auto digest = [this] {
        return scalar(QStringLiteral("select PAROL from %S.USERS where USERNICK = 'oper'"))
            .toString();
    };
    const QString before = digest();
    const QString typed = QStringLiteral("Новый пароль 1");
    bool keptOpen = false;
    QStringList kept;
    QString afterRefusal;
    boxes.clear();
    onModal<TfrmEdPassw>([&](TfrmEdPassw *pw) {
        for (const auto &[edit, text] : {std::pair{pw->edOld, QStringLiteral("не тот")},
                                         std::pair{pw->ed1, typed}, std::pair{pw->ed2, typed}}) {
            edit->setFocus();
            edit->insert(text);
        }
        pw->btOk->click();
        keptOpen = pw->isVisible();
        kept = {pw->edOld->selectedText(), pw->ed1->text(), pw->ed2->text()};
        afterRefusal = digest();
        // The current password typed again over the refused one.
        pw->edOld->insert(passwordOf(QStringLiteral("oper")));
        pw->btOk->click();
        if (pw->isVisible())
            pw->btNo->click();
    });
    item->trigger();
    EXPECT_TRUE(keptOpen);
    EXPECT_EQ(kept, (QStringList{QStringLiteral("не тот"), typed, typed}));
    EXPECT_EQ(boxes, QStringList{QStringLiteral("Неверный пароль пользователя!")});
    EXPECT_EQ(afterRefusal, before);
    EXPECT_TRUE(PasswordMatches(typed, digest()));
    exec(QStringLiteral("update %S.USERS set PAROL = :P where USERNICK = 'oper'"), {{"P", before}});
    DM->OSMain.commit();
    stop(form);
}

} // namespace
