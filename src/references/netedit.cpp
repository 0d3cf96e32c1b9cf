// Bound controls of the correspondent-network editors and their post.
#include "netedit.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/query.h"
#include "forms/forms.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QTime>

namespace netedit {

namespace {

// Builds line edits, check boxes and drop-downs that each show one column of a data set and write
// the user's changes back as they are made. Each control carries its column name in a dynamic
// property, which showValue and the Delete-key filter read later. User changes go through write,
// which opens edit mode when needed, and stay unposted until postShown or postOwnWork runs;
// TNetEditor::done cancels whatever is still pending. The handlers hold the data set by reference,
// so it must outlive the controls.
const char *const ColumnProperty = "column";

// Empties a drop-down on the Delete key.
class ClearOnDelete : public QObject {
public:
    // Parented to the box, so the filter is destroyed together with it.
    ClearOnDelete(QComboBox *box, db::DataSet &ds) : QObject(box), box_(box), ds_(ds) {}
    bool eventFilter(QObject *, QEvent *e) override {
        if (e->type() != QEvent::KeyPress || static_cast<QKeyEvent *>(e)->key() != Qt::Key_Delete)
            return false;
        // The null is written here because setCurrentIndex does not emit activated, the signal
        // that normally stores a choice.
        write(ds_, box_->property(ColumnProperty).toString(), QVariant());
        box_->setCurrentIndex(-1);
        return true;
    }

private:
    QComboBox *box_;
    db::DataSet &ds_;
};

// Drops the date part, so only hours and minutes are shown or compared; null gives an empty
// string.
QString timeText(const QVariant &v) {
    return v.isNull() ? QString() : v.toDateTime().time().toString(QStringLiteral("HH:mm"));
}

} // namespace

void paintEnabled(QWidget *w, bool enabled) {
    w->setEnabled(enabled);
    QPalette p = w->palette();
    const QColor colour =
        enabled ? QApplication::palette().color(QPalette::Base) : QColor(192, 192, 192);
    // All three groups are set so the colour does not change with window activation or the
    // disabled state.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Base, colour);
        p.setColor(group, QPalette::Button,
                   enabled ? QApplication::palette().color(QPalette::Button) : colour);
    }
    // What a locked field holds stays readable on the silver.
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(64, 64, 64));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(64, 64, 64));
    w->setPalette(p);
    w->setAutoFillBackground(true);
}

bool editing(const db::DataSet &ds) {
    return ds.state() == db::DataSet::State::Edit || ds.state() == db::DataSet::State::Insert;
}

// A row being inserted already counts as editing, so edit() is not called on it and the insert
// continues.
void write(db::DataSet &ds, const QString &column, const QVariant &value) {
    if (!editing(ds))
        ds.edit();
    ds.setValue(column, value);
}

// Stores on textEdited, which fires for user edits but not for setText, so filling the field never
// puts the data set into edit mode. Emptied text is stored as null. A Number accepts comma or
// point: "12,5" becomes 12.5. An Integer is capped at 18 digits, which always fits a qlonglong.
QLineEdit *boundEdit(QWidget *parent, db::DataSet &ds, const QString &column, const QString &name,
                     Kind kind) {
    auto *e = new QLineEdit(parent);
    e->setObjectName(name);
    e->setProperty(ColumnProperty, column);
    if (kind == Kind::Integer)
        e->setValidator(
            new QRegularExpressionValidator(QRegularExpression(QStringLiteral("-?\\d{0,18}")), e));
    else if (kind == Kind::Number)
        e->setValidator(new QRegularExpressionValidator(
            QRegularExpression(QStringLiteral("-?\\d{0,30}([.,]\\d{0,2})?")), e));
    QObject::connect(e, &QLineEdit::textEdited, e, [&ds, column, kind](const QString &t) {
        QVariant v;
        if (!t.isEmpty()) {
            // A lone minus passes the validator while a negative number is being typed, so it is
            // kept as null.
            if (kind == Kind::Integer)
                v = t == QLatin1String("-") ? QVariant() : QVariant(t.toLongLong());
            else if (kind == Kind::Number)
                v = QString(t).replace(QLatin1Char(','), QLatin1Char('.')).toDouble();
            else
                v = t;
        }
        write(ds, column, v);
    });
    e->setText(ds.value(column).toString());
    return e;
}

// Gives a bare time a fixed date: 09:30 becomes 1899-12-30 09:30, and timeText later ignores the
// date.
QVariant storedTime(const QTime &t) {
    return QDateTime(QDate(1899, 12, 30), t);
}

QLineEdit *boundTime(QWidget *parent, db::DataSet &ds, const QString &column, const QString &name) {
    auto *e = new QLineEdit(parent);
    e->setObjectName(name);
    e->setProperty(ColumnProperty, column);
    e->setProperty("time", true);
    e->setInputMask(QStringLiteral("99:99;_"));
    e->setText(timeText(ds.value(column)));
    const auto apply = [e, &ds, column] {
        const QString digits = e->text().remove(QLatin1Char(':')).remove(QLatin1Char('_'));
        if (digits.trimmed().isEmpty()) {
            if (!ds.value(column).isNull())
                write(ds, column, QVariant());
            return;
        }
        const QTime t = QTime::fromString(e->text(), QStringLiteral("HH:mm"));
        // The mask checks only for digits, so "25:00" gets this far; the stored time is put back
        // instead.
        if (!t.isValid()) {
            e->setText(timeText(ds.value(column)));
            return;
        }
        // Leaving the field with the time unchanged must not open edit mode.
        if (timeText(ds.value(column)) != e->text())
            write(ds, column, storedTime(t));
    };
    QObject::connect(e, &QLineEdit::editingFinished, e, apply);
    // Stores a completed time at once, without waiting for the field to lose focus.
    QObject::connect(e, &QLineEdit::textEdited, e, [e, apply] {
        if (e->hasAcceptableInput())
            apply();
    });
    return e;
}

// Uses clicked, not toggled, so setChecked from code does not write back. Null shows as unchecked.
QCheckBox *boundCheck(QWidget *parent, db::DataSet &ds, const QString &column,
                      const QString &caption, const QString &name) {
    auto *c = new QCheckBox(caption, parent);
    c->setObjectName(name);
    c->setProperty(ColumnProperty, column);
    c->setChecked(ds.value(column).toInt() != 0);
    QObject::connect(c, &QCheckBox::clicked, c,
                     [&ds, column](bool on) { write(ds, column, on ? 1 : 0); });
    return c;
}

// The query runs once, here, so later changes to the looked-up table do not appear in the list.
// Each item carries its key as item data, and that key is what a choice stores.
QComboBox *boundLookup(QWidget *parent, db::DataSet &ds, const QString &column, const QString &sql,
                       const QString &textColumn, const QString &keyColumn, const QString &name,
                       int rows, bool clearable) {
    auto *c = new QComboBox(parent);
    c->setObjectName(name);
    c->setProperty(ColumnProperty, column);
    c->setMaxVisibleItems(rows);
    db::Query q(ds.session(), sql);
    q.setReadOnly(true);
    q.execute();
    while (q.next())
        c->addItem(q.field(textColumn).toString(), q.field(keyColumn));
    if (clearable)
        c->installEventFilter(new ClearOnDelete(c, ds));
    QObject::connect(c, &QComboBox::activated, c,
                     [c, &ds, column](int i) { write(ds, column, c->itemData(i)); });
    showValue(c, ds);
    return c;
}

// Reloads a control from the current row without writing back, since the signals bound above fire
// only on user action.
void showValue(QWidget *control, db::DataSet &ds) {
    const QString column = control->property(ColumnProperty).toString();
    const QVariant v = ds.value(column);
    if (auto *c = qobject_cast<QComboBox *>(control)) {
        int at = -1;
        // Keys are compared as integers, so lookup keys must be numeric. Null or an unmatched key
        // leaves the box blank; among duplicates the last one wins.
        for (int i = 0; !v.isNull() && i < c->count(); ++i)
            if (c->itemData(i).toLongLong() == v.toLongLong())
                at = i;
        c->setCurrentIndex(at);
    } else if (auto *b = qobject_cast<QCheckBox *>(control)) {
        b->setChecked(v.toInt() != 0);
    } else if (auto *e = qobject_cast<QLineEdit *>(control)) {
        e->setText(e->property("time").toBool() ? timeText(v) : v.toString());
    }
}

// Posts in a transaction of its own. If post throws, commit is skipped and the exception goes to
// the caller.
void postOwnWork(db::DataSet &ds) {
    db::Session &s = ds.session();
    db::Transaction unit(s);
    ds.post();
    unit.commit();
}

TNetEditor::TNetEditor(QWidget *owner, db::DataSet &ds) : TModalForm(owner), ds_(ds) {}

// Whatever the result code, edits not yet posted are dropped on closing, so an editor must post
// successfully first.
void TNetEditor::done(int result) {
    if (editing(ds_))
        ds_.cancel();
    TModalForm::done(result);
}

bool TNetEditor::postShown(const QString &rereadKey) {
    // Read before posting, because the post can end the Insert state.
    const bool inserted = ds_.state() == db::DataSet::State::Insert;
    try {
        postOwnWork(ds_);
    } catch (const std::exception &e) {
        // Returning false with the form still open lets the user correct the row and try again.
        forms::ShowError(e);
        return false;
    }
    if (inserted && !rereadKey.isEmpty()) {
        // The key is saved before refresh, which may move the current row; locate then returns to
        // the new one.
        const QVariant id = ds_.value(rereadKey);
        ds_.refresh();
        ds_.locate(rereadKey, id);
    }
    return true;
}

} // namespace netedit
