// TfrmEdSpr, the editor of one reference-book definition (the list's current FORM row): general
// settings, panel look, macros, and the grid of the storage table's columns with their FIELD rows.
#pragma once

#include <QDialog>

class QCheckBox;
class QLabel;
class QPushButton;
class QTabWidget;
class TDBCheckBox;
class TDBEdit;
class TDBLookupCombo;
class TFGrid;
class TfrmFrmSpr;
struct ReferenceColumn;

namespace db {
class DataSet;
class Session;
} // namespace db

// Whether the text is a list of the table's columns, each optionally qualified by the table's
// name and followed by ASC or DESC, separated by commas (an empty text is no order).
bool IsValidSprOrder(const QString &order, const QString &table, const QStringList &columns);

// The columns grid's query: the table's columns (TMP_SPRCOLS, filled from the dictionary) with
// their FIELD rows of the book :FORM and their foreign keys, with the filter and order slots.
QString SprColumnsQuery(const QString &schema);
// Fills TMP_SPRCOLS with the columns of the NTABLE row's table.
void FillSprColumns(db::Session &s, qint64 ntableId);

class TfrmEdSpr : public QDialog {
    Q_OBJECT
public:
    explicit TfrmEdSpr(TfrmFrmSpr &list, QWidget *parent = nullptr);

    QTabWidget *PageControl1;
    TDBEdit *edCode, *edText, *edFlExport, *edHeight, *edWidth, *edOrder;
    TDBLookupCombo *cbTable, *cbRead, *cbEdit;
    TDBCheckBox *cbExport;
    QLabel *pnEx;
    QPushButton *btFont, *btColor, *btRepl, *btMenuList, *btMenuPanel, *btOk, *btCancel, *btApply;
    TFGrid *FGrid1;
    db::DataSet *ODSet;

    void Prepare();
    void TableChosen();
    // The grid's current row as the field editor reads it.
    ReferenceColumn CurrentColumn() const;
    void OpenColumn();
    // Saves a pending row (a stored row's version rises by one) and re-reads it; false when the
    // order is refused.
    bool ApplyClick();
    void OkClick();
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent *e) override;

private:
    void refreshColumns();
    void savedRules();
    TfrmFrmSpr &list_;
    db::DataSet &row_;
    db::Session &s_;
    bool prepared_ = false;
};

// Shows the editor for the list's current row modally.
void ShowReferenceBookEditor(TfrmFrmSpr &list);
