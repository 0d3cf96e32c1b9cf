// The splash window TfrmLogo: a picture of the installation, the progress bar and the text
// of the current start-up step.
#include "frlogo.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#include <QProgressBar>
#include <QScreen>
#include <QVBoxLayout>

TfrmLogo *SplashWindow = nullptr;

namespace {

constexpr int ProgressMaximum = 27;

// The picture: the program's name over a calm gradient, drawn instead of stored, once a process
// (Qt's pixmap cache keeps it for the next splash).
QPixmap logoPicture(const QSize &size) {
    const QString key =
        QStringLiteral("tarvoltine-logo-%1x%2").arg(size.width()).arg(size.height());
    QPixmap pm;
    if (QPixmapCache::find(key, &pm))
        return pm;
    pm = QPixmap(size);
    QPainter p(&pm);
    QLinearGradient g(0, 0, 0, size.height());
    g.setColorAt(0, QColor(0x10, 0x2a, 0x5c));
    g.setColorAt(1, QColor(0x3f, 0x7c, 0xbf));
    p.fillRect(pm.rect(), g);
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setPointSize(26);
    f.setBold(true);
    p.setFont(f);
    p.drawText(pm.rect().adjusted(0, 0, 0, -60), Qt::AlignCenter, QStringLiteral("Tarvoltine"));
    f.setPointSize(11);
    f.setBold(false);
    p.setFont(f);
    p.drawText(pm.rect().adjusted(0, 60, 0, 0), Qt::AlignCenter,
               QStringLiteral("Платёжные документы банка"));
    p.end();
    QPixmapCache::insert(key, pm);
    return pm;
}

// The splash's picture, drawn at the size the window gives it, so that it is shown as drawn
// without a scaled copy (Qt scales a picture smoothly on worker threads of its own).
class SplashPicture : public QLabel {
public:
    explicit SplashPicture(QWidget *parent) : QLabel(parent) {
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    }

protected:
    void resizeEvent(QResizeEvent *event) override {
        QLabel::resizeEvent(event);
        const QSize size = contentsRect().size();
        if (!size.isEmpty() && pixmap().size() != size)
            setPixmap(logoPicture(size));
    }
};

// The splash's progress bar: a flat band of the highlight colour in a plain frame, drawn without
// the style's gradients and moving stripes, whose timer would otherwise repaint the bar while
// the program starts.
class SplashProgressBar : public QProgressBar {
public:
    using QProgressBar::QProgressBar;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        const QRect frame = rect().adjusted(0, 0, -1, -1);
        p.fillRect(rect(), palette().color(QPalette::Base));
        const qint64 span = qint64(maximum()) - minimum();
        if (span > 0 && value() > minimum()) {
            const qint64 done = qint64(value()) - minimum();
            const int w = int((frame.width() - 1) * done / span);
            p.fillRect(QRect(frame.left() + 1, frame.top() + 1, w, frame.height() - 1),
                       palette().color(QPalette::Highlight));
        }
        p.setPen(palette().color(QPalette::Mid));
        p.drawRect(frame);
    }
};

} // namespace

TfrmLogo::TfrmLogo(QWidget *parent) : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("frmLogo"));
    setFixedSize(386, 390);

    auto *panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("Panel1"));
    panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(panel);

    auto *layout = new QVBoxLayout(panel);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(0);
    Image1 = new SplashPicture(panel);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setAttribute(Qt::WA_TransparentForMouseEvents); // a picture, not a control
    layout->addWidget(Image1, 1);

    PB = new SplashProgressBar(panel);
    PB->setObjectName(QStringLiteral("PB"));
    PB->setFixedHeight(17);
    PB->setTextVisible(false);
    layout->addWidget(PB);

    lb = new QLabel(panel);
    lb->setObjectName(QStringLiteral("lb"));
    lb->setFixedHeight(13);
    lb->setAlignment(Qt::AlignCenter);
    QFont f = lb->font();
    f.setBold(true);
    f.setPixelSize(11); // fits the label's 13 pixels
    lb->setFont(f);
    QPalette text = lb->palette();
    text.setColor(QPalette::WindowText, QColor(Qt::darkBlue));
    lb->setPalette(text);
    layout->addWidget(lb);

    PB->setRange(0, ProgressMaximum);
    PB->setValue(0);
    lb->clear();

    if (QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->geometry().center() - rect().center());
}

// The bar is painted with the text at the step's repaint, not at once on its own.
void TfrmLogo::AddProgress(int n) {
    PB->setUpdatesEnabled(false);
    PB->setValue(PB->value() + n);
    PB->setUpdatesEnabled(true);
}

void TfrmLogo::SetStatus(const QString &text) {
    lb->setText(text);
}

void TfrmLogo::Step(const QString &text) {
    Note(text);
    QApplication::processEvents();
}

void TfrmLogo::Note(const QString &text) {
    AddProgress(1);
    SetStatus(text);
}
