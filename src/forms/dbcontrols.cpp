// Controls bound to a column of a data set's current row, as the metadata editors use them: a
// line edit, a check box storing 1 and 0, a combo choosing a key by its text and a group of
// numbered choices; and the silver paint of disabled edit fields.
#include "dbcontrols.h"

#include "db/dataset.h"
#include "db/query.h"

#include <QKeyEvent>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {

// Also the mark by which IsSilver recognises a field painted by SetSilver.
const QColor Silver(192, 192, 192);
// The text of a disabled field on silver: the style's own disabled grey is as light as silver
// itself, and the field would read as empty.
const QColor SilverText(96, 96, 96);

// Null equals only null. Keys that both read as whole numbers are compared as numbers, so the text
// "07" matches 7; otherwise their texts are compared, as with "A1".
bool sameKey(const QVariant &a, const QVariant &b) {
    if (a.isNull() || b.isNull())
        return a.isNull() && b.isNull();
    bool okA = false, okB = false;
    const qint64 x = a.toLongLong(&okA), y = b.toLongLong(&okB);
    return okA && okB ? x == y : a.toString() == b.toString();
}

} // namespace

// Turns the data set's row, position, reset and removal signals into the one signal reload, on
// which each control reads its value again. Without a data set nothing is connected and value()
// stays null.
TDBLink::TDBLink(db::DataSet *ds, const QString &column, QObject *owner)
    : QObject(owner), ds_(ds), column_(column) {
    if (!ds)
        return;
    connect(ds, &db::DataSet::rowChanged, this, &TDBLink::reload);
    connect(ds, &db::DataSet::currentRowChanged, this, &TDBLink::reload);
    connect(ds, &db::DataSet::modelReset, this, &TDBLink::reload);
    connect(ds, &db::DataSet::rowsRemoved, this, &TDBLink::reload);
}

// Null also when there is no current row or no such column, so a control may load before the data
// set has rows.
QVariant TDBLink::value() const {
    if (!ds_ || ds_->currentRow() < 0 || ds_->fieldIndex(column_) < 0)
        return {};
    return ds_->value(column_);
}

void TDBLink::store(const QVariant &value) {
    if (!ds_ || ds_->currentRow() < 0)
        return;
    // A browsed row is put into edit first; in any other state the value goes straight into the
    // row being changed.
    if (ds_->state() == db::DataSet::State::Browse)
        ds_->edit();
    ds_->setValue(column_, value);
}

TDBEdit::TDBEdit(db::DataSet *ds, const QString &column, QWidget *parent)
    : QLineEdit(parent), link_(new TDBLink(ds, column, this)) {
    setObjectName(column);
    connect(link_, &TDBLink::reload, this, &TDBEdit::load);
    // textEdited comes only from the user's typing, not from setText, so load does not write the
    // value back.
    connect(this, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (!integer_) {
            link_->store(text);
            return;
        }
        // An integer field stores " 42 " as 42, and null for an empty text or one like "4x".
        bool ok = false;
        const qint64 n = text.trimmed().toLongLong(&ok);
        link_->store(ok ? QVariant(n) : QVariant());
    });
    load();
}

void TDBEdit::load() {
    const QVariant v = link_->value();
    const QString text = v.isNull() ? QString() : v.toString();
    // setText would move the cursor to the end, so it is skipped when a reload brings the text
    // already shown.
    if (text != this->text())
        setText(text);
}

TDBCheckBox::TDBCheckBox(const QString &caption, db::DataSet *ds, const QString &column,
                         QWidget *parent)
    : QCheckBox(caption, parent), link_(new TDBLink(ds, column, this)) {
    connect(link_, &TDBLink::reload, this, &TDBCheckBox::load);
    // clicked is not emitted by setChecked, so only a user's click, or click() called in code,
    // reaches the data set.
    connect(this, &QCheckBox::clicked, this, [this](bool on) { link_->store(on ? 1 : 0); });
    load();
}

void TDBCheckBox::load() {
    const QSignalBlocker block(this);
    // Trimming lets a padded "1 " count as checked; null and every other value show as unchecked.
    setChecked(link_->value().toString().trimmed() == QLatin1String("1"));
}

TDBLookupCombo::TDBLookupCombo(db::DataSet *ds, const QString &column, QWidget *parent)
    : QComboBox(parent), link_(new TDBLink(ds, column, this)) {
    setObjectName(column);
    setMaxVisibleItems(15);
    connect(link_, &TDBLink::reload, this, &TDBLookupCombo::load);
    // The key is stored before chosen is emitted, so its receivers already find the new value in
    // the row.
    connect(this, qOverload<int>(&QComboBox::activated), this, [this](int i) {
        link_->store(itemData(i));
        emit chosen();
    });
}

void TDBLookupCombo::fill(db::Session &s, const QString &sql, const QString &keyColumn,
                          const QString &textColumn, const QVariantMap &binds) {
    db::Query q(s, sql);
    for (auto it = binds.begin(); it != binds.end(); ++it)
        q.bind(it.key(), it.value());
    q.execute();
    QList<QPair<QVariant, QString>> choices;
    while (q.next())
        choices << qMakePair(q.field(keyColumn), q.field(textColumn).toString());
    setChoices(choices);
}

void TDBLookupCombo::setChoices(const QList<QPair<QVariant, QString>> &choices) {
    // Clearing and filling move the current index by themselves; the signals are held back
    // meanwhile, and load then selects the entry of the row's value.
    const QSignalBlocker block(this);
    clear();
    for (const auto &[key, text] : choices)
        addItem(text, key);
    load();
}

// Acts like a choice by the user: setCurrentIndex does not emit activated, so it is emitted here
// and the constructor's handler stores the key. The first matching entry wins; an unknown key
// changes nothing.
void TDBLookupCombo::choose(const QVariant &key) {
    for (int i = 0; i < count(); ++i) {
        if (sameKey(itemData(i), key)) {
            setCurrentIndex(i);
            emit activated(i);
            return;
        }
    }
}

QVariant TDBLookupCombo::currentKey() const {
    return currentIndex() < 0 ? QVariant() : itemData(currentIndex());
}

// A null value, or one missing from the choices, shows no entry (index -1); the row itself is left
// as it is.
void TDBLookupCombo::load() {
    const QVariant v = link_->value();
    int found = -1;
    for (int i = 0; i < count() && !v.isNull(); ++i) {
        if (sameKey(itemData(i), v)) {
            found = i;
            break;
        }
    }
    const QSignalBlocker block(this);
    setCurrentIndex(found);
}

// Delete empties the column. No activated signal comes from this path, so chosen is emitted by
// hand.
void TDBLookupCombo::keyPressEvent(QKeyEvent *e) {
    if (e->key() == Qt::Key_Delete) {
        link_->store(QVariant());
        setCurrentIndex(-1);
        emit chosen();
        return;
    }
    QComboBox::keyPressEvent(e);
}

// The stored value is the button's position: a click on the third item stores 2. Reordering items
// therefore changes the meaning of values already stored.
TDBRadioGroup::TDBRadioGroup(const QString &caption, const QStringList &items, db::DataSet *ds,
                             const QString &column, QWidget *parent)
    : QGroupBox(caption, parent), link_(new TDBLink(ds, column, this)) {
    setObjectName(column);
    auto *lay = new QVBoxLayout(this);
    for (int i = 0; i < items.size(); ++i) {
        auto *b = new QRadioButton(items[i], this);
        lay->addWidget(b);
        buttons_ << b;
        connect(b, &QRadioButton::clicked, this, [this, i] {
            link_->store(i);
            emit changed();
        });
    }
    connect(link_, &TDBLink::reload, this, &TDBRadioGroup::load);
    load();
}

void TDBRadioGroup::choose(int i) {
    // click() takes the user's path, storing the index and emitting changed, whereas setChecked
    // would only alter the look.
    if (QRadioButton *b = button(i))
        b->click();
}

int TDBRadioGroup::chosenIndex() const {
    for (int i = 0; i < buttons_.size(); ++i) {
        if (buttons_[i]->isChecked())
            return i;
    }
    return -1;
}

void TDBRadioGroup::load() {
    const QVariant v = link_->value();
    const int i = v.isNull() ? -1 : v.toInt();
    for (int k = 0; k < buttons_.size(); ++k) {
        const QSignalBlocker block(buttons_[k]);
        // Qt does not let the checked button of an exclusive group be unchecked, so exclusivity is
        // lifted for the change; otherwise a null value could not clear the group.
        buttons_[k]->setAutoExclusive(false);
        buttons_[k]->setChecked(k == i);
        buttons_[k]->setAutoExclusive(true);
    }
}

// Enabling takes the colours from the style's standard palette, not from what the widget had
// before, so a base colour of its own is lost.
void SetSilver(QWidget *w, bool enabled) {
    w->setEnabled(enabled);
    QPalette p = w->palette();
    const QColor base = enabled ? w->style()->standardPalette().color(QPalette::Base) : Silver;
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        p.setColor(g, QPalette::Base, base);
    const QPalette standard = w->style()->standardPalette();
    for (QPalette::ColorRole r : {QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, r,
                   enabled ? standard.color(QPalette::Disabled, r) : SilverText);
    w->setPalette(p);
}

// Tests the paint, not the enabled state: a field disabled by setEnabled alone does not count
// unless its disabled base is this very colour.
bool IsSilver(const QWidget *w) {
    return w->palette().color(QPalette::Disabled, QPalette::Base) == Silver;
}
