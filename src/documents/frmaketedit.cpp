// The document card while the user edits: leaving a field (check macro, lookup), the lookup and
// macro buttons, Delete in a lookup-only field, required colours, hints, single-line texts,
// choice groups, the first activation, and the frame every macro of the card runs in.
#include "cardbind.h"
#include "core/core.h"
#include "db/dataset.h"
#include "db/unitrule.h"
#include "documents.h"
#include "forms/forms.h"
#include "frmaket.h"
#include "frmaketutil.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QRadioButton>

using namespace card;

namespace {

// Busy and the remembered refresh request come back on every way out of a macro run; a run
// inside another (a field's check while a macro stores the card) leaves the outer one busy.
class MacroFrame {
public:
    // The old values of Busy and RefreshRequested are saved before the body overwrites them. A run
    // nested in another saves Busy as true and so puts true back. ExitRequested is cleared but not
    // saved, so its value outlives the frame.
    MacroFrame() : remembered_(RefreshRequested), busy_(Busy) {
        Busy = true;
        RefreshRequested = false;
        ExitRequested = false;
    }
    ~MacroFrame() {
        // A request raised while the macro ran is dropped here unless refreshAtEnd was called; one
        // that was pending before the run survives either way.
        RefreshRequested = refresh_ || remembered_;
        Busy = busy_;
    }
    // Sets a flag instead of RefreshRequested itself, because the destructor overwrites the
    // global.
    void refreshAtEnd() { refresh_ = true; }
    MacroFrame(const MacroFrame &) = delete;
    MacroFrame &operator=(const MacroFrame &) = delete;

private:
    bool remembered_;
    bool busy_;
    bool refresh_ = false;
};

} // namespace

// A check box is accepted before its link is looked at, so it counts even without a link or an
// open data set. Other controls need a link with an active data set and must not be read-only; a
// widget that is neither an edit nor a memo is refused.
bool TfrmMaket::acceptsInput(QWidget *control) const {
    if (qobject_cast<QCheckBox *>(control))
        return true;
    TCardLink *link = linkOf(control);
    if (!link || !link->dataSetActive())
        return false;
    if (auto *e = qobject_cast<QLineEdit *>(control))
        return !e->isReadOnly();
    if (auto *m = qobject_cast<QPlainTextEdit *>(control))
        return !m->isReadOnly();
    return false;
}

bool TfrmMaket::eventFilter(QObject *watched, QEvent *e) {
    if (watched == imFil && e->type() == QEvent::MouseButtonDblClick) {
        imFilDblClick();
        return true;
    }
    auto *w = qobject_cast<QWidget *>(watched);
    // A memo's mouse moves arrive at its viewport, a child widget, so the memo is reached through
    // the parent.
    if (w && qobject_cast<QPlainTextEdit *>(w->parentWidget()) && e->type() == QEvent::MouseMove) {
        pnMouseMove(w->parentWidget());
        return false;
    }
    if (!w || !fieldOf(w))
        return QDialog::eventFilter(watched, e);
    switch (e->type()) {
    case QEvent::MouseMove:
        pnMouseMove(w);
        break;
    case QEvent::FocusOut: {
        // Leaving the field for another control of the card; a box or another window taking
        // the focus is no exit.
        const auto reason = static_cast<QFocusEvent *>(e)->reason();
        // The event goes on after FieldExit, so the control still finishes losing the focus. That
        // is why a refused exit asks for the focus back through the event queue.
        if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason &&
            w->focusPolicy() != Qt::NoFocus)
            FieldExit(w);
        break;
    }
    case QEvent::KeyPress: {
        auto *k = static_cast<QKeyEvent *>(e);
        // The result of LookupKeyDown becomes the filter's result: true swallows the key, false
        // lets the control have it.
        if (w->property("noTyping").toBool() && w->focusPolicy() != Qt::NoFocus)
            return LookupKeyDown(w, k->key(), k->modifiers());
        break;
    }
    default:
        break;
    }
    return QDialog::eventFilter(watched, e);
}

// The use value picks the runner: 0 is a field check that gets the column name as text, 2 a macro
// button, 3 a macro that may hand back documents to show. Afterwards an exit request is handled
// first, then a refresh, then a changed form, then the edits. The result is the macro's answer,
// which is false too when the link for use 0 or 3 is not set.
bool TfrmMaket::runCardMacro(int use, const QString &file, const QString &proc, const QString &text,
                             bool *exited) {
    const int formBefore = doc_->FormId;
    const DocumentMacroLinks &macros = documentMacroLinks();
    MacroFrame frame;
    // The macro's steps (StepNext, StepBack) are the card's commands.
    const db::ActingFor acting(this);
    bool answer = false;
    if (use == 0) {
        answer = macros.runDocMacroStr && macros.runDocMacroStr(file, proc, text, doc_);
    } else if (use == 3) {
        // A document the macro returns is shown first; the card reacts after it closes. This
        // card's own document is shown no more editable than here, and stays this card's.
        answer = macros.runDocMacroForDocument &&
                 macros.runDocMacroForDocument(file, proc, doc_, [this](TDoc *shown) {
                     if (shown != doc_) {
                         shown->ShowCard(2, QString(), false, 0, QString());
                         return;
                     }
                     // ShowCard can replace these three values while it shows the same document,
                     // so they are saved before it and put back after it.
                     QWidget *card = doc_->Card;
                     const int mode = doc_->CardEditMode;
                     const int right = doc_->EditRightId;
                     shown->ShowCard(editMode_ == 0 ? 0 : 2, QString(), false, 0, QString());
                     doc_->Card = card;
                     doc_->CardEditMode = mode;
                     doc_->EditRightId = right;
                 });
    } else {
        answer = RunDocumentMacro(file, proc, doc_);
    }
    // The caller gets a copy because the next MacroFrame clears the global.
    if (exited)
        *exited = ExitRequested;
    if (ExitRequested) {
        frame.refreshAtEnd();
        // A modal card ends at once with a rejection. A non-modal one closes here just for use 0,
        // and through the queue, because a field check runs inside the focus event of one of the
        // card's own controls.
        if (modal_)
            done(QDialog::Rejected);
        else if (use == 0)
            QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
        return answer;
    }
    if (RefreshRequested) {
        frame.refreshAtEnd();
        // Reads the document again by its id, so the steps below work on the stored state. A
        // failed read is an error for use 3; the frame then unwinds with the refresh request set.
        const bool read = doc_->Open(doc_->DocId, 0);
        if (use == 3 && !read)
            throw AppError(QStringLiteral("Не удалось получить документ ИД ") +
                           QString::number(doc_->DocId));
    }
    // A macro button leaves a refresh request behind even when its macro asked for none.
    if (use == 2)
        frame.refreshAtEnd();
    // A macro that moved the document to another form leaves the card laid out for it.
    if (doc_->FormId != formBefore)
        followFormChange(formBefore);
    else if (use != 0 && doc_->DataSet && doc_->DataSet->isOpen())
        fillStatusPanel(); // the state or the signatures the macro changed
    // A macro of a read-only card may read its document, not change it; a document the macro
    // moved out of its list is edited no more (the save checks its own document itself).
    if (editMode_ == 0)
        discardEdits();
    else if (use != 1)
        followList();
    return answer;
}

void TfrmMaket::followFormChange(int) {
    // The remembered control belongs to the old layout, so it is dropped before a new one is
    // built.
    firstEditable_ = nullptr;
    BuildLayout();
}

// Hands an open card from one document to another and does nothing if the old one has no card of
// this type. The two must differ: given the same document twice, its CardEditMode would end as -1.
// The card is left without links, so its controls need binding again.
void TfrmMaket::ReplaceDocument(TDoc *old, TDoc *now) {
    auto *card = qobject_cast<TfrmMaket *>(old->Card);
    if (!card)
        return;
    old->Card = nullptr;
    now->CardEditMode = old->CardEditMode;
    old->CardEditMode = -1;
    // Tested before ownDoc_ is overwritten, so a document the card did not own keeps its InUse.
    if (card->ownDoc_ == old)
        old->InUse = false;
    card->doc_ = now;
    card->ownDoc_ = now;
    now->Card = card;
    // The controls of the old document's data set leave with it.
    for (TCardLink *link : card->links_)
        delete link;
    card->links_.clear();
}

// Returns true when a value was refused and the user has been told. A control without a link, or
// one that takes no input, has nothing to refuse and gives false.
bool TfrmMaket::refuseBadValue(QWidget *control) {
    TCardLink *link = linkOf(control);
    Field *f = fieldOf(control);
    if (!link || !f || link->readOnly() || !acceptsInput(control))
        return false;
    const QString refusal = link->refusal(f->TEXT.isEmpty() ? f->NAME : f->TEXT);
    if (refusal.isEmpty())
        return false;
    forms::Box(refusal, QStringLiteral("Ошибка"), forms::BoxOk | forms::BoxError);
    return true;
}

// Three stages run in order: the value itself, the check macro, the lookup. A refusal in one stops
// the later ones and leaves exitRefused_ true.
void TfrmMaket::FieldExit(QWidget *sender) {
    if (qobject_cast<QCheckBox *>(sender))
        return;
    Field *f = fieldOf(sender);
    TCardLink *link = linkOf(sender);
    if (!f || !link || !fieldWritable(sender))
        return;
    exitRefused_ = false;
    if (refuseBadValue(sender)) {
        exitRefused_ = true;
        // Setting the focus directly would clash with the focus change still in progress. With the
        // sender as context, Qt drops the queued call if the control is destroyed first.
        if (sender->isVisible())
            QMetaObject::invokeMethod(
                sender, [sender] { sender->setFocus(Qt::OtherFocusReason); }, Qt::QueuedConnection);
        return;
    }
    db::DataSet *ds = doc_->DataSet.get();
    const QString column = link->column();
    // Taken before the check macro, so the later comparison shows what that macro changed. A
    // column the data set lacks reads as null.
    const QVariant before = ds->fieldIndex(column) >= 0 ? ds->value(column) : QVariant();
    const bool check = !f->chkFile.isEmpty() && !f->chkProc.isEmpty();
    if (!check && !f->Lkp)
        return;
    if (check) {
        bool exited = false;
        const bool ok = runCardMacro(0, f->chkFile, f->chkProc, column, &exited);
        if (exited)
            return;
        if (!ok) {
            exitRefused_ = true;
            if (sender->isVisible())
                QMetaObject::invokeMethod(
                    sender, [sender] { sender->setFocus(Qt::OtherFocusReason); },
                    Qt::QueuedConnection);
            return;
        }
    }
    // The macro may have led to another data set; the old pointer is then compared but no longer
    // used.
    if (!f->Lkp || doc_->DataSet.get() != ds)
        return;
    const QVariant now = ds->fieldIndex(column) >= 0 ? ds->value(column) : QVariant();
    if (f->IsLkpOnly) {
        // A null and an empty string can compare equal as variants, so nullness is compared
        // separately. A lookup-only field without a check macro stops here, as nothing has changed
        // its value since the first reading.
        if (now == before && now.isNull() == before.isNull())
            return;
        // Older pending marks are cleared first, so that this field's lookup is the one marked for
        // resolving.
        doc_->SetLookupsPending(false);
        f->Lkp->Pending = true;
        doc_->ResolveLookups();
        return;
    }
    doc_->ResolveLookup(f->Lkp.get());
    doc_->ResolveLookups();
}

void TfrmMaket::FldButtonClick(QWidget *sender) {
    Field *f = fieldOf(sender);
    if (!f || !f->Lkp || !fieldWritable(sender))
        return;
    TLkp *lookup = f->Lkp.get();
    const DocumentBookLinks &books = documentBookLinks();
    lookup->Spr =
        books.borrowFiltered ? books.borrowFiltered(lookup->ID_FORM, lookup->FILTER) : nullptr;
    if (!lookup->Spr)
        return;
    // Declared after the null test, so it exists just when a book was borrowed. Its destructor
    // gives the book back and clears Spr on each later way out, exceptions included.
    struct GiveBack {
        TLkp *lookup;
        ~GiveBack() {
            if (lookup->Spr && documentBookLinks().giveBack)
                documentBookLinks().giveBack(lookup->Spr);
            lookup->Spr = nullptr;
        }
    } giveBack{lookup};
    db::DataSet *ds = doc_->DataSet.get();
    QString names;
    // Starts with one null, so a lookup without usable keys still passes a single empty value.
    QVariantList values{QVariant()};
    if (f->IsRef) {
        names = f->lkpcolumn_name;
        values[0] = ds->value(f->column());
    } else {
        bool first = true;
        for (const auto &pair : lookup->Fields) {
            if (!pair->ISKEY || !pair->Target)
                continue;
            if (!first) {
                values.append(QVariant());
                names += QLatin1Char(';');
            }
            names += pair->ChildName;
            values.last() = ds->value(pair->Target->column());
            first = false;
        }
    }
    // Keys A and B with values 5 and 7 give the names "A;B" and a list of both values, in the same
    // order. A single key is passed as a bare value, not as a list of one.
    const QVariant keyValues = values.size() == 1 ? values[0] : QVariant(values);
    if (books.choose && books.choose(names, keyValues, lookup->Spr)) {
        // The row must be in edit before the chosen values are written into it.
        ds->edit();
        doc_->SetLookupsPending(false);
        doc_->ApplyLookupResult(f, false);
        doc_->ResolveLookups();
    }
}

void TfrmMaket::MacButtonClick(QWidget *sender) {
    Field *f = fieldOf(sender);
    if (!f || !fieldWritable(sender))
        return;
    // The macro's answer is ignored here, unlike the check in FieldExit.
    runCardMacro(2, f->lkpFile, f->lkpProc, QString());
}

bool TfrmMaket::LookupKeyDown(QWidget *sender, int key, Qt::KeyboardModifiers modifiers) {
    Field *f = fieldOf(sender);
    if (!f || key != Qt::Key_Delete || !f->IsLkpOnly || !fieldWritable(sender) ||
        (modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier)) ||
        QApplication::mouseButtons() != Qt::NoButton)
        return false;
    db::DataSet *ds = doc_->DataSet.get();
    ds->edit();
    ds->setValue(f->column(), QVariant());
    // The control may be bound to another column than the field's own. Both are emptied, or the
    // shown text and the stored value would disagree.
    if (TCardLink *link = linkOf(sender))
        if (link->column() != f->column())
            ds->setValue(link->column(), QVariant());
    return true;
}

void TfrmMaket::SetFieldColor(QWidget *control, int color) {
    if (qobject_cast<QPlainTextEdit *>(control) || qobject_cast<QCheckBox *>(control) ||
        qobject_cast<TEditTyped *>(control))
        paint(control, color);
}

void TfrmMaket::FieldChange(QWidget *sender) {
    Field *f = fieldOf(sender);
    if (!f || !linkOf(sender))
        return;
    // A control that takes no input keeps its colour, except lookup-only and reference fields,
    // which are filled by other means than typing.
    if (!acceptsInput(sender) && !f->IsLkpOnly && !f->IsRef)
        return;
    if (f->IsReq && !qobject_cast<QCheckBox *>(sender) && controlEmpty(sender))
        SetFieldColor(sender, RequiredColor);
    else
        SetFieldColor(sender, fieldColor(f->cColor));
}

void TfrmMaket::StrChange(QWidget *sender) {
    // Once pnMouseMove has marked the control, its tooltip shows the selection and is not replaced
    // by the text.
    if (!sender->property("selectionHint").toBool())
        sender->setToolTip(controlText(sender));
    FieldChange(sender);
}

void TfrmMaket::MonoStrChange(QWidget *sender) {
    if (textGuard_)
        return;
    auto *edit = qobject_cast<QLineEdit *>(sender);
    if (!edit)
        return;
    // setText signals a change that can lead back into this method; the guard ends that inner call
    // at once.
    textGuard_ = true;
    QString text = edit->text();
    text.remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
    if (text != edit->text()) {
        edit->setText(text);
        // A pasted "a\r\nb" becomes "ab". Text set by code does not count as typed in Qt, so the
        // cleaned value is stored explicitly.
        if (TCardLink *link = linkOf(edit); link && !link->readOnly())
            link->store();
    }
    StrChange(edit);
    textGuard_ = false;
}

void TfrmMaket::pnMouseMove(QWidget *sender) {
    int selected = -1;
    if (auto *e = qobject_cast<QLineEdit *>(sender))
        selected = int(e->selectedText().size());
    else if (auto *m = qobject_cast<QPlainTextEdit *>(sender))
        selected = int(m->textCursor().selectedText().size());
    else
        return;
    sender->setProperty("selectionHint", true);
    sender->setToolTip(selected > 0 ? QString::number(selected) : QStringLiteral("Нет выделения"));
}

void TfrmMaket::ChoiceClick(QWidget *radio) {
    auto *control = qobject_cast<QWidget *>(radio->property("choiceOf").value<QObject *>());
    Field *f = fieldOf(control);
    if (!f || editMode_ == 0 || preview_ || !radio->isEnabled())
        return;
    setEditable(control, true);
    // Undoes the disabling a memo gets below when another choice of its group is clicked.
    control->setEnabled(true);
    if (f->IsReq && controlEmpty(control))
        SetFieldColor(control, RequiredColor);
    else
        SetFieldColor(control, fieldColor(f->cColor));
    db::DataSet *ds = doc_->DataSet.get();
    for (auto &fp : doc_->Fields) {
        Field *other = fp.get();
        if (other == f || !other->IsVisible || !other->Control ||
            other->ID_NGROUPITEM != f->ID_NGROUPITEM)
            continue;
        QWidget *c = other->Control;
        if (qobject_cast<QCheckBox *>(c))
            continue;
        // The first other field puts the row into edit and later ones find it there. A group with
        // no other field to empty leaves the data set alone.
        const auto state = ds->state();
        if (state != db::DataSet::State::Edit && state != db::DataSet::State::Insert)
            ds->edit();
        setEditable(c, false);
        if (TCardLink *link = linkOf(c))
            ds->setValue(link->column(), QVariant());
        if (auto *m = qobject_cast<QPlainTextEdit *>(c)) {
            m->clear();
            m->setEnabled(false);
        } else if (auto *e = qobject_cast<QLineEdit *>(c)) {
            e->clear();
        }
        paint(c, ReadOnlyColor);
    }
}

void TfrmMaket::FormActivate() {
    if (firstEditable_) {
        firstEditable_->setFocus(Qt::OtherFocusReason);
        firstEditable_ = nullptr;
    }
    for (auto &fp : doc_->Fields) {
        Field *f = fp.get();
        // Required fields go through the change handlers once, so empty ones show the required
        // colour before the user has typed.
        if (!f->IsReq || !f->Control || !f->IsVisible)
            continue;
        QWidget *c = f->Control;
        if (auto *m = qobject_cast<QPlainTextEdit *>(c); m && !m->isReadOnly())
            StrChange(m);
        else if (auto *e = qobject_cast<TEditTyped *>(c);
                 e && (!e->isReadOnly() || f->IsLkpOnly || f->IsRef))
            FieldChange(e);
    }
}

void TfrmMaket::showEvent(QShowEvent *e) {
    QDialog::showEvent(e);
    fitSignLabel();
    // Qt sends a show event on later showings too; the flag keeps the first focus and colouring to
    // the first one.
    if (!activated_) {
        activated_ = true;
        FormActivate();
    }
}
