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

protected:
    void closeEvent(QCloseEvent *e) override;
};
