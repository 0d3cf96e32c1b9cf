// The choice of the menu items the documents-present monitor counts.
#pragma once

#include <QDialog>

class QListWidget;

class TfrmHIS : public QDialog {
    Q_OBJECT
public:
    explicit TfrmHIS(QWidget *parent = nullptr);
    // Stores the ticked items of the user in one transaction; false after an error shown.
    bool Save();

    QListWidget *List; // one entry per list item, its ID_NMENU as user data
    bool Changed = false;
    bool Saved = false;

    // Closing without OK, by Cancel, Esc or the window's button, asks about a changed choice
    // first: Cancel keeps the dialog, Yes saves, No drops the change.
    void reject() override;
};
