// Controls bound to a column of a data set's current row, as the metadata editors use them: a
// line edit, a check box storing 1 and 0, a combo choosing a key by its text and a group of
// numbered choices; and the silver paint of disabled edit fields.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QVariant>

class QRadioButton;

namespace db {
class DataSet;
class Session;
} // namespace db

// One column of the data set's current row. Changing the control puts a browsed row into
// edit state and sets the value; the control follows the row when it changes.
class TDBLink : public QObject {
    Q_OBJECT
public:
    TDBLink(db::DataSet *ds, const QString &column, QObject *owner);
    db::DataSet *dataSet() const { return ds_; }
    const QString &column() const { return column_; }
    QVariant value() const;
    // Stores the value in the current row (ignored without one).
    void store(const QVariant &value);

signals:
    void reload();

private:
    db::DataSet *ds_;
    QString column_;
};

class TDBEdit : public QLineEdit {
    Q_OBJECT
public:
    TDBEdit(db::DataSet *ds, const QString &column, QWidget *parent = nullptr);
    // Whole numbers are stored as numbers (an empty text as null).
    void setInteger(bool on) { integer_ = on; }
    void load();
    TDBLink *link() const { return link_; }

private:
    TDBLink *link_;
    bool integer_ = false;
};

class TDBCheckBox : public QCheckBox {
    Q_OBJECT
public:
    TDBCheckBox(const QString &caption, db::DataSet *ds, const QString &column,
                QWidget *parent = nullptr);
    void load();

private:
    TDBLink *link_;
};

// Keys with their texts; the Delete key empties the column; 15 rows drop down.
class TDBLookupCombo : public QComboBox {
    Q_OBJECT
public:
    TDBLookupCombo(db::DataSet *ds, const QString &column, QWidget *parent = nullptr);
    // Fills the choices from a query: the key column and the shown column.
    void fill(db::Session &s, const QString &sql, const QString &keyColumn,
              const QString &textColumn, const QVariantMap &binds = {});
    void setChoices(const QList<QPair<QVariant, QString>> &choices);
    // Chooses the item of the key as the user would.
    void choose(const QVariant &key);
    QVariant currentKey() const;
    void load();

signals:
    void chosen(); // the user picked an item or emptied the column

protected:
    void keyPressEvent(QKeyEvent *e) override;

private:
    TDBLink *link_;
};

// Numbered choices 0, 1, 2 ... as radio buttons.
class TDBRadioGroup : public QGroupBox {
    Q_OBJECT
public:
    TDBRadioGroup(const QString &caption, const QStringList &items, db::DataSet *ds,
                  const QString &column, QWidget *parent = nullptr);
    QRadioButton *button(int i) const { return buttons_.value(i); }
    void choose(int i);
    int chosenIndex() const;
    void load();

signals:
    void changed();

private:
    TDBLink *link_;
    QList<QRadioButton *> buttons_;
};

// Enables or disables an edit field, painting it in the window colour or silver (192, 192, 192).
void SetSilver(QWidget *w, bool enabled);
bool IsSilver(const QWidget *w);
