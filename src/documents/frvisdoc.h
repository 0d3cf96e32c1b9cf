// The visa work list: a state's payments awaiting a visa of the type the controller chooses.
#pragma once

#include "core/core.h"
#include "forms/forms.h"

#include <QWidget>

class QComboBox;
class TDoc;
namespace db {
class DataSet;
}

class TfrmVisDoc : public QWidget {
    Q_OBJECT
public:
    explicit TfrmVisDoc(QWidget *parent = nullptr);

    // Builds the list query from the payment form and the item's parameters, reads the visa
    // types the user may put (none: AppError) and shows the first type's list.
    void Prepare();
    QString LayoutKey() const;
    // Lists the open visas of the type (the drop-down and the summary choose it this way).
    void SetVisaType(int visaType);
    int VisaType() const { return visaType_; }

    void FGrid1EditExecute();
    void FGrid1NextExecute();
    void FGrid1BackExecute();
    void FGrid1PrintExecute();
    void SprDocExecute();
    void LoadUserMenu();
    void UserMenuExecute(QAction *action);

    TFGrid *FGrid1;
    db::DataSet *ODSPaymB;
    QComboBox *DBLCBViz;
    QAction *SprDoc;
    TDoc *CurrentDoc = nullptr;
    QString MainTable;
    QString KeyColumn;
    int FormId = 0;
    int MenuItemId = 0;
    ParamList Params;
    TActionList *AListUser;
    TImageList IListBase, IListUser;

protected:
    void keyPressEvent(QKeyEvent *e) override;
    void closeEvent(QCloseEvent *e) override;

private:
    void syncActions();
    int visaType_ = 0;
};
