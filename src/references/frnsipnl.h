// TfrmNSIPnl: the record panel of a reference book, laid out at run time from its columns'
// settings, with lookups into other books, saving with replication and export, and the book's
// user menu.
#pragma once

#include <QDialog>
#include <QPushButton>

class PSpr;
struct PSprField;
class QAction;
class QMenuBar;
class QPushButton;
class QScrollArea;
class QWidget;

class TfrmNSIPnl : public QDialog {
    Q_OBJECT
public:
    TfrmNSIPnl(PSpr *spr, bool editable, QWidget *parent = nullptr);
    ~TfrmNSIPnl() override;

    PSpr *Spr;
    bool Editable;

    QMenuBar *mm;
    QScrollArea *sb;
    QWidget *Panel1, *Panel2;
    QPushButton *btSave, *btExit;

    // The card's controls and labels from the columns shown on the panel; the user menu.
    void BuildPanel();
    // Destroys the card's controls and empties every column's control slot.
    void ClearPanel();
    void BuildUserMenu();
    void UserMenuExecute(QAction *item);

    void btSaveClick();
    void btExitClick();
    void LookupButtonClick(PSprField *field);
    void LookupExit(PSprField *field);

    // The panel's own area where the card's controls stand.
    QWidget *card() const { return card_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    // The window's close button is Cancel: a changed record is asked about first.
    void closeEvent(QCloseEvent *event) override;

private:
    // Shows why the record cannot be saved and puts the focus on the field: a typed text that
    // is no value of its field or does not fill its mask, or an empty field its table requires.
    bool refuseRecord();
    // Save, commit, re-read; false (the error shown, all taken back) on failure.
    bool saveRecord();
    bool editing() const;
    QWidget *card_;
};
