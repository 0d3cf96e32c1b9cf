// The list frame of every list screen: grid, tool bars, menus, export, row colours and layout
// memory, with its search, filters, sorting, counts and auto refresh.
#include "framegrid.h"

#include "actingright.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/query.h"
#include "filter.h"
#include "formsmsg.h"
#include "frshamm.h"
#include "gridcounts.h"
#include "gridexport.h"
#include "gridlayout.h"
#include "recdelete.h"

#include <QActionGroup>
#include <QApplication>
#include <QBoxLayout>
#include <QColorDialog>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontDialog>
#include <QFontMetrics>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <memory>

namespace {

// The row count at which a list with the fetch prompt stops and asks. The model's cap, the test in
// onRowsFetched, the limit in fetchRows and the text of the question all use it and must agree, or
// reading would stop without a question.
constexpr int FetchQuestionRows = 10000;

// The find dialog of the grid: a field and a value, searched case-insensitively anywhere in
// the field's text.

} // namespace

// Builds in order of dependence: the search, filter and sort helpers and the grid come first, then
// the actions, then the bars and menus that hold those actions. The closing updateActions needs
// all of them, since it asks the search, the model and each action.
TFGrid::TFGrid(QWidget *parent) : QWidget(parent), model_(new GridModel(this)) {
    search_ = new GridSearch(this);
    filter_ = new GridFilter(this);
    sort_ = new GridSort(this);
    dbGrid_ = new TSMDBGrid(this);
    dbGrid_->setObjectName(QStringLiteral("DBGrid"));
    dbGrid_->setModel(model_);
    dbGrid_->setContextMenuPolicy(Qt::CustomContextMenu);
    statusBar_ = new QStatusBar(this);
    statusBar_->setSizeGripEnabled(false);
    filterShown_ = new QLabel(QStringLiteral("Установлен фильтр"), statusBar_);
    filterShown_->setObjectName(QStringLiteral("lbFilter"));
    filterClear_ = new QToolButton(statusBar_);
    filterClear_->setObjectName(QStringLiteral("btClearFilter"));
    filterClear_->setText(QStringLiteral("Снять фильтр"));
    filterClear_->setToolTip(QStringLiteral("Показать все записи списка"));
    statusBar_->addPermanentWidget(filterShown_);
    statusBar_->addPermanentWidget(filterClear_);
    filterShown_->hide();
    filterClear_->hide();
    connect(filter_, &GridFilter::applied, this, &TFGrid::showFilterState);
    connect(filterClear_, &QToolButton::clicked, this, [this] {
        // An exception must not leave a slot and run into Qt's event loop, so the slots that call
        // the helpers directly catch it here. Actions have the same protection in execute.
        try {
            filter_->clear();
        } catch (const std::exception &e) {
            forms::ShowError(e);
        }
    });
    MMenu_ = new QMenuBar(this);
    // Stays hidden; its entries are offered at the end of the pop-up menu, which collects them
    // each time it opens.
    MMenu_->hide();

    buildActions();
    buildBars();
    buildMenus();

    auto *lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(0);
    lay->addWidget(CoolBar_);
    lay->addWidget(dbGrid_, 1);
    lay->addWidget(statusBar_);

    connect(dbGrid_, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &p) { PMenu_->popup(dbGrid_->viewport()->mapToGlobal(p)); });
    connect(dbGrid_->filterHeader(), &FilterHeader::filterChanged, this, [this] {
        try {
            filter_->headerChanged();
        } catch (const std::exception &e) {
            forms::ShowError(e);
        }
    });
    connect(dbGrid_, &TSMDBGrid::titleClicked, this, [this](int column) {
        if (!sort_->titleClickSort())
            return;
        try {
            sort_->titleClick(column);
        } catch (const std::exception &e) {
            forms::ShowError(e);
        }
    });
    connect(dbGrid_, &TSMDBGrid::lastRowWanted, this, &TFGrid::goToLastRow);
    connect(dbGrid_, &TSMDBGrid::rowDoubleClicked, this, [this] {
        // execute does not look at the enabled state, so it is checked here; otherwise a double
        // click would open the editor where the Edit button is switched off.
        if (Edit_->isEnabled())
            execute(Edit_);
    });
    // A refresh or a rewritten query resets the model, which forgets hidden columns, widths
    // and order: the header's state is carried over while the field list stays the same.
    connect(model_, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
        // A fit still waiting is done before the state is saved, or the unfitted widths would be
        // stored and then restored after the reset.
        if (fitPending_)
            FitColumns();
        // A model without columns, such as that of a closed list, does not overwrite the saved
        // state, so the layout survives closing and opening again.
        if (model_->columnCount() > 0) {
            headerState_ = dbGrid_->horizontalHeader()->saveState();
            headerColumns_ = model_->columnCount();
        }
    });
    connect(model_, &QAbstractItemModel::modelReset, this, [this] {
        if (!headerState_.isEmpty() && model_->columnCount() == headerColumns_) {
            // The restored order, widths and hidden columns are reported to no one: the filter
            // row's cells are put under them here.
            dbGrid_->horizontalHeader()->restoreState(headerState_);
            dbGrid_->filterHeader()->placeEditors();
        } else
            fitLater();
    });
    connect(model_, &GridModel::fetched, this, &TFGrid::updateActions);
    // Rows read later, or scrolled into sight, widen a column too narrow for them.
    connect(model_, &QAbstractItemModel::rowsInserted, this, &TFGrid::widenLater);
    connect(model_, &QAbstractItemModel::modelReset, this, &TFGrid::widenLater);
    connect(dbGrid_->verticalScrollBar(), &QScrollBar::valueChanged, this, &TFGrid::widenLater);
    connect(dbGrid_->verticalScrollBar(), &QScrollBar::rangeChanged, this, &TFGrid::widenLater);
    // A column its user sizes with the mouse keeps his width.
    connect(dbGrid_->horizontalHeader(), &QHeaderView::sectionResized, this, [this](int column) {
        // Separates the user's drag from widths set by code: fitting_ is true while FitColumns or
        // widenToShownRows sets them, and a held mouse button marks a drag. Columns in userSized_
        // are left alone by widenToShownRows until the next full fit.
        if (!fitting_ && QGuiApplication::mouseButtons() != Qt::NoButton)
            userSized_.insert(column);
    });
    connect(model_, &QAbstractItemModel::modelReset, this, &TFGrid::updateActions);
    // The selection model is created by setModel, so this connection has to follow the setModel
    // call above; another setModel would leave it attached to the old selection model.
    connect(dbGrid_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex &cur) {
                // rowSync_ is set while the grid follows a move made by the data set; passing the
                // row back then would send the same change round in a circle.
                if (ds_ && !rowSync_ && cur.isValid())
                    ds_->setCurrentRow(cur.row());
                updateActions();
            });
    updateActions();
}

TFGrid::~TFGrid() = default;

// Maps an image number to a standard picture of the widget's style. A number that is not in the
// table, such as 6, gets the plain file icon.
QIcon TFGrid::actionIcon(int image) const {
    static const QHash<int, QStyle::StandardPixmap> pixmaps = {
        {0, QStyle::SP_BrowserReload},
        {1, QStyle::SP_FileIcon},
        {2, QStyle::SP_TrashIcon},
        {3, QStyle::SP_FileDialogDetailedView},
        {4, QStyle::SP_ArrowUp},
        {5, QStyle::SP_ArrowDown},
        {7, QStyle::SP_FileDialogContentsView},
        {8, QStyle::SP_ArrowForward},
        {9, QStyle::SP_FileDialogListView},
        {10, QStyle::SP_FileDialogInfoView},
        {11, QStyle::SP_DesktopIcon},
        {12, QStyle::SP_ComputerIcon},
        {13, QStyle::SP_DialogNoButton},
        {14, QStyle::SP_DialogYesButton},
        {15, QStyle::SP_DialogApplyButton},
        {16, QStyle::SP_DialogSaveButton},
        {17, QStyle::SP_BrowserStop},
        {18, QStyle::SP_FileDialogDetailedView},
        {19, QStyle::SP_DialogApplyButton},
        {20, QStyle::SP_DialogResetButton},
        {21, QStyle::SP_FileDialogInfoView},
        {22, QStyle::SP_DialogSaveButton},
        {23, QStyle::SP_ArrowLeft},
        {24, QStyle::SP_ArrowRight},
        {25, QStyle::SP_MediaPlay},
        {26, QStyle::SP_MediaPause},
        {27, QStyle::SP_DirLinkIcon},
        {28, QStyle::SP_DialogCloseButton},
    };
    // The style reads an icon's pictures from their files each time it is asked: each style's
    // icons are read once and shared by every list.
    static QHash<QPair<const QStyle *, int>, QIcon> read;
    const QStyle *own = style();
    auto it = read.find({own, image});
    if (it == read.end())
        it =
            read.insert({own, image}, own->standardIcon(pixmaps.value(image, QStyle::SP_FileIcon)));
    return *it;
}

// The action is tied to execute and not to a particular function: the handler is looked up when
// the action fires, so setHandler can replace it at any time without a new connection.
QAction *TFGrid::makeAction(const QString &caption, const QString &hint, int image,
                            const QKeySequence &key) {
    auto *a = new QAction(actionIcon(image), caption, this);
    // Without a hint the caption serves as tool tip, stripped of the ampersand that marks its
    // access key.
    a->setToolTip(hint.isEmpty() ? QString(caption).remove(QLatin1Char('&')) : hint);
    a->setStatusTip(hint);
    a->setProperty("imageIndex", image);
    if (!key.isEmpty()) {
        a->setShortcut(key);
        // Limits the key to this list and its children, so that two lists in one window can both
        // use Ctrl+R without an ambiguous shortcut. It relies on addAction below, which makes the
        // action belong to this widget even when its tool bar is hidden.
        a->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    }
    addAction(a);
    connect(a, &QAction::triggered, this, [this, a] { execute(a); });
    return a;
}

void TFGrid::buildActions() {
    using K = QKeySequence;
    Refrech_ = makeAction(QStringLiteral("&Обновить"), QStringLiteral("Обновить"), 0,
                          K(QStringLiteral("Ctrl+R")));
    Stop_ = makeAction(QStringLiteral("Остановить"), QStringLiteral("Остановить"), 17);
    Print_ = makeAction(QStringLiteral("&Печать"), QStringLiteral("Печать "), 12,
                        K(QStringLiteral("Ctrl+P")));
    Save_ = makeAction(QStringLiteral("Сохранить"), QStringLiteral("Сохранить"), 16,
                       K(QStringLiteral("Ctrl+S")));
    New_ = makeAction(QStringLiteral("&Добавить"), QStringLiteral("Добавить запись"), 1,
                      K(QStringLiteral("Ctrl+N")));
    Delette_ = makeAction(QStringLiteral("&Удалить"), QStringLiteral("Удалить запись"), 2,
                          K(QStringLiteral("Shift+Del")));
    Edit_ = makeAction(QStringLiteral("&Редактировать"), QStringLiteral("Редактировать запись"), 3);
    OrderUp_ = makeAction(QStringLiteral("&Переместить вверх"),
                          QStringLiteral("Переместить запись вверх"), 4);
    OrderDown_ = makeAction(QStringLiteral("П&ереместить вниз"),
                            QStringLiteral("Переместить запись вниз"), 5);
    Search_ = makeAction(QStringLiteral("П&оиск"), QStringLiteral("Поиск"), 7,
                         K(QStringLiteral("Ctrl+F")));
    SearchNext_ = makeAction(QStringLiteral("Про&дожить поиск"), QStringLiteral("Продожить поиск"),
                             8, K(QStringLiteral("F3")));
    Filter_ =
        makeAction(QStringLiteral("&Фильтр"), QStringLiteral("Фильтр"), 9, K(QStringLiteral("F5")));
    Font_ = makeAction(QStringLiteral("&Шрифт"), QStringLiteral("Установить шрифт колонки"), 10,
                       K(QStringLiteral("Ctrl+Shift+F")));
    Color_ = makeAction(QStringLiteral("&Фон"), QStringLiteral("Установить фон колонки"), 11,
                        K(QStringLiteral("Ctrl+Shift+G")));
    Back_ = makeAction(QStringLiteral("Отказать"), {}, 13);
    Next_ = makeAction(QStringLiteral("Провести"), {}, 14);
    CheckSign_ = makeAction(QStringLiteral("Проверить"), QStringLiteral("Проверить подпись"), 15);
    Settings_ = makeAction(QStringLiteral("&Настроить"), QStringLiteral("Настроить"), 18);
    Select_ = makeAction(QStringLiteral("Пометить все"), QStringLiteral("Пометить все "), 19);
    UnSelect_ = makeAction(QStringLiteral("Снять пометки"), QStringLiteral("Снять пометки"), 20);
    CalcRecord_ = makeAction(QStringLiteral("Подсчитать"), {}, 21, K(Qt::CTRL | Qt::Key_Equal));
    ExpXML_ = makeAction(QStringLiteral("Экспорт в XML"), {}, 22, K(QStringLiteral("Ctrl+L")));
    MoveBefore_ = makeAction(QStringLiteral("Переместить записи перед текущей позицией"),
                             QStringLiteral("Переместить записи перед текущей позицией"), 23);
    MoveAfter_ = makeAction(QStringLiteral("Переместить записи после текущей позиции"),
                            QStringLiteral("Переместить записи после текущей позиции"), 24);
    AutoRefr_ = makeAction(QStringLiteral("AutoRefr"), QStringLiteral("Автообновление"), 25);
    Send_ = makeAction(QStringLiteral("Send"), QStringLiteral("Отправить как вложение"), 27);
    KillUser_ =
        makeAction(QStringLiteral("Отключить пользователя"), {}, 28, K(QStringLiteral("Ctrl+Del")));
    TBExportXML_ =
        makeAction(QStringLiteral("&Экспорт в XML"), QStringLiteral("Экспорт в XML"), 22);

    // Default handlers for what the list can do by itself. The other actions, such as New_, Edit_
    // and Print_, have none here and do nothing until a screen supplies one through setHandler.
    handlers_[Refrech_] = [this] { RefrechExecute(); };
    handlers_[Delette_] = [this] { DeletteExecute(); };
    // Connected directly and without an entry in handlers_, so execute passes it by. updateActions
    // switches it on while a search or a count is running.
    connect(Stop_, &QAction::triggered, this, &TFGrid::stopWork);
    handlers_[Search_] = [this] { search_->execute(); };
    handlers_[SearchNext_] = [this] { search_->executeNext(); };
    handlers_[Filter_] = [this] { filter_->execute(); };
    handlers_[Font_] = [this] { FontExecute(); };
    handlers_[Color_] = [this] { ColorExecute(); };
    handlers_[Select_] = [this] { SelectExecute(); };
    handlers_[UnSelect_] = [this] { UnSelectExecute(); };
    handlers_[CalcRecord_] = [this] { CalcRecordExecute(); };
    handlers_[ExpXML_] = [this] { ExpXMLExecute(); };
    handlers_[TBExportXML_] = [this] { ExpXMLExecute(); };
    handlers_[AutoRefr_] = [this] { autoRefresh_->toggle(); };
    for (QAction *a : {OrderUp_, OrderDown_, MoveBefore_, MoveAfter_, AutoRefr_, Send_, KillUser_})
        a->setEnabled(false);

    // Created here because it needs AutoRefr_, and before buildBars, which takes its menu. A timed
    // refresh goes through execute, so it has the same error display and update of the actions as
    // a click.
    autoRefresh_ = new GridAutoRefresh(
        this, AutoRefr_, actionIcon(25), actionIcon(26), [this] { execute(Refrech_); },
        [this](const QString &text) { setStatus(text); });
}

void TFGrid::buildBars() {
    CoolBar_ = new TCoolBar(this);
    CoolBar_->setObjectName(QStringLiteral("CoolBar"));
    auto bar = [this](const char *name) {
        auto *tb = new QToolBar(CoolBar_);
        tb->setObjectName(QString::fromLatin1(name));
        tb->setIconSize(QSize(16, 16));
        return tb;
    };
    TBRefr_ = bar("TBRefr");
    TBRefr_->addAction(Refrech_);
    TBRefr_->addAction(Stop_);
    TBRefr_->addAction(AutoRefr_);
    // The tool button exists only once the action has been added to the bar, so the interval menu
    // can be attached no earlier than here.
    if (auto *b = qobject_cast<QToolButton *>(TBRefr_->widgetForAction(AutoRefr_))) {
        b->setMenu(autoRefresh_->menu());
        b->setPopupMode(QToolButton::MenuButtonPopup);
    }
    TBNewDel_ = bar("TBNewDel");
    TBNewDel_->addActions({Print_});
    TBNewDel_->addSeparator();
    TBNewDel_->addActions({Save_, New_, Delette_, Edit_});
    TBNewDel_->addSeparator();
    TBNewDel_->addActions({TBExportXML_, Send_});
    TBSearch_ = bar("TBSearch");
    TBSearch_->addActions({Search_, SearchNext_, Filter_});
    TBOrder_ = bar("TBOrder");
    TBOrder_->addActions({OrderUp_, OrderDown_, MoveBefore_, MoveAfter_});
    ToolBarUser_ = bar("ToolBarUser");
    TBStep_ = bar("TBStep");
    TBStep_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    TBStep_->addActions({Back_, Next_});
    TBSign_ = bar("TBSign");
    TBSign_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    TBSign_->addAction(CheckSign_);
    for (QToolBar *tb : {TBRefr_, TBNewDel_, TBSearch_})
        CoolBar_->addBand(tb);
    // These bars are added hidden; a screen that uses one shows it through showBand.
    for (QToolBar *tb : {TBOrder_, ToolBarUser_, TBStep_, TBSign_})
        showBand(tb, false);
}

// Looks the bar up by its control and adds it only when it is not there yet, so the method can be
// called repeatedly for the same bar and then changes just its visibility.
void TFGrid::showBand(QToolBar *band, bool visible) {
    for (int n = 0; n < CoolBar_->bandCount(); ++n) {
        if (CoolBar_->band(n).control != band)
            continue;
        // The band is edited as a copy and handed back with setBand; changing the copy alone would
        // not alter the bar.
        TCoolBar::Band b = CoolBar_->band(n);
        b.visible = visible;
        CoolBar_->setBand(n, b);
        return;
    }
    const int n = CoolBar_->addBand(band, band == TBOrder_);
    TCoolBar::Band b = CoolBar_->band(n);
    b.visible = visible;
    CoolBar_->setBand(n, b);
}

void TFGrid::buildMenus() {
    PMenu_ = new QMenu(this);
    PMenu_->setObjectName(QStringLiteral("PMenu"));
    PMenu_->addAction(Refrech_);
    PMenu_->addSeparator();
    PMenu_->addActions({Print_, Save_, New_, Delette_, Edit_});
    PMenu_->addSeparator();
    PMenu_->addActions({Search_, SearchNext_, Filter_, CalcRecord_});
    PMenu_->addSeparator();
    PMenu_->addActions({Color_, Font_});
    PMenu_->addSeparator();
    PMenu_->addAction(ExpXML_);
    ExpXML_->setStatusTip(QStringLiteral("Экспортировать данные в .xml"));
    // The menus of the window (its user menu among them) close the pop-up menu, whether or
    // not their items also have tool-bar buttons.
    auto *separator = new QAction(this);
    separator->setSeparator(true);
    // Shared by the lambda's runs: it remembers which entries the last opening added, so that
    // exactly those are taken out at the next one.
    auto added = std::make_shared<QList<QAction *>>();
    connect(PMenu_, &QMenu::aboutToShow, this, [this, separator, added] {
        // The old entries go first, so a menu since removed from MMenu_ does not linger and the
        // separator does not remain when there is nothing left to separate.
        for (QAction *a : std::as_const(*added))
            PMenu_->removeAction(a);
        added->clear();
        const QList<QAction *> menus = MMenu_->actions();
        if (menus.isEmpty())
            return;
        *added << separator << menus;
        PMenu_->addActions(*added);
    });
}

// An empty function removes the handler, which also switches the action off. The actions are
// updated at once, so the caller need not do it.
void TFGrid::setHandler(QAction *a, std::function<void()> fn) {
    if (fn)
        handlers_[a] = std::move(fn);
    else
        handlers_.remove(a);
    updateActions();
}

void TFGrid::execute(QAction *a) {
    const auto it = handlers_.constFind(a);
    if (it == handlers_.constEnd())
        return;
    // Works on a copy because the handler may itself call setHandler; that would invalidate the
    // iterator and could destroy the function while it runs.
    const std::function<void()> fn = *it;
    try {
        // A card or editor the action opens acts under the list's right, with or without a
        // parent of its own.
        const ActingRightScope acting(ActingRightOf(this));
        fn();
    } catch (const std::exception &e) {
        forms::ShowError(e);
    }
    // Reached after a failure as well, since a handler that threw may already have changed the
    // list.
    updateActions();
}

// Recomputes the enabled state from the handlers, the right to modify, the rows and the running
// work. It must be called whenever one of these changes; the model's and selection's signals do so
// for the rows.
void TFGrid::updateActions() {
    const bool empty = isEmpty();
    auto ruled = [this](QAction *a, bool rule) { a->setEnabled(hasHandler(a) && rule); };
    for (QAction *a : {Refrech_, Stop_, Save_, New_, Filter_, Font_, Color_, Settings_, Select_,
                       UnSelect_, CalcRecord_, ExpXML_, TBExportXML_})
        ruled(a, true);
    for (QAction *a : {Print_, Search_, Back_, Next_, CheckSign_})
        ruled(a, !empty);
    Delette_->setEnabled(hasHandler(Delette_) && CanEditRecord());
    Edit_->setEnabled(hasHandler(Edit_) && CanEditRecord());
    // Repeating a search needs a value from an earlier one; the handler alone is not enough.
    SearchNext_->setEnabled(!search_->value().isEmpty());
    // Overrides the rule applied above for as long as there is something to stop.
    if (search_->isRunning() || counting_)
        Stop_->setEnabled(true);
    if (canModify() && ds_) {
        const int row = currentRow();
        OrderUp_->setEnabled(hasHandler(OrderUp_) && !empty && row > 0);
        // The last row read is not the end of the list while more can be fetched: on row 199 of
        // 200 received rows, moving down stays possible until allFetched is true.
        OrderDown_->setEnabled(hasHandler(OrderDown_) && !empty &&
                               (row < model_->rowCount() - 1 || !ds_->allFetched()));
    }
    // This loop only switches off. Apart from the two order actions treated above, whoever gives
    // one of these a handler must also enable it.
    for (QAction *a : {OrderUp_, OrderDown_, MoveBefore_, MoveAfter_, AutoRefr_, Send_, KillUser_})
        if (!hasHandler(a))
            a->setEnabled(false);
}

// Puts the list on another data set, or on none with null. Everything tied to the old fields
// (captions, filter, saved header, type codes, sorting) is dropped here, so captions, formats and
// the field list must be set after this call.
void TFGrid::setDataSet(db::DataSet *ds) {
    ds_ = ds;
    ActOnBehalfOf(ds, this);
    model_->setDataSet(ds);
    auto *old = source_;
    source_ = ds ? new db::DataSetModel(ds, this) : nullptr;
    model_->setSourceModel(source_);
    // Deleted only after model_ has moved to the new source, so the model does not point at a
    // destroyed object in between.
    delete old;
    model_->clearColumns();
    filter_->reset();
    showFilterState();
    // Without this a new query that happens to have the same number of columns would inherit the
    // widths and hidden columns of the old one.
    headerState_.clear();
    typeCodes_.clear();
    sort_->clear();
    if (ds) {
        connect(ds, &db::DataSet::rowsFetched, this, &TFGrid::onRowsFetched);
        // Every open, filter or refresh starts the fetch question anew: earlier answers are
        // forgotten, reading is released, and the cap is set again when the prompt is attached.
        connect(ds, &db::DataSet::modelReset, this, [this] {
            fetchAsked_ = false;
            pendingAsk_ = false;
            fetchCancelled_ = false;
            lastFetched_ = 0;
            model_->setFetchStopped(false);
            model_->setFetchCap(fetchPrompt_ ? FetchQuestionRows : 0);
            // the count is right after every open, filter and refresh, not only after a fetch
            if (ds_ && ds_->isOpen())
                onRowsFetched();
        });
        connect(ds, &db::DataSet::currentRowChanged, this, [this](int row) {
            if (currentRow() == row)
                return;
            // Keeps the grid's currentRowChanged slot from reporting the row back to the data set
            // while the grid follows it.
            rowSync_ = true;
            const QVector<int> cols = visibleColumns();
            // Uses the first visible column, so that the current cell does not land in a hidden
            // one.
            dbGrid_->setCurrentIndex(model_->index(row, cols.isEmpty() ? 0 : cols.first()));
            rowSync_ = false;
        });
    }
    updateActions();
}

// Takes the data set held at this moment, so it has to be called after setDataSet and again when
// the data set is replaced.
void TFGrid::setUpdateTable(const QString &table, const QString &keyColumn,
                            const QString &versionColumn) {
    deleteTarget_.set(ds_, table, keyColumn, versionColumn);
    updateActions();
}

// ---- fields -------------------------------------------------------------------------------

int TFGrid::fieldIndex(const QString &name) const {
    const int i = ds_ ? ds_->fieldIndex(name) : -1;
    // Throws instead of returning -1, so the methods that take a field name fail before they touch
    // the grid. Once it returns, ds_ is known to be set, which ShowField and ApplyFieldList rely
    // on.
    if (i < 0)
        throw AppError(QStringLiteral("Поле '%1' не найдено").arg(name));
    return i;
}

QString TFGrid::fieldName(int column) const {
    return ds_ ? ds_->fieldName(column) : QString();
}

QString TFGrid::displayLabel(int column) const {
    return model_->caption(column);
}

bool TFGrid::isFieldVisible(int column) const {
    return !dbGrid_->isColumnHidden(column);
}

// Returns logical column numbers in the order shown on screen, left to right. After the user drags
// column 3 to the front the list starts with 3; the export and the choice of the amount column
// follow this order.
QVector<int> TFGrid::visibleColumns() const {
    QVector<int> cols;
    const QHeaderView *h = dbGrid_->horizontalHeader();
    for (int v = 0; v < h->count(); ++v) {
        const int logical = h->logicalIndex(v);
        if (!h->isSectionHidden(logical))
            cols.append(logical);
    }
    return cols;
}

void TFGrid::HideAllFields() {
    for (int i = 0; i < model_->columnCount(); ++i)
        dbGrid_->setColumnHidden(i, true);
}

void TFGrid::HideField(const QString &name) {
    dbGrid_->setColumnHidden(fieldIndex(name), true);
}

// The caption goes both to the model, for the grid's title, and to the data set; setting only one
// would leave the two with different names for the field.
void TFGrid::ShowField(const QString &name, const QString &caption) {
    const int i = fieldIndex(name);
    dbGrid_->setColumnHidden(i, false);
    model_->setCaption(i, caption);
    ds_->setFieldCaption(name, caption);
}

void TFGrid::SetShortTimeFormat(const QString &name) {
    model_->setFormat(fieldIndex(name), FieldFormat::ShortTime);
}

void TFGrid::SetTimeFormat(const QString &name) {
    model_->setFormat(fieldIndex(name), FieldFormat::Time);
}

void TFGrid::SetDateFormat(const QString &name) {
    model_->setFormat(fieldIndex(name), FieldFormat::Date);
}

void TFGrid::SetAmountFormat(const QString &name) {
    model_->setFormat(fieldIndex(name), FieldFormat::Amount);
}

// Gives the columns their captions and formats and remembers their type codes. An alias the query
// lacks throws, and the entries before it stay applied.
void TFGrid::ApplyFieldList(const QVector<FieldList> &list) {
    for (const FieldList &f : list) {
        const int i = fieldIndex(f.alias);
        model_->setCaption(i, f.caption);
        ds_->setFieldCaption(f.alias, f.caption);
        // columnKind consults this code before it looks at any data, so filter and search values
        // are typed correctly even in an empty list.
        typeCodes_[i] = f.typeCode;
        switch (f.typeCode) {
        case 4:
            SetAmountFormat(f.alias);
            break;
        case 5:
            SetDateFormat(f.alias);
            break;
        case 6:
            SetTimeFormat(f.alias);
            break;
        case 11:
        case 13:
            model_->setFormat(i, FieldFormat::Clob);
            break;
        default:
            break;
        }
    }
    // Also clears fitPending_, so a fit queued by the opening of the list finds nothing left to
    // do.
    FitColumns();
}

// Makes a waiting fit first, so a caller that reads or changes widths does not have its work
// undone by the queued fit. The const_cast is there because that fit alters the grid behind a
// const getter.
TSMDBGrid *TFGrid::dbGrid() const {
    if (fitPending_)
        const_cast<TFGrid *>(this)->FitColumns();
    return dbGrid_;
}

// A list opened and then given its field list (captions, formats) is fitted once, by the field
// list; otherwise the fit is made before the grid is next used or shown.
void TFGrid::fitLater() {
    if (fitPending_)
        return;
    fitPending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // FitColumns may have run between the request and this call, through dbGrid(), a field
            // list or a reset; a second fit would discard widths set since.
            if (fitPending_)
                FitColumns();
        },
        Qt::QueuedConnection);
}

// The width that shows the column's title and its values in the rows, within the bounds.
int TFGrid::fittedWidth(int column, int firstRow, int lastRow) const {
    const QFontMetrics fm(dbGrid_->font());
    const int padding = 2 * dbGrid_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 8;
    int width = dbGrid_->horizontalHeader()->sectionSizeHint(column);
    // Stops as soon as the upper bound is reached, as longer texts cannot change the result. With
    // lastRow below firstRow the loop does not run and the title alone decides.
    for (int r = firstRow; r <= lastRow && width < MaxColumnWidth; ++r)
        width = std::max(width, fm.horizontalAdvance(model_->index(r, column).data().toString()) +
                                    padding);
    return qBound(MinColumnWidth, width, MaxColumnWidth);
}

void TFGrid::FitColumns() {
    fitPending_ = false;
    // A full fit starts over, so columns the user had sized are fitted again too.
    userSized_.clear();
    // The title and the first rows read, whatever part of the list the window shows yet (before
    // it is shown it shows none); rows read later widen the columns as they come into sight.
    const int rows = std::min(model_->rowCount(), 200);
    const QScopedValueRollback fitting(fitting_, true);
    // An empty list passes -1 as the last row and gets the widths of its titles.
    for (int c = 0; c < model_->columnCount(); ++c)
        dbGrid_->setColumnWidth(c, fittedWidth(c, 0, rows - 1));
}

// Scrolling and fetching send many signals in a row; the flag merges them into one pass, which
// runs when the event loop is reached again.
void TFGrid::widenLater() {
    if (widenPending_)
        return;
    widenPending_ = true;
    QMetaObject::invokeMethod(this, &TFGrid::widenToShownRows, Qt::QueuedConnection);
}

// The rows in sight only: a list of a million rows scrolls at the cost of one screen of them.
void TFGrid::widenToShownRows() {
    widenPending_ = false;
    // A pending full fit will set the widths anyway, and columns widened now would be overwritten
    // by it.
    if (fitPending_ || model_->rowCount() == 0)
        return;
    const int first = std::max(0, dbGrid_->rowAt(0));
    int last = dbGrid_->rowAt(dbGrid_->viewport()->height() - 1);
    // rowAt gives -1 below the last row, which happens when the rows do not fill the view; then
    // the last row of the model is the last one shown.
    if (last < 0)
        last = model_->rowCount() - 1;
    const QScopedValueRollback fitting(fitting_, true);
    for (int c = 0; c < model_->columnCount(); ++c) {
        if (dbGrid_->isColumnHidden(c) || userSized_.contains(c) ||
            dbGrid_->columnWidth(c) >= MaxColumnWidth)
            continue;
        const int width = fittedWidth(c, first, last);
        // Columns only grow here. Narrowing them to the rows in sight would make the widths jump
        // while scrolling.
        if (width > dbGrid_->columnWidth(c))
            dbGrid_->setColumnWidth(c, width);
    }
}

// The two colour columns control how a row looks and are hidden from the user. A missing one is
// passed on as -1. The positions are taken once, so the method must run again after the query's
// fields change.
void TFGrid::DetectRowColors() {
    const int color = ds_ ? ds_->fieldIndex(QStringLiteral("RS_COLOR")) : -1;
    const int background = ds_ ? ds_->fieldIndex(QStringLiteral("RS_BACKGROUND")) : -1;
    HasRowColor = color >= 0;
    HasRowBackground = background >= 0;
    if (HasRowColor)
        dbGrid_->setColumnHidden(color, true);
    if (HasRowBackground)
        dbGrid_->setColumnHidden(background, true);
    model_->setRowColorColumns(color, background);
}

bool TFGrid::isEmpty() const {
    return !ds_ || !ds_->isOpen() || model_->rowCount() == 0;
}

bool TFGrid::CanEditRecord() const {
    return canModify() && !isEmpty();
}

QModelIndex TFGrid::currentIndex() const {
    return dbGrid_->currentIndex();
}

// Falls back to the data set's row when the grid has no current cell, and to 0 when there is none
// there either. 0 is therefore also the answer for an empty list, and callers check isEmpty before
// relying on it.
int TFGrid::currentRow() const {
    const QModelIndex i = currentIndex();
    if (i.isValid())
        return i.row();
    return ds_ ? std::max(ds_->currentRow(), 0) : 0;
}

void TFGrid::setCurrentRow(int row) {
    const QModelIndex cur = currentIndex();
    const QVector<int> cols = visibleColumns();
    // Keeps the current column, so moving between rows does not shift the cell sideways; without a
    // current cell the first visible column is taken.
    const int col = cur.isValid() ? cur.column() : (cols.isEmpty() ? 0 : cols.first());
    dbGrid_->setCurrentIndex(model_->index(row, col));
    // Set directly as well, because the grid sends no row change when it already stands on this
    // row while the data set stands on another.
    if (ds_)
        ds_->setCurrentRow(row);
}

// Returns -1 without a current cell or when its column is hidden; the font and colour commands
// then do nothing.
int TFGrid::selectedColumn() const {
    const QModelIndex i = currentIndex();
    if (i.isValid() && isFieldVisible(i.column()))
        return i.column();
    return -1;
}

// Puts both commands above the first entry of the pop-up menu, for grids with multiple selection
// only. Meant to be called once, as each call inserts another separator.
void TFGrid::AddSelectionItems() {
    if (!dbGrid_->multiSelect())
        return;
    Select_->setShortcut(QKeySequence(QStringLiteral("Ctrl+A")));
    Select_->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    UnSelect_->setShortcut(QKeySequence(QStringLiteral("Ctrl+Alt+A")));
    UnSelect_->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    QAction *first = PMenu_->actions().value(0);
    PMenu_->insertAction(first, Select_);
    PMenu_->insertAction(first, UnSelect_);
    PMenu_->insertSeparator(first);
}

// ---- fetching ----------------------------------------------------------------------------

void TFGrid::AttachFetchPrompt() {
    fetchPrompt_ = true;
    // The cap makes the model stop at the question's count. Once the question has been asked, the
    // stop flag and the answer govern reading instead.
    if (!fetchAsked_)
        model_->setFetchCap(FetchQuestionRows);
}

void TFGrid::showFilterState() {
    filterShown_->setVisible(filter_->active());
    filterClear_->setVisible(filter_->active());
}

void TFGrid::setStatus(const QString &text) {
    statusBar_->showMessage(text);
}

void TFGrid::onRowsFetched() {
    const int n = ds_->fetchedRows();
    if (fetchPrompt_) {
        // Asks when the count passes the limit, not whenever it lies above it: going from 9,900 to
        // 10,100 rows asks, a later step from 10,100 to 10,300 does not. lastFetched_ holds the
        // count of the previous call for this.
        if (!fetchAsked_ && lastFetched_ < FetchQuestionRows && n >= FetchQuestionRows) {
            fetchAsked_ = true;
            pendingAsk_ = true;
            model_->setFetchCap(0);
            // The view fetches while it lays itself out: the question waits for the event loop
            // (a walk over the list asks at once and leaves nothing to ask here), and nothing
            // more is read until it is answered, so that "Нет" keeps the rows asked about.
            model_->setFetchStopped(true);
            QTimer::singleShot(0, this, [this] {
                // A walk through fetchRows may have asked in the meantime; pendingAsk_ is then
                // already false and the user is not asked twice.
                if (pendingAsk_)
                    askFetch();
            });
        }
        setStatus(QStringLiteral("Получено записей: ") + QString::number(n));
    }
    lastFetched_ = n;
}

void TFGrid::askFetch() {
    // Cleared before the box opens: the box runs its own event loop, in which the waiting timer
    // could otherwise put the same question again.
    pendingAsk_ = false;
    const int answer =
        forms::Box(QStringLiteral("Уже получена выборка из ") + QString::number(FetchQuestionRows) +
                       QStringLiteral(" записей.\nПродолжать?"),
                   QStringLiteral("Подтверждение"), forms::BoxYesNoCancel | forms::BoxQuestion);
    if (answer == forms::AnswerYes) {
        model_->setFetchStopped(false);
        return;
    }
    // "Нет" and "Отмена" both stop the reading. They differ for the caller: after "Нет" a walk
    // goes on with the rows received, after "Отмена" fetchAllRows returns false and the command is
    // dropped.
    model_->setFetchStopped(true);
    fetchCancelled_ = answer != forms::AnswerNo; // the closed box counts as "Отмена"
}

// True means the caller may go on, not that every row was read: after "Нет" it is true with a part
// of the list. False comes only from "Отмена" or a closed box during this walk.
bool TFGrid::fetchAllRows() {
    if (!ds_ || !ds_->isOpen())
        return true;
    // Only an answer given during this walk abandons it; after an earlier one the walk goes on
    // over the rows received.
    fetchCancelled_ = false;
    while (!ds_->allFetched() && !model_->fetchStopped()) {
        const int before = ds_->fetchedRows();
        fetchRows(FetchBlockRows);
        // A block that brings no row ends the walk; without this check a data set that neither
        // grows nor reports its end would keep the loop running forever.
        if (ds_->fetchedRows() == before)
            break;
    }
    return !fetchCancelled_;
}

// Reads one block and tells whether more can follow. A question still waiting is asked first,
// because its answer decides whether this block may be read at all.
bool TFGrid::fetchRows(int rows) {
    if (pendingAsk_)
        askFetch();
    if (!ds_ || !ds_->isOpen() || ds_->allFetched() || model_->fetchStopped())
        return false;
    // Reading stops at the question's count until the question is answered.
    const int fetched = ds_->fetchedRows();
    // With 9,800 rows received and 500 asked for, only 200 are read, so the question appears at
    // exactly 10,000. Once it has been asked the block size is used as given.
    if (fetchPrompt_ && !fetchAsked_ && fetched < FetchQuestionRows)
        rows = std::min(rows, FetchQuestionRows - fetched);
    ds_->fetchMore(rows);
    // The fetch may have reached the limit just now; asking here, not from the timer, lets the
    // return value already reflect the answer.
    if (pendingAsk_)
        askFetch();
    return !ds_->allFetched() && !model_->fetchStopped();
}

void TFGrid::goToLastRow() {
    // When the user cancels the reading, the current row stays where it was.
    if (!fetchAllRows() || isEmpty())
        return;
    setCurrentRow(model_->rowCount() - 1);
    dbGrid_->scrollTo(currentIndex());
}

// ---- typed values -------------------------------------------------------------------------

TFGrid::ColumnKind TFGrid::columnKind(int column) const {
    // The code from the field list wins. Only a column without one, or with code 0, is judged by
    // its data; codes not named here count as text.
    switch (typeCodes_.value(column, 0)) {
    case 2:
        return ColumnKind::Integer;
    case 4:
    case 7:
        return ColumnKind::Float;
    case 5:
    case 6:
    case 9:
    case 10:
        return ColumnKind::DateTime;
    case 0:
        break;
    default:
        return ColumnKind::Text;
    }
    if (!ds_ || !ds_->isOpen())
        return ColumnKind::Text;
    // Looks at no more than 200 rows, and the first value that is not null decides. A column with
    // nothing but nulls there counts as text.
    const int rows = std::min(ds_->fetchedRows(), 200);
    for (int r = 0; r < rows; ++r) {
        const QVariant v = ds_->value(r, column);
        if (v.isNull())
            continue;
        switch (v.metaType().id()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
            return ColumnKind::Integer;
        case QMetaType::Double:
        case QMetaType::Float:
            return ColumnKind::Float;
        case QMetaType::QDate:
        case QMetaType::QDateTime:
        case QMetaType::QTime:
            return ColumnKind::DateTime;
        default:
            return ColumnKind::Text;
        }
    }
    return ColumnKind::Text;
}

// Turns typed text into a value of the column's kind. Text that does not fit comes back as it was
// entered, untrimmed, so callers must be ready for a string even in a number or date column.
QVariant TFGrid::typedValue(int column, const QString &text) const {
    QString t = text.trimmed();
    // The non-breaking space serves as thousands separator in formatted numbers and has to go
    // before parsing, as in values copied from the grid.
    t.remove(QChar(0x00A0));
    switch (columnKind(column)) {
    case ColumnKind::Integer:
    case ColumnKind::Float: {
        QString n = t;
        n.remove(QLatin1Char(' ')).replace(QLatin1Char(','), QLatin1Char('.'));
        bool ok = false;
        // Whole numbers are tried first, to keep long ids exact, and then a double: "1 234,50"
        // becomes "1234.50" and gives 1234.5. The result follows the text, so "12" gives an
        // integer in a Float column too.
        const qint64 i = n.toLongLong(&ok);
        if (ok)
            return i;
        const double d = n.toDouble(&ok);
        if (ok)
            return d;
        break;
    }
    case ColumnKind::DateTime: {
        static const char *const formats[] = {"dd.MM.yyyy hh:mm:ss", "dd.MM.yyyy hh:mm",
                                              "yyyy-MM-dd hh:mm:ss", "yyyy-MM-ddThh:mm:ss",
                                              "yyyy-MM-dd hh:mm"};
        for (const char *f : formats) {
            const QDateTime dt = QDateTime::fromString(t, QString::fromLatin1(f));
            if (dt.isValid())
                return dt;
        }
        // Reached only when no format with a time matched. The result is a QDate, so a caller can
        // tell a whole day from a moment.
        for (const char *f : {"dd.MM.yyyy", "yyyy-MM-dd", "dd.MM.yy", "dd/MM/yyyy"}) {
            const QDate d = QDate::fromString(t, QString::fromLatin1(f));
            if (d.isValid())
                return d;
        }
        break;
    }
    case ColumnKind::Text:
        break;
    }
    return text;
}

// ---- commands -----------------------------------------------------------------------------

void TFGrid::RefrechExecute() {
    // A list left closed by a failed read (the server away) opens again.
    if (!ds_ || (!ds_->isOpen() && ds_->sql().trimmed().isEmpty()))
        return;
    // Marks belong to rows of the old result; after the refresh the same positions may hold other
    // records.
    dbGrid_->clearMarks();
    ds_->refresh();
}

// Refreshes at once or, while the list is busy or a modal window is open, owes one refresh and
// waits for the window to be activated. Several requests in the meantime still lead to a single
// refresh.
void TFGrid::refreshWhenFree() {
    if (!Busy && !QApplication::activeModalWidget()) {
        refreshOwed_ = false;
        execute(Refrech_);
        return;
    }
    if (!refreshOwed_)
        window()->installEventFilter(this);
    refreshOwed_ = true;
}

bool TFGrid::eventFilter(QObject *watched, QEvent *event) {
    if (refreshOwed_ && watched == window() && event->type() == QEvent::WindowActivate && !Busy &&
        !QApplication::activeModalWidget()) {
        // The filter and the flag are taken back before the refresh, since a box shown by it can
        // activate the window again and would start a second one.
        window()->removeEventFilter(this);
        refreshOwed_ = false;
        execute(Refrech_);
    }
    // The event is passed on in any case; the list only watches the window's activation and does
    // not consume it.
    return QWidget::eventFilter(watched, event);
}

void TFGrid::DeletteExecute() {
    if (isEmpty() || !canModify())
        return;
    if (forms::Box(QStringLiteral("Удалить запись?"), QStringLiteral("Подтверждение"),
                   forms::BoxOkCancel | forms::BoxQuestion) != forms::AnswerOk)
        return;
    // DeleteCurrentRecord works on the data set's own row, so this is set to the row the user sees
    // before anything is deleted.
    ds_->setCurrentRow(currentRow());
    try {
        DeleteCurrentRecord(*ds_, deleteTarget_);
    } catch (const std::exception &e) {
        const QString message = forms::RefusalText(e);
        LogMessage(QStringLiteral("Удаление записи: ") + message);
        forms::ShowError(message);
        return;
    }
    // Reached only after a successful delete. A refused one returns above and leaves the list, its
    // rows and its position as they were.
    ds_->refresh();
}

void TFGrid::FontExecute() {
    const int column = selectedColumn();
    if (column < 0)
        return;
    bool ok = false;
    const QFont f = QFontDialog::getFont(&ok, model_->columnFont(column), this);
    if (ok)
        model_->setColumnFont(column, f);
}

void TFGrid::ColorExecute() {
    const int column = selectedColumn();
    if (column < 0)
        return;
    const QColor c = QColorDialog::getColor(model_->columnColor(column), this);
    if (c.isValid())
        model_->setColumnColor(column, c);
}

void TFGrid::SelectExecute() {
    if (isEmpty())
        return;
    // Remembered because reading the remaining rows and selecting them may move the current row.
    const int row = currentRow();
    if (!fetchAllRows())
        return;
    dbGrid_->selectAll();
    setCurrentRow(row);
    // Setting the current cell can replace the selection with that one row, so all rows are
    // selected again afterwards.
    dbGrid_->selectAll();
}

// Clears the marks but keeps the user's place. NoUpdate moves the current cell without selecting
// it, so no row is marked again.
void TFGrid::UnSelectExecute() {
    const int row = currentRow();
    dbGrid_->clearMarks();
    if (!isEmpty())
        dbGrid_->selectionModel()->setCurrentIndex(
            model_->index(row, std::max(0, selectedColumn())), QItemSelectionModel::NoUpdate);
}

// The column whose sum is counted: the selected one if it is formatted as an amount, else the
// first visible amount column from the left. -1 means that rows are counted without a sum.
int TFGrid::amountColumn() const {
    const int selected = selectedColumn();
    if (selected >= 0 && model_->format(selected) == FieldFormat::Amount)
        return selected;
    for (int c : visibleColumns())
        if (model_->format(c) == FieldFormat::Amount)
            return c;
    return -1;
}

void TFGrid::CalcRecordExecute() {
    if (!ds_ || !ds_->isOpen())
        return;
    // Without a pool that can log on, the count runs here and blocks the window until it is done;
    // otherwise the worker does the long part.
    if (!pool_ || !pool_->hasLogon()) {
        const CountsAndSums r = countRecords();
        ShowCountAndSum(r.countAll, r.sumAll, r.countMarked, r.sumMarked, r.countBefore,
                        r.sumBefore);
        return;
    }
    // The rows before the current one and the marked rows are summed here, all rows on a
    // worker session; Stop cancels the count.
    const int amount = amountColumn();
    CountsAndSums local =
        CountListRows(*ds_, amount, {}, isEmpty() ? 0 : currentRow(), dbGrid_->markedRows(), false);
    // Owner of the two connections below. Whichever signal comes first deletes it and so removes
    // both, so the next count does not trigger the slots of this one.
    auto *context = new QObject(this);
    connect(ds_, &db::DataSet::countReady, context,
            [this, context, local](qint64 rows, double sum) mutable {
                context->deleteLater();
                counting_ = false;
                setStatus(QString());
                updateActions();
                local.countAll = rows;
                local.sumAll = sum;
                emit countsReady(local);
                ShowCountAndSum(local.countAll, local.sumAll, local.countMarked, local.sumMarked,
                                local.countBefore, local.sumBefore);
            });
    connect(ds_, &db::DataSet::countFailed, context, [this, context](const QString &message) {
        context->deleteLater();
        // stopWork clears counting_ before it cancels, so a failure that arrives with the flag
        // already down was caused by the user and gets only the status text, no error box.
        const bool stopped = !counting_;
        counting_ = false;
        setStatus(message);
        updateActions();
        if (!stopped)
            forms::ShowError(message);
    });
    try {
        ds_->countInBackground(*pool_, amount >= 0 ? fieldName(amount) : QString());
    } catch (const std::exception &e) {
        // The count did not start, so no signal will come to release the connections; they are
        // removed here.
        delete context;
        forms::ShowError(e);
        return;
    }
    counting_ = true;
    setStatus(QStringLiteral("Подсчёт записей..."));
    updateActions();
}

// Ends a running search and a running count. The flag must fall before cancelCount, because the
// countFailed slot uses it to tell a stop from an error.
void TFGrid::stopWork() {
    search_->cancel();
    if (counting_ && ds_) {
        counting_ = false;
        ds_->cancelCount();
    }
}

// The same figures as CalcRecordExecute, worked out before the call returns. A closed list gives
// an empty result.
CountsAndSums TFGrid::countRecords() {
    if (!ds_ || !ds_->isOpen())
        return {};
    const int amount = amountColumn();
    return CountListRows(*ds_, amount, amount >= 0 ? fieldName(amount) : QString(),
                         isEmpty() ? 0 : currentRow(), dbGrid_->markedRows());
}

void TFGrid::ExpXMLExecute() {
    if (!ds_ || !ds_->isOpen())
        return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The destructor puts the cursor back on every way out, including the early return and an
    // exception from the export.
    struct CursorBack {
        ~CursorBack() { QApplication::restoreOverrideCursor(); }
    } back;
    if (!fetchAllRows())
        return;
    QVector<ExportColumn> cols;
    // The sheet gets the visible columns in their order on screen, under the captions the user
    // sees.
    for (int c : visibleColumns())
        cols.append({c, displayLabel(c), columnKind(c) == ColumnKind::Float,
                     model_->format(c) == FieldFormat::Amount ? 2 : -1});
    // The export gets two readers for a cell: the raw value from the data set and the text as the
    // grid displays it. An empty file name means there is nothing to open.
    const QString file = ExportGridToSpreadsheet(
        cols, model_->rowCount(), [this](int row, int column) { return ds_->value(row, column); },
        [this](int row, int column) {
            return model_->index(row, column).data(Qt::DisplayRole).toString();
        });
    if (!file.isEmpty())
        OpenSpreadsheet(file);
}

// ---- auto refresh -------------------------------------------------------------------------

void TFGrid::LoadAutoRefresh() {
    // Kept below the list's own settings key, so SettingsKey must be set first, as LoadLayout
    // does.
    autoRefresh_->load(SettingsKey + QStringLiteral("\\AutoRefr"));
}

void TFGrid::SaveAutoRefresh() {
    autoRefresh_->save(SettingsKey + QStringLiteral("\\AutoRefr"));
}

// ---- layout -------------------------------------------------------------------------------

void TFGrid::LoadLayout(const QString &key) {
    // Remembered for the later calls: SaveLayout, the tool bars and the auto refresh all build
    // their keys from it.
    SettingsKey = key;
    LoadGridColumns(this, key);
}

void TFGrid::SaveLayout() {
    // Writes under the key LoadLayout was given. The filter dialog's layout is saved along with
    // the columns.
    SaveGridColumns(this, SettingsKey);
    filter_->saveDialogLayout();
}

void TFGrid::LoadToolbars() {
    // Bars added by showBand should be in place before this call, so that their stored positions
    // find a band to apply to.
    LoadGridBands(this, SettingsKey + QStringLiteral("\\CoolBar"));
}

void TFGrid::SaveToolbars() {
    SaveGridBands(this, SettingsKey + QStringLiteral("\\CoolBar"));
}
