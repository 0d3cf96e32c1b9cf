// The tree of the main window's fixed menu items: captions with their hot keys, the edit of one
// item's NMKEY row and the node text that follows it.
#include "frmkey.h"

#include "admin.h"
#include "core/core.h"
#include "db/query.h"
#include "db/session.h"
#include "forms/forms.h"

#include <QAction>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// Handed to the row editor as the first part of an item's identity. The statement in keyText
// carries the same 100 as text, so the two must be changed together.
constexpr int MainWindowCode = 100;
const QString LayoutKey = QStringLiteral("frMKey");
const QString KeyGap = QStringLiteral("     (");

QString lit(const char *text) {
    return QString::fromUtf8(text);
}

// Rows that are only a line, whether a true separator or an item with the text "-", are left out,
// and so are actions with a menu tag other than 0.
bool shownItem(const QAction *a) {
    return a && !a->isSeparator() && MenuTag(a) == 0 && a->text() != QStringLiteral("-");
}

} // namespace

TfrmMKey::TfrmMKey(QWidget *owner, QMenuBar *mainMenu) : QDialog(owner) {
    setObjectName(LayoutKey);
    setWindowTitle(lit("Настройка \"горячих\" клавиш стационарных меню"));
    auto *layout = new QVBoxLayout(this);
    auto *bar = new QToolBar(this);
    layout->addWidget(bar);
    tree_ = new QTreeWidget(this);
    tree_->setHeaderHidden(true);
    tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Enter and Escape are caught at the tree, which receives the keys while it has the focus.
    tree_->installEventFilter(this);
    layout->addWidget(tree_);
    actEdit = new QAction(lit("Редактировать"), this);
    bar->addAction(actEdit);
    connect(actEdit, &QAction::triggered, this, [this] { EditExecute(); });
    connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this] { EditExecute(); });
    // Top-level menus have no parent node and cannot be edited, so the action is enabled only on
    // the items below them.
    connect(tree_, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem *n) { actEdit->setEnabled(n && n->parent()); });
    actEdit->setEnabled(false);

    if (!mainMenu)
        return;
    for (QAction *top : mainMenu->actions()) {
        if (!shownItem(top))
            continue;
        auto *root = new QTreeWidgetItem(tree_, QStringList{top->text()});
        // names_ and captions_ grow in step with the nodes, each menu followed by its items. For a
        // menu with two items and then a second menu the positions are 0, 1, 2 and 3.
        // absoluteIndex relies on this, so a node added without its entries would shift every
        // later one.
        names_ << top->objectName();
        captions_ << top->text();
        if (!top->menu())
            continue;
        for (QAction *item : top->menu()->actions()) {
            if (!shownItem(item))
                continue;
            names_ << item->objectName();
            captions_ << item->text();
            const QString key = keyText(item->objectName());
            new QTreeWidgetItem(
                root, QStringList{key.isEmpty() ? item->text()
                                                : item->text() + KeyGap + key + QLatin1Char(')')});
        }
    }
    tree_->expandAll();
}

// Run once per item while the tree is built. An item without an NMKEY row, or with no matching
// key, gives an empty string and is shown by its caption alone.
QString TfrmMKey::keyText(const QString &name) const {
    db::Session &s = DM->OSMain;
    db::Query q(s, QStringLiteral("select  k.text from %1.NMKEY t, %1.skey k where t.Code = 100 "
                                  "and t.text = :TEXT and t.id_skey = k.id_skey")
                       .arg(s.schema()));
    q.bind(QStringLiteral("TEXT"), name);
    q.execute();
    return q.next() ? q.field(0).toString() : QString();
}

// The iterator visits a parent before its children, the order in which the constructor filled the
// lists, so the count is an index into both.
int TfrmMKey::absoluteIndex(QTreeWidgetItem *node) const {
    int index = 0;
    for (QTreeWidgetItemIterator it(tree_); *it; ++it, ++index)
        if (*it == node)
            return index;
    return -1;
}

void TfrmMKey::EditExecute() {
    QTreeWidgetItem *node = tree_->currentItem();
    if (!node || !node->parent())
        return;
    const int index = absoluteIndex(node);
    if (index < 0 || index >= names_.size())
        return;
    QString answer;
    try {
        answer = editKey ? editKey(MainWindowCode, names_[index])
                         : EditBuiltInMenuKey(MainWindowCode, names_[index]);
    } catch (const std::exception &e) {
        MessageOrLog(forms::RefusalText(e), lit("Ошибка"), MbIconError);
        return;
    }
    if (answer.isEmpty())
        return;
    // The text is built from the stored caption, not from the node, or each edit would add another
    // key in brackets. "Печать" with the answer "Ctrl+P" becomes "Печать     (Ctrl+P)", and "NONE"
    // brings back "Печать". An empty answer has already returned and leaves the node alone.
    node->setText(0, answer == QStringLiteral("NONE")
                         ? captions_[index]
                         : captions_[index] + KeyGap + answer + QLatin1Char(')'));
}

bool TfrmMKey::eventFilter(QObject *watched, QEvent *event) {
    if (watched == tree_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            EditExecute();
            // Returning true ends the key press here, so that neither the tree nor the dialog acts
            // on it a second time.
            return true;
        }
        if (key == Qt::Key_Escape) {
            reject();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void ShowBuiltInHotKeys(QMenuBar *mainMenu) {
    TfrmMKey window(nullptr, mainMenu);
    LoadFormPlacement(&window, LayoutKey);
    window.exec();
    SaveFormPlacement(&window, LayoutKey);
}
