// A bar of bands, each holding one control, in rows: the tool-bar band container of list
// frames and tool windows, whose bands the layout store keeps.
#include "coolbar.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

TCoolBar::TCoolBar(QWidget *parent) : QWidget(parent), rows_(new QVBoxLayout(this)) {
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(1);
}

int TCoolBar::addBand(QWidget *control, bool breakBefore, int width) {
    control->setParent(this);
    bands_.append({control, true, breakBefore, width});
    relayout();
    return int(bands_.size()) - 1;
}

// An index out of range is ignored. A band that loses its control stays in the list with a null
// one, so the numbers given out by addBand keep their meaning.
void TCoolBar::setBand(int n, const Band &band) {
    if (n < 0 || n >= bands_.size())
        return;
    for (int i = 0; i < bands_.size(); ++i) {
        if (i != n && band.control && bands_[i].control == band.control)
            bands_[i].control = nullptr;
    }
    bands_[n] = band;
    relayout();
}

// Rebuilds the rows from bands_. Deleting a layout item leaves its widget alive, so the controls
// survive and are placed again.
void TCoolBar::relayout() {
    while (QLayoutItem *row = rows_->takeAt(0)) {
        if (auto *l = row->layout()) {
            while (QLayoutItem *item = l->takeAt(0))
                delete item;
        }
        delete row;
    }
    QHBoxLayout *row = nullptr;
    for (const Band &b : bands_) {
        if (!b.control)
            continue;
        b.control->setVisible(b.visible);
        if (!b.visible)
            continue;
        // Hidden bands are passed over before this test, so their break is lost with them: for A,
        // hidden B with a break, and C without one, A and C share a row.
        if (!row || b.breakBefore) {
            row = new QHBoxLayout;
            row->setSpacing(2);
            rows_->addLayout(row);
        }
        if (b.width > 0)
            b.control->setFixedWidth(b.width);
        row->addWidget(b.control);
    }
    if (row)
        row->addStretch();
}
