// The bank calendar window over QVT_CALENDAR: the month's working flags and the change of a day.
#include "frcalendar.h"
#include "references.h"

#include "core/core.h"
#include "db/packages.h"
#include "db/query.h"
#include "db/unitrule.h"
#include "forms/forms.h"

#include <QButtonGroup>
#include <QCalendarWidget>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTextCharFormat>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

const QColor Silver(192, 192, 192);
const QColor NonWorking(255, 0, 0); // the colour value 255
const QColor Working(0, 0, 0);

// Runs a handler of a control's change; its error goes to the application's error box.
template <typename F> void showingErrors(F &&f) {
    // Qt does not support exceptions leaving a slot, so the handlers that load a month run inside
    // this wrapper. It catches std::exception and what derives from it.
    try {
        f();
    } catch (const std::exception &e) {
        MessageOrLog(forms::RefusalText(e), QStringLiteral("Ошибка"), MbIconError);
    }
}

constexpr int MonthsPerLine = 6;

} // namespace

TMonthTabs::TMonthTabs(const QStringList &months, QWidget *parent)
    : QWidget(parent), group_(new QButtonGroup(this)) {
    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    for (int i = 0; i < months.size(); ++i) {
        auto *tab = new QToolButton(this);
        tab->setText(months[i]);
        tab->setCheckable(true);
        tab->setAutoRaise(false);
        tab->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        group_->addButton(tab, i);
        grid->addWidget(tab, i / MonthsPerLine, i % MonthsPerLine);
    }
    group_->setExclusive(true);
    // A change of tab toggles two buttons, the old one off and the new one on. Passing on only the
    // "on" half gives one currentChanged per change.
    connect(group_, &QButtonGroup::idToggled, this, [this](int id, bool on) {
        if (on)
            emit currentChanged(id);
    });
}

int TMonthTabs::count() const {
    return int(group_->buttons().size());
}

// The result is -1 while no tab is checked.
int TMonthTabs::currentIndex() const {
    return group_->checkedId();
}

// An index without a button is ignored, and choosing the tab already checked emits nothing.
void TMonthTabs::setCurrentIndex(int index) {
    if (QAbstractButton *tab = group_->button(index))
        tab->setChecked(true);
}

QString TMonthTabs::tabText(int index) const {
    QAbstractButton *tab = group_->button(index);
    return tab ? tab->text() : QString();
}

// The controls get their first values before any signal is connected, so construction reads
// nothing from the database; the creator has to call LoadMonth. The window deletes itself on
// closing and must therefore be created with new.
TfrmCalendar::TfrmCalendar(int calendarId, QWidget *parent)
    : QWidget(parent, Qt::Window), CalendarId(calendarId) {
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("frmCalendar"));
    setWindowTitle(QStringLiteral("Календарь"));
    const QDate today = QDate::currentDate();
    Edit1 = new QSpinBox(this);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->setRange(2000, 2099);
    // Today's year is clamped to the range of the spin box and the grid, so a clock outside 2000
    // to 2099 still gives a year both accept.
    Edit1->setValue(qBound(2000, today.year(), 2099));
    Edit1->findChild<QLineEdit *>()->setReadOnly(true); // the arrows change the year
    QStringList months;
    for (const char *m : {"Январь", "Февраль", "Март", "Апрель", "Май", "Июнь", "Июль", "Август",
                          "Сентябрь", "Октябрь", "Ноябрь", "Декабрь"})
        months << QString::fromUtf8(m);
    TabControl1 = new TMonthTabs(months, this);
    TabControl1->setObjectName(QStringLiteral("TabControl1"));
    TabControl1->setCurrentIndex(today.month() - 1);
    SMCalendar1 = new QCalendarWidget(this);
    SMCalendar1->setObjectName(QStringLiteral("SMCalendar1"));
    SMCalendar1->setLocale(QLocale(QLocale::Russian, QLocale::Russia));
    SMCalendar1->setFirstDayOfWeek(Qt::Monday);
    SMCalendar1->setNavigationBarVisible(false);
    SMCalendar1->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    SMCalendar1->setHorizontalHeaderFormat(QCalendarWidget::ShortDayNames);
    SMCalendar1->setDateRange(QDate(2000, 1, 1), QDate(2099, 12, 31));
    SMCalendar1->setSelectedDate(QDate(Edit1->value(), today.month(), today.day()));
    QFont bold = SMCalendar1->font();
    bold.setBold(true);
    SMCalendar1->setFont(bold);
    // Saturday and Sunday on silver, their header included; the day colours come per date.
    QTextCharFormat weekday;
    // Qt paints Saturday and Sunday red by default. Here red means non-working, so the weekday
    // formats set black for all seven days and only paintMonth brings red in.
    weekday.setForeground(Working);
    for (Qt::DayOfWeek d : {Qt::Monday, Qt::Tuesday, Qt::Wednesday, Qt::Thursday, Qt::Friday})
        SMCalendar1->setWeekdayTextFormat(d, weekday);
    QTextCharFormat weekend = weekday;
    weekend.setBackground(Silver);
    SMCalendar1->setWeekdayTextFormat(Qt::Saturday, weekend);
    SMCalendar1->setWeekdayTextFormat(Qt::Sunday, weekend);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(Edit1, 0, Qt::AlignLeft);
    layout->addWidget(TabControl1);
    layout->addWidget(SMCalendar1);
    resize(560, 330);
    connect(TabControl1, &TMonthTabs::currentChanged, this,
            [this](int i) { showingErrors([&] { TabControl1Change(i); }); });
    connect(Edit1, &QSpinBox::valueChanged, this,
            [this](int y) { showingErrors([&] { UpDown1ChangingEx(y); }); });
    // A click on a day of a neighbouring month turns the page: the tabs and the year follow.
    connect(SMCalendar1, &QCalendarWidget::currentPageChanged, this, [this](int y, int m) {
        showingErrors([&] {
            showMonth(y, m);
            LoadMonth();
        });
    });
    // Qt emits activated for Enter on the selected day as well as for a double click, so both
    // switch the day.
    connect(SMCalendar1, &QCalendarWidget::activated, this, [this] { SMCalendar1DblClick(); });
}

void TfrmCalendar::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TfrmCalendar::FormShow() {
    db::Query q(DM->OSMain, QStringLiteral("select text from %1.SCLNDR where ID_SCLNDR = :id")
                                .arg(DM->OSMain.schema()));
    q.setReadOnly(true);
    q.bind(QStringLiteral("id"), CalendarId);
    q.execute();
    // An unknown calendar leaves the plain caption set by the constructor.
    if (q.next())
        setWindowTitle(QStringLiteral("Календарь (") + q.field(0).toString() + QLatin1Char(')'));
}

// Brings tabs, year and grid to one month without loading it. The blockers keep the setters from
// calling the change handlers again, which would load the month once more for each control.
// Blocking TMonthTabs stops its currentChanged while its buttons still switch. Callers may already
// have blocked the grid, since QSignalBlocker restores the earlier state.
void TfrmCalendar::showMonth(int year, int month) {
    const QSignalBlocker tabs(TabControl1), years(Edit1), grid(SMCalendar1);
    TabControl1->setCurrentIndex(month - 1);
    Edit1->setValue(year);
    const QDate selected = SMCalendar1->selectedDate();
    // A selected day already inside the month is kept, so a click on a neighbouring month's day
    // leaves that day selected; otherwise the first is selected.
    if (selected.year() != year || selected.month() != month)
        SMCalendar1->setSelectedDate(QDate(year, month, 1));
    SMCalendar1->setCurrentPage(year, month);
}

void TfrmCalendar::TabControl1Change(int month0) {
    const QSignalBlocker grid(SMCalendar1);
    // The selection has to move before LoadMonth, which takes month and year from it. Tab 1 in
    // 2024 selects 01.02.2024.
    SMCalendar1->setSelectedDate(QDate(Edit1->value(), month0 + 1, 1));
    showMonth(Edit1->value(), month0 + 1);
    LoadMonth();
}

void TfrmCalendar::UpDown1ChangingEx(int year) {
    const QSignalBlocker grid(SMCalendar1);
    SMCalendar1->setSelectedDate(QDate(year, TabControl1->currentIndex() + 1, 1));
    showMonth(year, TabControl1->currentIndex() + 1);
    LoadMonth();
}

// The month comes from the selected date, not from the page shown, so callers must set the
// selection first. Flags are matched by position: row 0 is day 1, row 30 is day 31, and the order
// of the cursor's rows decides. Days without a row keep 0 and show as non-working.
void TfrmCalendar::LoadMonth() {
    flags_.fill(0);
    const QDate shown = SMCalendar1->selectedDate();
    const db::ResultSet days =
        db::Packages::call(DM->OSMain, QStringLiteral("QVT_CALENDAR.GETDAYSMONTH"),
                           {{QStringLiteral("P_T"), CalendarId},
                            {QStringLiteral("P_M"), shown.month()},
                            {QStringLiteral("P_Y"), shown.year()}})
            .cursors.value(QStringLiteral("DAYS"));
    const int working = days.column(QStringLiteral("WORKING"));
    // Rows beyond the month's last day have no cell and are dropped.
    const int count = qMin(int(days.rows.size()), shown.daysInMonth());
    for (int i = 0; i < count; ++i)
        flags_[size_t(i)] = days.rows[i].value(working).toInt();
    paintMonth();
}

void TfrmCalendar::paintMonth() {
    const QDate shown = SMCalendar1->selectedDate();
    SMCalendar1->setDateTextFormat(QDate(), QTextCharFormat()); // forget the last month's days
    for (int d = 1; d <= shown.daysInMonth(); ++d) {
        const QDate day(shown.year(), shown.month(), d);
        QTextCharFormat f;
        // Only the text colour is set per date, so a weekend keeps its silver background under red
        // or black digits. Any flag other than 0 counts as working.
        f.setForeground(flags_[size_t(d - 1)] != 0 ? Working : NonWorking);
        SMCalendar1->setDateTextFormat(day, f);
    }
}

void TfrmCalendar::SMCalendar1DblClick() {
    const QDate day = SMCalendar1->selectedDate();
    // The reference points into flags_, so the new value is in place before the call and P_FLAG
    // sends it. Zero becomes 1 and anything else becomes 0; the old value is kept aside because a
    // flag of 2, for example, could not be recovered by switching back.
    int &f = flags_[size_t(day.day() - 1)];
    const int before = f;
    f = f == 0 ? 1 : 0;
    try {
        // The change is committed or rolled back alone, not with other pending work, while the
        // window's user holds the right it opened by.
        const db::ActingFor acting(this);
        CommitAlone(DM->OSMain, [&](db::Session &on) {
            // The call must go through the session handed in by CommitAlone; using DM->OSMain here
            // would bypass the separate commit.
            db::Packages::call(on, QStringLiteral("QVT_CALENDAR.MODIFYCALENDAR"),
                               {{QStringLiteral("P_T"), CalendarId},
                                {QStringLiteral("P_DAY"), day},
                                {QStringLiteral("P_FLAG"), f}});
        });
    } catch (const std::exception &e) {
        LogMessage(QStringLiteral("Ошибка изменения признака в календаре: ") + ExceptionText(e));
        f = before;
        // The line above is the refusal's one log line: the box only shows it.
        forms::Box(forms::RefusalText(e), QStringLiteral("Ошибка"), forms::BoxOk | forms::BoxError);
    }
    // Painted after success and failure alike, so the colours follow flags_ in both cases.
    paintMonth();
}

// Both reads come before show, so a failure leaves no half-filled window on screen. A window that
// was never shown is not closed either, and delete-on-close would not free it; hence the explicit
// delete before the error goes on to the caller.
void ShowCalendar(int calendarId) {
    auto *w = new TfrmCalendar(calendarId);
    try {
        w->LoadMonth(); // today's month, today selected
        w->FormShow();
    } catch (...) {
        delete w;
        throw;
    }
    w->show();
}
