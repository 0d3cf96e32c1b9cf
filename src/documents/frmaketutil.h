// Small helpers the document card's files share: colours stored as 0xBBGGRR, the read-only look
// and the text of a field control.
#pragma once

#include <QApplication>
#include <QCheckBox>
#include <QColor>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QWidget>

namespace card {

constexpr int ReadOnlyColor = 0xC0C0C0;
constexpr int RequiredColor = 0x7AA0FF;
constexpr int StatusPanelHeight = 48;

// A colour stored as 0xBBGGRR.
inline QColor windowsColor(int c) {
    return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}

// The colour back as 0xBBGGRR.
inline int colorOf(const QColor &c) {
    return c.red() | (c.green() << 8) | (c.blue() << 16);
}

// The colour of a field that takes input: its own, or the base colour of editable text (not the
// colour of the field area around it).
inline int fieldColor(int own) {
    return own ? own : colorOf(QApplication::palette().color(QPalette::Base));
}

inline void paint(QWidget *w, int color) {
    QPalette p = w->palette();
    p.setColor(QPalette::Base, windowsColor(color));
    p.setColor(QPalette::Window, windowsColor(color));
    w->setPalette(p);
    w->setAutoFillBackground(true);
}

// The colour a field control is painted with.
inline int paintedColor(const QWidget *w) {
    return colorOf(
        w->palette().color(qobject_cast<const QCheckBox *>(w) ? QPalette::Window : QPalette::Base));
}

// The control's text; a check box counts as filled.
inline QString controlText(const QWidget *w) {
    if (auto *e = qobject_cast<const QLineEdit *>(w))
        return e->text();
    if (auto *m = qobject_cast<const QPlainTextEdit *>(w))
        return m->toPlainText();
    return QStringLiteral("x");
}

// Whether an edit or memo shows no value (a masked edit with only its literals is empty).
inline bool controlEmpty(const QWidget *w) {
    if (auto *e = qobject_cast<const QLineEdit *>(w)) {
        if (e->inputMask().isEmpty())
            return e->text().isEmpty();
        for (QChar c : e->text())
            if (c.isLetterOrNumber())
                return false;
        return true;
    }
    return controlText(w).isEmpty();
}

} // namespace card
