// The filters of a list frame: the header's per-column values and the filter dialog, written
// into the list query's filter slot with their values bound.
#pragma once

#include <QObject>
#include <QString>

class TFGrid;
class TscrFilter;

namespace db {
class DataSet;
}

class GridFilter : public QObject {
    Q_OBJECT
public:
    explicit GridFilter(TFGrid *frame);

    // Writes the condition into the list query's filter slot and reads the list again.
    void apply(const QString &condition);
    // Removes the binds of the last filter.
    void deleteVars();
    // Whether the last filter applied holds a condition.
    bool active() const { return active_; }
    // Removes the filter in one step: header values, binds and the condition.
    void clear();
    // Forgets the filter state when the frame gets another list.
    void reset() { active_ = false; }
    // The header's values as one condition: a value holding % is a pattern, else equality.
    void headerChanged();
    // The filter dialog; OK clears the header's values and applies the dialog's condition.
    void execute();
    // The condition part of one column with its bind: kinds 0..7 of the filter dialog.
    QString conditionPart(int column, int kind, const QString &value, const QString &upper,
                          const QString &varName);
    TscrFilter *dialog() const { return dialog_; }
    // Stores the dialog's layout under the frame's key when the dialog was shown.
    void saveDialogLayout();

signals:
    void applied();

private:
    TFGrid *frame_;
    TscrFilter *dialog_ = nullptr;
    bool active_ = false;
};

// Gives an open or closed list a new text, keeping the binds the new text still names, and
// reads the list again. A text that fails (refused, or the server away) leaves an open list with
// its former text and rows.
void ReopenWithSql(db::DataSet &ds, const QString &sql);
