// The program's one end on a demo installation, with its windows in the test process: asked to end
// by another program's «Отключить пользователя» while its clerk types into a new payment's card,
// or while its workstation is locked, it ends within seconds by itself, says why on its screen,
// stores nothing typed (the log names it) and writes its last line once it has ended. A dialog
// whose event handler raises keeps its loop and ends as it should.
#include "core/application.h"
#include "core/globals.h"
#include "core/messages.h"
#include "db/dialect.h"
#include "db/query.h"
#include "db/session.h"
#include "demoinstall.h"
#include "documents/alldoc.h"
#include "documents/documents.h"
#include "documents/frmaket.h"
#include "shell/frlogin.h"
#include "shell/maincmds.h"
#include "shell/maincnt.h"
#include "shell/progend.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

using namespace demoinstall;

class ProgramEnd : public DemoInstallation<0> {
protected:
    void TearDown() override {
        ForgetProgramEnd();
        // The end ended every event loop of the process: the test's next loops run again.
        QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
        QCoreApplication::exec();
        DemoInstallation<0>::TearDown();
    }

    static QString logsDir() { return installDir() + QStringLiteral("/Logs"); }

    // Another program's «Отключить пользователя» over this one: the request with its reason in
    // this program's row among the programs at work, written on a session of its own once the
    // row is there.
    static bool askToEnd(const QString &reason) {
        db::Session other;
        other.open(DM->OSMain.database(), DM->OSMain.schema());
        const QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired()) {
            db::Query q(other,
                        QStringLiteral("update %1.WORKUSERS set ENDREASON = :R where SERIAL = :S")
                            .arg(other.schema()));
            q.bind(QStringLiteral("R"), reason);
            q.bind(QStringLiteral("S"), db::programSerial());
            q.execute();
            const bool asked = q.rowsAffected() > 0;
            other.commit();
            if (asked)
                return true;
            QTest::qWait(100);
        }
        return false;
    }

    // The lines of the log from the first one holding the text on.
    static QStringList linesFrom(const QString &text) {
        const QStringList lines = logLines(logsDir());
        for (qsizetype i = lines.size() - 1; i >= 0; --i)
            if (lines[i].contains(text))
                return lines.mid(i);
        return {};
    }

    // The line saying why the program ended is written once it has ended, after its end of work.
    static void expectEndSaidLast(const QString &reason) {
        const QStringList tail = linesFrom(QStringLiteral("Окончание работы"));
        ASSERT_FALSE(tail.isEmpty()) << logLines(logsDir()).join('\n').toStdString();
        EXPECT_TRUE(tail.last().endsWith(
            QStringLiteral("Работа программы завершена по требованию: ") + reason))
            << tail.join('\n').toStdString();
    }

    static QString noticeText() {
        QWidget *notice = ProgramEndNotice();
        if (!notice)
            return {};
        auto *label = notice->findChild<QLabel *>(QStringLiteral("lbReason"));
        return label && notice->isVisible() ? label->text() : QString();
    }

    const QString reason =
        QStringLiteral("пользователь admin отключил программу с машины соседней");
};

// The clerk types a document number into a new payment's card; the administrator disconnects
// his program. The card closes without a question, the payment is not stored, the log names the
// typed value, the notice says who ended the program, and the program's last line says so once
// its window is gone.
TEST_F(ProgramEnd, ADisconnectedProgramGivesUpItsChangedCardAndSaysWhy) {
    TDM dm;
    auto form = start(QStringLiteral("oper"));
    TfrmAllDoc *list = openShownList<TfrmAllDoc>(form.get(), QStringLiteral("Ввод документов"));
    ASSERT_NE(list, nullptr);
    const qsizetype boxesBefore = boxes.size();
    const int storedBefore = scalar(QStringLiteral("select count(*) from %S.PAYM")).toInt();
    bool typed = false, asked = false;
    QPointer<TfrmMaket> shown;
    onModal<TfrmMaket>([&](TfrmMaket *card) {
        shown = card;
        for (const auto &f : card->document()->Fields)
            if (f->NAME == QLatin1String("NUMREFERDOC"))
                if (auto *edit = qobject_cast<QLineEdit *>(f->Control)) {
                    edit->setFocus();
                    QTest::keyClicks(edit, QStringLiteral("4711"));
                    typed = edit->text().contains(QStringLiteral("4711"));
                }
        asked = askToEnd(reason);
        // a program that did not end would keep its card open: the test does not wait for good
        QTimer::singleShot(90000, card, [card] { card->hide(); });
    });
    list->NewExecute();
    ASSERT_TRUE(typed);
    ASSERT_TRUE(asked);
    EXPECT_TRUE(ProgramEnding);
    EXPECT_TRUE(!shown || !shown->isVisible());
    EXPECT_FALSE(list->isVisible());
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(noticeText(), QStringLiteral("Работа программы завершена по требованию: ") + reason);
    EXPECT_EQ(boxes.size(), boxesBefore) << boxes.join('\n').toStdString();
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from %S.PAYM")).toInt(), storedBefore);
    EXPECT_TRUE(anyContains(logLines(logsDir()), QStringLiteral("введенные значения не сохранены")))
        << logLines(logsDir()).join('\n').toStdString();
    EXPECT_TRUE(anyContains(logLines(logsDir()), QStringLiteral("«4711»")));

    stop(form);
    expectEndSaidLast(reason);
}

// Counts the showings of the workstation's lock; the first one asks the program to end. A lock
// shown again and again (the fault) is opened with its user's password after the third time, so
// that the test goes on.
class LockWatch : public QObject {
public:
    explicit LockWatch(std::function<void()> first) : first_(std::move(first)) {
        qApp->installEventFilter(this);
    }
    ~LockWatch() override { qApp->removeEventFilter(this); }
    int shown = 0;

protected:
    bool eventFilter(QObject *o, QEvent *e) override {
        auto *lock = qobject_cast<TfrmLogin *>(o);
        if (!lock || e->type() != QEvent::Show)
            return false;
        if (++shown == 1) {
            QTimer::singleShot(0, lock, first_);
        } else if (shown > 3) {
            lock->edPsw->setText(passwordOf(QStringLiteral("oper")));
            lock->btOkClick();
        }
        return false;
    }

private:
    std::function<void()> first_;
};

// A locked workstation asked to end ends: its lock dialog goes and is not shown again.
TEST_F(ProgramEnd, ALockedWorkstationAskedToEndEnds) {
    TDM dm;
    auto form = start(QStringLiteral("oper"));
    bool asked = false;
    LockWatch watch([&] { asked = askToEnd(reason); });
    form->Commands->mmBlockClick();
    EXPECT_TRUE(asked);
    EXPECT_EQ(watch.shown, 1);
    EXPECT_TRUE(ProgramEnding);
    EXPECT_EQ(noticeText(), QStringLiteral("Работа программы завершена по требованию: ") + reason);
    stop(form);
    expectEndSaidLast(reason);
}

// An exception that escapes a handler of a modal card's event loop is shown and logged, and the
// card ends as it should. Qt's widget library has no exception support: an exception travelling
// through the card's exec() would leave the card pointing at its destroyed loop, and the card's
// destruction in its caller would crash the program (SIGSEGV in QEventLoop::exit under
// QDialog::~QDialog).
TEST_F(ProgramEnd, AnExceptionInACardsHandlerLeavesTheCardWhole) {
    ASSERT_NE(dynamic_cast<TApplication *>(QCoreApplication::instance()), nullptr);
    TDM dm;
    auto form = start(QStringLiteral("oper"));
    TfrmAllDoc *list = openShownList<TfrmAllDoc>(form.get(), QStringLiteral("Ввод документов"));
    ASSERT_NE(list, nullptr);
    bool closed = false;
    onModal<TfrmMaket>([&](TfrmMaket *card) {
        QTimer::singleShot(
            0, card, [] { throw AppError(QStringLiteral("Соединение с сервером потеряно")); });
        QTimer::singleShot(50, card, [card, &closed] {
            closed = true;
            card->hide();
        });
    });
    list->NewExecute();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(boxes.contains(QStringLiteral("Соединение с сервером потеряно")))
        << boxes.join('\n').toStdString();
    EXPECT_TRUE(anyContains(logLines(logsDir()),
                            QStringLiteral("Ошибка обработки события: Соединение с сервером "
                                           "потеряно")));
    stop(form);
}

} // namespace
