// A bar of bands, each holding one control, in rows: the tool-bar band container of list
// frames and tool windows, whose bands the layout store keeps.
#pragma once

#include <QList>
#include <QWidget>

class QVBoxLayout;

class TCoolBar : public QWidget {
    Q_OBJECT
public:
    struct Band {
        QWidget *control = nullptr; // a child of the bar, found by its object name
        bool visible = true;
        bool breakBefore = false; // begins a new row
        int width = 0;            // width of the band; 0: the control's own
    };

    explicit TCoolBar(QWidget *parent = nullptr);

    // Adds a band for the control, which becomes a child of the bar.
    int addBand(QWidget *control, bool breakBefore = false, int width = 0);
    int bandCount() const { return int(bands_.size()); }
    const Band &band(int n) const { return bands_[n]; }
    // Changes one band and lays the bar out again. A control held by another band leaves it.
    void setBand(int n, const Band &band);

private:
    void relayout();

    QList<Band> bands_;
    QVBoxLayout *rows_;
};
