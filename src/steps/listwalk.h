// What the step screens share while they walk a document list: the grid held from repainting
// and the list re-read at a key.
#pragma once

#include "db/dataset.h"

#include <QString>
#include <QWidget>

// The grid is not repainted while rows are walked; restored however the walk ends.
class ControlsOff {
public:
    explicit ControlsOff(QWidget *w) : w_(w) {
        if (w_) {
            was_ = w_->updatesEnabled();
            w_->setUpdatesEnabled(false);
        }
    }
    ~ControlsOff() {
        if (w_)
            w_->setUpdatesEnabled(was_);
    }
    ControlsOff(const ControlsOff &) = delete;
    ControlsOff &operator=(const ControlsOff &) = delete;

private:
    QWidget *w_;
    bool was_ = true;
};

// Re-reads the list and puts the cursor on the key, or on the first row when it is gone.
inline void refreshAt(db::DataSet &ds, const QString &keyColumn, qint64 key) {
    ds.refresh();
    if (!ds.locate(keyColumn, key))
        ds.setCurrentRow(0);
}
