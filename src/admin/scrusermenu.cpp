// The menu editor of lists, cards and reference books: listing, adding, editing, deleting and
// ordering the items of one context, form and owner.
#include "scrusermenu.h"

#include "admin.h"
#include "core/core.h"
#include "db/query.h"
#include "db/session.h"
#include "editmenu.h"

#include <QAction>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QTableWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

const QString LayoutKey = QStringLiteral("frMenu");

QString lit(const char *text) {
    return QString::fromUtf8(text);
}

} // namespace

QString MenuContextCaption(int context, int formId) {
    const QString id = QString::number(formId);
    switch (context) {
    case MenuMain:
        return lit(": Главное меню");
    case MenuDocList:
        return formId ? lit(": Список документов, Id ") + id : lit(": Общий список документов");
    case MenuPayPanel:
        return formId ? lit(": Панель платежа, форма ") + id : lit(": Панель платежа, все формы");
    case MenuExtPanel:
        return formId ? lit(": Панель расширения платежа, форма ") + id
                      : lit(": Панель расширения платежа, все формы");
    case MenuListCard:
        return formId ? lit(": Платеж, открытый из списка документов, Id ") + id
                      : lit(": Платеж, открытый с общего списка документов");
    case MenuBookList:
        return lit(": Список справочника ") + id;
    case MenuBookPanel:
        return lit(": Панель справочника ") + id;
    default:
        return QString();
    }
}

void WriteMenuOrder(db::Session &s, const QString &table, qint64 movedId, qint64 moved,
                    qint64 neighbourId, qint64 neighbour) {
    CommitAlone(s, [&](db::Session &on) {
        db::Query q(on, QStringLiteral("update %1.%2 set NUM = :NUM where ID_%2 = :ID")
                            .arg(on.schema(), table));
        q.bind(QStringLiteral("NUM"), neighbour);
        q.bind(QStringLiteral("ID"), neighbourId);
        q.execute();
        q.bind(QStringLiteral("NUM"), moved);
        q.bind(QStringLiteral("ID"), movedId);
        q.execute();
    });
}

int ShowMenuRows(QTableWidget *grid, const db::ResultSet &rows,
                 const QList<std::pair<QString, QString>> &shown, qint64 selectId) {
    grid->clear();
    grid->setColumnCount(int(shown.size()));
    grid->setRowCount(int(rows.rows.size()));
    for (int c = 0; c < shown.size(); ++c) {
        auto *head = new QTableWidgetItem(shown[c].second);
        head->setData(TableViewLayoutGrid::FieldNameRole, shown[c].first);
        grid->setHorizontalHeaderItem(c, head);
        const int at = rows.column(shown[c].first);
        for (int r = 0; r < rows.rows.size(); ++r)
            grid->setItem(r, c, new QTableWidgetItem(rows.rows[r].value(at).toString()));
    }
    const int idCol = rows.column(QStringLiteral("ID_NMENU"));
    for (int r = 0; r < rows.rows.size() && selectId != 0 && idCol >= 0; ++r)
        if (rows.rows[r][idCol].toLongLong() == selectId)
            return r;
    return rows.rows.isEmpty() ? -1 : 0;
}

void DeleteMenuItem(db::Session &s, qint64 id) {
    CommitAlone(s, [&](db::Session &on) {
        db::Query q(on);
        for (const char *table : {"NMENU_PARAMLIST", "NMENU"}) {
            q.setSql(QStringLiteral("delete from %1.%2 where ID_NMENU = :ID")
                         .arg(on.schema(), QLatin1String(table)));
            q.bind(QStringLiteral("ID"), id);
            q.execute();
        }
    });
}

TscrUserMenu::TscrUserMenu(int context, int formId, int ownerId)
    : QDialog(nullptr), context_(context), formId_(formId), ownerId_(ownerId) {
    setObjectName(LayoutKey);
    setWindowTitle(lit("Настройка меню") + MenuContextCaption(context, formId));
    const QString S = DM->OSMain.schema();
    sql_ = QStringLiteral("select t.*, sm.TEXT as SM8TEXT, sf.TEXT as SF8TEXT, sr.TEXT as SR8TEXT, "
                          "sk.TEXT as SK8TEXT from %1.NMENU t join %1.SMENU sm on t.ID_SMENU = "
                          "sm.ID_SMENU left join %1.FORM sf on t.ID_FORMSPR = sf.ID_FORM left join "
                          "%1.SRIGHT sr on t.ID_SRIGHT = sr.ID_SRIGHT left join %1.SKEY sk on "
                          "t.ID_SKEY = sk.ID_SKEY where t.TYPE = :TP AND COALESCE(t.%2, 0) = :FRM")
               .arg(S, context == MenuBookList || context == MenuBookPanel
                           ? QStringLiteral("ID_FORM")
                           : QStringLiteral("ID_NFORM"));
    if (ownerId != 0)
        sql_ += QStringLiteral(" AND t.ID_NMENUOWNER = :GRID");
    sql_ += QStringLiteral(" order by t.NUM, t.ID_NMENU");

    auto *layout = new QVBoxLayout(this);
    auto *bar = new QToolBar(this);
    layout->addWidget(bar);
    grid_ = new QTableWidget(this);
    grid_->setObjectName(QStringLiteral("FGrid1"));
    grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid_->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid_->setSelectionMode(QAbstractItemView::SingleSelection);
    grid_->verticalHeader()->hide();
    grid_->setContextMenuPolicy(Qt::ActionsContextMenu);
    layout->addWidget(grid_);

    actAdd = new QAction(lit("&Добавить"), this);
    actEdit = new QAction(lit("&Редактировать"), this);
    actDelete = new QAction(lit("&Удалить"), this);
    actUp = new QAction(lit("&Переместить вверх"), this);
    actDown = new QAction(lit("П&ереместить вниз"), this);
    for (QAction *a : {actAdd, actEdit, actDelete})
        bar->addAction(a);
    bar->addSeparator();
    btUp = new QToolButton(bar);
    btUp->setDefaultAction(actUp);
    btDown = new QToolButton(bar);
    btDown->setDefaultAction(actDown);
    bar->addWidget(btUp);
    bar->addWidget(btDown);
    grid_->addActions({actAdd, actEdit, actDelete});
    auto *sep = new QAction(this);
    sep->setSeparator(true);
    grid_->addActions({sep, actUp, actDown});

    connect(actAdd, &QAction::triggered, this, [this] { AddExecute(); });
    connect(actEdit, &QAction::triggered, this, [this] { EditExecute(); });
    connect(actDelete, &QAction::triggered, this, [this] { DeleteExecute(); });
    connect(actUp, &QAction::triggered, this, [this] { MoveUp(); });
    connect(actDown, &QAction::triggered, this, [this] { MoveDown(); });
    connect(grid_, &QTableWidget::cellDoubleClicked, this, [this] { EditExecute(); });
    connect(grid_, &QTableWidget::currentCellChanged, this, [this] { updateMoves(); });
    // Holding the left button on a move button repeats the move every 200 ms.
    repeat_.setInterval(200);
    connect(&repeat_, &QTimer::timeout, this, [this] { move(repeatStep_); });
    btUp->installEventFilter(this);
    btDown->installEventFilter(this);

    refresh();
    TableViewLayoutGrid layoutGrid(grid_);
    LoadGridLayout(layoutGrid, LayoutKey);
}

TscrUserMenu::~TscrUserMenu() {
    TableViewLayoutGrid layoutGrid(grid_);
    SaveGridLayout(layoutGrid, LayoutKey);
    SaveFormPlacement(this, LayoutKey);
}

void TscrUserMenu::refresh(qint64 selectId) {
    db::Query q(DM->OSMain, sql_);
    q.bind(QStringLiteral("TP"), context_);
    q.bind(QStringLiteral("FRM"), formId_);
    if (ownerId_ != 0)
        q.bind(QStringLiteral("GRID"), ownerId_);
    q.execute();
    items_ = db::resultSetOf(q);
    const int row = ShowMenuRows(grid_, items_,
                                 {{QStringLiteral("MAINNAME"), lit("Пункт главного меню")},
                                  {QStringLiteral("MENUNAME"), lit("Пункт меню")},
                                  {QStringLiteral("SM8TEXT"), lit("Действие")},
                                  {QStringLiteral("SF8TEXT"), lit("Справочник")},
                                  {QStringLiteral("SR8TEXT"), lit("Полномочие")},
                                  {QStringLiteral("SK8TEXT"), lit("Горячая клавиша")},
                                  {QStringLiteral("NUM"), lit("Порядок")}},
                                 selectId);
    setCurrentRow(row);
    updateMoves();
}

int TscrUserMenu::currentRow() const {
    return grid_->currentRow();
}

void TscrUserMenu::setCurrentRow(int row) {
    if (row >= 0)
        grid_->setCurrentCell(row, 0);
    updateMoves();
}

qint64 TscrUserMenu::currentId() const {
    const int row = currentRow();
    if (row < 0 || row >= items_.rows.size())
        return 0;
    return items_.rows[row][items_.column(QStringLiteral("ID_NMENU"))].toLongLong();
}

void TscrUserMenu::updateMoves() {
    const int row = currentRow();
    actUp->setEnabled(row > 0);
    actDown->setEnabled(row >= 0 && row < items_.rows.size() - 1);
    if ((repeatStep_ < 0 && !actUp->isEnabled()) || (repeatStep_ > 0 && !actDown->isEnabled())) {
        repeat_.stop();
        repeatStep_ = 0;
    }
}

QVariantMap TscrUserMenu::newItem() {
    const qint64 id = NextMenuKey(DM->OSMain, QStringLiteral("NMENU"));
    QVariantMap item{{QStringLiteral("ID_NMENU"), id},
                     {QStringLiteral("TYPE"), context_},
                     {QStringLiteral("NUM"), id}};
    if (formId_ != 0)
        item.insert(context_ == MenuBookList || context_ == MenuBookPanel
                        ? QStringLiteral("ID_FORM")
                        : QStringLiteral("ID_NFORM"),
                    formId_);
    if (ownerId_ != 0)
        item.insert(QStringLiteral("ID_NMENUOWNER"), ownerId_);
    return item;
}

int TscrUserMenu::edit(QVariantMap &item, bool isNew) {
    if (runEditor)
        return runEditor(this, item, isNew);
    TfrmEditMenu editor(this, item, isNew, formId_, context_);
    return editor.exec();
}

void TscrUserMenu::AddExecute() {
    try {
        QVariantMap item = newItem();
        if (edit(item, true) == QDialog::Accepted)
            refresh(item.value(QStringLiteral("ID_NMENU")).toLongLong());
    } catch (const std::exception &e) {
        MessageOrLog(ExceptionText(e), lit("Ошибка"), MbIconError);
    }
}

void TscrUserMenu::EditExecute() {
    const qint64 id = currentId();
    if (id == 0)
        return;
    try {
        QVariantMap item = ReadMenuItem(DM->OSMain, id);
        if (item.isEmpty())
            return refresh();
        if (edit(item, false) == QDialog::Accepted)
            refresh(id);
    } catch (const std::exception &e) {
        MessageOrLog(ExceptionText(e), lit("Ошибка"), MbIconError);
    }
}

void TscrUserMenu::DeleteExecute() {
    const qint64 id = currentId();
    if (id == 0 || !ConfirmYesNo(lit("Удалить запись?")))
        return;
    try {
        DeleteMenuItem(DM->OSMain, id);
        refresh();
    } catch (const std::exception &e) {
        MessageOrLog(ExceptionText(e), lit("Ошибка"), MbIconError);
    }
}

void TscrUserMenu::move(int step) {
    const int row = currentRow();
    const int other = row + step;
    if (row < 0 || other < 0 || other >= items_.rows.size())
        return updateMoves();
    const int idCol = items_.column(QStringLiteral("ID_NMENU")),
              numCol = items_.column(QStringLiteral("NUM"));
    const qint64 x = items_.rows[other][numCol].toLongLong();
    const qint64 movedId = items_.rows[row][idCol].toLongLong();
    try {
        // Up: the neighbour takes x + 1 and the moved row x; down: x - 1 and x.
        WriteMenuOrder(DM->OSMain, QStringLiteral("NMENU"), movedId, x,
                       items_.rows[other][idCol].toLongLong(), step < 0 ? x + 1 : x - 1);
        refresh(movedId);
    } catch (const std::exception &e) {
        repeat_.stop();
        MessageOrLog(ExceptionText(e), lit("Ошибка"), MbIconError);
    }
}

void TscrUserMenu::MoveUp() {
    move(-1);
}

void TscrUserMenu::MoveDown() {
    move(1);
}

bool TscrUserMenu::eventFilter(QObject *watched, QEvent *event) {
    if (watched == btUp || watched == btDown) {
        auto *m = static_cast<QMouseEvent *>(event);
        if (event->type() == QEvent::MouseButtonPress && m->button() == Qt::LeftButton) {
            repeatStep_ = watched == btUp ? -1 : 1;
            repeat_.start();
        } else if (event->type() == QEvent::MouseButtonRelease) {
            repeat_.stop();
            repeatStep_ = 0;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TscrUserMenu::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Insert) {
        AddExecute();
        return;
    }
    QDialog::keyPressEvent(event);
}

void ShowMenuItemsEditor(int context, int formId, int ownerId) {
    TscrUserMenu window(context, formId, ownerId);
    LoadFormPlacement(&window, LayoutKey);
    window.exec();
}
