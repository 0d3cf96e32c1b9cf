// The list frame's auto refresh: the period menu, the once-a-second countdown in the status bar
// and the periodic refresh, with its on/off state and period kept per list.
#pragma once

#include <QIcon>
#include <QObject>
#include <functional>

class QAction;
class QMenu;
class QTimer;
class QWidget;

class GridAutoRefresh : public QObject {
    Q_OBJECT
public:
    // `toggle` is the frame's on/off action (it shows `offIcon`/`onIcon`); `refresh` runs the
    // frame's refresh; `status` shows a text in the frame's status bar.
    GridAutoRefresh(QWidget *owner, QAction *toggle, QIcon offIcon, QIcon onIcon,
                    std::function<void()> refresh, std::function<void(const QString &)> status);

    // The period menu (actions "Sec10", "Sec30", "Sec60").
    QMenu *menu() const { return menu_; }

    // Reads the state kept under `key`; nothing happens while the toggle action is disabled.
    void load(const QString &key);
    void save(const QString &key) const;
    // Switches auto refresh on or off.
    void toggle();
    // Chooses one of the menu's periods.
    void choose(QAction *period);
    // One second of the countdown; stands still while the program is busy.
    void tick();

    bool isOn() const { return on_; }
    int period() const { return period_; }
    int countdown() const { return countdown_; }
    int chosen() const { return chosen_; }

private:
    QAction *toggle_;
    QIcon offIcon_, onIcon_;
    std::function<void()> refresh_;
    std::function<void(const QString &)> status_;
    QMenu *menu_;
    QTimer *timer_;
    QAction *sec10_, *sec30_, *sec60_;
    bool on_ = false;
    int period_ = 0;
    int countdown_ = 0;
    int chosen_ = 0;
};
