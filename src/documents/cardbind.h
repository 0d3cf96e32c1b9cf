// TCardLink: one control of the document card bound to one column of the document's data set.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

class QWidget;
namespace db {
class DataSet;
}

// Shows the column's value of the current row, writes what the user types back (an unchanged
// record goes into edit state at the first change) and follows changes made by lookups and
// macros. Input is accepted only while the data set has a current row.
class TCardLink : public QObject {
    Q_OBJECT
public:
    // typeCode: the field's type code (2 integer, 4 amount, 5 date, 6 time, 7 number, 8 check
    // box, 9 date-time, 10 timestamp, 11 and 13 multi-line text, others text).
    TCardLink(QWidget *control, db::DataSet *dataSet, const QString &column, int typeCode);

    QWidget *control() const { return control_; }
    const QString &column() const { return column_; }
    // Whether the data set can take a value now: edit or insert state, or a browsed record.
    bool dataSetActive() const;
    // The control's read-only state as the card decided it (the link adds the data set's).
    void setReadOnly(bool on);
    bool readOnly() const { return readOnly_; }
    // Shows the current row's value.
    void load();
    // Writes the control's value into the data set.
    void store();

    // The value of a column as the control shows it, and back.
    static QString textOf(const QVariant &value, int typeCode);
    static QVariant valueOf(const QString &text, int typeCode);
    // A stored edit mask ("!99/99/9999;1;_") as a line edit's input mask.
    static QString inputMaskOf(const QString &mask);

private:
    void userChanged();
    void applyReadOnly();

    QPointer<QWidget> control_;
    db::DataSet *ds_;
    QString column_;
    int type_;
    bool readOnly_ = false;
    bool loading_ = false;
};
