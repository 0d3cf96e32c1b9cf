// The binding of a document card's control to a column of the document's data set: the text
// shown for a value, the value written back for a text, and following the data set's rows.
#include "cardbind.h"

#include "core/core.h"
#include "db/dataset.h"
#include "forms/forms.h"

#include <QCheckBox>
#include <QDateTime>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>

namespace {

// A QDateTime passes as it is and a QDate gets midnight. Anything else is read from its text: the
// first 19 characters as date and time, so "2024-03-05 14:07:09.123" loses its fraction, or else
// the first 10 as a date alone. The result is invalid when neither fits, and textOf then shows the
// raw text.
QDateTime dateTimeOf(const QVariant &value) {
    if (value.typeId() == QMetaType::QDateTime)
        return value.toDateTime();
    if (value.typeId() == QMetaType::QDate)
        return QDateTime(value.toDate(), QTime(0, 0), Qt::UTC);
    const QString t = value.toString();
    QDateTime dt = QDateTime::fromString(t.left(19), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (!dt.isValid())
        dt = QDateTime(QDate::fromString(t.left(10), QStringLiteral("yyyy-MM-dd")), QTime(0, 0));
    return dt;
}

// A text with nothing but blanks and the literal signs of a mask counts as empty.
bool hasDigit(const QString &text) {
    // Letters count as well as digits, so "ab" is not empty while "__.__.____" is.
    for (QChar c : text)
        if (c.isLetterOrNumber())
            return true;
    return false;
}

// The typed number without its group spaces (blank, no-break and narrow no-break).
QString withoutGroups(QString text) {
    text.remove(QLatin1Char(' '));
    text.remove(QChar(0x00A0));
    text.remove(QChar(0x202F));
    return text;
}

bool parseNumber(const QString &text, const QRegularExpression &form, QVariant &value) {
    QString n = withoutGroups(text);
    if (!form.match(n).hasMatch())
        return false;
    n.replace(QLatin1Char(','), QLatin1Char('.'));
    bool ok = false;
    const double d = n.toDouble(&ok);
    if (ok)
        value = d;
    return ok;
}

// Accepts "12", "12," and ",5" but not a third decimal or a lone comma. parseValue and inputError
// share it, so both judge an amount's form alike.
const QRegularExpression &amountForm() {
    static const QRegularExpression amount(
        QStringLiteral("^[-+]?(\\d+([.,]\\d{0,2})?|[.,]\\d{1,2})$"));
    return amount;
}

// The digits of an amount with two after the point, without sign and leading zeros:
// "-0012,5" gives "1250".
QString amountDigits(const QString &text) {
    QString n = withoutGroups(text);
    n.remove(QLatin1Char('+')).remove(QLatin1Char('-')).replace(QLatin1Char(','), QLatin1Char('.'));
    QString digits = n.section(QLatin1Char('.'), 0, 0) +
                     (n.section(QLatin1Char('.'), 1, 1) + QStringLiteral("00")).left(2);
    while (digits.startsWith(QLatin1Char('0')))
        digits.remove(0, 1);
    return digits;
}

// Whether the number holds the typed amount to the kopeck: a number of the program keeps 15
// significant digits, and more would be stored rounded.
bool keepsAmount(const QString &text, const QVariant &value) {
    // Digits are compared as text because the double has already lost the excess:
    // "12345678901234567,89" comes back as 12345678901234568.00, the digits differ and the amount
    // is refused.
    return value.isNull() ||
           amountDigits(text) == amountDigits(QString::number(value.toDouble(), 'f', 2));
}

// Each format must fit the whole text, and a date without a time gets midnight. The date and time
// found are rebuilt as UTC, so the clock reading stays as typed, whatever the local zone.
bool parseMoment(const QString &text, bool withTime, QVariant &value) {
    static const char *const dates[] = {"dd.MM.yyyy", "d.M.yyyy", "dd/MM/yyyy", "yyyy-MM-dd"};
    static const char *const times[] = {"", " HH:mm:ss", " HH:mm"};
    for (const char *time : times) {
        // The empty time format comes first, so a date-only column tries just the bare dates and
        // refuses a text with a time.
        if (*time && !withTime)
            break;
        for (const char *date : dates) {
            const QDateTime dt =
                QDateTime::fromString(text, QString(QLatin1String(date)) + QLatin1String(time));
            if (dt.isValid()) {
                value = QDateTime(dt.date(), dt.time(), Qt::UTC);
                return true;
            }
        }
    }
    return false;
}

} // namespace

// The link is a child of its control and is deleted with it. textEdited and clicked come only from
// the user, but a plain text edit's textChanged also follows setPlainText, which is why load and
// store raise loading_. Each row signal of the data set leads back to load.
TCardLink::TCardLink(QWidget *control, db::DataSet *dataSet, const QString &column, int typeCode)
    : QObject(control), control_(control), ds_(dataSet), column_(column), type_(typeCode) {
    if (auto *e = qobject_cast<QLineEdit *>(control))
        connect(e, &QLineEdit::textEdited, this, &TCardLink::userChanged);
    else if (auto *m = qobject_cast<QPlainTextEdit *>(control))
        connect(m, &QPlainTextEdit::textChanged, this, &TCardLink::userChanged);
    else if (auto *c = qobject_cast<QCheckBox *>(control))
        connect(c, &QCheckBox::clicked, this, &TCardLink::userChanged);
    if (ds_) {
        connect(ds_, &db::DataSet::rowChanged, this, &TCardLink::load);
        connect(ds_, &db::DataSet::currentRowChanged, this, &TCardLink::load);
        connect(ds_, &db::DataSet::modelReset, this, &TCardLink::load);
    }
    load();
}

// Browsing counts as active only on a current row, since store can start an edit from there.
bool TCardLink::dataSetActive() const {
    if (!ds_)
        return false;
    const auto s = ds_->state();
    return s == db::DataSet::State::Edit || s == db::DataSet::State::Insert ||
           (s == db::DataSet::State::Browse && ds_->currentRow() >= 0);
}

void TCardLink::setReadOnly(bool on) {
    readOnly_ = on;
    applyReadOnly();
}

// The caller's wish and the data set's state are combined here, so load repeats this on each
// signal without losing readOnly_. A check box has no read-only mode; userChanged restores it
// instead.
void TCardLink::applyReadOnly() {
    const bool ro = readOnly_ || !dataSetActive();
    if (auto *e = qobject_cast<QLineEdit *>(control_.data()))
        e->setReadOnly(ro);
    else if (auto *m = qobject_cast<QPlainTextEdit *>(control_.data()))
        m->setReadOnly(ro);
}

// Type 5 shows the date only, type 9 drops a midnight time and type 10 keeps it. load parses this
// text again to compare it with the typed one, so the formats here and in parseValue must stay in
// step.
QString TCardLink::textOf(const QVariant &value, int typeCode) {
    if (value.isNull())
        return {};
    switch (typeCode) {
    case 4:
        return FormatFieldValue(value, FieldFormat::Amount);
    case 2:
    case 7:
        return FieldDisplayText(value, FieldFormat::Plain);
    case 5:
    case 9:
    case 10: {
        const QDateTime dt = dateTimeOf(value);
        if (!dt.isValid())
            return value.toString();
        if (typeCode == 5 || (typeCode == 9 && dt.time() == QTime(0, 0)))
            return RuDate(dt.date());
        return RuDateTime(dt);
    }
    case 6: {
        const QDateTime dt = dateTimeOf(value);
        return dt.isValid() ? dt.toString(QStringLiteral("HH:mm:ss")) : value.toString();
    }
    default:
        return value.toString();
    }
}

// True with a null value means an empty field; false means the text is not a value. For the date
// and time types an untouched mask such as "__.__.____" is empty too.
bool TCardLink::parseValue(const QString &text, int typeCode, QVariant &value) {
    value = QVariant();
    const QString t = text.trimmed();
    if (t.isEmpty() ||
        ((typeCode == 5 || typeCode == 6 || typeCode == 9 || typeCode == 10) && !hasDigit(t)))
        return true;
    switch (typeCode) {
    case 2: {
        bool ok = false;
        const qint64 v = ParseRuInteger(t, &ok);
        if (ok)
            value = qlonglong(v);
        return ok;
    }
    case 4:
        return parseNumber(t, amountForm(), value) && keepsAmount(t, value);
    case 7: {
        static const QRegularExpression number(
            QStringLiteral("^[-+]?(\\d+([.,]\\d*)?|[.,]\\d+)([eE][-+]?\\d+)?$"));
        return parseNumber(t, number, value);
    }
    case 5:
    case 9:
    case 10:
        return parseMoment(t, typeCode != 5, value);
    case 6:
        for (const char *format : {"HH:mm:ss", "HH:mm"}) {
            const QTime tm = QTime::fromString(t, QLatin1String(format));
            if (tm.isValid()) {
                // A bare time needs some day in a QDateTime; with this fixed one "14:05" becomes
                // 1899-12-30 14:05:00, and textOf shows only the time part.
                value = QDateTime(QDate(1899, 12, 30), tm, Qt::UTC);
                return true;
            }
        }
        return false;
    default:
        // The text is kept untrimmed, though one of blanks alone has already become null above.
        value = text;
        return true;
    }
}

QString TCardLink::expectedText(int typeCode) {
    switch (typeCode) {
    case 2:
        return QStringLiteral("ожидается целое число");
    case 4:
        return QStringLiteral("ожидается сумма, не более двух знаков после запятой");
    case 7:
        return QStringLiteral("ожидается число");
    case 5:
        return QStringLiteral("ожидается дата в виде ДД.ММ.ГГГГ");
    case 9:
    case 10:
        return QStringLiteral("ожидается дата или дата и время в виде ДД.ММ.ГГГГ ЧЧ:ММ:СС");
    case 6:
        return QStringLiteral("ожидается время в виде ЧЧ:ММ:СС");
    default:
        return QStringLiteral("значение не соответствует маске ввода");
    }
}

// Only the first part (the mask) and the third (the blank sign) are used. For example,
// "!99.99.9999;1;_" becomes "00.00.0000;_".
QString TCardLink::inputMaskOf(const QString &mask) {
    const QStringList parts = mask.split(QLatin1Char(';'));
    QString blank = QStringLiteral("_");
    if (parts.size() > 2 && !parts[2].isEmpty())
        blank = parts[2].left(1);
    // A stored mask: 0 a digit, 9 a digit or nothing, L/l a letter, A/a a letter or digit, C/c
    // any sign (capitals required), # a digit or sign, > < <> the letter case, a backslash
    // before a literal, _ a blank; an edit's input mask has its own letters for the same (9
    // required there, 0 not).
    static const QString stored = QStringLiteral("LlAaCc09#><");
    static const QString edit = QStringLiteral("AaNnXx90#><");
    static const QString editSigns = QStringLiteral("AaNnXx90DdHhBb#><!{}[]\\");
    const QString m = parts.value(0);
    QString qt;
    for (qsizetype i = 0; i < m.size(); ++i) {
        QChar c = m.at(i);
        if (c == QLatin1Char('!') && i == 0)
            continue;
        // This pair must be caught before the table lookup, which would turn it into "<" and ">"
        // and leave capitals switched on.
        if (c == QLatin1Char('<') && i + 1 < m.size() && m.at(i + 1) == QLatin1Char('>')) {
            qt += QLatin1Char('!');
            ++i;
            continue;
        }
        // The two tables are matched by position, so a sign added to one needs its partner at the
        // same index in the other.
        if (const qsizetype at = stored.indexOf(c); at >= 0) {
            qt += edit.at(at);
            continue;
        }
        if (c == QLatin1Char('_')) {
            qt += QLatin1Char(' ');
            continue;
        }
        if (c == QLatin1Char('\\')) {
            if (++i >= m.size())
                break;
            c = m.at(i);
        }
        // A literal that the edit would take for a mask sign gets a backslash; a stored "\A"
        // therefore stays a plain A.
        if (editSigns.contains(c))
            qt += QLatin1Char('\\');
        qt += c;
    }
    return qt + QLatin1Char(';') + blank;
}

// The 9s turn into optional digits, so a half-typed date can satisfy the mask and it is parseValue
// that refuses it.
QString TCardLink::editMaskOf(const QString &storedMask, int typeCode) {
    if (!storedMask.isEmpty())
        return inputMaskOf(storedMask);
    switch (typeCode) {
    case 5:
        return inputMaskOf(QStringLiteral("!99.99.9999;1;_"));
    case 6:
        return inputMaskOf(QStringLiteral("!99:99:99;1;_"));
    default:
        return {};
    }
}

QString TCardLink::controlText() const {
    if (auto *m = qobject_cast<QPlainTextEdit *>(control_.data()))
        return m->toPlainText();
    if (auto *e = qobject_cast<QLineEdit *>(control_.data()))
        return e->text();
    return {};
}

QString TCardLink::inputError() const {
    auto *e = qobject_cast<QLineEdit *>(control_.data());
    if (!e)
        return {};
    QVariant value;
    if (!parseValue(e->text(), type_, value)) {
        // The form is right, so the refusal came from keepsAmount and the message speaks of too
        // many digits.
        if (type_ == 4 && parseNumber(e->text().trimmed(), amountForm(), value))
            return QStringLiteral("ожидается сумма не более чем из 15 значащих цифр");
        return expectedText(type_);
    }
    // A text can parse and still leave required mask places open; an untouched mask is let through
    // as empty.
    if (!e->inputMask().isEmpty() && !e->hasAcceptableInput() && hasDigit(e->text()))
        return expectedText(1);
    return {};
}

// The cast holds because inputError returns a text only for a line edit. The three strings go in
// by one arg call, so a "%2" inside the caption is not replaced.
QString TCardLink::refusal(const QString &caption) const {
    const QString error = inputError();
    if (error.isEmpty())
        return {};
    return QStringLiteral("Неверное значение поля \"%1\" (%2): %3")
        .arg(caption, static_cast<QLineEdit *>(control_.data())->text().trimmed(), error);
}

void TCardLink::load() {
    if (!control_ || !ds_)
        return;
    // Done before the row check, so the control is also locked when the data set has no row.
    applyReadOnly();
    if (ds_->fieldIndex(column_) < 0 || ds_->currentRow() < 0)
        return;
    const QVariant v = ds_->value(column_);
    loading_ = true;
    if (auto *c = qobject_cast<QCheckBox *>(control_.data())) {
        c->setChecked(v.toString() == QLatin1String("1"));
    } else if (auto *m = qobject_cast<QPlainTextEdit *>(control_.data())) {
        const QString text = textOf(v, type_);
        if (m->toPlainText() != text)
            m->setPlainText(text);
    } else if (auto *e = qobject_cast<QLineEdit *>(control_.data())) {
        // A text that is no value yet stays until the value changes under it.
        if (holding_ && v == held_ && v.isNull() == held_.isNull()) {
            // The flag must drop on this way out too, or userChanged would ignore all further
            // typing.
            loading_ = false;
            return;
        }
        holding_ = false;
        const QString text = textOf(v, type_);
        // A value the user is typing stays as typed while it reads back the same.
        QVariant typed, shown;
        // With 12.5 stored, a typed "12,5" is left alone if the display text also parses to 12.5,
        // so the cursor does not jump. Null is compared separately to keep an empty field apart
        // from a value.
        parseValue(text, type_, shown);
        if (!parseValue(e->text(), type_, typed) || typed != shown ||
            typed.isNull() != shown.isNull())
            e->setText(text);
    }
    loading_ = false;
    // Taken once, at the first load that gets through to a row; later loads leave it.
    if (!firstShown_)
        firstShown_ = controlText();
}

// Unlike load, this replaces a typed text even when it reads back the same, giving it the display
// form. A held text that is no value is left to load, which keeps it.
void TCardLink::reformat() {
    auto *e = qobject_cast<QLineEdit *>(control_.data());
    if (!e || !ds_ || holding_ || ds_->fieldIndex(column_) < 0 || ds_->currentRow() < 0) {
        load();
        return;
    }
    const QString text = textOf(ds_->value(column_), type_);
    if (e->text() != text) {
        loading_ = true;
        e->setText(text);
        loading_ = false;
    }
}

// holding_ is cleared first; otherwise reformat would go through load and the refused text would
// stay.
void TCardLink::showStored() {
    holding_ = false;
    reformat();
}

void TCardLink::store() {
    if (!control_ || !ds_ || ds_->fieldIndex(column_) < 0 || !dataSetActive())
        return;
    QVariant v;
    if (auto *c = qobject_cast<QCheckBox *>(control_.data())) {
        v = c->isChecked() ? QStringLiteral("1") : QStringLiteral("0");
    } else if (!parseValue(controlText(), type_, v)) {
        // The record counts as changed; its value changes once the text is a value.
        holding_ = true;
        // Set before edit(), so that a load set off by it finds the value unchanged and keeps the
        // user's text.
        held_ = ds_->value(column_);
        if (ds_->state() == db::DataSet::State::Browse) {
            loading_ = true;
            ds_->edit();
            loading_ = false;
        }
        return;
    }
    holding_ = false;
    const QVariant old = ds_->value(column_);
    // Retyping the same value, such as "12,50" over 12.5, writes nothing and does not start an
    // edit.
    if (old == v && old.isNull() == v.isNull())
        return;
    loading_ = true;
    // The data set may signal during the write and bring load back to this control; the flag keeps
    // that from being stored as user input.
    ds_->setValue(column_, v);
    loading_ = false;
}

void TCardLink::userChanged() {
    if (loading_)
        return;
    if (readOnly_) {
        load(); // a read-only check box shows the stored value again
        return;
    }
    // A plain text edit locked for want of a row can still report a text set by the program, which
    // must not be stored.
    if (auto *m = qobject_cast<QPlainTextEdit *>(control_.data()); m && m->isReadOnly())
        return;
    store();
}
