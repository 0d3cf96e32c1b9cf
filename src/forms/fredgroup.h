// TfrmEdGroup, the container editor of the designer: kind, caption and place of one NGROUPITEM
// row of the designer's container tree.
#pragma once

#include <QDialog>

class QPushButton;
class TfrmForm;
class TDBEdit;
class TDBLookupCombo;

class TfrmEdGroup : public QDialog {
    Q_OBJECT
public:
    // Closing in any way cancels the row's pending changes.
    void reject() override;
    explicit TfrmEdGroup(TfrmForm &designer, QWidget *parent = nullptr);

    TDBLookupCombo *DBLCBTable;
    TDBEdit *DBEdit10, *edTop, *edLeft, *edHeight, *edWidth;
    QPushButton *Button1, *Button2, *Button3, *Button4;

    // Posts a pending change and finds the row again after the tree's query ran anew; true when
    // there was a change to post.
    bool Store();

private:
    TfrmForm &designer_;
};
