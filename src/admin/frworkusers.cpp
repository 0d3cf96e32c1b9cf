// The window of the database sessions working in the installation, with their disconnection.
#include "frworkusers.h"

#include "admin.h"
#include "core/core.h"
#include "db/dberror.h"
#include "db/session.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QMenu>
#include <QTableWidget>
#include <QVBoxLayout>
#include <memory>

namespace {

constexpr int KillUserRightCode = 90;
const QString LayoutKey = QStringLiteral("FrmWorkUsers");

db::Session &shared() {
    return DM->OSMain;
}

QString describe(const db::SessionInfo &r) {
    return r.osUser + QStringLiteral(", SID = ") + r.sid + QStringLiteral(", машина = ") +
           r.machine + QStringLiteral(", программа = ") + r.program +
           QStringLiteral(", процесс = ") + r.process;
}

} // namespace

TFrmWorkUsers::TFrmWorkUsers(QWidget *owner) : QDialog(owner) {
    setObjectName(LayoutKey);
    setWindowTitle(QStringLiteral("Работающие пользователи"));
    auto *layout = new QVBoxLayout(this);
    FGrid1 = new QTableWidget(this);
    FGrid1->setObjectName(QStringLiteral("FGrid1"));
    FGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    FGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
    FGrid1->setSelectionMode(QAbstractItemView::ExtendedSelection);
    FGrid1->setColumnCount(8);
    FGrid1->setHorizontalHeaderLabels({QStringLiteral("SID"), QStringLiteral("Статус"),
                                       QStringLiteral("Пользователь"), QStringLiteral("Машина"),
                                       QStringLiteral("Программа"), QStringLiteral("Процесс:поток"),
                                       QStringLiteral("Модуль"), QStringLiteral("Экшен")});
    FGrid1->verticalHeader()->hide();
    FGrid1->setContextMenuPolicy(Qt::CustomContextMenu);
    layout->addWidget(FGrid1);

    KillUser = new QAction(QStringLiteral("Отключить пользователя"), this);
    KillUser->setObjectName(QStringLiteral("KillUser"));
    KillUser->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Delete));
    connect(KillUser, &QAction::triggered, this, [this] { FGrid1KillUserExecute(); });
    Popup = new QMenu(this);
    connect(FGrid1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &at) { Popup->popup(FGrid1->viewport()->mapToGlobal(at)); });

    refresh();

    if (HasRight(GetRightIdByCode(KillUserRightCode))) {
        Popup->addAction(QStringLiteral("Выделить все"), FGrid1, &QTableWidget::selectAll);
        Popup->addAction(QStringLiteral("Снять выделение"), FGrid1, &QTableWidget::clearSelection);
        Popup->addSeparator();
        Popup->addAction(KillUser);
        addAction(KillUser);
        connect(FGrid1, &QTableWidget::currentCellChanged, this,
                [this] { FGrid1KillUserUpdate(); });
    }
    FGrid1KillUserUpdate();
}

void TFrmWorkUsers::refresh() {
    rows = shared().dialect().installationSessions(shared());
    FGrid1->clearContents();
    FGrid1->setRowCount(int(rows.size()));
    for (int r = 0; r < rows.size(); ++r) {
        const db::SessionInfo &i = rows[r];
        const QStringList cells{i.sid,     i.status,  i.osUser, i.machine,
                                i.program, i.process, i.module, i.action};
        for (int c = 0; c < cells.size(); ++c) {
            auto *item = new QTableWidgetItem(cells[c]);
            if (i.isMy)
                item->setForeground(Qt::darkGreen);
            FGrid1->setItem(r, c, item);
        }
    }
    if (!rows.isEmpty())
        FGrid1->setCurrentCell(0, 0, QItemSelectionModel::NoUpdate);
    FGrid1KillUserUpdate();
}

void TFrmWorkUsers::FGrid1KillUserUpdate() {
    const int r = FGrid1->currentRow();
    KillUser->setEnabled(!rows.isEmpty() && r >= 0 && r < rows.size() && !rows[r].isMy);
}

void TFrmWorkUsers::FGrid1KillUserExecute() {
    // The right is asked again: the command may outlive a withdrawn grant.
    if (rows.isEmpty() || !HasRight(GetRightIdByCode(KillUserRightCode)))
        return;
    if (!ConfirmYesNo(QStringLiteral("Отключить пользователя(пользователей)?")))
        return;
    const QModelIndexList marked = FGrid1->selectionModel()->selectedRows();
    if (marked.size() > 1) {
        for (const QModelIndex &m : marked)
            if (!rows[m.row()].isMy)
                KillOneUser(rows[m.row()], true);
    } else {
        const int r = FGrid1->currentRow();
        if (r >= 0 && r < rows.size() && !rows[r].isMy)
            KillOneUser(rows[r], false);
    }
    FGrid1->clearSelection();
    refresh();
}

void TFrmWorkUsers::KillOneUser(const db::SessionInfo &row, bool marked) {
    QString error;
    try {
        if (!shared().dialect().disconnectSession(shared(), row))
            error = QStringLiteral("сеанс не отключен");
    } catch (const db::DbError &e) {
        error = e.message();
    }
    if (error.isEmpty()) {
        LogMessage(QStringLiteral("Отключен пользователь ") + describe(row));
        return;
    }
    LogMessage(QStringLiteral("Отключение пользователя ") + describe(row) + QStringLiteral(": ") +
               error);
    if (marked)
        MessageOrLog(error, QStringLiteral("Ошибка"), MbIconError);
}

void ShowWorkUsers() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    std::unique_ptr<TFrmWorkUsers> form;
    try {
        form = std::make_unique<TFrmWorkUsers>(QApplication::activeWindow());
    } catch (...) {
        QApplication::restoreOverrideCursor();
        throw;
    }
    LoadFormPlacement(form.get(), LayoutKey);
    QApplication::restoreOverrideCursor();
    form->exec();
    SaveFormPlacement(form.get(), LayoutKey);
}
