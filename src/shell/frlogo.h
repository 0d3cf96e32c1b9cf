// The splash window TfrmLogo shown while the program starts interactively.
#pragma once

#include <QWidget>

class QLabel;
class QProgressBar;

class TfrmLogo : public QWidget {
    Q_OBJECT
public:
    // Bar at 0 of 27, empty status text.
    explicit TfrmLogo(QWidget *parent = nullptr);

    void AddProgress(int n);
    void SetStatus(const QString &text);
    // One start-up step before longer work: the bar grows by one, the text shows, the window
    // repaints (events are processed).
    void Step(const QString &text);
    // One start-up step before short work: the bar grows by one and the text is set, both painted
    // with the next step's repaint.
    void Note(const QString &text);

    QProgressBar *PB = nullptr;
    QLabel *lb = nullptr;
    QLabel *Image1 = nullptr;
};

// The one splash window, none when it does not exist.
extern TfrmLogo *SplashWindow;
