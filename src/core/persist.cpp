// The window-layout store: placement of forms, grid columns, panel sizes, fonts, tool-bar bands,
// automatic refresh, window flags and the printer control sequence, per user with a
// machine-wide fallback.
#include "persist.h"

#include "apperror.h"
#include "coolbar.h"
#include "globals.h"
#include "messages.h"

#include <QApplication>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMessageBox>
#include <QPalette>
#include <QScreen>
#include <QSettings>
#include <QStyle>
#include <QTableView>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <optional>

QString LayoutRoot = QStringLiteral("2.1/");
QString PrinterEscCode;
QString PrinterEscText;

namespace {

std::unique_ptr<QSettings> openScope(QSettings::Scope scope, const QString &path) {
    auto s = std::make_unique<QSettings>(QSettings::NativeFormat, scope, QStringLiteral("Veltrona"),
                                         QStringLiteral("Tarvoltine"));
    s->setFallbacksEnabled(false);
    QString group = path;
    s->beginGroup(group.replace(QLatin1Char('\\'), QLatin1Char('/')));
    return s;
}

bool hasKey(QSettings &s) {
    return !s.childKeys().isEmpty() || !s.childGroups().isEmpty();
}

std::optional<qint64> readNumber(QSettings &s, const QString &name) {
    if (!s.contains(name))
        return std::nullopt;
    bool ok = false;
    const qint64 v = s.value(name).toLongLong(&ok);
    return ok ? std::optional<qint64>(v) : std::nullopt;
}

std::optional<int> readInt(QSettings &s, const QString &name) {
    const auto v = readNumber(s, name);
    return v ? std::optional<int>(int(*v)) : std::nullopt;
}

// A value is written only when the stored one differs, so that saving an unchanged layout
// leaves the file alone (a write replaces and syncs the whole file).
void store(QSettings &s, const QString &name, const QVariant &value) {
    if (!s.contains(name) || s.value(name).toString() != value.toString())
        s.setValue(name, value);
}

// A failed write of a save operation reaches its caller.
void checkWritten(QSettings &s) {
    s.sync();
    if (s.status() != QSettings::NoError)
        throw AppError(QStringLiteral("Не могу записать настройки окна в ") + s.fileName());
}

QString keyPath(const QString &key) {
    return LayoutRoot + key;
}

QString fontPath(const QString &key, const QString &field) {
    return keyPath(key) + QStringLiteral("\\F_") + field;
}

QString bandPath(const QString &key, int n) {
    return keyPath(key) + QStringLiteral("\\Band_") + QString::number(n);
}

void centerOnScreen(QWidget *form) {
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    form->move(area.center() - QPoint(form->width() / 2, form->height() / 2));
}

// The frame the window system puts around a window: as it measured it once it framed the window,
// before that a title bar and borders as the style draws them.
QMargins frameOf(const QWidget *form) {
    if (const QWindow *window = form->windowHandle(); window && !window->frameMargins().isNull())
        return window->frameMargins();
    if (form->windowFlags() & Qt::FramelessWindowHint)
        return {};
    const QStyle *style = form->style();
    const int border = style->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth, nullptr, form);
    const int title = style->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, form);
    return QMargins(border, title + border, border, border);
}

// The screen a window stands on: the one under its centre, else its own, else the primary one.
QScreen *screenOf(const QWidget *form) {
    if (QScreen *under = QGuiApplication::screenAt(form->geometry().center()))
        return under;
    if (QScreen *own = form->screen())
        return own;
    return QGuiApplication::primaryScreen();
}

// A window the layout put in the middle of the screen because nobody placed it: it goes to the
// middle again once it has its size.
const char *const CentredMark = "tarvCentred";

// Brings a window inside the available area of its screen, frame included, whether a placement
// was stored or not (a stored one may come from a larger or another screen): larger than the
// area it shrinks to it, partly outside it moves in, so that its title bar and borders can be
// reached. A window nobody placed opens in the middle of the area; a maximised one is left
// alone.
void keepOnScreen(QWidget *form) {
    if (!form->isWindow() || form->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))
        return;
    const QScreen *screen = screenOf(form);
    if (!screen)
        return;
    const QMargins frame = frameOf(form);
    const QRect area = screen->availableGeometry().marginsRemoved(frame);
    const QSize size = form->size().boundedTo(area.size());
    const bool shrunk = size != form->size();
    if (shrunk)
        form->resize(size);
    // The position is the frame's; the client area stands inside it by the frame's margins.
    QPoint client = form->pos() + QPoint(frame.left(), frame.top());
    // Nobody placed it: the window system would put it where its cascade goes, partly below the
    // screen's edge, so it opens in the middle of the screen's area.
    const bool unplaced = !form->testAttribute(Qt::WA_Moved) && !form->isVisible();
    if (unplaced) {
        form->setProperty(CentredMark, true);
        const QRect whole = screen->availableGeometry();
        client = whole.topLeft() +
                 QPoint((whole.width() - form->width()) / 2, (whole.height() - form->height()) / 2);
    }
    // The left and top edges win, so that the title bar can be reached.
    const int x = std::max(area.left(), std::min(client.x(), area.right() + 1 - form->width()));
    const int y = std::max(area.top(), std::min(client.y(), area.bottom() + 1 - form->height()));
    if (unplaced || x != client.x() || y != client.y())
        form->move(x - frame.left(), y - frame.top());
}

} // namespace

// Every window is fitted as it is shown, built whole (the filter below): one nobody sized takes
// its whole size hint where the screen has room for it, bounded by the screen's area (the
// toolkit's default cuts it to two thirds of the screen, squeezing labels and values on a small
// one); a size set before (a stored placement from a larger screen) is cut to the area. A window
// placed by the layout or by its code is brought inside the area; a dialog nobody placed is then
// centred over its parent by the toolkit, its size known.
void FitWindowToScreen(QWidget *form) {
    if (form->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))
        return;
    const QScreen *screen = screenOf(form);
    if (!screen)
        return;
    const QSize area = screen->availableGeometry().marginsRemoved(frameOf(form)).size();
    const QSize before = form->size();
    // A window without a layout has no size hint: it keeps the toolkit's size.
    const QSize whole = form->sizeHint().expandedTo(form->minimumSizeHint());
    if (!form->testAttribute(Qt::WA_Resized) && whole.isValid())
        form->resize(whole.expandedTo(before).boundedTo(area));
    else if (before.boundedTo(area) != before)
        form->resize(before.boundedTo(area));
    if (!form->testAttribute(Qt::WA_Moved))
        return;
    if (form->property(CentredMark).toBool() && form->size() != before) {
        const QRect whole = screen->availableGeometry();
        const QMargins frame = frameOf(form);
        form->move(
            whole.topLeft() +
            QPoint((whole.width() - form->width()) / 2, (whole.height() - form->height()) / 2) -
            QPoint(frame.left(), frame.top()));
    }
    keepOnScreen(form);
}

namespace {

// A message box sizes itself to its text as it is shown, reckoning its title in the dialog's own
// font: a short text ("День закрыт!") leaves the window manager's larger title cut. A strut as
// wide as the whole title, put once into the box's grid, keeps the box at least that wide.
void keepWholeTitle(QMessageBox *box) {
    auto *grid = qobject_cast<QGridLayout *>(box->layout());
    if (!grid || box->property("tarvTitleStrut").toBool())
        return;
    box->setProperty("tarvTitleStrut", true);
    grid->addItem(new QSpacerItem(WholeTitleWidth(box), 0, QSizePolicy::Minimum), grid->rowCount(),
                  0, 1, std::max(1, grid->columnCount()));
}

// Every window of the program is fitted to its screen as it is shown (not a pop-up, tool tip or
// a window a headless run never shows).
class ScreenFit : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() != QEvent::Show || event->spontaneous() || !watched->isWidgetType() ||
            HeadlessMode)
            return false;
        auto *form = static_cast<QWidget *>(watched);
        if (auto *box = qobject_cast<QMessageBox *>(form))
            keepWholeTitle(box);
        const Qt::WindowType type = form->windowType();
        if (form->isWindow() && (type == Qt::Window || type == Qt::Dialog))
            FitWindowToScreen(form);
        return false;
    }
};

// The filter is the application's child named "ScreenFit" (a test takes it off to show what the
// windows would be without it).
void installScreenFit() {
    if (auto *app = qobject_cast<QApplication *>(QCoreApplication::instance())) {
        auto *fit = new ScreenFit(app);
        fit->setObjectName(QStringLiteral("ScreenFit"));
        app->installEventFilter(fit);
    }
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installScreenFit)

namespace {

// Steps of LoadFormPlacement that may fail; the form keeps what was set before a failure.
bool restorePlacement(QWidget *form, QSettings &s) {
    const auto top = readInt(s, QStringLiteral("FormTop"));
    const auto left = readInt(s, QStringLiteral("FormLeft"));
    if (!top || !left)
        return false;
    const auto width = readInt(s, QStringLiteral("FormWidth"));
    if (!width)
        return false;
    form->resize(*width, form->height());
    const auto height = readInt(s, QStringLiteral("FormHeight"));
    if (!height)
        return false;
    form->resize(form->width(), *height);
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        if (*top < area.height() && *left < area.width())
            form->move(*left, *top);
    }
    const auto state = readInt(s, QStringLiteral("FormState"));
    if (!state)
        return false;
    form->setWindowState(*state == 2   ? Qt::WindowMaximized
                         : *state == 1 ? Qt::WindowMinimized
                                       : Qt::WindowNoState);
    return true;
}

QString visibleBandNames(const TCoolBar *bar) {
    QString list;
    for (int n = 0; n < bar->bandCount(); ++n) {
        const TCoolBar::Band &b = bar->band(n);
        if (b.visible && b.control)
            list += b.control->objectName() + QLatin1Char(',');
    }
    return list;
}

// The bands stored must be the bands visible now; otherwise nothing is restored.
bool storedBandsMatch(const TCoolBar *bar, const QString &key) {
    const QString list = visibleBandNames(bar);
    for (int n = 0; n < bar->bandCount(); ++n) {
        auto s = OpenLayoutKeyForRead(bandPath(key, n));
        if (!s)
            continue;
        const auto visible = readInt(*s, QStringLiteral("VisibleBand"));
        if (!visible || !s->contains(QStringLiteral("NameControl")))
            continue;
        const bool present = list.contains(s->value(QStringLiteral("NameControl")).toString());
        if ((*visible != 0) != present)
            return false;
    }
    return true;
}

// Applies the stored values in order; the first one that cannot be read ends this band.
void restoreBand(TCoolBar *bar, int n, QSettings &s) {
    TCoolBar::Band band = bar->band(n);
    const QString name = s.value(QStringLiteral("NameControl")).toString();
    if (auto *control = bar->findChild<QWidget *>(name, Qt::FindDirectChildrenOnly))
        band.control = control;
    [&] {
        const auto visible = readInt(s, QStringLiteral("VisibleBand"));
        if (!visible)
            return;
        band.visible = *visible != 0;
        const auto breakBand = readInt(s, QStringLiteral("BreakBand"));
        if (!breakBand)
            return;
        band.breakBefore = *breakBand != 0;
        const auto left = readInt(s, QStringLiteral("Left"));
        const auto width = readInt(s, QStringLiteral("Width"));
        if (!left || !width || !band.control)
            return;
        band.control->move(*left, band.control->y());
        band.control->resize(*width, band.control->height());
        if (const auto bandWidth = readInt(s, QStringLiteral("WidthBand")))
            band.width = *bandWidth;
    }();
    bar->setBand(n, band);
}

} // namespace

std::unique_ptr<QSettings> OpenLayoutKey(const QString &fullPath) {
    return openScope(QSettings::UserScope, fullPath);
}

std::unique_ptr<QSettings> OpenLayoutKeyForRead(const QString &fullPath) {
    for (auto scope : {QSettings::UserScope, QSettings::SystemScope}) {
        auto s = openScope(scope, fullPath);
        if (hasKey(*s))
            return s;
    }
    return nullptr;
}

bool LayoutFont::operator==(const LayoutFont &o) const {
    return font.family() == o.font.family() && font.pointSize() == o.font.pointSize() &&
           FontStyleDigits(font) == FontStyleDigits(o.font) && charset == o.charset &&
           color == o.color;
}

int FontStyleDigits(const QFont &font) {
    int digits = 0;
    const bool styles[] = {font.bold(), font.italic(), font.underline(), font.strikeOut()};
    for (int i = 0; i < 4; ++i) {
        if (styles[i])
            digits = digits * 10 + i + 1;
    }
    return digits;
}

void ApplyFontStyleDigits(QFont &font, int digits) {
    bool styles[5] = {};
    for (int n = digits; n > 0; n /= 10) {
        const int d = n % 10;
        if (d >= 1 && d <= 4)
            styles[d] = true;
    }
    font.setBold(styles[1]);
    font.setItalic(styles[2]);
    font.setUnderline(styles[3]);
    font.setStrikeOut(styles[4]);
}

quint32 ColorToTColor(const QColor &c) {
    return quint32(c.red()) | quint32(c.green()) << 8 | quint32(c.blue()) << 16;
}

QColor TColorToColor(quint32 value) {
    if (value == clWindow)
        return QGuiApplication::palette().color(QPalette::Base);
    if (value == clWindowText)
        return QGuiApplication::palette().color(QPalette::Text);
    if (value & 0xFF000000)
        return {};
    return QColor(int(value & 0xFF), int(value >> 8 & 0xFF), int(value >> 16 & 0xFF));
}

void SaveFont(const LayoutFont &font, const QString &path) {
    auto s = OpenLayoutKey(path);
    store(*s, QStringLiteral("FontName"), font.font.family());
    store(*s, QStringLiteral("FontSize"), font.font.pointSize());
    store(*s, QStringLiteral("FontStyle"), FontStyleDigits(font.font));
    store(*s, QStringLiteral("FontCharset"), font.charset);
    store(*s, QStringLiteral("FontColor"), font.color);
    checkWritten(*s);
}

bool LoadFont(LayoutFont &font, const QString &path) {
    auto s = OpenLayoutKeyForRead(path);
    if (!s)
        return false;
    font.font.setFamily(s->value(QStringLiteral("FontName")).toString());
    const auto size = readInt(*s, QStringLiteral("FontSize"));
    if (!size)
        return false;
    if (*size > 0)
        font.font.setPointSize(*size);
    const auto style = readInt(*s, QStringLiteral("FontStyle"));
    const auto charset = readInt(*s, QStringLiteral("FontCharset"));
    if (!style || !charset)
        return false;
    font.charset = *charset;
    const auto color = readNumber(*s, QStringLiteral("FontColor"));
    if (!color)
        return false;
    font.color = quint32(*color);
    ApplyFontStyleDigits(font.font, *style);
    return true;
}

void SaveGridLayout(LayoutGrid &grid, const QString &key) {
    if (HeadlessMode)
        return;
    auto s = OpenLayoutKey(keyPath(key));
    const LayoutFont standard = grid.defaultFont();
    for (int i = 0; i < grid.columnCount(); ++i) {
        const QString name = grid.fieldName(i);
        store(*s, QStringLiteral("I_") + name, i);
        store(*s, QStringLiteral("W_") + name, grid.width(i));
        store(*s, QStringLiteral("C_") + name, grid.color(i));
        if (!(grid.font(i) == standard))
            SaveFont(grid.font(i), fontPath(key, name));
    }
    checkWritten(*s);
}

void LoadGridLayout(LayoutGrid &grid, const QString &key) {
    if (HeadlessMode)
        return;
    auto s = OpenLayoutKeyForRead(keyPath(key));
    if (!s)
        return;
    const int count = grid.columnCount();
    for (int i = 0; i < count; ++i) {
        for (int k = i; k < count; ++k) {
            const QString name = grid.fieldName(k);
            const auto pos = readInt(*s, QStringLiteral("I_") + name);
            const auto width = readInt(*s, QStringLiteral("W_") + name);
            if (!pos || !width || *pos != i)
                continue;
            grid.setWidth(k, *width);
            grid.moveColumn(k, i);
            LayoutFont font = grid.font(i);
            LoadFont(font, fontPath(key, name));
            grid.setFont(i, font);
            break;
        }
    }
    for (int i = 0; i < count; ++i) {
        const auto color = readNumber(*s, QStringLiteral("C_") + grid.fieldName(i));
        grid.setColor(i, color ? quint32(*color) : clWindow);
    }
}

void SaveFormPlacement(QWidget *form, const QString &key) {
    if (HeadlessMode)
        return;
    auto s = OpenLayoutKey(keyPath(key));
    const Qt::WindowStates state = form->windowState();
    const int code = state & Qt::WindowMinimized ? 1 : state & Qt::WindowMaximized ? 2 : 0;
    store(*s, QStringLiteral("FormState"), code);
    // The bounds of the normal state, whatever the state now.
    QRect bounds = code != 0 ? form->normalGeometry() : form->geometry();
    if (!bounds.isValid())
        bounds = form->geometry();
    // The position is the frame's, as LoadFormPlacement moves the window back by it; the size
    // is the client area's.
    const QPoint frame = form->geometry().topLeft() - form->pos();
    store(*s, QStringLiteral("FormTop"), bounds.top() - frame.y());
    store(*s, QStringLiteral("FormLeft"), bounds.left() - frame.x());
    store(*s, QStringLiteral("FormWidth"), bounds.width());
    store(*s, QStringLiteral("FormHeight"), bounds.height());
    checkWritten(*s);
}

void LoadFormPlacement(QWidget *form, const QString &key) {
    if (HeadlessMode)
        return;
    auto s = OpenLayoutKeyForRead(keyPath(key));
    if (s && !restorePlacement(form, *s))
        centerOnScreen(form);
    keepOnScreen(form);
}

void SavePanelSize(QWidget *panel, const QString &key) {
    if (HeadlessMode)
        return;
    auto s = OpenLayoutKey(keyPath(key));
    store(*s, QStringLiteral("PanelWidth"), panel->width());
    store(*s, QStringLiteral("PanelHeight"), panel->height());
}

void LoadPanelSize(QWidget *panel, const QString &key) {
    if (HeadlessMode)
        return;
    auto s = OpenLayoutKeyForRead(keyPath(key));
    if (!s)
        return;
    const auto width = readInt(*s, QStringLiteral("PanelWidth"));
    if (!width)
        return;
    panel->resize(*width, panel->height());
    if (const auto height = readInt(*s, QStringLiteral("PanelHeight")))
        panel->resize(panel->width(), *height);
}

void SaveLayoutFlag(bool value, const QString &key, const QString &name) {
    auto s = OpenLayoutKey(keyPath(key));
    store(*s, name, value ? 1 : 0);
    checkWritten(*s);
}

bool LoadLayoutFlag(const QString &key, const QString &name) {
    auto s = OpenLayoutKeyForRead(keyPath(key));
    const auto v = s ? readInt(*s, name) : std::nullopt;
    return v && *v != 0;
}

void SaveEscText(const QString &key) {
    auto s = OpenLayoutKey(keyPath(key));
    store(*s, QStringLiteral("EscCode"), PrinterEscCode);
    store(*s, QStringLiteral("EscText"), PrinterEscText);
    checkWritten(*s);
}

void LoadEscText(const QString &key) {
    auto s = OpenLayoutKeyForRead(keyPath(key));
    if (!s)
        return;
    PrinterEscCode = s->value(QStringLiteral("EscCode")).toString();
    PrinterEscText = s->value(QStringLiteral("EscText")).toString();
}

void SaveAutoRefresh(bool on, int seconds, const QString &key) {
    auto s = OpenLayoutKey(keyPath(key));
    store(*s, QStringLiteral("AutoRefrFlag"), on ? 1 : 0);
    store(*s, QStringLiteral("RefrTimeAuto"), seconds);
    checkWritten(*s);
}

void LoadAutoRefresh(bool &on, int &seconds, const QString &key) {
    auto s = OpenLayoutKeyForRead(keyPath(key));
    if (!s)
        return;
    const auto flag = readInt(*s, QStringLiteral("AutoRefrFlag"));
    const auto period = flag ? readInt(*s, QStringLiteral("RefrTimeAuto")) : std::nullopt;
    on = flag && period && *flag != 0;
    if (period)
        seconds = *period;
}

void SaveCoolBands(TCoolBar *bar, const QString &key) {
    for (int n = 0; n < bar->bandCount(); ++n) {
        const TCoolBar::Band &b = bar->band(n);
        if (!b.control)
            continue;
        auto s = OpenLayoutKey(bandPath(key, n));
        store(*s, QStringLiteral("NameControl"), b.control->objectName());
        store(*s, QStringLiteral("VisibleBand"), b.visible ? 1 : 0);
        store(*s, QStringLiteral("BreakBand"), b.breakBefore ? 1 : 0);
        store(*s, QStringLiteral("Left"), b.control->x());
        store(*s, QStringLiteral("Width"), b.control->width());
        store(*s, QStringLiteral("WidthBand"), b.width > 0 ? b.width : b.control->width());
        checkWritten(*s);
    }
}

void LoadCoolBands(TCoolBar *bar, const QString &key) {
    if (HeadlessMode || !storedBandsMatch(bar, key))
        return;
    for (int n = 0; n < bar->bandCount(); ++n) {
        if (auto s = OpenLayoutKeyForRead(bandPath(key, n)))
            restoreBand(bar, n, *s);
    }
}

int TableViewLayoutGrid::columnCount() const {
    return view_->horizontalHeader()->count();
}

int TableViewLayoutGrid::logical(int pos) const {
    return view_->horizontalHeader()->logicalIndex(pos);
}

QString TableViewLayoutGrid::fieldName(int pos) const {
    const auto *m = view_->model();
    const QString name = m->headerData(logical(pos), Qt::Horizontal, FieldNameRole).toString();
    return name.isEmpty() ? m->headerData(logical(pos), Qt::Horizontal).toString() : name;
}

int TableViewLayoutGrid::width(int pos) const {
    return view_->horizontalHeader()->sectionSize(logical(pos));
}

void TableViewLayoutGrid::setWidth(int pos, int width) {
    view_->horizontalHeader()->resizeSection(logical(pos), width);
}

void TableViewLayoutGrid::moveColumn(int from, int to) {
    view_->horizontalHeader()->moveSection(from, to);
}

quint32 TableViewLayoutGrid::color(int pos) const {
    const QVariant v = view_->model()->headerData(logical(pos), Qt::Horizontal, Qt::BackgroundRole);
    return v.isValid() ? ColorToTColor(v.value<QColor>()) : clWindow;
}

void TableViewLayoutGrid::setColor(int pos, quint32 color) {
    view_->model()->setHeaderData(logical(pos), Qt::Horizontal,
                                  color == clWindow ? QVariant() : TColorToColor(color),
                                  Qt::BackgroundRole);
}

LayoutFont TableViewLayoutGrid::font(int pos) const {
    LayoutFont f = defaultFont();
    const auto *m = view_->model();
    const QVariant font = m->headerData(logical(pos), Qt::Horizontal, Qt::FontRole);
    const QVariant color = m->headerData(logical(pos), Qt::Horizontal, Qt::ForegroundRole);
    if (font.isValid())
        f.font = font.value<QFont>();
    if (color.isValid())
        f.color = ColorToTColor(color.value<QColor>());
    return f;
}

void TableViewLayoutGrid::setFont(int pos, const LayoutFont &font) {
    auto *m = view_->model();
    m->setHeaderData(logical(pos), Qt::Horizontal, font.font, Qt::FontRole);
    m->setHeaderData(logical(pos), Qt::Horizontal,
                     font.color == clWindowText ? QVariant() : TColorToColor(font.color),
                     Qt::ForegroundRole);
}

LayoutFont TableViewLayoutGrid::defaultFont() const {
    return LayoutFont{view_->font(), 1, clWindowText};
}
