// Controls of the correspondent-network editors bound to the current row of a data set, and the
// post that commits or rolls back only its own work.
#pragma once

#include "core/core.h"

#include <QString>
#include <QVariant>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QWidget;

namespace db {
class DataSet;
}

namespace netedit {

// A disabled control painted silver, an enabled one in the window colour.
void paintEnabled(QWidget *w, bool enabled);

// The row is being edited or inserted.
bool editing(const db::DataSet &ds);
// Puts the row into edit (unless it is being edited or inserted) and sets the column.
void write(db::DataSet &ds, const QString &column, const QVariant &value);

enum class Kind { Text, Integer, Number };
// A line edit showing the column; typing writes it (an empty text writes NULL).
QLineEdit *boundEdit(QWidget *parent, db::DataSet &ds, const QString &column, const QString &name,
                     Kind kind = Kind::Text);
// A time of day typed as HH:MM; a text that is not a time (25:70) is refused: the field goes back
// to the stored value and nothing is written.
QLineEdit *boundTime(QWidget *parent, db::DataSet &ds, const QString &column, const QString &name);
// A check box writing 1 when ticked and 0 when not.
QCheckBox *boundCheck(QWidget *parent, db::DataSet &ds, const QString &column,
                      const QString &caption, const QString &name);
// A drop-down list of the rows of a query (textColumn shown, keyColumn held), at most rows lines
// tall; the Delete key empties it when clearable.
QComboBox *boundLookup(QWidget *parent, db::DataSet &ds, const QString &column, const QString &sql,
                       const QString &textColumn, const QString &keyColumn, const QString &name,
                       int rows, bool clearable = false);
// Shows the column's value in the line, check box or drop-down again.
void showValue(QWidget *control, db::DataSet &ds);

// The time of day of a DATE column as stored by these editors.
QVariant storedTime(const QTime &t);

// Posts the row and commits it when nothing else is pending on its session; with other work
// pending, the post stays inside that work and is neither committed nor rolled back with it. A
// refused post undoes only itself and throws; the row stays in edit.
void postOwnWork(db::DataSet &ds);

// The base of the editors of a list's current row: any way out but a successful OK cancels what
// is still pending in the row.
class TNetEditor : public TModalForm {
    Q_OBJECT
public:
    TNetEditor(QWidget *owner, db::DataSet &ds);
    void done(int result) override;

protected:
    // Posts the pending row alone; a refusal (the window's right among them) is shown and the
    // editor stays open with what was typed (false). With a key column, an inserted row is found
    // again in the re-read list.
    bool postShown(const QString &rereadKey = {});
    db::DataSet &ds_;
};

} // namespace netedit
