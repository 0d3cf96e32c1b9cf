// TCardLink: one control of the document card bound to one column of the document's data set.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <optional>

class QWidget;
namespace db {
class DataSet;
}

// Shows the column's value of the current row in the Russian written forms of the lists, writes
// what the user types back (an unchanged record goes into edit state at the first change) and
// follows changes made by lookups and macros. Input is accepted only while the data set has a
// current row. A text that is no value of the column's type (or does not fill the edit mask)
// is never written: the data set keeps its last value and the text stays for correction.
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
    // Shows the current row's value in its written form ("1 500 000,00"), also where the text
    // typed reads back the same value.
    void reformat();
    // Writes the control's value into the data set.
    void store();
    // Drops a text that is no value yet and shows the current row's value in its written form
    // (a card turned read-only shows what is stored, not what may no longer be stored).
    void showStored();
    // Empty when the control's text is a value of the column's type that fills its edit mask
    // (an empty text always is); otherwise what the field expects, in Russian.
    QString inputError() const;
    // The refusal of the control's text for the field of the caption: "Неверное значение поля
    // ..." with the text and what the field expects; empty when the text is a value.
    QString refusal(const QString &caption) const;

    // The value of a column as the control shows it: amounts "2 095,58", dates "13.12.2026".
    static QString textOf(const QVariant &value, int typeCode);
    // A typed text as a value of the type; false when it is none (an empty text is null).
    static bool parseValue(const QString &text, int typeCode, QVariant &value);
    // What a field of the type expects, for the message about a text that is no such value.
    static QString expectedText(int typeCode);
    // A stored edit mask ("!99/99/9999;1;_") as a line edit's input mask.
    static QString inputMaskOf(const QString &mask);
    // The input mask of a field's edit: its stored mask, or without one the date mask of a date
    // field and the time mask of a time field, so that digits alone fill them; empty for none.
    static QString editMaskOf(const QString &storedMask, int typeCode);

    // The control's text, or none for a check box.
    QString controlText() const;
    // Whether the control shows another text than when it first showed its record: what the user
    // typed, stored or not.
    bool typed() const { return firstShown_ && controlText() != *firstShown_; }

private:
    void userChanged();
    void applyReadOnly();

    QPointer<QWidget> control_;
    db::DataSet *ds_;
    QString column_;
    int type_;
    bool readOnly_ = false;
    bool loading_ = false;
    bool holding_ = false; // the control shows a text that is no value; held_ stays stored
    QVariant held_;
    std::optional<QString> firstShown_;
};
