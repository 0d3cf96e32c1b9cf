// The window of the database sessions working in the installation, with their disconnection.
#include "frworkusers.h"

#include "admin.h"
#include "core/core.h"
#include "db/dataset.h"
#include "db/dberror.h"
#include "db/dialect.h"
#include "db/session.h"
#include "db/unitrule.h"
#include "forms/forms.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QMenu>
#include <QStyle>
#include <QVBoxLayout>
#include <memory>

namespace {

// The same code gives the window its acting right, decides whether the disconnect is offered at
// all, and is asked again when it is used.
constexpr int KillUserRightCode = 90;
const QString KillUserItem = QStringLiteral("Отключить пользователя");
const QString LayoutKey = QStringLiteral("FrmWorkUsers");
// The colour of the own session's row (green, 0x008000 in BGR).
constexpr int OwnRowColor = 0x008000;

db::Session &shared() {
    return DM->OSMain;
}

} // namespace

TFrmWorkUsers::TFrmWorkUsers(QWidget *owner) : QDialog(owner) {
    setObjectName(LayoutKey);
    setWindowTitle(QStringLiteral("Работающие пользователи"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    FGrid1 = new TFGrid(this);
    FGrid1->setObjectName(QStringLiteral("FGrid1"));
    FGrid1->dbGrid()->setMultiSelect(true);
    layout->addWidget(FGrid1);

    db::Session &s = shared();
    ODSet = new db::DataSet(s, this);
    // Only rows with ISMY filled get a colour; for the others the case yields NULL. The sessions
    // query comes from the dialect and is wrapped as a subquery, so that the filter and the order
    // can be added outside it.
    ODSet->setSql(QStringLiteral("select t.*, case when t.ISMY is not null then %1 end as "
                                 "RS_COLOR from (")
                      .arg(OwnRowColor) +
                  s.dialect().installationSessionsSql(s) + QStringLiteral(") t\n where 1=1\n") +
                  FilterSlotLine() +
                  QStringLiteral("order by /*STARTORDERHINT*//*FINISHORDERHINT*/ t.SID"));
    FGrid1->setDataSet(ODSet);
    // The dialect fills the query's parameters, so this must come before the data set is opened.
    // refresh repeats it before each new reading.
    s.dialect().prepareInstallationSessions(s, ODSet->params());
    ODSet->open();
    FGrid1->HideAllFields();
    const QList<QPair<const char *, const char *>> shown{{"SID", "SID"},
                                                         {"STATUS", "Статус"},
                                                         {"OSUSER", "Пользователь"},
                                                         {"USERID", "Пользователь программы"},
                                                         {"MACHINE", "Машина"},
                                                         {"PROGRAM", "Программа"},
                                                         {"PROCESS", "Процесс:поток"},
                                                         {"MODULE", "Модуль"},
                                                         {"ACTION", "Экшен"}};
    for (const auto &[name, caption] : shown)
        FGrid1->ShowField(QLatin1String(name), QString::fromUtf8(caption));
    FGrid1->DetectRowColors();

    FGrid1->setHandler(FGrid1->Refrech(), [this] { refresh(); });
    // The disconnect, the window's one write, goes on while its user holds its right.
    SetActingRight(this, MenuItemRight(GetRightIdByCode(KillUserRightCode), KillUserItem));
    // Without the right the action gets neither a menu entry nor a handler, and
    // FGrid1KillUserUpdate keeps it disabled because hasHandler is then false.
    if (HasRight(GetRightIdByCode(KillUserRightCode))) {
        FGrid1->AddSelectionItems();
        FGrid1->PMenu()->addSeparator();
        FGrid1->PMenu()->addAction(FGrid1->KillUser());
        FGrid1->setHandler(FGrid1->KillUser(), [this] { FGrid1KillUserExecute(); });
    }
    connect(FGrid1->dbGrid()->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this] { FGrid1KillUserUpdate(); });
    FGrid1->LoadLayout(LayoutKey);
    FGrid1->LoadToolbars();
    FGrid1KillUserUpdate();
}

TFrmWorkUsers::~TFrmWorkUsers() {
    FGrid1->SaveLayout();
    FGrid1->SaveToolbars();
}

// The width is that of the visible columns plus the row header, both frame edges, a scroll bar and
// 4 pixels. For the height, a 26 pixel header, 24 pixel rows and 60 pixels outside the view give
// 26 + 288 + 60 = 374. Neither value falls below the dialog's own hint.
QSize TFrmWorkUsers::sizeHint() const {
    QSize hint = QDialog::sizeHint();
    const QTableView *view = FGrid1->dbGrid();
    int columns = 0;
    for (int c = 0; c < view->model()->columnCount(); ++c)
        if (!view->isColumnHidden(c))
            columns += view->columnWidth(c);
    const int chrome = view->verticalHeader()->sizeHint().width() + 2 * view->frameWidth() +
                       view->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 4;
    hint.setWidth(std::max(hint.width(), columns + chrome));
    // Room for a dozen sessions below the grid's title and the frame's tool bar.
    hint.setHeight(std::max(hint.height(), view->horizontalHeader()->sizeHint().height() +
                                               12 * view->verticalHeader()->defaultSectionSize() +
                                               (hint.height() - view->sizeHint().height())));
    return hint;
}

// Own means that ISMY is not null, whatever its value. The caller must pass a valid row, so
// callers working from the current row test it for -1 first.
bool TFrmWorkUsers::isOwnRow(int row) const {
    return !ODSet->value(row, ODSet->fieldIndex(QStringLiteral("ISMY"))).isNull();
}

void TFrmWorkUsers::refresh() {
    db::Session &s = shared();
    // Marks are kept as row numbers, and after a new reading the same number may belong to another
    // session. They are cleared first so that no mark moves to a session the user did not choose.
    FGrid1->dbGrid()->clearMarks();
    s.dialect().prepareInstallationSessions(s, ODSet->params());
    ODSet->refresh();
    FGrid1KillUserUpdate();
}

// The grid's own update runs first and this window's rule is set after it, so that the rule
// decides. The row is tested before isOwnRow, which reads the data set at that row.
void TFrmWorkUsers::FGrid1KillUserUpdate() {
    FGrid1->updateActions();
    const int row = FGrid1->currentRow();
    const bool allowed =
        FGrid1->hasHandler(FGrid1->KillUser()) && !FGrid1->isEmpty() && row >= 0 && !isOwnRow(row);
    FGrid1->KillUser()->setEnabled(allowed);
}

void TFrmWorkUsers::FGrid1KillUserExecute() {
    // Without the right (taken while the window is open) the item's refusal is said, not the
    // question; whatever is taken at the question, the unit of the disconnect asks again.
    if (FGrid1->isEmpty() || !MenuItemMayAct(GetRightIdByCode(KillUserRightCode), KillUserItem))
        return;
    if (forms::Box(QStringLiteral("Отключить пользователя(пользователей)?"),
                   QStringLiteral("Подтверждение"),
                   forms::BoxOkCancel | forms::BoxQuestion) != forms::AnswerOk)
        return;
    // Marked rows take precedence, and the current row counts only when nothing is marked. One's
    // own session is skipped in both cases, even when it is marked. The list is refreshed after
    // the loop and not within it, because the row numbers must hold until the last session is
    // done.
    const QVector<int> marked = FGrid1->dbGrid()->markedRows();
    if (!marked.isEmpty()) {
        for (int row : marked)
            if (!isOwnRow(row))
                KillOneUser(row, true);
    } else {
        const int row = FGrid1->currentRow();
        if (row >= 0 && !isOwnRow(row))
            KillOneUser(row, false);
    }
    refresh();
}

// Everything about the session is read from the row before the disconnect, since both the request
// and the log line need it. The result is written to the log whether it succeeds or fails.
void TFrmWorkUsers::KillOneUser(int row, bool marked) {
    db::SessionInfo target;
    auto text = [this, row](const char *column) {
        return ODSet->value(row, ODSet->fieldIndex(QLatin1String(column))).toString();
    };
    target.sid = text("SID");
    target.serial = text("SERIAL");
    target.osUser = text("OSUSER");
    target.machine = text("MACHINE");
    target.program = text("PROGRAM");
    target.process = text("PROCESS");
    const QString who = target.osUser + QStringLiteral(", SID = ") + target.sid +
                        QStringLiteral(", машина = ") + target.machine +
                        QStringLiteral(", программа = ") + target.program +
                        QStringLiteral(", процесс = ") + target.process;
    // The program asked to end says who asked it.
    target.reason = QStringLiteral("пользователь %1 отключил программу с машины %2")
                        .arg(CurrentUserId, ComputerName);
    QString error;
    try {
        bool done = false;
        // The unit asks the window's right before the session is ended.
        const db::ActingFor acting(this);
        // done leaves the unit of work by reference. A false result with no exception is turned
        // into an error text, and a DbError gives its own message, so both kinds of failure go the
        // same way below. Exceptions of other types pass to the caller.
        CommitAlone(shared(),
                    [&](db::Session &s) { done = s.dialect().disconnectSession(s, target); });
        if (!done)
            error = QStringLiteral("сеанс не отключен");
    } catch (const db::DbError &e) {
        error = e.message();
    }
    if (error.isEmpty()) {
        LogMessage(QStringLiteral("Отключен пользователь ") + who);
        return;
    }
    LogMessage(QStringLiteral("Отключение пользователя ") + who + QStringLiteral(": ") + error);
    if (marked)
        MessageOrLog(error, QStringLiteral("Ошибка"), MbIconError);
}

void ShowWorkUsers() {
    // The window runs its sessions query while it is being constructed, so the wait cursor is set
    // before that. Override cursors are stacked in Qt, and each one set needs its own restore: the
    // catch does it when construction fails, and the normal path does it before the dialog starts.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Declared outside the try block so that the window lives until its placement has been saved
    // after exec.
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
