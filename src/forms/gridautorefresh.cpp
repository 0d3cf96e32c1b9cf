// The list frame's auto refresh: period menu, countdown and periodic refresh.
#include "gridautorefresh.h"
#include "core/core.h"
#include "gridlayout.h"
#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QTimer>

// Counts down once a second while switched on and runs the given refresh callback when the count
// reaches zero. The chosen period outlives switching off, while the active period and the
// countdown are zero when off; toggle() copies the choice into both. load() restores the choice
// and switches on by triggering the action, not by calling toggle() itself. The menu belongs to
// the owner widget and the timer to this object.
GridAutoRefresh::GridAutoRefresh(QWidget *owner, QAction *toggle, QIcon offIcon, QIcon onIcon,
                                 std::function<void()> refresh,
                                 std::function<void(const QString &)> status)
    : QObject(owner), toggle_(toggle), offIcon_(std::move(offIcon)), onIcon_(std::move(onIcon)),
      refresh_(std::move(refresh)), status_(std::move(status)), menu_(new QMenu(owner)),
      timer_(new QTimer(this)) {
    menu_->setObjectName(QStringLiteral("PMenuRefr"));
    timer_->setObjectName(QStringLiteral("AutoRefreshTimer"));
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, &GridAutoRefresh::tick);
    // An action group is exclusive by default, so checking one period unchecks the other.
    auto *group = new QActionGroup(menu_);
    auto item = [&](const char *name, const QString &caption) {
        QAction *a = menu_->addAction(caption);
        a->setObjectName(QString::fromLatin1(name));
        a->setToolTip(caption);
        a->setCheckable(true);
        group->addAction(a);
        connect(a, &QAction::triggered, this, [this, a] { choose(a); });
        return a;
    };
    sec10_ = item("Sec10", QStringLiteral("Автообновление 10 сек"));
    sec30_ = item("Sec30", QStringLiteral("Автообновление 30 сек"));
    sec60_ = item("Sec60", QStringLiteral("Автообновление 1 мин"));
    sec10_->setChecked(true);
}

void GridAutoRefresh::load(const QString &key) {
    // Set before the early return, so a list with a disabled toggle still has a period of 30.
    chosen_ = 30;
    if (!toggle_->isEnabled())
        return;
    bool on = false;
    LoadGridAutoRefresh(on, chosen_, key);
    if (chosen_ == 10)
        sec10_->setChecked(true);
    else if (chosen_ == 30)
        sec30_->setChecked(true);
    else if (chosen_ == 60)
        sec60_->setChecked(true);
    if (on)
        toggle_->trigger();
}

void GridAutoRefresh::save(const QString &key) const {
    // The choice is saved rather than period_, which is 0 while the refresh is off.
    if (toggle_->isEnabled())
        SaveGridAutoRefresh(on_, chosen_, key);
}

void GridAutoRefresh::choose(QAction *period) {
    if (period != sec10_ && period != sec30_ && period != sec60_)
        return;
    period->setChecked(true);
    chosen_ = period == sec10_ ? 10 : period == sec30_ ? 30 : 60;
    // A running countdown restarts with the new period: at 42 of 60, choosing 10 sec continues
    // from 10. While off, only the choice changes.
    if (on_)
        period_ = countdown_ = chosen_;
}

void GridAutoRefresh::toggle() {
    if (on_) {
        toggle_->setIcon(offIcon_);
        on_ = false;
        countdown_ = period_ = 0;
        status_({});
        timer_->stop();
    } else {
        toggle_->setIcon(onIcon_);
        on_ = true;
        period_ = countdown_ = chosen_;
        timer_->start();
    }
}

void GridAutoRefresh::tick() {
    if (Busy || period_ == 0)
        return;
    const bool wasActive = timer_->isActive();
    // The timer rests while the refresh runs, so a slow refresh that processes events gets no
    // second tick from it. With a period of 10, the tenth tick brings the countdown to 0,
    // refreshes and sets it back to 10.
    timer_->stop();
    if (countdown_ > 0) {
        --countdown_;
        status_(QStringLiteral("До обновления: ") + QString::number(countdown_));
    }
    if (countdown_ <= 0) {
        status_(QStringLiteral("Выполняется обновление ..."));
        refresh_();
        countdown_ = period_;
        status_(QStringLiteral("До обновления: ") + QString::number(countdown_));
    }
    // A direct call with the timer stopped does not start it, and neither does a tick whose
    // refresh switched auto refresh off.
    if (wasActive && on_)
        timer_->start();
}
