// The key permissions (NSIGN): the list that binds keys to signature types and installations or
// to users, and the editor of one permission.
#include "docgriddlg.h"
#include "documents.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/query.h"
#include "db/unitrule.h"
#include "forms/forms.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace {

const QColor Silver(192, 192, 192);

// A disabled control painted silver, an enabled one in the window colour.
void paintEnabled(QWidget *w, bool enabled) {
    w->setEnabled(enabled);
    QPalette p = w->palette();
    const QColor colour = enabled ? QApplication::palette().color(QPalette::Base) : Silver;
    // Qt draws a widget from the palette group of its current state, so the colour goes into all
    // three. Otherwise it would be lost when the control is disabled or the window loses the
    // focus.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        p.setColor(group, QPalette::Base, colour);
    w->setPalette(p);
    w->setAutoFillBackground(true);
}

// The editor of the current NSIGN row of the key permission list. Every change of a control
// goes into the row at once; OK posts and commits it, any other closing cancels it.
class TfrmEdSign : public QDialog {
public:
    // The data set must already stand on the row to edit or on a newly inserted one, and must
    // outlive the dialog, which does not own it. The drop-downs are filled first, then
    // LoadControls selects the row's values in them.
    TfrmEdSign(QWidget *owner, db::DataSet *ds, const QString &suffix) : QDialog(owner), ds_(ds) {
        setObjectName(QStringLiteral("frmEdSign"));
        setWindowTitle(QStringLiteral("Разрешение ключа") + suffix);
        auto *grid = new QGridLayout;
        auto label = [&](const QString &text, QWidget *w, int row) {
            auto *l = new QLabel(text, this);
            l->setBuddy(w);
            grid->addWidget(l, row, 0);
            grid->addWidget(w, row, 1);
        };
        cbCS = combo(QStringLiteral("cbCS"), QStringLiteral("ID_SCRYPTOSYS"),
                     QStringLiteral("SCRYPTOSYS"));
        edKeyId = edit(QStringLiteral("edKeyId"), QStringLiteral("KEYID"));
        cbKind =
            combo(QStringLiteral("cbKind"), QStringLiteral("ID_SSIGN"), QStringLiteral("SSIGN"));
        edNode = edit(QStringLiteral("edNode"), QStringLiteral("NODEID"));
        // Eighteen digits at most keep the number within 64 bits, whose largest value has
        // nineteen, so the conversion in edit() cannot overflow. Zero digits are allowed, so the
        // field can be emptied.
        edNode->setValidator(new QRegularExpressionValidator(
            QRegularExpression(QStringLiteral("\\d{0,18}")), edNode));
        cbUser = users();
        edKeyId->setMaxLength(64);
        label(QStringLiteral("Криптосистема"), cbCS, 0);
        label(QStringLiteral("Идентификатор ключа"), edKeyId, 1);
        label(QStringLiteral("Тип подписи"), cbKind, 2);
        label(QStringLiteral("Номер узла"), edNode, 3);
        label(QStringLiteral("Пользователь"), cbUser, 4);

        rgType = new QGroupBox(QStringLiteral("Тип привязки"), this);
        rgType->setObjectName(QStringLiteral("rgType"));
        rbSign = new QRadioButton(QStringLiteral("Подпись"), rgType);
        rbSign->setObjectName(QStringLiteral("rbSign"));
        rbUser = new QRadioButton(QStringLiteral("Пользователь"), rgType);
        rbUser->setObjectName(QStringLiteral("rbUser"));
        auto *types = new QHBoxLayout(rgType);
        types->addWidget(rbSign);
        types->addWidget(rbUser);

        btOk = new QPushButton(QStringLiteral("&ОК"), this);
        btOk->setObjectName(QStringLiteral("btOk"));
        btOk->setDefault(true);
        btExit = new QPushButton(QStringLiteral("О&тмена"), this);
        btExit->setObjectName(QStringLiteral("btExit"));
        auto *buttons = new QHBoxLayout;
        buttons->addStretch();
        buttons->addWidget(btOk);
        buttons->addWidget(btExit);
        auto *layout = new QVBoxLayout(this);
        layout->addLayout(grid);
        layout->addWidget(rgType);
        layout->addLayout(buttons);
        connect(btOk, &QPushButton::clicked, this, &TfrmEdSign::btOkClick);
        connect(btExit, &QPushButton::clicked, this, &QDialog::reject);

        LoadControls();
        // The initial choice follows the row; only a later click changes it.
        const bool user = !text(QStringLiteral("USERNICK")).isEmpty();
        (user ? rbUser : rbSign)->setChecked(true);
        paintEnabled(cbUser, user);
        paintEnabled(cbKind, !user);
        paintEnabled(edNode, !user);
        // The clicked signal comes from the user's click, not from setChecked, so the choice made
        // above neither puts the row into edit nor empties a column.
        connect(rbSign, &QRadioButton::clicked, this, [this] { rgTypeClick(); });
        connect(rbUser, &QRadioButton::clicked, this, [this] { rgTypeClick(); });
        setFixedSize(sizeHint());
    }

    QComboBox *cbCS, *cbKind, *cbUser;
    QLineEdit *edKeyId, *edNode;
    QGroupBox *rgType;
    QRadioButton *rbSign, *rbUser;
    QPushButton *btOk, *btExit;

    // OK, the cancel button and closing the window all end here. After a successful OK the row is
    // already posted; otherwise open changes are dropped, and with them a row that was just
    // inserted.
    void done(int result) override {
        if (result != QDialog::Accepted && editing())
            ds_->cancel();
        QDialog::done(result);
    }

protected:
    // The Delete key in a drop-down empties its value.
    bool eventFilter(QObject *o, QEvent *e) override {
        if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(e)->key() == Qt::Key_Delete) {
            for (auto *c : {cbCS, cbKind, cbUser}) {
                if (o == c) {
                    // Setting the index from code does not emit activated, so the null is written
                    // to the row directly. The column name comes from the property set when the
                    // drop-down was made.
                    write(c->property("column").toString(), QVariant());
                    c->setCurrentIndex(-1);
                    return true;
                }
            }
        }
        return QDialog::eventFilter(o, e);
    }

private:
    // An inserted row counts as being edited, which keeps write() and rgTypeClick() from calling
    // edit() on it.
    bool editing() const {
        return ds_->state() == db::DataSet::State::Edit ||
               ds_->state() == db::DataSet::State::Insert;
    }

    QString text(const QString &column) const { return ds_->value(column).toString(); }

    // Puts the row into edit (unless it is being edited or inserted) and sets the column.
    void write(const QString &column, const QVariant &value) {
        if (!editing())
            ds_->edit();
        ds_->setValue(column, value);
    }

    // A drop-down over a reference table, showing TEXT and holding the key; the rows ordered by
    // CODE.
    QComboBox *combo(const QString &name, const QString &column, const QString &table) {
        auto *c = new QComboBox(this);
        c->setObjectName(name);
        c->setProperty("column", column);
        db::Query q(DM->OSMain, QStringLiteral("select t.*  from ") + DM->OSMain.schema() +
                                    QLatin1Char('.') + table +
                                    QStringLiteral(" t order by t.code"));
        q.execute();
        while (q.next())
            c->addItem(q.field(QStringLiteral("TEXT")).toString(), q.field(column));
        c->installEventFilter(this);
        // activated reports a choice by the user, so LoadControls can move the index without
        // writing to the row. The column is captured by value because the handler outlives this
        // call.
        connect(c, &QComboBox::activated, this,
                [this, c, column](int i) { write(column, c->itemData(i)); });
        return c;
    }

    // The users of the installation to bind a key to, by login (with the name beside it): the
    // binding names a user who exists, not a typed text.
    QComboBox *users() {
        auto *c = new QComboBox(this);
        c->setObjectName(QStringLiteral("cbUser"));
        c->setProperty("column", QStringLiteral("USERNICK"));
        db::Query q(DM->OSMain, QStringLiteral("select USERNICK, USERNAME from ") +
                                    DM->OSMain.schema() +
                                    QStringLiteral(".USERS order by USERNICK"));
        q.execute();
        while (q.next()) {
            const QString nick = q.field(0).toString();
            const QString name = q.field(1).toString().trimmed();
            // The item data is the bare login, and that is what goes into the row. Login "op1"
            // with the name "Duty" shows as "op1 — Duty" but stores "op1"; a blank name leaves
            // just the login.
            c->addItem(name.isEmpty() ? nick : nick + QStringLiteral(" — ") + name, nick);
        }
        c->installEventFilter(this);
        connect(c, &QComboBox::activated, this,
                [this, c](int i) { write(QStringLiteral("USERNICK"), c->itemData(i)); });
        return c;
    }

    QLineEdit *edit(const QString &name, const QString &column) {
        auto *e = new QLineEdit(this);
        e->setObjectName(name);
        // textEdited is not emitted by setText, so loading the row does not write it back. An
        // emptied field is stored as null, not as an empty string, and the node goes in as a
        // number: "0042" becomes 42.
        connect(e, &QLineEdit::textEdited, this, [this, column](const QString &t) {
            if (column == QLatin1String("NODEID"))
                write(column, t.isEmpty() ? QVariant() : QVariant(t.toLongLong()));
            else
                write(column, t.isEmpty() ? QVariant() : QVariant(t));
        });
        return e;
    }

    // Copies the row into the controls without changing the row. It runs once while the dialog is
    // built and again after a change of binding type.
    void LoadControls() {
        for (auto *c : {cbCS, cbKind}) {
            const QVariant v = ds_->value(c->property("column").toString());
            int at = -1;
            // A null would convert to 0 and could match an entry with key 0, so it skips the
            // search and leaves the drop-down empty. Keys are compared as integers because the two
            // queries may deliver them in different types.
            for (int i = 0; !v.isNull() && i < c->count(); ++i)
                if (c->itemData(i).toLongLong() == v.toLongLong())
                    at = i;
            c->setCurrentIndex(at);
        }
        edKeyId->setText(text(QStringLiteral("KEYID")));
        edNode->setText(text(QStringLiteral("NODEID")));
        // A row of a user no longer in the list still shows whom it names.
        const QString nick = text(QStringLiteral("USERNICK"));
        // A login added here stays in the list, so a later call finds it with findData and does
        // not add it twice.
        int at = nick.isEmpty() ? -1 : cbUser->findData(nick);
        if (!nick.isEmpty() && at < 0) {
            cbUser->addItem(nick, nick);
            at = cbUser->count() - 1;
        }
        cbUser->setCurrentIndex(at);
    }

    // A permission is bound either to a signature type and node or to a user, so choosing one side
    // empties the other in the row. Clicking back does not bring the old values back; cancelling
    // the dialog does.
    void rgTypeClick() {
        if (!editing())
            ds_->edit();
        const bool user = rbUser->isChecked();
        if (user) {
            ds_->setValue(QStringLiteral("NODEID"), QVariant());
            ds_->setValue(QStringLiteral("ID_SSIGN"), QVariant());
        } else {
            ds_->setValue(QStringLiteral("USERNICK"), QVariant());
        }
        // Shows the emptied columns, since the controls do not follow the data set by themselves.
        LoadControls();
        paintEnabled(cbKind, !user);
        paintEnabled(edNode, !user);
        paintEnabled(cbUser, user);
    }

    // With no open edit there is nothing to save and the dialog just closes. Otherwise the two
    // required values are checked in the row, which already holds what the controls show. A key
    // identifier of spaces alone counts as empty.
    void btOkClick() {
        if (!editing()) {
            accept();
            return;
        }
        if (text(QStringLiteral("ID_SCRYPTOSYS")).isEmpty()) {
            ShowFieldNotFilled(QStringLiteral("Криптосистема"));
            return;
        }
        if (text(QStringLiteral("KEYID")).trimmed().isEmpty()) {
            ShowFieldNotFilled(QStringLiteral("Идентификатор ключа"));
            return;
        }
        try {
            const db::ActingFor acting(this);
            // The transaction is opened before the post and committed after it. If either throws,
            // the error is shown and the dialog stays open, because accept() is reached after a
            // successful commit.
            db::Transaction unit(DM->OSMain);
            ds_->post();
            unit.commit();
        } catch (const std::exception &e) {
            forms::ShowError(e);
            return;
        }
        accept();
    }

    db::DataSet *ds_;
};

class TfrmNSign : public TDocGridDialog {
public:
    // tbNSign is another name for the base dialog's Data, which the base constructor has to set up
    // first. The query is set before the data set is opened, and the columns are chosen after
    // that.
    TfrmNSign()
        : TDocGridDialog(QStringLiteral("frmNSign"),
                         QStringLiteral("Настройка таблицы разрешений ключей ЭЦП"),
                         QSize(640, 400)),
          tbNSign(Data) {
        tbNSign->setObjectName(QStringLiteral("tbNSign"));
        const QString schema = DM->OSMain.schema() + QLatin1Char('.');
        // Left joins keep permissions bound to a user, whose signature type is null; inner joins
        // would hide them from the list.
        tbNSign->setSql(
            QStringLiteral("select t.*, s.text as s8text, ss.text as ss8text  from \n") + schema +
            QStringLiteral("nsign t \nleft join ") + schema +
            QStringLiteral("ssign s on t.ID_SSign = s.ID_SSIGN \nleft join ") + schema +
            QStringLiteral("scryptosys ss on t.ID_scryptosys = ss.ID_scryptosys\n"
                           "where 1 = 1\n") +
            FilterSlotLine() + QStringLiteral("order by ") + QString::fromUtf16(OrderStartMarker) +
            QString::fromUtf16(OrderFinishMarker) +
            QStringLiteral(" t.NODEID nulls last, t.USERNICK nulls last"));
        // The query joins three tables, so the grid is told which one to change and by which key.
        FGrid1->setUpdateTable(schema + QStringLiteral("NSIGN"), QStringLiteral("ID_NSIGN"));
        tbNSign->open();
        // Hides the columns first, so that just the five named below appear, without the key
        // columns of the joined tables.
        FGrid1->HideAllFields();
        FGrid1->ShowField(QStringLiteral("KEYID"), QStringLiteral("Ключ"));
        FGrid1->ShowField(QStringLiteral("s8text"), QStringLiteral("Тип подписи"));
        FGrid1->ShowField(QStringLiteral("ss8text"), QStringLiteral("Криптосистема"));
        FGrid1->ShowField(QStringLiteral("NODEID"), QStringLiteral("Номер узла"));
        FGrid1->ShowField(QStringLiteral("USERNICK"), QStringLiteral("Пользователь"));
        // New and Edit open the editor dialog through these handlers.
        FGrid1->setHandler(FGrid1->New(), [this] { NewExecute(); });
        FGrid1->setHandler(FGrid1->Edit(), [this] { EditExecute(); });
        FGrid1->updateActions();
    }

    void NewExecute() {
        // The empty row is inserted before the editor opens, since the editor works on the current
        // row. If the user cancels, TfrmEdSign::done removes it again.
        tbNSign->insert();
        showEditor(QStringLiteral(" (Добавление)"));
    }

    void EditExecute() {
        if (FGrid1->isEmpty())
            return;
        // The editor reads the data set's current row, so that is first moved to the row selected
        // in the grid.
        tbNSign->setCurrentRow(FGrid1->currentRow());
        showEditor(QStringLiteral(" (Редактирование)"));
    }

    db::DataSet *tbNSign;

private:
    // A posted row is read again with the names of its signature type and crypto system.
    void showEditor(const QString &suffix) {
        TfrmEdSign editor(this, tbNSign, suffix);
        if (editor.exec() != QDialog::Accepted)
            return;
        // The id is taken before the refresh, which reads the rows anew and may lose the position;
        // locate then returns to the same permission. With a null id the search is skipped.
        const QVariant id = tbNSign->value(QStringLiteral("ID_NSIGN"));
        tbNSign->refresh();
        if (!id.isNull())
            tbNSign->locate(QStringLiteral("ID_NSIGN"), id);
    }
};

} // namespace

void ShowKeyPermissions() {
    TfrmNSign form;
    // The dialog lives on the stack, so it must be run modally: it is destroyed as soon as
    // RunModal returns.
    form.RunModal(QStringLiteral("frmNSign"));
}
