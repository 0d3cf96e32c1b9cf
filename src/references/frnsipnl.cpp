// The record panel of a reference book: the card laid out from the columns' settings, lookups
// into other books, OK and Cancel, and the panel's user menu.
#include "frnsipnl.h"

#include "frnsigrd.h"
#include "nsimenu.h"
#include "references.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/dictionary.h"
#include "documents/documents.h"
#include "forms/forms.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QVBoxLayout>

namespace {

// Shows one record of a reference book as a card and saves or abandons its changes. BuildPanel
// makes a control and a label for each panel column and ties the control to the book's data set
// through a TCardLink, so edits land in the current row. Lookup buttons and leaving a lookup field
// copy values from another book into that row. OK goes through refuseRecord and saveRecord, while
// Cancel, Esc and the window's close button go through btExitClick. PSpr::ShowPanel runs the
// dialog and cancels whatever is still pending when it was not accepted.
constexpr int PanelMenuContext = 6;
constexpr int ButtonBarHeight = 41;
// Blue FF, green FF and red 00, which is cyan.
constexpr quint32 Aqua = 0xFFFF00; // 0x00BBGGRR

void paint(QWidget *w, quint32 color) {
    const QColor c = TColorToColor(color);
    QPalette p = w->palette();
    // All three groups get the colour, so a disabled control or an inactive window looks the same.
    // Base serves the edit fields, Window the card and labels.
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(g, QPalette::Base, c);
        p.setColor(g, QPalette::Window, c);
    }
    w->setPalette(p);
    // Without this a plain widget or label would not fill its background with the colour.
    w->setAutoFillBackground(true);
}

void applyFont(QWidget *w, const LayoutFont &font) {
    // A font without a point size counts as not set; its colour is then ignored too.
    if (font.font.pointSize() <= 0)
        return;
    w->setFont(font.font);
    QPalette p = w->palette();
    // Editors draw with Text and labels with WindowText, so both roles are set.
    p.setColor(QPalette::Text, TColorToColor(font.color));
    p.setColor(QPalette::WindowText, TColorToColor(font.color));
    w->setPalette(p);
}

bool editState(const db::DataSet &ds) {
    const auto st = ds.state();
    return st == db::DataSet::State::Edit || st == db::DataSet::State::Insert;
}

} // namespace

TfrmNSIPnl::TfrmNSIPnl(PSpr *spr, bool editable, QWidget *parent)
    : QDialog(parent), Spr(spr), Editable(editable) {
    setObjectName(QStringLiteral("frmNSIPnl"));
    setWindowTitle(QStringLiteral("Панель справочника"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    mm = new QMenuBar(this);
    mm->setObjectName(QStringLiteral("mm"));
    layout->setMenuBar(mm);
    sb = new QScrollArea(this);
    sb->setObjectName(QStringLiteral("sb"));
    sb->setFrameShape(QFrame::NoFrame);
    card_ = new QWidget;
    card_->setObjectName(QStringLiteral("card"));
    // The card was created without a parent; the scroll area takes ownership of it here.
    sb->setWidget(card_);
    layout->addWidget(sb, 1);
    Panel1 = new QWidget(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFixedHeight(ButtonBarHeight);
    auto *bar = new QHBoxLayout(Panel1);
    bar->setContentsMargins(0, 0, 0, 0);
    bar->addStretch(1);
    Panel2 = new QWidget(Panel1);
    Panel2->setObjectName(QStringLiteral("Panel2"));
    Panel2->setFixedWidth(178);
    bar->addWidget(Panel2);
    btSave = new QPushButton(QStringLiteral("&OK"), Panel2);
    btSave->setObjectName(QStringLiteral("btSave"));
    btSave->setGeometry(8, 9, 75, 25);
    btExit = new QPushButton(QStringLiteral("Отмена"), Panel2);
    btExit->setObjectName(QStringLiteral("btExit"));
    btExit->setGeometry(96, 9, 75, 25);
    for (QPushButton *b : {btSave, btExit}) {
        // Keeps the buttons from becoming the default button when focused, so Enter in a field
        // does not press one of them.
        b->setAutoDefault(false);
        b->installEventFilter(this);
    }
    layout->addWidget(Panel1);
    connect(btSave, &QPushButton::clicked, this, [this] { btSaveClick(); });
    connect(btExit, &QPushButton::clicked, this, [this] { btExitClick(); });
}

TfrmNSIPnl::~TfrmNSIPnl() {
    // The fields belong to the book, which outlives the panel; their PanelControl pointers would
    // otherwise point to destroyed controls.
    ClearPanel();
}

void TfrmNSIPnl::BuildPanel() {
    if (!Editable)
        btSave->hide();
    setWindowTitle(QStringLiteral("Панель справочника ") + Spr->TEXT);
    BuildUserMenu();
    // Decided after the menu has been built, so an empty menu bar takes no room.
    mm->setVisible(!mm->actions().isEmpty());
    // Colour 0 means not set, here and for the single fields, and leaves the default look.
    if (Spr->Color != 0) {
        paint(sb, Spr->Color);
        paint(card_, Spr->Color);
    }
    db::DataSet *ds = &Spr->DataSet();
    int right = 0, bottom = 0;
    for (const auto &fp : Spr->Fields) {
        PSprField *f = fp.get();
        if (!f->IsPanel)
            continue;
        QWidget *control = nullptr;
        bool checkBox = false;
        if (f->Type == 8) {
            auto *box = new QCheckBox(card_);
            box->adjustSize();
            // With no text the box is made square, as wide as it is high.
            box->resize(box->height(), box->height());
            // The link is a child of its control, which owns it; refuseRecord later finds it among
            // the control's direct children.
            new TCardLink(box, ds, f->COLUMN_NAME, f->Type);
            box->setEnabled(Editable && !f->Locked);
            control = box;
            checkBox = true;
        } else if (f->Type == 11 || f->Type == 13) {
            auto *memo = new QPlainTextEdit(card_);
            new TCardLink(memo, ds, f->COLUMN_NAME, f->Type);
            applyFont(memo, f->Font);
            if (f->Color != 0)
                paint(memo, f->Color);
            if (!Editable || f->Locked)
                SetSilver(memo, false);
            control = memo;
        } else {
            auto *edit = new TEditTyped(card_);
            // A foreign key with a lookup shows the lookup's first column instead of the raw key:
            // table CITY with NAME is read from CITY8NAME.
            const bool display = f->IsForeignKey && f->Lkp && !f->Lkp->Fields.empty();
            const QString column =
                display ? f->Lkp->TableName + QLatin1Char('8') + f->Lkp->Fields.front().ChildName
                        : f->COLUMN_NAME;
            if (!f->MASK.isEmpty())
                edit->setInputMask(TCardLink::inputMaskOf(f->MASK));
            // The column's own type describes the key, not the text shown in its place, so a
            // display column is linked with type 1.
            auto *link = new TCardLink(edit, ds, column, display ? 1 : f->Type);
            applyFont(edit, f->Font);
            if (f->Color != 0)
                paint(edit, f->Color);
            if (f->Lkp) {
                edit->setButtonStyle(TEditTyped::bsEllipsis);
                // On a read-only panel the button is drawn but has no action.
                if (Editable) {
                    connect(edit, &TEditTyped::buttonClicked, this, [this, f] {
                        try {
                            LookupButtonClick(f);
                        } catch (const std::exception &e) {
                            forms::ShowError(e);
                        }
                    });
                }
                connect(edit, &TEditTyped::exited, this, [this, f] {
                    // Focus also leaves the field while the window is closing; the lookup must not
                    // run then and change the record.
                    if (!Editable || !isVisible() || result() != 0)
                        return;
                    try {
                        LookupExit(f);
                    } catch (const std::exception &e) {
                        forms::ShowError(e);
                    }
                });
                // Such fields are filled by choosing, not typing. The colour is painted after the
                // field's own and replaces it.
                if (f->IsLkpOnly || f->IsForeignKey) {
                    link->setReadOnly(true);
                    paint(edit, Aqua);
                }
            }
            if (display)
                link->setReadOnly(true);
            if (!Editable || f->Locked)
                SetSilver(edit, false);
            control = edit;
        }
        control->setObjectName(f->COLUMN_NAME);
        control->setProperty("sprField", QVariant::fromValue(static_cast<void *>(f)));
        control->installEventFilter(this);
        // Lets other code reach the control through the field; refuseRecord skips fields without
        // one.
        f->PanelControl = control;
        control->move(f->Left, f->Top);
        // A zero size falls back to the control's own hint, each dimension separately: Width 120
        // and Height 0 give 120 by the hinted height. A check box is resized only when both are
        // set.
        if (!checkBox)
            control->resize(f->Width ? f->Width : control->sizeHint().width(),
                            f->Height ? f->Height : control->sizeHint().height());
        else if (f->Width && f->Height)
            control->resize(f->Width, f->Height);
        control->show();
        // QRect::right() is left + width - 1, hence the 1: a control at 100 with width 50 has
        // right() 149 and needs 150.
        right = std::max(right, control->geometry().right() + 1);
        bottom = std::max(bottom, control->geometry().bottom() + 1);

        auto *label = new QLabel(f->TEXT, card_);
        label->setObjectName(QStringLiteral("lb") + f->COLUMN_NAME);
        applyFont(label, Spr->Font);
        if (Spr->Color != 0)
            paint(label, Spr->Color);
        // Measured after the font is set, because the label's position depends on its width.
        const QFontMetrics fm(label->font());
        label->resize(fm.horizontalAdvance(f->TEXT), fm.height());
        // The label ends 5 pixels before the control: Left 120 and a label 60 wide put it at 55.
        // With Top 40 it sits at 44, beside a check box at 46.
        label->move(f->Left - label->width() - 5, f->Top + 4 + (checkBox ? 2 : 0));
        label->show();
    }
    // The card covers its outermost controls even beyond the configured size: a right edge of 520
    // with WIDTH 400 makes it 520 wide, and the scroll area reaches the rest.
    card_->resize(std::max(right, Spr->WIDTH), std::max(bottom, Spr->HEIGHT));
    const int menu = mm->isVisible() ? mm->sizeHint().height() : 0;
    resize(Spr->WIDTH > 0 ? Spr->WIDTH : 400,
           (Spr->HEIGHT > 0 ? Spr->HEIGHT : 300) + ButtonBarHeight + menu);
}

void TfrmNSIPnl::ClearPanel() {
    for (const auto &f : Spr->Fields)
        f->PanelControl = nullptr;
    for (QObject *child : card_->children())
        if (child->isWidgetType())
            delete child;
}

void TfrmNSIPnl::BuildUserMenu() {
    BuildSprUserMenu(mm, PanelMenuContext, Spr->ID_FORM,
                     [this](QAction *item) { UserMenuExecute(item); });
}

void TfrmNSIPnl::UserMenuExecute(QAction *item) {
    SprMenuScreen screen;
    screen.spr = Spr;
    // Pending changes are saved first so that the macro meets the stored record; a refused save
    // returns false.
    screen.beforeMacro = [this] {
        RefreshRequested = false;
        return !editing() || saveRecord();
    };
    screen.afterMacro = [this] {
        if (RefreshRequested)
            Spr->DataSet().refreshRecord();
    };
    try {
        ExecuteSprMenuItem(MenuTag(item), screen);
    } catch (const std::exception &e) {
        forms::ShowError(e);
    }
}

bool TfrmNSIPnl::editing() const {
    return editState(Spr->DataSet());
}

bool TfrmNSIPnl::refuseRecord() {
    const db::DataSet &ds = Spr->DataSet();
    // The columns the storage table requires (NOT NULL), by name.
    QSet<QString> required;
    // The table's name is looked up in upper case, and the set is read afresh for each check.
    for (const db::ColumnInfo &c : db::Dictionary(DM->OSMain).columns(Spr->TableName.toUpper()))
        if (!c.nullable)
            required.insert(c.name);
    for (const auto &fp : Spr->Fields) {
        const PSprField *f = fp.get();
        // Columns off the panel and locked ones are passed over, as the user could not correct
        // them here.
        if (!f->IsPanel || !f->PanelControl || f->Locked)
            continue;
        const QString caption = f->TEXT.isEmpty() ? f->COLUMN_NAME : f->TEXT;
        QString refusal;
        if (const auto *link =
                f->PanelControl->findChild<TCardLink *>(QString(), Qt::FindDirectChildrenOnly))
            refusal = link->refusal(caption);
        bool empty = false;
        // Emptiness is tested only when the link had no objection to the input. The key column is
        // exempt.
        if (refusal.isEmpty() && required.contains(f->COLUMN_NAME) &&
            f->COLUMN_NAME != Spr->KeyColumn) {
            const QVariant v = ds.value(f->COLUMN_NAME);
            // Blanks alone count as empty, while a zero does not: its text is "0".
            empty = v.isNull() || v.toString().trimmed().isEmpty();
        }
        if (refusal.isEmpty() && !empty)
            continue;
        if (empty)
            ShowFieldNotFilled(caption);
        else
            forms::Box(refusal, QStringLiteral("Ошибка"), forms::BoxOk | forms::BoxError);
        // A disabled control cannot take the focus.
        if (f->PanelControl->isEnabled())
            f->PanelControl->setFocus(Qt::OtherFocusReason);
        // Stops at the first refused column, so the user sees one message at a time.
        return true;
    }
    return false;
}

bool TfrmNSIPnl::saveRecord() {
    if (refuseRecord())
        return false;
    try {
        // An exception from Save leaves before the commit; the panel stays open with the record
        // still in its data set.
        SprWork work(Spr);
        Spr->Save();
        work.commit();
    } catch (const std::exception &e) {
        forms::ShowError(e);
        return false;
    }
    // The record is already committed here, so a failed re-read is shown but does not turn the
    // result into a failure.
    try {
        Spr->DataSet().refreshRecord();
    } catch (const std::exception &e) {
        forms::ShowError(e);
    }
    return true;
}

void TfrmNSIPnl::btSaveClick() {
    // With nothing pending OK just closes the panel, without checks or saving.
    if (!editing()) {
        accept();
        return;
    }
    if (saveRecord())
        accept();
}

void TfrmNSIPnl::btExitClick() {
    if (!editing()) {
        reject();
        return;
    }
    const int answer =
        forms::Box(QStringLiteral("Запись изменена, сохранить?"), QStringLiteral("Сообщение"),
                   forms::BoxYesNoCancel | forms::BoxQuestion);
    // Yes takes the same path as OK, so a refused save keeps the panel open. No rejects, and
    // ShowPanel then cancels the pending record. Any other answer returns to the card.
    if (answer == forms::AnswerYes)
        btSaveClick();
    else if (answer == forms::AnswerNo)
        reject();
}

void TfrmNSIPnl::closeEvent(QCloseEvent *event) {
    btExitClick();
    // Accepting or rejecting hides the dialog, so still being visible means that the user chose to
    // stay or the save was refused; the close is then ignored.
    event->setAccepted(!isVisible());
}

void TfrmNSIPnl::LookupButtonClick(PSprField *field) {
    PLkp *lkp = field->Lkp.get();
    if (!lkp)
        return;
    LookupBookLoan loan(lkp);
    if (!loan.book())
        return;
    db::DataSet &ds = Spr->DataSet();
    QString keyNames;
    QVariantList values;
    // A foreign key is searched by the column it refers to. Otherwise the lookup's key pairs
    // supply names and values in step, for example "A;B" with {1, 2}.
    if (field->IsForeignKey) {
        keyNames = field->RefColumn;
        values << ds.value(field->COLUMN_NAME);
    } else {
        QStringList names;
        for (const PLkpFld &p : lkp->Fields) {
            if (!p.ISKEY || !p.Main)
                continue;
            names << p.ChildName;
            values << ds.value(p.Main->COLUMN_NAME);
        }
        keyNames = names.join(QLatin1Char(';'));
    }
    // One value is passed bare and several as a list, the two forms the search accepts. With no
    // key pairs an invalid value is passed, so the list opens without a search.
    const QVariant searched = values.size() == 1 ? values.first() : QVariant(values);
    if (!ChooseSprRecordAt(keyNames, values.isEmpty() ? QVariant() : searched, loan.book()))
        return;
    // Editing starts after a record was chosen, so an abandoned choice leaves the record
    // untouched.
    ds.edit();
    Spr->SetLookupsDirty(false);
    Spr->CopyLookupFields(lkp, false);
    Spr->ResolveLookups();
}

void TfrmNSIPnl::LookupExit(PSprField *field) {
    PLkp *lkp = field->Lkp.get();
    if (!lkp)
        return;
    // A lookup-only field does not open the book here; it is marked pending and left to
    // ResolveLookups.
    if (field->IsLkpOnly) {
        Spr->SetLookupsDirty(false);
        lkp->Pending = true;
        Spr->ResolveLookups();
        return;
    }
    LookupBookLoan loan(lkp);
    if (!loan.book())
        return;
    // The filter is built from the current record. If the search reports no success, the record
    // stays as it is.
    if (OpenSprWhere(BuildSprFilter(lkp, Spr), loan.book())) {
        Spr->DataSet().edit();
        Spr->SetLookupsDirty(false);
        Spr->CopyLookupFields(lkp, true);
        Spr->ResolveLookups();
    }
}

bool TfrmNSIPnl::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::KeyPress) {
        auto *k = static_cast<QKeyEvent *>(event);
        // Handled ahead of QDialog, whose own Esc would reject without asking about unsaved
        // changes.
        if (k->key() == Qt::Key_Escape) {
            btExitClick();
            return true;
        }
        // On a read-only panel Enter closes the card from any control; there is nothing to save.
        if ((k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) && !Editable) {
            accept();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TfrmNSIPnl::keyPressEvent(QKeyEvent *event) {
    // Keys that reach the dialog itself get the same treatment as those caught on the controls.
    if (eventFilter(this, event))
        return;
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        return; // on an editable panel Enter belongs to the controls
    QDialog::keyPressEvent(event);
}

// ---------------------------------------------------------------------------------------

bool PSpr::ShowPanel(bool editable) {
    // Without panel columns there is no card to build; a warning is shown and the data set is left
    // as it is.
    if (!HasPanelFields) {
        forms::Box(
            QStringLiteral("Отсутствуют настройки карточки отображения для справочника с ИД ") +
                QString::number(ID_FORM),
            QStringLiteral("Сообщение"), forms::BoxOk | forms::BoxWarning);
        return true;
    }
    int result = QDialog::Rejected;
    try {
        // The panel lives in this block, so its controls and links are gone before a pending
        // record is cancelled below.
        TfrmNSIPnl panel(this, editable);
        panel.BuildPanel();
        result = panel.exec();
    } catch (...) {
        // A panel that could not be shown leaves no new or changed record behind.
        if (editState(DataSet()))
            DataSet().cancel();
        throw;
    }
    // Drops changes the user declined, including a row newly inserted by the list. The return
    // value is true either way, so it does not tell whether the record was saved.
    if (result != QDialog::Accepted && editState(DataSet()))
        DataSet().cancel();
    return true;
}
