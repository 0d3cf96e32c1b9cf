// The typed one-line editor TEditTyped: kinds, button styles, value conversions and the
// selected-count hint.
#include "edittyped.h"

#include <QAction>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QStyle>

namespace {

// Turns a plain line edit into an entry field whose text stays the only stored value. setTypeValue
// limits what can be typed, while the four value readers parse the text on demand and do not look
// at the kind. Each reader returns false and leaves its output argument untouched when the text
// does not parse. setButtonStyle keeps at most one trailing action, whose trigger is passed on as
// buttonClicked.
QStyle::StandardPixmap buttonPixmap(int style) {
    switch (style) {
    case TEditTyped::bsDropDown:
        return QStyle::SP_ArrowDown;
    case TEditTyped::bsCalendar:
        return QStyle::SP_FileDialogDetailedView;
    case TEditTyped::bsFile:
        return QStyle::SP_FileIcon;
    case TEditTyped::bsDirectory:
        return QStyle::SP_DirIcon;
    case TEditTyped::bsOK:
        return QStyle::SP_DialogOkButton;
    case TEditTyped::bsCancel:
        return QStyle::SP_DialogCancelButton;
    case TEditTyped::bsFind:
    case TEditTyped::bsSearch:
        return QStyle::SP_FileDialogContentsView;
    default:
        return QStyle::SP_ArrowRight;
    }
}

} // namespace

TEditTyped::TEditTyped(QWidget *parent) : QLineEdit(parent) {
    setMouseTracking(true);
}

void TEditTyped::setTypeValue(TypeValue kind) {
    kind_ = kind;
    // setValidator does not delete the validator it replaces; as a child of the editor the old one
    // would otherwise live as long as the editor.
    delete validator();
    switch (kind) {
    case teInteger:
        // The pattern also accepts an empty text and a lone minus, so integerValue can still fail
        // on a validated entry.
        setValidator(
            new QRegularExpressionValidator(QRegularExpression(QStringLiteral("-?\\d*")), this));
        setAlignment(Qt::AlignRight);
        break;
    case teNumber:
        setValidator(new QRegularExpressionValidator(
            QRegularExpression(QStringLiteral("-?\\d*([.,]\\d*)?")), this));
        setAlignment(Qt::AlignRight);
        break;
    default:
        setValidator(nullptr);
        break;
    }
}

void TEditTyped::setPasswordChar(QChar c) {
    setEchoMode(c.isNull() ? QLineEdit::Normal : QLineEdit::Password);
}

void TEditTyped::setButtonStyle(int style) {
    // 12 is the last style kept: 13 and -1 both become bsNone.
    style_ = style > 0 && style < ButtonStyleCount ? style : bsNone;
    delete button_;
    button_ = nullptr;
    if (style_ == bsNone)
        return;
    // The parameter hides QWidget::style(), hence the explicit this.
    button_ =
        addAction(this->style()->standardIcon(buttonPixmap(style_)), QLineEdit::TrailingPosition);
    button_->setObjectName(QStringLiteral("edButton"));
    connect(button_, &QAction::triggered, this, &TEditTyped::buttonClicked);
}

void TEditTyped::setSelectionHint(bool on) {
    selectionHint_ = on;
}

bool TEditTyped::integerValue(int &out) const {
    bool ok = false;
    const int v = text().trimmed().toInt(&ok);
    if (ok)
        out = v;
    return ok;
}

bool TEditTyped::numberValue(double &out) const {
    QString t = text().trimmed();
    t.replace(QLatin1Char(','), QLatin1Char('.'));
    t.remove(QLatin1Char(' '));
    bool ok = false;
    const double v = t.toDouble(&ok);
    if (ok)
        out = v;
    return ok;
}

bool TEditTyped::dateValue(QDate &out) const {
    const QString t = text().trimmed();
    // The first format that gives a valid date wins; 31/02/2024 fits none.
    for (const char *format : {"dd/MM/yyyy", "dd.MM.yyyy", "d/M/yyyy", "d.M.yyyy"}) {
        const QDate d = QDate::fromString(t, QLatin1String(format));
        if (d.isValid()) {
            out = d;
            return true;
        }
    }
    return false;
}

bool TEditTyped::timeValue(QTime &out) const {
    const QString t = text().trimmed();
    for (const char *format : {"hh:mm:ss", "h:mm:ss", "hh:mm", "h:mm"}) {
        const QTime v = QTime::fromString(t, QLatin1String(format));
        if (v.isValid()) {
            out = v;
            return true;
        }
    }
    return false;
}

QString TEditTyped::dateText(const QDate &date) {
    return date.toString(QStringLiteral("dd/MM/yyyy"));
}

QString TEditTyped::timeText(const QTime &time) {
    return time.toString(QStringLiteral("hh:mm:ss"));
}

QString TEditTyped::numberText(double value) {
    // Fifteen significant digits keep 0.1 as "0.1"; from 1e15 on the 'g' format switches to an
    // exponent.
    return QString::number(value, 'g', 15);
}

void TEditTyped::focusOutEvent(QFocusEvent *e) {
    QLineEdit::focusOutEvent(e);
    emit exited();
}

void TEditTyped::mouseMoveEvent(QMouseEvent *e) {
    if (selectionHint_) {
        const int n = int(selectedText().size());
        setToolTip(n != 0 ? QString::number(n) : QString());
    }
    QLineEdit::mouseMoveEvent(e);
}
