// The settings editor TfrmSetup over the settings tree SETUP: roots, sections and keys on the
// left, the chosen row's name, code, value and comment on the right.
#pragma once

#include <QDialog>
#include <QPointer>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QSplitter;
class QTreeWidgetItem;
class TFTree;

namespace db {
class DataSet;
}

class TfrmSetup : public QDialog {
    Q_OBJECT
public:
    explicit TfrmSetup(QWidget *parent = nullptr); // FormCreate
    ~TfrmSetup() override;                         // FormDestroy

    QWidget *PanelSetup = nullptr;
    QLabel *Panel1 = nullptr;
    TFTree *FTree1 = nullptr;
    QSplitter *Splitter1 = nullptr;
    QWidget *PanelValue = nullptr;
    QLabel *Panel2 = nullptr;
    QPlainTextEdit *DBMemoName = nullptr;
    QLineEdit *DBEditCode = nullptr;
    QPlainTextEdit *DBMemoValue = nullptr;
    QPlainTextEdit *DBMemoComment = nullptr;
    db::DataSet *ODSSetup = nullptr;

    void FTree1NewFolderExecute(); // "Добавить раздел"
    void FTree1NewExecute();       // "Добавить подраздел"
    void AddNewNode(const QString &caption);
    void FTree1TViewEdited(QTreeWidgetItem *node, const QString &text);
    // Deletes the setting highlighted and shown, after a question that names it.
    void FTree1DeletteExecute();
    // The check of the value shown; false puts the focus back into the value field.
    bool DBMemoValueExit();

protected:
    void closeEvent(QCloseEvent *event) override; // FormClose
    void reject() override;                       // Escape closes like the window's button
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void bindFields();
    // Shows the highlighted row in the fields, or nothing (fields closed to typing) when no
    // node is highlighted.
    void showRow();
    bool rowShown() const;
    // "Обновить": stores the row's edits, reads the tree again and highlights the same setting
    // when it is still there.
    void refreshTree();
    void fieldEdited(const QString &column, const QString &text);
    void insertRow(const QVariant &owner);
    // Posts the row's edits and commits them; false (nothing posted) while the value typed
    // into the row is refused.
    bool postAndCommit();
    // Whether the selection may leave the row: its edits are stored or its value is valid.
    bool rowMayBeLeft();
    bool editing() const;
    void FormDestroy();

    bool loading_ = false;
    bool validating_ = false;
    bool valueChecked_ = true; // the value shown has been checked since it was typed
    bool valueValid_ = true;
    bool destroyed_ = false;
    QPointer<QWidget> treeViewport_; // where clicks on the tree's nodes arrive
    bool refusedClick_ = false;      // the press on another node was refused: its release is too
};

// Shows the settings editor modally; when it closes the settings are read again.
void ShowSettingsEditor();
