// TfrmEdFrm, the form editor of the designer (code, name, tables, panel size and look, macros),
// which runs the synchronisation of the form's fields on OK; and the font and background
// buttons the designer's three editors share.
#pragma once

#include "formsync.h"

#include <QDialog>
#include <functional>

class QGroupBox;
class QLabel;
class QLayout;
class QLineEdit;
class QPushButton;
class QWidget;
class TfrmForm;
class TDBEdit;
class TDBLookupCombo;
class TDBRadioGroup;

namespace db {
class DataSet;
}

// The stored look of the data set's current row.
StoredLook LookOfRow(const db::DataSet &ds);
// Shows a look on a sample widget (font, text colour, background).
void ShowLook(QWidget *sample, const StoredLook &look);
// The font button: the font dialog preset from the row; a chosen font goes into the row (put
// into edit state) as FFONT, FSIZE, FSTYLE, FCSET, FCOLOR and onto the sample.
void FontButtonClick(db::DataSet &ds, QWidget *sample, QWidget *parent);
// The background button: the colour dialog; a chosen colour goes into CCOLOR and the sample.
void ColorButtonClick(db::DataSet &ds, QWidget *sample, QWidget *parent);
// Stores a chosen font or background in the row, as the buttons do after their dialogs.
void StoreFont(db::DataSet &ds, QWidget *sample, const QFont &font, const QColor &color);
void StoreBackground(db::DataSet &ds, QWidget *sample, const QColor &color);

// Pieces the designer's editors share.
// Runs the action and shows its error in the error box; false when it failed.
bool ShowingErrors(const std::function<void()> &action);
// Cancels the row's pending changes, if any.
void CancelPending(db::DataSet &ds);
// "Запись изменена, сохранить?" for the row (check: may it be posted), the post committed;
// answers as AskSaveModifiedRecord, 1 also when the post failed (the error shown).
int AskSaveAndCommit(db::DataSet &ds, const std::function<bool()> &check = {});
// The sample of a field's look: the group " Пример " with the read-only edit "текста" in the
// field's look on the form's panel look, and the font and background buttons on the field row.
struct FieldSample {
    QGroupBox *pnEx;
    QLineEdit *edEx;
    QPushButton *btFont, *btColor;
};
FieldSample MakeFieldSample(QWidget *editor, db::DataSet &field, db::DataSet &form);
// The group "Отображение панели": the sample "Пример текста" in the row's panel look with the
// font and background buttons that write the look into the row.
struct PanelLook {
    QGroupBox *box;
    QLabel *pnEx;
    QPushButton *btFont, *btColor;
};
PanelLook MakePanelLook(QWidget *editor, db::DataSet &row);
// The group "Расположение" with the row's Top, Left, Height and Width.
struct PlaceEdits {
    QGroupBox *box;
    TDBEdit *edTop, *edLeft, *edHeight, *edWidth;
};
PlaceEdits MakePlaceEdits(QWidget *editor, db::DataSet &row);

// The letter-case choice "Регистр" of a field row (ISUPPER 0, 1, 2).
TDBRadioGroup *MakeCaseGroup(QWidget *editor, db::DataSet &field);
// The buttons of a field editor: "Показать" (the designer's preview), "&ОK" (default),
// "Применить" and "О&тмена", in this order on one row.
struct EditorButtons {
    QPushButton *show, *ok, *apply, *cancel;
    QLayout *row;
};
EditorButtons MakeEditorButtons(QDialog *editor, TfrmForm &designer);

class TfrmEdFrm : public QDialog {
    Q_OBJECT
public:
    // Closing in any way cancels the row's pending changes.
    void reject() override;
    explicit TfrmEdFrm(TfrmForm &designer, QWidget *parent = nullptr);

    TDBEdit *DBEdit9, *DBEdit14, *DBEdit10, *DBEdit11, *DBEdit12, *DBEdit13;
    TDBLookupCombo *DBLCBTable;
    QWidget *pnEx;
    QPushButton *btFont, *btColor, *btMenuForm, *btShow, *Button1, *Button2, *btRev;

    // OK: refuses an empty or taken CODE; posts the row (result OK when there was one to post)
    // and synchronises the form's fields; an error of the synchronisation is shown and the
    // dialog closes with the result already set.
    void OkClick();
    void CancelClick();
    void SyncFields();

private:
    TfrmForm &designer_;
};
