// TfrmForm, the form designer: the tree of document forms, the field grid of the selected form
// and the tree of its card's containers, with the editors behind them.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>

class QTimer;
class TFGrid;
class TFTree;
class QTreeWidgetItem;

namespace db {
class DataSet;
class Session;
} // namespace db

// What the designer needs of other subsystems, filled by the shell: the document pool and the
// exchange's caches built from the metadata, the card preview and the menu editor of a form's card
// (context 2 of the menu administration). An unset entry does nothing.
struct FormDesignerLinks {
    std::function<void()> releaseAllDocs;
    std::function<void()> clearExchangeCaches;
    std::function<void(qint64 formId)> previewForm;
    std::function<void(int context, int formId, int ownerId)> showMenuItemsEditor;
};
FormDesignerLinks &formDesignerLinks();

// Posts the data set's pending row and commits it (the designer's session carries only the
// designer's own work). A refused post rolls back and leaves the row in edit state.
void PostAndCommit(db::DataSet &ds);

class TfrmForm : public QDialog {
    Q_OBJECT
public:
    // The designer works on its own session, so that its commits take only its own work.
    explicit TfrmForm(db::Session &s, QWidget *parent = nullptr);
    ~TfrmForm() override; // the closing steps

    db::Session &session() const { return s_; }
    db::DataSet *ODSForm, *ODSet, *ODSGroup;
    TFTree *FTree1, *FTree2;
    TFGrid *FGrid1;
    QWidget *Panel1;
    QTimer *TimerOrder;
    int OrderDirection = 0; // 0 none, 1 up, 2 down

    // Preview of the current form's card; nothing while no form is current.
    void ShowClick();
    void AddForm(bool subsection);
    void EditForm();
    void AddGroup(bool subsection);
    void EditGroup();
    void EditField();
    void NewCalcField();
    void MoveField(bool up);
    qint64 currentFormId() const;
    void updateFieldActions();

    // The editors run modally; tests answer them through the active modal widget.
    static constexpr const char *AddedSuffix = " (Добавление)";
    static constexpr const char *EditedSuffix = " (Редактирование)";

    // Pressing the left button on an order tool button starts the repeat, releasing it stops.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void openForms();
    void openGroups();
    void openFields();
    void formSelected();
    void tick();
    int runEditor(QDialog *editor, const char *suffix);
    // Shows a tree's editor; OK adds the new row's node under the given node or renames the
    // current one, any other answer cancels the row's pending changes.
    void runNodeEditor(TFTree *tree, QDialog *editor, QTreeWidgetItem *under, bool adding);
    QTreeWidgetItem *parentNode(TFTree *tree, bool subsection) const;

    db::Session &s_;
    bool formsAtEnd_ = false;
};

// The designer in which it runs, null otherwise.
extern TfrmForm *frmForm;

// Shows the form designer modally on a session of its own to the data module's database.
void OpenFormDesigner();

// The forms in tree order with LEVEL: the forms without a parent, and under each form the forms
// whose parent has its CODE (a form whose parent has no CODE does not appear).
QString FormTreeQuery(const QString &schema);
// The containers of the form :VAR in tree order, siblings by Top and Left, with LEVEL and TEXT.
QString GroupTreeQuery(const QString &schema);
// The fields of the form :VAR1 with their table and type names, with the filter and order slots.
QString FieldListQuery(const QString &schema);
