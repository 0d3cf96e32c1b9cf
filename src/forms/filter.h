// The filter dialog of a list frame: one condition row per visible column, a free SQL
// expression, and the XML text under which its rows are saved.
#pragma once

#include <QDialog>
#include <QVector>

class QComboBox;
class QLabel;
class QLineEdit;
class QScrollArea;
class QToolBar;
class TFGrid;

class TscrFilter : public QDialog {
    Q_OBJECT
public:
    explicit TscrFilter(QWidget *parent = nullptr);

    QString ListKey;
    QString UserName;
    int HeaderHeight = 0;
    QVector<QComboBox *> Conditions;
    QVector<QLineEdit *> Values; // value edits by row, then the upper edits of range rows
    QVector<QLabel *> Labels;
    QString LastFilterName;

    QToolBar *ToolBar;
    QAction *Save, *Load, *Clear;
    QScrollArea *ScrollBox1;
    QWidget *Panel4, *Panel13;
    QLineEdit *Edit1;

    void BuildRows(TFGrid *grid, const QString &listKey, const QString &userName);
    int rowCount() const { return int(Conditions.size()); }
    // The upper-bound edit of a row set to a range; none otherwise.
    QLineEdit *upperEdit(int row) const;
    bool CheckRanges();
    void Button3Click();
    void cbOnChange(QComboBox *c);
    void ClearExecute();
    void SaveExecute();
    void LoadExecute();
    // Appends the field name of a dropped label to the free expression.
    void Edit1DragDrop(QLabel *label);

    // The XML text of the rows and the free expression.
    QString filterXml() const;
    // Sets the rows from a saved text; false after the message when it is not a filter.
    bool applyXml(const QString &xml);
    // The condition of the filled rows with their binds on the grid's data set.
    QString conditionText(TFGrid *grid) const;

protected:
    bool eventFilter(QObject *o, QEvent *e) override;

private:
    int rowOf(QComboBox *c) const { return int(Conditions.indexOf(c)); }
    QString rowName(int row) const;
    QString valueHint(int row) const;

    TFGrid *grid_ = nullptr;
};
