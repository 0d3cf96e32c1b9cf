// The bank calendar window: one month of one calendar, non-working days in red, a double click
// switching a day between working and non-working.
#pragma once

#include <QWidget>
#include <array>

class QButtonGroup;
class QCalendarWidget;
class QSpinBox;

// The twelve month tabs on two lines, so that the window fits a small screen; one is current.
class TMonthTabs : public QWidget {
    Q_OBJECT
public:
    TMonthTabs(const QStringList &months, QWidget *parent);
    int count() const;
    int currentIndex() const;
    void setCurrentIndex(int index);
    QString tabText(int index) const;

signals:
    void currentChanged(int index);

private:
    QButtonGroup *group_;
};

class TfrmCalendar : public QWidget {
    Q_OBJECT
public:
    explicit TfrmCalendar(int calendarId, QWidget *parent = nullptr);

    // Adds the calendar's name to the caption.
    void FormShow();
    // Reads the working flags of the month and year shown.
    void LoadMonth();
    // The first day of the tab's month (0 January) in the shown year, loaded.
    void TabControl1Change(int month0);
    // The first day of the shown month in the year, loaded.
    void UpDown1ChangingEx(int year);
    // Switches the selected day and stores it; a failure is logged and the flag kept.
    void SMCalendar1DblClick();
    // The working flag of a day of the shown month (1 to 31).
    int flag(int day) const { return flags_[size_t(day - 1)]; }

    int CalendarId;
    QSpinBox *Edit1;
    TMonthTabs *TabControl1;
    QCalendarWidget *SMCalendar1;

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void showMonth(int year, int month);
    void paintMonth();
    std::array<int, 31> flags_{};
};
