// TfrmNSIGrd: the list of one reference book in browse or choose mode, with its record panel,
// new and deleted records and the book's user menu.
#pragma once

#include <QDialog>
#include <QString>
#include <QVariant>
#include <functional>

class PSpr;
class QAction;
class TFGrid;

class TfrmNSIGrd : public QDialog {
    Q_OBJECT
public:
    explicit TfrmNSIGrd(PSpr *spr, QWidget *parent = nullptr);
    ~TfrmNSIGrd() override;

    TFGrid *FGrid1;
    PSpr *Spr; // borrowed by whoever opened the list
    bool ChooseMode = false;
    bool Editable = false; // the book has an edit right the user holds
    QString LinkColumn;    // of a linked book: the column that refers to the parent record
    int LinkValue = 0;     // the parent record's key

    // The key of the window's placement, grid layout and tool-bar bands.
    QString LayoutKey() const;
    // Binds and opens the book's data set, titles and hides its columns, restores the layout,
    // decides Editable and builds the user menu.
    void SetupGrid(int chooseMode);
    void BuildUserMenu();
    void UserMenuExecute(QAction *item);

    // Sets the list up, positions it (choose mode) and runs it; an error on the way is shown.
    // True when the user confirmed a record.
    bool RunGuarded(int chooseMode, const std::function<void(TfrmNSIGrd &)> &position);

    void btEnterClick();
    void btOpenClick();
    void btAddClick();
    void btDelClick();

    void done(int result) override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool keyPressed(int key);
    bool closed_ = false;
    bool setUp_ = false;
};

// The chooser put in place with SetSprChooser; empty while the list chooses.
bool HasSprChooser();
bool RunSprChooser(const QString &keyNames, const QVariant &values, PSpr *spr);
