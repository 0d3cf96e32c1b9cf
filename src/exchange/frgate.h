// The node list, the node editor over its current row and the session repeat dialog.
#pragma once

#include "core/core.h"
#include "forms/forms.h"

#include <QDialog>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class GateFile;

namespace db {
class DataSet;
}

// The repeat dialog: the node number (read only) and the session to write again.
class TfrmRepeat : public QDialog {
    Q_OBJECT
public:
    explicit TfrmRepeat(int node, QWidget *parent = nullptr);
    QLineEdit *edNode, *edSeans;
    QPushButton *btOk, *btCancel;
};

// One node, every control bound to the list's current row, which stays in edit or insert mode
// until "&ОК" posts it.
class TfrmEdGate : public QDialog {
    Q_OBJECT
public:
    TfrmEdGate(db::DataSet *ds, bool newRow, GateFile *gate, QWidget *parent = nullptr);

    QLineEdit *edCode, *edArmId, *edText, *edLastInp, *edLastOut, *edLastSeen, *edVersion;
    QLineEdit *edDirInp, *edDirOut, *edAddress, *edPort, *edKeyId;
    QCheckBox *cbBlkInp, *cbBlkOut, *cbCryp, *cbCall;
    QRadioButton *rbFile, *rbIp;
    QPushButton *Button1, *btSave, *btCancel;

    void btSaveClick();
    void Button1Click();

    // Leaving without "&ОК", by "О&тмена", Esc or the window's button, asks about a changed row
    // first: Yes saves as "&ОК" does, No drops the change, Cancel keeps the editor.
    void reject() override;

private:
    void editing();
    void rbFileClick();
    void paintEnabled(QWidget *w, bool on);
    bool save();

    db::DataSet *ds_;
    GateFile *gate_;
};

// The node list: nodes by number, block and unblock of all nodes, new and edit through the
// editor.
class TfrmGate : public QDialog {
    Q_OBJECT
public:
    explicit TfrmGate(GateFile *gate, QWidget *parent = nullptr);
    ~TfrmGate() override;
    void FormCreate();
    void FormDestroy();
    void btAddClick();
    void btFullClick();
    // One statement over every node, committed; refused: rolled back, shown and logged.
    void blockAll(const QString &column, int value, const QString &prefix);
    bool ShowNodeEditor(bool newRow);

    TFGrid *FGrid;
    db::DataSet *tbGate;
    QAction *miBlkInpAll, *miUnbInpAll, *miBlkOutAll, *miUnbOutAll;

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    GateFile *gate_;
    bool destroyed_ = false;
};

// Writes the session of the node again into the directory through the file gate; failures are
// logged and shown.
void AskSessionRepeat(GateFile *gate, int node, const QString &dir);
