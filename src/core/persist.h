// The window-layout store: placement of forms, grid columns, panel sizes, fonts, tool-bar bands,
// automatic refresh, window flags and the printer control sequence, per user with a
// machine-wide fallback.
#pragma once

#include <QFont>
#include <QString>
#include <memory>

class QSettings;
class QTableView;
class QWidget;
class TCoolBar;

// QSettings of organisation "Veltrona", application "Tarvoltine"; every layout key lies under
// LayoutRoot. Callers' keys may hold backslashes for subkeys.
extern QString LayoutRoot;     // "2.1/"
extern QString PrinterEscCode; // printer control sequence of the macro output viewer
extern QString PrinterEscText;

// A key opened for writing in the user scope, created as needed.
std::unique_ptr<QSettings> OpenLayoutKey(const QString &fullPath);
// A key opened for reading: the user scope when it has the key, else the system scope; null
// when neither has it.
std::unique_ptr<QSettings> OpenLayoutKeyForRead(const QString &fullPath);

// Colours are the class library's colour values: 0x00BBGGRR, or 0xFF000000 + a system colour.
inline constexpr quint32 clWindow = 0xFF000005;
inline constexpr quint32 clWindowText = 0xFF000008;

// A font as the store keeps it: face, size, style, character set and colour.
struct LayoutFont {
    QFont font;
    int charset = 1; // DEFAULT_CHARSET
    quint32 color = clWindowText;
    bool operator==(const LayoutFont &o) const;
};
// Style digits: 1 bold, 2 italic, 3 underline, 4 strike-out, earlier style in the higher place.
int FontStyleDigits(const QFont &font);
void ApplyFontStyleDigits(QFont &font, int digits);

// The columns of a grid in display order, as the store sees them.
class LayoutGrid {
public:
    virtual ~LayoutGrid() = default;
    virtual int columnCount() const = 0;
    virtual QString fieldName(int pos) const = 0;
    virtual int width(int pos) const = 0;
    virtual void setWidth(int pos, int width) = 0;
    virtual void moveColumn(int from, int to) = 0; // the columns between shift by one
    virtual quint32 color(int pos) const = 0;
    virtual void setColor(int pos, quint32 color) = 0;
    virtual LayoutFont font(int pos) const = 0;
    virtual void setFont(int pos, const LayoutFont &font) = 0;
    virtual LayoutFont defaultFont() const { return LayoutFont{}; }
};

// A QTableView's columns: the field name is the model's horizontal header data of
// FieldNameRole (else its display text); colour and font travel as header data of
// Qt::BackgroundRole, Qt::FontRole and Qt::ForegroundRole.
class TableViewLayoutGrid : public LayoutGrid {
public:
    static constexpr int FieldNameRole = Qt::UserRole + 0x4C;
    explicit TableViewLayoutGrid(QTableView *view) : view_(view) {}
    int columnCount() const override;
    QString fieldName(int pos) const override;
    int width(int pos) const override;
    void setWidth(int pos, int width) override;
    void moveColumn(int from, int to) override;
    quint32 color(int pos) const override;
    void setColor(int pos, quint32 color) override;
    LayoutFont font(int pos) const override;
    void setFont(int pos, const LayoutFont &font) override;
    LayoutFont defaultFont() const override;

private:
    int logical(int pos) const;
    QTableView *view_;
};

quint32 ColorToTColor(const QColor &c);
QColor TColorToColor(quint32 value);

void SaveGridLayout(LayoutGrid &grid, const QString &key);
void LoadGridLayout(LayoutGrid &grid, const QString &key);
void SaveFormPlacement(QWidget *form, const QString &key);
void LoadFormPlacement(QWidget *form, const QString &key);
// A window built whole and not sized by anybody opens at its whole size hint where the screen has
// room for it, bounded by the screen's area (the window system's default cuts it to two thirds of
// the screen, squeezing labels and values on a small one), and inside that area.
void FitWindowToScreen(QWidget *form);
void SavePanelSize(QWidget *panel, const QString &key);
void LoadPanelSize(QWidget *panel, const QString &key);
// The path is taken as given (it usually begins with LayoutRoot).
void SaveFont(const LayoutFont &font, const QString &path);
bool LoadFont(LayoutFont &font, const QString &path);
void SaveLayoutFlag(bool value, const QString &key, const QString &name);
bool LoadLayoutFlag(const QString &key, const QString &name);
void SaveEscText(const QString &key);
void LoadEscText(const QString &key);
void SaveAutoRefresh(bool on, int seconds, const QString &key);
void LoadAutoRefresh(bool &on, int &seconds, const QString &key);
void SaveCoolBands(TCoolBar *bar, const QString &key);
void LoadCoolBands(TCoolBar *bar, const QString &key);
