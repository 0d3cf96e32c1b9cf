// The menu editor of lists, cards and reference books: listing, adding, editing, deleting and
// ordering the items of one context, form and owner.
#include "scrusermenu.h"

#include "admin.h"
#include "core/core.h"
#include "db/dataset.h"
#include "db/query.h"
#include "db/session.h"
#include "db/unitrule.h"
#include "editmenu.h"
#include "forms/forms.h"

#include <QAction>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QToolBar>
#include <QVBoxLayout>

namespace {

// Shows the menu items of one context, form and owner in a grid and writes their changed order to
// the database. The constructor builds the query and wires the grid's commands; each command
// writes first, then calls refresh(), which rereads the list and selects an item by its key, since
// row numbers shift. Every reread ends in updateMoves(), which also halts the repeat timer of a
// held move button. The grid layout and window placement share this one key.
const QString LayoutKey = QStringLiteral("frMenu");

// Takes a pointer, which QStringLiteral cannot, so the captions looped over in the constructor can
// pass through it too.
QString lit(const char *text) {
    return QString::fromUtf8(text);
}

} // namespace

// Form 0 stands for the items shared by all forms and gets its own wording, except in the two book
// contexts, which append the number as it is. A context not listed adds nothing to the title.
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
    // Both updates must run on the session handed to the lambda, not on s, to belong to the
    // transaction CommitAlone commits.
    CommitAlone(s, [&](db::Session &on) {
        // The table name also forms the key column: NMENU gives ID_NMENU. The one statement is run
        // twice with new values bound.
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

TscrUserMenu::TscrUserMenu(int context, int formId, int ownerId)
    : QDialog(nullptr), context_(context), formId_(formId), ownerId_(ownerId) {
    setObjectName(LayoutKey);
    setWindowTitle(lit("Настройка меню") + MenuContextCaption(context, formId));
    db::Session &s = DM->OSMain;
    // SMENU is an inner join, so an item without a matching action is not listed; form, right and
    // key are optional. COALESCE lets form 0 find rows with a null form column, the column
    // newItem() leaves out for form 0.
    QString sql =
        QStringLiteral("select t.*, sm.TEXT as SM8TEXT, sf.TEXT as SF8TEXT, sr.TEXT as SR8TEXT, "
                       "sk.TEXT as SK8TEXT from %1.NMENU t join %1.SMENU sm on t.ID_SMENU = "
                       "sm.ID_SMENU left join %1.FORM sf on t.ID_FORMSPR = sf.ID_FORM left join "
                       "%1.SRIGHT sr on t.ID_SRIGHT = sr.ID_SRIGHT left join %1.SKEY sk on "
                       "t.ID_SKEY = sk.ID_SKEY where t.TYPE = :TP AND COALESCE(t.%2, 0) = :FRM")
            .arg(s.schema(), context == MenuBookList || context == MenuBookPanel
                                 ? QStringLiteral("ID_FORM")
                                 : QStringLiteral("ID_NFORM"));
    // Owner 0 adds no condition, so items are then listed whatever their owner. The GRID parameter
    // is bound below under the same test, as the placeholder exists only then.
    if (ownerId != 0)
        sql += QStringLiteral(" AND t.ID_NMENUOWNER = :GRID");
    // The key breaks ties between equal NUM values, which moves can produce, and keeps the order
    // of such rows steady.
    sql += QStringLiteral("\n") + FilterSlotLine() +
           QStringLiteral("order by /*STARTORDERHINT*//*FINISHORDERHINT*/ t.NUM, t.ID_NMENU");
    ODSet = new db::DataSet(s, this);
    ODSet->setSql(sql);
    ODSet->setUpdateTable(QStringLiteral("NMENU"), QStringLiteral("ID_NMENU"));
    ODSet->params().bind(QStringLiteral("TP"), context_);
    ODSet->params().bind(QStringLiteral("FRM"), formId_);
    if (ownerId_ != 0)
        ODSet->params().bind(QStringLiteral("GRID"), ownerId_);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    FGrid1 = new TFGrid(this);
    FGrid1->setObjectName(QStringLiteral("FGrid1"));
    layout->addWidget(FGrid1);
    FGrid1->setDataSet(ODSet);
    FGrid1->setUpdateTable(QStringLiteral("NMENU"), QStringLiteral("ID_NMENU"));
    FGrid1->showBand(FGrid1->TBOrder());
    FGrid1->setHandler(FGrid1->New(), [this] { AddExecute(); });
    FGrid1->setHandler(FGrid1->Edit(), [this] { EditExecute(); });
    FGrid1->setHandler(FGrid1->Refrech(), [this] { refresh(currentId()); });
    FGrid1->setHandler(FGrid1->OrderUp(), [this] { MoveUp(); });
    FGrid1->setHandler(FGrid1->OrderDown(), [this] { MoveDown(); });
    // Must be set before the selection signal is connected: updateMoves() dereferences both
    // actions.
    actUp = FGrid1->OrderUp();
    actDown = FGrid1->OrderDown();
    FGrid1->PMenu()->addSeparator();
    FGrid1->PMenu()->addAction(actUp);
    FGrid1->PMenu()->addAction(actDown);
    connect(FGrid1->dbGrid()->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this] { updateMoves(); });

    // Holding the left button on a move button repeats the move every 200 ms.
    repeat_.setInterval(200);
    connect(&repeat_, &QTimer::timeout, this, [this] { move(repeatStep_); });
    btUp = FGrid1->TBOrder()->widgetForAction(actUp);
    btDown = FGrid1->TBOrder()->widgetForAction(actDown);
    // widgetForAction() gives null for an action without a widget on the toolbar; the commands
    // then work without the repeat.
    for (QWidget *b : {btUp, btDown})
        if (b)
            b->installEventFilter(this);

    refresh();
    FGrid1->HideAllFields();
    for (const auto &[name, caption] : {std::pair{"MAINNAME", "Пункт главного меню"},
                                        {"MENUNAME", "Пункт меню"},
                                        {"SM8TEXT", "Действие"},
                                        {"SF8TEXT", "Справочник"},
                                        {"SR8TEXT", "Полномочие"},
                                        {"SK8TEXT", "Горячая клавиша"},
                                        {"NUM", "Порядок"}})
        FGrid1->ShowField(QLatin1String(name), lit(caption));
    // Comes after the default columns are shown, so that a saved layout is applied on top of them.
    FGrid1->LoadLayout(LayoutKey);
    FGrid1->LoadToolbars();
    updateMoves();
}

// The grid is a child widget, destroyed only after this body, so its state can still be read here.
TscrUserMenu::~TscrUserMenu() {
    FGrid1->SaveLayout();
    FGrid1->SaveToolbars();
    SaveFormPlacement(this, LayoutKey);
}

void TscrUserMenu::refresh(qint64 selectId) {
    if (ODSet->isOpen())
        ODSet->refresh();
    else
        ODSet->open();
    // An empty list gives -1, which setCurrentRow() does not pass to the grid.
    int row = ODSet->fetchedRows() > 0 ? 0 : -1;
    if (selectId != 0 && ODSet->locate(QStringLiteral("ID_NMENU"), selectId))
        row = ODSet->currentRow();
    setCurrentRow(row);
}

int TscrUserMenu::currentRow() const {
    return FGrid1->currentRow();
}

void TscrUserMenu::setCurrentRow(int row) {
    if (row >= 0)
        FGrid1->setCurrentRow(row);
    // Called even when the row stays the same: selecting the current row again emits no change
    // signal, yet its neighbours may differ after a reread.
    updateMoves();
}

// Gives 0 when no row is current, which the callers take as no item.
qint64 TscrUserMenu::currentId() const {
    const int row = currentRow();
    if (row < 0 || row >= ODSet->fetchedRows())
        return 0;
    return ODSet->value(row, ODSet->fieldIndex(QStringLiteral("ID_NMENU"))).toLongLong();
}

// The last fetched row is the end only once everything is fetched. With 50 rows fetched and more
// waiting, row 49 is not the end, and move() fetches further.
bool TscrUserMenu::atEnd(int row) const {
    return row >= ODSet->fetchedRows() - 1 && ODSet->allFetched();
}

void TscrUserMenu::updateMoves() {
    FGrid1->updateActions();
    // Stops a held button once its direction is disabled, for example when the item has reached
    // the top.
    if ((repeatStep_ < 0 && !actUp->isEnabled()) || (repeatStep_ > 0 && !actDown->isEnabled())) {
        repeat_.stop();
        repeatStep_ = 0;
    }
}

QVariantMap TscrUserMenu::newItem() {
    const qint64 id = NextMenuKey(DM->OSMain, QStringLiteral("NMENU"));
    // NUM starts as the item's own key, so new items do not start with equal numbers.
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
        // The key is read back from the item, which the editor receives by reference and may
        // change.
        if (edit(item, true) == QDialog::Accepted)
            refresh(item.value(QStringLiteral("ID_NMENU")).toLongLong());
    } catch (const std::exception &e) {
        MessageOrLog(forms::RefusalText(e), lit("Ошибка"), MbIconError);
    }
}

void TscrUserMenu::EditExecute() {
    const qint64 id = currentId();
    if (id == 0)
        return;
    try {
        // Read afresh by key rather than taken from the grid. An empty result means the item is
        // gone, so the list is reread instead of opening the editor.
        QVariantMap item = ReadMenuItem(DM->OSMain, id);
        if (item.isEmpty())
            return refresh();
        if (edit(item, false) == QDialog::Accepted)
            refresh(id);
    } catch (const std::exception &e) {
        MessageOrLog(forms::RefusalText(e), lit("Ошибка"), MbIconError);
    }
}

void TscrUserMenu::move(int step) {
    const int row = currentRow();
    const int other = row + step;
    if (row < 0 || other < 0 || (step > 0 && atEnd(row)))
        return updateMoves();
    if (other >= ODSet->fetchedRows())
        ODSet->fetchMore();
    const int idCol = ODSet->fieldIndex(QStringLiteral("ID_NMENU")),
              numCol = ODSet->fieldIndex(QStringLiteral("NUM"));
    // The neighbour's NUM is the base for both writes, so gaps do not matter: with 10 and 40,
    // moving the first down gives it 40 and the neighbour 39; moving the second up gives it 10 and
    // the neighbour 11.
    const qint64 x = ODSet->value(other, numCol).toLongLong();
    const qint64 movedId = ODSet->value(row, idCol).toLongLong();
    try {
        // Up: the neighbour takes x + 1 and the moved row x; down: x - 1 and x.
        const db::ActingFor acting(this);
        WriteMenuOrder(DM->OSMain, QStringLiteral("NMENU"), movedId, x,
                       ODSet->value(other, idCol).toLongLong(), step < 0 ? x + 1 : x - 1);
        // Selecting the moved item again lets the next timer tick carry the same item further.
        refresh(movedId);
    } catch (const std::exception &e) {
        // Stopped before the message, whose event loop would otherwise let the timer go on moving
        // rows behind it.
        repeat_.stop();
        MessageOrLog(forms::RefusalText(e), lit("Ошибка"), MbIconError);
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
        if (event->type() == QEvent::MouseButtonPress &&
            static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
            // Only the direction is noted here; the first repeated move comes after 200 ms. The
            // event still reaches the button, so a short click works through its own action.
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
    // Placement is loaded before the modal run and saved by the destructor when the window leaves
    // scope.
    TscrUserMenu window(context, formId, ownerId);
    LoadFormPlacement(&window, LayoutKey);
    window.exec();
}
