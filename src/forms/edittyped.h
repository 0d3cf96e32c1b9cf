// TEditTyped: the typed one-line editor of cards, macro dialogs and macro screens: a kind
// (text, integer, number, date, time), an optional button in one of thirteen styles, and the
// hint with the number of selected characters.
#pragma once

#include <QDate>
#include <QLineEdit>
#include <QTime>

class QAction;

class TEditTyped : public QLineEdit {
    Q_OBJECT
public:
    enum TypeValue { teString, teInteger, teNumber, teDate, teTime };
    // The button styles in their order: 0 none ... 12 sum.
    enum ButtonStyle {
        bsNone,
        bsCustom,
        bsDropDown,
        bsEllipsis,
        bsCalculator,
        bsCalendar,
        bsFile,
        bsDirectory,
        bsOK,
        bsCancel,
        bsFind,
        bsSearch,
        bsSum
    };
    static constexpr int ButtonStyleCount = 13;

    explicit TEditTyped(QWidget *parent = nullptr);

    void setTypeValue(TypeValue kind);
    TypeValue typeValue() const { return kind_; }
    // '*' (or any character) masks the entry; a null character shows it.
    void setPasswordChar(QChar c);
    // A style number outside 0..12 counts as none.
    void setButtonStyle(int style);
    int buttonStyle() const { return style_; }
    QAction *button() const { return button_; }
    // While the mouse moves over the editor its hint is the number of selected characters
    // (empty when none is selected).
    void setSelectionHint(bool on);

    // The text as a value of the kind; false when the text is no such value.
    bool integerValue(int &out) const;
    bool numberValue(double &out) const;
    bool dateValue(QDate &out) const; // dd/mm/yyyy or dd.mm.yyyy
    bool timeValue(QTime &out) const; // hh:mm[:ss]
    static QString dateText(const QDate &date);
    static QString timeText(const QTime &time);
    static QString numberText(double value);

signals:
    void buttonClicked();
    // The editor lost the focus.
    void exited();

protected:
    void focusOutEvent(QFocusEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;

private:
    TypeValue kind_ = teString;
    int style_ = bsNone;
    bool selectionHint_ = false;
    QAction *button_ = nullptr;
};
