// The list frame of every list screen: grid, tool bars, menus, export, row colours and layout
// memory; auto refresh (gridautorefresh.h), the counts and sums (gridcounts.h), the search
// (gridsearch.h), the filters (gridfilter.h) and the sorting (gridsort.h) are its parts.
#pragma once

#include "formquery.h"
#include "frshamm.h"
#include "gridautorefresh.h"
#include "gridcounts.h"
#include "gridfilter.h"
#include "gridmodel.h"
#include "gridsearch.h"
#include "gridsort.h"
#include "queryslots.h"
#include "recdelete.h"
#include "smdbgrid.h"

#include <QHash>
#include <QMap>
#include <QSet>
#include <QWidget>
#include <functional>

class QLabel;
class QMenu;
class QMenuBar;
class QStatusBar;
class QToolBar;
class QToolButton;
class TCoolBar;

namespace db {
class DataSet;
class DataSetModel;
class Pool;
} // namespace db

class TFGrid : public QWidget {
    Q_OBJECT
public:
    explicit TFGrid(QWidget *parent = nullptr);
    ~TFGrid() override;

    // The frame's band holder, tool bars, menus and actions, for the screens built on it.
    TCoolBar *CoolBar() const { return CoolBar_; }
    QToolBar *TBRefr() const { return TBRefr_; }
    QToolBar *TBNewDel() const { return TBNewDel_; }
    QToolBar *TBSearch() const { return TBSearch_; }
    QToolBar *TBOrder() const { return TBOrder_; }
    QToolBar *ToolBarUser() const { return ToolBarUser_; }
    QToolBar *TBStep() const { return TBStep_; }
    QToolBar *TBSign() const { return TBSign_; }
    QMenu *PMenu() const { return PMenu_; }
    QMenuBar *MMenu() const { return MMenu_; }
    QAction *TBExportXML() const { return TBExportXML_; }
    QAction *Refrech() const { return Refrech_; }
    QAction *Stop() const { return Stop_; }
    QAction *Print() const { return Print_; }
    QAction *Save() const { return Save_; }
    QAction *New() const { return New_; }
    QAction *Delette() const { return Delette_; }
    QAction *Edit() const { return Edit_; }
    QAction *OrderUp() const { return OrderUp_; }
    QAction *OrderDown() const { return OrderDown_; }
    QAction *Search() const { return Search_; }
    QAction *SearchNext() const { return SearchNext_; }
    QAction *Filter() const { return Filter_; }
    QAction *Font() const { return Font_; }
    QAction *Color() const { return Color_; }
    QAction *Back() const { return Back_; }
    QAction *Next() const { return Next_; }
    QAction *CheckSign() const { return CheckSign_; }
    QAction *Settings() const { return Settings_; }
    QAction *Select() const { return Select_; }
    QAction *UnSelect() const { return UnSelect_; }
    QAction *CalcRecord() const { return CalcRecord_; }
    QAction *ExpXML() const { return ExpXML_; }
    QAction *MoveBefore() const { return MoveBefore_; }
    QAction *MoveAfter() const { return MoveAfter_; }
    QAction *AutoRefr() const { return AutoRefr_; }
    QAction *Send() const { return Send_; }
    QAction *KillUser() const { return KillUser_; }

    // The grid and the status bar, for the screens built on the frame. A fit of the columns
    // still owed to the last reset is made first, so whoever reads or sets widths sees it.
    TSMDBGrid *dbGrid() const;
    QStatusBar *statusBar() const { return statusBar_; }

    // Own fields.
    QString SettingsKey;
    bool HasRowColor = false;
    bool HasRowBackground = false;

    // Shows or hides a band of CoolBar (hosts show the bands whose actions they use).
    void showBand(QToolBar *band, bool visible = true);

    // The host's data set; the frame never creates, opens first or frees it.
    void setDataSet(db::DataSet *ds);
    db::DataSet *dataSet() const { return ds_; }
    GridModel *gridModel() const { return model_; }
    // The table rows are deleted from; without it the list cannot be modified.
    void setUpdateTable(const QString &table, const QString &keyColumn,
                        const QString &versionColumn = VersionColumnName());
    bool canModify() const { return deleteTarget_.isSet(); }

    // A host handler for an action; it replaces the frame's own. An action without any handler
    // stays disabled.
    void setHandler(QAction *a, std::function<void()> fn);
    bool hasHandler(QAction *a) const { return handlers_.contains(a); }
    // Runs the action's handler now (as a click would); errors are shown.
    void execute(QAction *a);
    // Applies the enabling rules of the actions.
    void updateActions();

    // Host protocol.
    void AddSelectionItems();
    void LoadLayout(const QString &key);
    void SaveLayout();
    void LoadToolbars();
    void SaveToolbars();
    void LoadAutoRefresh();
    void SaveAutoRefresh();
    void HideAllFields();
    void HideField(const QString &name);
    void ShowField(const QString &name, const QString &caption);
    void SetShortTimeFormat(const QString &name);
    void SetTimeFormat(const QString &name);
    void SetDateFormat(const QString &name);
    void SetAmountFormat(const QString &name);
    void ApplyFieldList(const QVector<FieldList> &list);
    // Gives every column the width that fits its title and the first rows read, within
    // MinColumnWidth..MaxColumnWidth pixels; as rows later read come into sight, a column too
    // narrow for them widens, unless the user has sized it himself.
    void FitColumns();
    static constexpr int MinColumnWidth = 40;
    static constexpr int MaxColumnWidth = 480;
    void DetectRowColors();
    // The fetch question at 10 000 rows and the fetch count in the status bar.
    void AttachFetchPrompt();
    bool CanEditRecord() const;

    // The filters (header values and the filter dialog) and the title-click sorting.
    GridFilter *filter() const { return filter_; }
    GridSort *sort() const { return sort_; }

    // Frame commands.
    void RefrechExecute();
    // Runs the list's refresh now; while a modal window is open or the program is busy, once
    // its window is next activated, so that a question or dialog over the list never finds its
    // rows or marks changed under it.
    void refreshWhenFree();
    void DeletteExecute();
    void FontExecute();
    void ColorExecute();
    void SelectExecute();
    void UnSelectExecute();
    void CalcRecordExecute();
    // The counts and sums of all rows (by the database), of the rows before the current one
    // and of the marked rows.
    CountsAndSums countRecords();
    void ExpXMLExecute();
    GridAutoRefresh *autoRefresh() const { return autoRefresh_; }

    // Helpers for the dialogs and walks over the list.
    int fieldIndex(const QString &name) const;
    QString fieldName(int column) const;
    QString displayLabel(int column) const;
    bool isFieldVisible(int column) const;
    QVector<int> visibleColumns() const; // grid columns in display order
    int currentRow() const;
    void setCurrentRow(int row);
    bool isEmpty() const;
    // Fetches the rest of the list, asking at 10 000 rows when the prompt is attached. "Нет"
    // stops the fetch and the walk goes on over the rows received (true); "Отмена" also
    // abandons the walk that asked (false).
    bool fetchAllRows();
    // Fetches up to `rows` more rows of the list as a walk does (the question at 10 000 rows is
    // asked at once); false when no more will come (all fetched, or the answer stopped the fetch).
    bool fetchRows(int rows);
    static constexpr int FetchBlockRows = GridModel::FetchBlockRows;
    // Ctrl+End: the last row of the whole list.
    void goToLastRow();
    enum class ColumnKind { Text, Integer, Float, DateTime };
    ColumnKind columnKind(int column) const;
    // The typed value of a text the user typed for a column (a text that does not convert
    // stays text).
    QVariant typedValue(int column, const QString &text) const;
    // The amount column chosen for counts and sums: -1 for none.
    int amountColumn() const;
    // The search of the find dialog.
    GridSearch *search() const { return search_; }
    // The pool whose worker sessions count all rows and search the list; without one (or before
    // its logon) both run here.
    void setPool(db::Pool *pool) { pool_ = pool; }
    db::Pool *pool() const { return pool_; }
    // Stops a count or a search running on a worker (the Stop action).
    void stopWork();
    // The text of the status bar.
    void setStatus(const QString &text);
    // The status-bar button that removes the list's filter (shown while one is set).
    QToolButton *filterClearButton() const { return filterClear_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

signals:
    // The counts and sums of CalcRecord once the worker has counted all rows.
    void countsReady(const CountsAndSums &counts);

private:
    TCoolBar *CoolBar_;
    QToolBar *TBRefr_, *TBNewDel_, *TBSearch_, *TBOrder_, *ToolBarUser_, *TBStep_, *TBSign_;
    QMenu *PMenu_;
    QMenuBar *MMenu_;
    QAction *TBExportXML_;
    QAction *Refrech_, *Stop_, *Print_, *Save_, *New_, *Delette_, *Edit_, *OrderUp_, *OrderDown_,
        *Search_, *SearchNext_, *Filter_, *Font_, *Color_, *Back_, *Next_, *CheckSign_, *Settings_,
        *Select_, *UnSelect_, *CalcRecord_, *ExpXML_, *MoveBefore_, *MoveAfter_, *AutoRefr_, *Send_,
        *KillUser_;

    QAction *makeAction(const QString &caption, const QString &hint, int image,
                        const QKeySequence &key = {});
    void buildActions();
    void buildBars();
    void buildMenus();
    void onRowsFetched();
    void askFetch();
    QModelIndex currentIndex() const;
    int selectedColumn() const;
    QIcon actionIcon(int image) const;

    TSMDBGrid *dbGrid_;
    QStatusBar *statusBar_;
    QLabel *filterShown_; // "Установлен фильтр" while a filter holds a condition
    QToolButton *filterClear_; // removes it in one step
    void showFilterState();
    db::DataSet *ds_ = nullptr;
    db::DataSetModel *source_ = nullptr;
    GridModel *model_;
    GridAutoRefresh *autoRefresh_ = nullptr;
    QHash<QAction *, std::function<void()>> handlers_;
    QHash<int, int> typeCodes_; // column -> field-type code of the metadata
    DeleteTarget deleteTarget_;
    bool fetchPrompt_ = false;
    bool fetchAsked_ = false;
    bool pendingAsk_ = false;
    bool fetchCancelled_ = false; // "Отмена" at the 10 000-row question of this fetch
    int lastFetched_ = 0;
    GridSearch *search_;
    GridFilter *filter_;
    GridSort *sort_;
    db::Pool *pool_ = nullptr;
    bool counting_ = false;
    bool rowSync_ = false;
    QByteArray headerState_;
    int headerColumns_ = 0;
    bool fitPending_ = false; // a reset fit owed: made on the next use or event-loop turn
    bool widenPending_ = false;
    bool fitting_ = false; // the widths being set are the fit's, not the user's
    QSet<int> userSized_;  // columns the user has sized by hand: no fit widens them
    void widenLater();
    void widenToShownRows();
    int fittedWidth(int column, int firstRow, int lastRow) const;
    // refreshWhenFree waits for the window's activation.
    bool refreshOwed_ = false;
    void fitLater();
};
