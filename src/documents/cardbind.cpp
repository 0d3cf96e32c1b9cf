// The binding of a document card's control to a column of the document's data set: the text
// shown for a value, the value written back for a text, and following the data set's rows.
#include "cardbind.h"

#include "db/dataset.h"

#include <QCheckBox>
#include <QDateTime>
#include <QLineEdit>
#include <QPlainTextEdit>

namespace {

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

bool hasDigit(const QString &text) {
    for (QChar c : text)
        if (c.isLetterOrNumber())
            return true;
    return false;
}

} // namespace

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

void TCardLink::applyReadOnly() {
    const bool ro = readOnly_ || !dataSetActive();
    if (auto *e = qobject_cast<QLineEdit *>(control_.data()))
        e->setReadOnly(ro);
    else if (auto *m = qobject_cast<QPlainTextEdit *>(control_.data()))
        m->setReadOnly(ro);
}

QString TCardLink::textOf(const QVariant &value, int typeCode) {
    if (value.isNull())
        return {};
    switch (typeCode) {
    case 4: {
        bool ok = false;
        const double d = value.toDouble(&ok);
        return ok ? QString::number(d, 'f', 2) : value.toString();
    }
    case 5:
    case 9: {
        const QDateTime dt = dateTimeOf(value);
        if (!dt.isValid())
            return value.toString();
        if (typeCode == 9 && dt.time() != QTime(0, 0))
            return dt.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
        return dt.toString(QStringLiteral("dd/MM/yyyy"));
    }
    case 6: {
        const QDateTime dt = dateTimeOf(value);
        return dt.isValid() ? dt.toString(QStringLiteral("HH:mm:ss")) : value.toString();
    }
    case 10: {
        const QDateTime dt = dateTimeOf(value);
        return dt.isValid() ? dt.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")) : value.toString();
    }
    default:
        return value.toString();
    }
}

QVariant TCardLink::valueOf(const QString &text, int typeCode) {
    const QString t = text.trimmed();
    if (t.isEmpty() || ((typeCode == 5 || typeCode == 6) && !hasDigit(t)))
        return {};
    switch (typeCode) {
    case 2: {
        bool ok = false;
        const qlonglong v = t.toLongLong(&ok);
        return ok ? QVariant(v) : QVariant(t);
    }
    case 4:
    case 7: {
        QString n = t;
        n.remove(QLatin1Char(' ')).replace(QLatin1Char(','), QLatin1Char('.'));
        bool ok = false;
        const double v = n.toDouble(&ok);
        return ok ? QVariant(v) : QVariant(t);
    }
    case 5:
    case 9:
    case 10: {
        for (const char *format : {"dd/MM/yyyy HH:mm:ss", "dd.MM.yyyy HH:mm:ss", "dd/MM/yyyy",
                                   "dd.MM.yyyy", "yyyy-MM-dd HH:mm:ss", "yyyy-MM-dd"}) {
            const QDateTime dt = QDateTime::fromString(t, QLatin1String(format));
            if (dt.isValid())
                return QDateTime(dt.date(), dt.time(), Qt::UTC);
        }
        return {};
    }
    case 6: {
        const QTime tm = QTime::fromString(t, QStringLiteral("HH:mm:ss"));
        return tm.isValid() ? QVariant(QDateTime(QDate(1899, 12, 30), tm, Qt::UTC)) : QVariant();
    }
    default:
        return text;
    }
}

QString TCardLink::inputMaskOf(const QString &mask) {
    QString m = mask;
    m.remove(0, m.startsWith(QLatin1Char('!')) ? 1 : 0);
    const QStringList parts = m.split(QLatin1Char(';'));
    QString blank = QStringLiteral("_");
    if (parts.size() > 2 && !parts[2].isEmpty())
        blank = parts[2];
    QString qt = parts.value(0);
    qt.replace(QLatin1Char('9'), QLatin1Char('0'));
    return qt + QLatin1Char(';') + blank;
}

void TCardLink::load() {
    if (!control_ || !ds_)
        return;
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
        const QString text = textOf(v, type_);
        // A value the user is typing stays as typed while it reads back the same.
        if (valueOf(e->text(), type_) != valueOf(text, type_))
            e->setText(text);
    }
    loading_ = false;
}

void TCardLink::store() {
    if (!control_ || !ds_ || ds_->fieldIndex(column_) < 0 || !dataSetActive())
        return;
    QVariant v;
    if (auto *c = qobject_cast<QCheckBox *>(control_.data()))
        v = c->isChecked() ? QStringLiteral("1") : QStringLiteral("0");
    else if (auto *m = qobject_cast<QPlainTextEdit *>(control_.data()))
        v = valueOf(m->toPlainText(), type_);
    else if (auto *e = qobject_cast<QLineEdit *>(control_.data()))
        v = valueOf(e->text(), type_);
    const QVariant old = ds_->value(column_);
    if (old == v && old.isNull() == v.isNull())
        return;
    loading_ = true;
    ds_->setValue(column_, v);
    loading_ = false;
}

void TCardLink::userChanged() {
    if (loading_ || readOnly_)
        return;
    if (auto *m = qobject_cast<QPlainTextEdit *>(control_.data()); m && m->isReadOnly())
        return;
    store();
}
