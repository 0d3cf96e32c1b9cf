// The bank calendar window: the month's colours from QVT_CALENDAR, a day switched by a double
// click and stored alone, a failed change only logged, the caption and the year change.
#include "netfixture.h"
#include "references/frcalendar.h"
#include "references/references.h"

#include <QCalendarWidget>
#include <QScreen>
#include <QSpinBox>
#include <QTest>
#include <QTextCharFormat>

namespace {

QColor dayColour(TfrmCalendar &w, const QDate &d) {
    return w.SMCalendar1->dateTextFormat(d).foreground().color();
}

// The calendar windows open at the top level, newest last.
QList<TfrmCalendar *> openCalendars() {
    QList<TfrmCalendar *> found;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *c = qobject_cast<TfrmCalendar *>(w); c && c->isVisible())
            found << c;
    return found;
}

class Calendar : public NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        exec("insert into %1.sclndr (ID_SCLNDR, TEXT) values (1, 'Основной')");
        s().commit();
    }
    void TearDown() override {
        for (TfrmCalendar *c : openCalendars())
            delete c;
        NetTest::TearDown();
    }
    QVariant stored(const QDate &d) {
        db::Query q(s(), QStringLiteral("select WORKING from %1.sclndrday where ID_SCLNDR = 1 and "
                                        "DDATE = :V0")
                             .arg(s().schema()));
        q.bind(QStringLiteral("V0"), QDateTime(d, QTime(0, 0)));
        q.execute();
        return q.next() ? q.field(0) : QVariant();
    }
};

TEST_F(Calendar, ShowsTheMonthAndADoubleClickSwitchesAndStoresTheDay) {
    ShowCalendar(1);
    ASSERT_EQ(openCalendars().size(), 1);
    TfrmCalendar &w = *openCalendars().first();
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Календарь (Основной)"));
    EXPECT_TRUE(w.testAttribute(Qt::WA_DeleteOnClose));
    // It opens on today.
    EXPECT_EQ(w.SMCalendar1->selectedDate(), QDate::currentDate());
    EXPECT_EQ(w.TabControl1->currentIndex(), QDate::currentDate().month() - 1);

    w.Edit1->setValue(2030);
    w.TabControl1->setCurrentIndex(5); // June 2030 begins on a Saturday
    EXPECT_EQ(w.SMCalendar1->selectedDate(), QDate(2030, 6, 1));
    const QDate saturday(2030, 6, 1), monday(2030, 6, 3);
    EXPECT_EQ(w.flag(1), 0);
    EXPECT_EQ(w.flag(3), 1);
    EXPECT_EQ(w.flag(31), 0); // June has 30 days
    EXPECT_EQ(dayColour(w, saturday), QColor(255, 0, 0));
    EXPECT_EQ(dayColour(w, monday), QColor(0, 0, 0));
    EXPECT_EQ(w.SMCalendar1->weekdayTextFormat(Qt::Saturday).background().color(),
              QColor(192, 192, 192));
    EXPECT_EQ(w.SMCalendar1->weekdayTextFormat(Qt::Sunday).background().color(),
              QColor(192, 192, 192));
    EXPECT_EQ(w.SMCalendar1->weekdayTextFormat(Qt::Friday).background().style(), Qt::NoBrush);

    w.SMCalendar1->setSelectedDate(saturday);
    emit w.SMCalendar1->activated(saturday);
    EXPECT_EQ(w.flag(1), 1);
    EXPECT_EQ(dayColour(w, saturday), QColor(0, 0, 0));
    EXPECT_EQ(stored(saturday).toInt(), 1);
    EXPECT_FALSE(s().inTransaction());
    w.SMCalendar1DblClick();
    EXPECT_EQ(dayColour(w, saturday), QColor(255, 0, 0));
    EXPECT_EQ(stored(saturday).toInt(), 0);

    // Another year keeps the month and selects its first day; the stored day stays in 2030.
    w.Edit1->setValue(2031);
    EXPECT_EQ(w.TabControl1->currentIndex(), 5);
    EXPECT_EQ(w.SMCalendar1->selectedDate(), QDate(2031, 6, 1));
    EXPECT_EQ(w.flag(2), 1); // Monday 2 June 2031
    w.Edit1->setValue(2030);
    EXPECT_EQ(w.flag(1), 0);
    EXPECT_TRUE(log.isEmpty()) << log.join('\n').toStdString();

    // Several windows at once, each closing frees itself.
    ShowCalendar(1);
    EXPECT_EQ(openCalendars().size(), 2);
    QPointer<TfrmCalendar> first = openCalendars().first();
    first->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
}

// The window fits a small screen (its month tabs stand on two lines) and Esc closes it from
// whichever control has the focus.
TEST_F(Calendar, OpensInsideTheScreenAndClosesOnEsc) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    for (int round = 0; round < 2; ++round) {
        ShowCalendar(1);
        ASSERT_EQ(openCalendars().size(), 1);
        QPointer<TfrmCalendar> w = openCalendars().first();
        QApplication::setActiveWindow(w);
        EXPECT_TRUE(area.contains(w->frameGeometry()))
            << w->frameGeometry().width() << "x" << w->frameGeometry().height();
        EXPECT_LE(w->minimumSizeHint().width(), 640);
        EXPECT_EQ(w->TabControl1->count(), 12);
        EXPECT_EQ(w->TabControl1->tabText(8), QStringLiteral("Сентябрь"));
        QWidget *target = round == 0 ? static_cast<QWidget *>(w->SMCalendar1) : w->Edit1;
        target->setFocus();
        QWidget *focused = QApplication::focusWidget() ? QApplication::focusWidget() : target;
        QTest::keyClick(focused, Qt::Key_Escape);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(w.isNull()) << "round " << round;
        EXPECT_TRUE(openCalendars().isEmpty());
    }
}

TEST_F(Calendar, AFailedChangeKeepsTheDayAndWritesOneLogLine) {
    // No SCLNDR row: the caption keeps its plain text and storing a day breaks the foreign key.
    ShowCalendar(77);
    ASSERT_EQ(openCalendars().size(), 1);
    TfrmCalendar &w = *openCalendars().first();
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Календарь"));
    w.Edit1->setValue(2030);
    w.TabControl1->setCurrentIndex(5);
    w.SMCalendar1->setSelectedDate(QDate(2030, 6, 3));
    w.SMCalendar1DblClick();
    EXPECT_EQ(w.flag(3), 1);
    EXPECT_EQ(dayColour(w, QDate(2030, 6, 3)), QColor(0, 0, 0));
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log[0].contains(QStringLiteral("Ошибка изменения признака в календаре: ")))
        << log[0].toStdString();
    EXPECT_EQ(scalar("select count(*) from %1.sclndrday").toInt(), 0);
    EXPECT_EQ(boxes.size(), 1) << "the user is told why the day kept its mark";
}

TEST_F(Calendar, AMonthReadFailureReachesTheCallerAndShowsNothing) {
    exec("drop table %1.sclndrday");
    s().commit();
    EXPECT_THROW(ShowCalendar(1), std::exception);
    EXPECT_TRUE(openCalendars().isEmpty());
}

} // namespace
