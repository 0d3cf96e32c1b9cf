// The document card's commands: opening (modeless, modal, preview), saving with its checks,
// print, priority, next and back, the payment dialogs, the user menu items, keys and closing.
#include "admin/admin.h"
#include "cardbind.h"
#include "core/core.h"
#include "db/dataset.h"
#include "db/query.h"
#include "db/unitrule.h"
#include "documents.h"
#include "forms/forms.h"
#include "frmaket.h"
#include "frmaketutil.h"
#include "listguard.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QRadioButton>
#include <QScopedValueRollback>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolBar>
#include <QToolButton>

using namespace card;

namespace {

// An Edit or Insert state of the data set is what the card takes for "changed". A null document,
// or one with no data set, counts as unchanged, so callers need no check of their own.
bool editing(const TDoc *doc) {
    if (!doc || !doc->DataSet)
        return false;
    const auto s = doc->DataSet->state();
    return s == db::DataSet::State::Edit || s == db::DataSet::State::Insert;
}

} // namespace

bool TfrmMaket::SaveDocument() {
    return save(false, false);
}

// The steps run from cheap to final: the write right, the focused field's exit, bad values,
// required fields, the check macro, the signature question, and only then the store. The first
// refusal ends the save with false, and the later steps do not run.
bool TfrmMaket::save(bool keepTransaction, bool inMacro) {
    // A macro of this save (a field's or the form's check) stores the record as it stands.
    if (saving_)
        return doc_->SaveRecord(keepTransaction);
    // The flag falls back on every way out, the rethrown refusal below included. While it is set,
    // a save asked by a check macro goes straight to SaveRecord; without that the macro would
    // start the same checks again and recurse.
    const QScopedValueRollback<bool> saving(saving_, true);
    // A read-only card saves nothing, whatever left a change in its record.
    if (!doc_->MayWrite()) {
        // With nothing changed the refusal is silent; the box and the discard are for a pending
        // edit only.
        if (editing(doc_)) {
            forms::Box(QStringLiteral("Ошибка сохранения документа!\n") + doc_->LastError,
                       QStringLiteral("Сообщение"), forms::BoxOk | forms::BoxError);
            discardEdits();
        }
        return false;
    }
    // Leaving the focused field runs its checks first.
    QWidget *focused = focusWidget();
    if (focused && linkOf(focused)) {
        // FieldExit reports a refusal only through this member, so it is cleared first; a refusal
        // left from an earlier exit would otherwise block this save.
        exitRefused_ = false;
        FieldExit(focused);
        if (exitRefused_)
            return false;
    }
    // No field may hold a text that is no value of its type.
    for (TCardLink *link : std::as_const(links_)) {
        QWidget *control = link->control();
        if (control && refuseBadValue(control)) {
            // A control that is not on screen, such as one on a tab page not shown, gets no focus;
            // the save is refused all the same.
            if (control->isVisible())
                control->setFocus(Qt::OtherFocusReason);
            return false;
        }
    }
    db::DataSet *ds = doc_->DataSet.get();
    for (auto &fp : doc_->Fields) {
        Field *f = fp.get();
        if (!f->IsVisible || !f->IsReq || !f->Control)
            continue;
        // A field that takes no input is not demanded of the user, unless it is IsLkpOnly or
        // IsRef: those are checked even while their control refuses typing.
        if (!acceptsInput(f->Control) && !f->IsLkpOnly && !f->IsRef)
            continue;
        const QString column = doc_->DataFieldOf(*f);
        // The record is asked, not the control, so a value has to have reached the data set to
        // count. A column the data set lacks is passed over. A null reads as an empty text and is
        // refused, while a numeric 0 reads as "0" and passes.
        if (ds->fieldIndex(column) < 0 || !ds->value(column).toString().isEmpty())
            continue;
        forms::Box(QStringLiteral("Не заполнены обязательные поля"), QStringLiteral("Ошибка"),
                   forms::BoxOk | forms::BoxError);
        if (f->Control->isVisible())
            f->Control->setFocus(Qt::OtherFocusReason);
        return false;
    }
    // The macro runs only when both its file and its procedure are named, and after the required
    // fields, so it can count on them being filled. A false answer ends the save with no further
    // box from here.
    if (!doc_->chkFile.isEmpty() && !doc_->chkProc.isEmpty() &&
        !runCardMacro(1, doc_->chkFile, doc_->chkProc, QString()))
        return false;
    // A correction of a signed document voids its signatures: the user decides knowing it. A
    // document its list no longer lets this card edit is refused by its store, with no question.
    const bool breaksSignatures = doc_->ChangesSignedData() && editRefusal().isEmpty();
    // Any answer but Yes leaves the edit pending: nothing is stored and nothing typed is lost.
    if (breaksSignatures &&
        forms::Box(DocumentStaffName(*doc_, true) +
                       QStringLiteral(" подписан: после изменения его подпись станет неверной, и "
                                      "документ не пройдет проверку подписи.\nСохранить "
                                      "изменения?"),
                   QStringLiteral("Подтверждение"),
                   forms::BoxYesNo | forms::BoxQuestion) != forms::AnswerYes)
        return false;
    // Read before the store, because the log entry below is about what the document was when the
    // save began.
    const bool wasNew = doc_->IsNew;
    bool stored = false;
    try {
        // A refusal comes back in two ways, as false with LastError set or as an ActingRefused
        // exception. For the card's own save both end in the same box below.
        stored = doc_->SaveRecord(keepTransaction);
    } catch (const db::ActingRefused &e) {
        // A macro's save lets the refused right pass to the macro's run, which tells it; the
        // card's own save tells it as any refusal of the store.
        if (inMacro)
            throw;
        doc_->LastError = e.refusal();
    }
    if (stored) {
        if (breaksSignatures)
            signaturesVoided_ = true;
        RefreshRequested = true;
        if (doc_->NodeId != 0 && doc_->NodePaymentId != 0)
            setWindowTitle(QStringLiteral("%1 / %2  ").arg(doc_->NodeId).arg(doc_->NodePaymentId) +
                           doc_->Caption);
        if (wasNew)
            LogMessage(QStringLiteral("Введен новый документ ИД = ") +
                       QString::number(doc_->DocId) + QStringLiteral(", ИД формы ") +
                       QString::number(doc_->FormId));
        SaveUpdate();
        // The card shows what was stored: the state, and the values in their written form.
        fillStatusPanel();
        for (TCardLink *link : std::as_const(links_))
            link->reformat();
        // Storing may itself have taken the document out of its list. The card then turns
        // read-only, but the save still answers true.
        followList();
        return true;
    }
    forms::Box(QStringLiteral("Ошибка сохранения документа!\n") + doc_->LastError,
               QStringLiteral("Сообщение"), forms::BoxOk | forms::BoxError);
    // A macro's run reads the document again when a refresh was asked, which would throw away
    // what the user typed.
    if (!inMacro)
        RefreshRequested = true;
    // A document refused because it has left its list is edited no more; the card shows what is
    // stored.
    followList();
    return false;
}

// Runs after a stored save and after a refused one. A new document is left alone and stays
// editable.
void TfrmMaket::followList() {
    if (editMode_ == 0 || preview_ || doc_->IsNew)
        return;
    if (editRefusal().isEmpty())
        return;
    turnReadOnly();
}

// The edit mode drops to 0 before anything else, in the card and in the document, so that whatever
// the later steps set off already meets a read-only card. Discarding comes last, when no control
// takes input any more.
void TfrmMaket::turnReadOnly() {
    editMode_ = 0;
    doc_->CardEditMode = 0;
    firstEditable_ = nullptr;
    for (auto &fp : doc_->Fields) {
        QWidget *control = fp->Control;
        if (!control)
            continue;
        // The focus moves to the dialog itself before the control stops taking input, so the user
        // is not left in a field that has just been closed to him.
        if (control->hasFocus())
            setFocus(Qt::OtherFocusReason);
        setEditable(control, false);
    }
    // The loop above reaches only each field's own Control; the buttons of a choice are found by
    // their type anywhere below the field area.
    for (QWidget *radio : area_->findChildren<QRadioButton *>())
        radio->setEnabled(false);
    btPrio->setEnabled(false);
    followEditMode();
    discardEdits();
}

// A new document is kept as it is, having no stored record to return to. For others the order
// matters: rollback, then cancel, and only then are values read back, because until the cancel the
// data set still holds the edit.
void TfrmMaket::discardEdits() {
    if (doc_->IsNew || !editing(doc_))
        return;
    db::Session &s = doc_->DataSet->session();
    if (s.inTransaction())
        s.rollback();
    doc_->DataSet->cancel();
    // The priority is also kept in the document object, which the data set's cancel does not
    // touch, so it is copied back by hand. Without this the card would go on showing the discarded
    // priority.
    if (doc_->IsPayment && doc_->DataSet->fieldIndex(QStringLiteral("PAYM8PRIORITY")) >= 0) {
        doc_->Priority = doc_->DataSet->value(QStringLiteral("PAYM8PRIORITY")).toInt();
        showPriority();
    }
    // The card shows what is stored: nothing on screen reads as stored that is not.
    for (TCardLink *link : std::as_const(links_))
        link->showStored();
    SaveUpdate();
}

// ExitRequested closes only a modeless card here, and only after a successful save; a modal card
// stays open.
void TfrmMaket::btSaveClick() {
    if (SaveDocument() && ExitRequested && !modal_)
        close();
}

// Save needs a pending change and a card that edits, but a new document can be saved even under
// edit mode 0. A preview is passed over, since Preview disables the actions itself and this must
// not enable one again.
void TfrmMaket::SaveUpdate() {
    if (!preview_)
        Save->setEnabled(editing(doc_) && (editMode_ != 0 || doc_->IsNew));
}

void TfrmMaket::btPrinhClick() {
    if (QWidget *focused = focusWidget(); focused && linkOf(focused))
        FieldExit(focused);
    doc_->Print();
}

// The dialog works on a local copy, so cancelling it changes nothing. An accepted priority goes
// both into the document object and into the record, which must be in edit state before setValue.
// It is stored only by the next save.
void TfrmMaket::btPrioClick() {
    if (preview_ || editMode_ == 0)
        return;
    int priority = doc_->Priority;
    if (!AskPriority(priority))
        return;
    doc_->Priority = priority;
    db::DataSet *ds = doc_->DataSet.get();
    ds->edit();
    ds->setValue(QStringLiteral("PAYM8PRIORITY"), priority);
    showPriority();
}

// The save's answer is not used, because a refused save normally leaves the record in edit and
// done() then asks the close question. Example: Next with an empty required field sets result_ to
// 1; Cancel in the question sets it back to 0 and the card stays, while No discards the edit and
// ShowModal answers 1. A modeless card only notes the result.
void TfrmMaket::chooseStep(int result) {
    if (editing(doc_))
        SaveDocument();
    result_ = result;
    if (modal_)
        done(QDialog::Accepted);
}

void TfrmMaket::NextExecute() {
    chooseStep(1);
}

void TfrmMaket::BackExecute() {
    chooseStep(2);
}

void TfrmMaket::SignExecute() {
    ShowDocSignatures(doc_);
}

void TfrmMaket::PrvExecute() {
    ShowDocPostings(doc_);
}

void TfrmMaket::VisaExecute() {
    ShowDocVisas(doc_);
}

void TfrmMaket::FilExecute() {
    BusyGuard busy;
    // The files' window acts under the right of the card, whichever window it is put over.
    const ActingRightScope acting(ActingRightOf(this));
    // The files may be changed only from a card that edits; a read-only card and a preview open
    // them for viewing.
    ShowDocFiles(doc_, editMode_ != 0 && !preview_);
}

void TfrmMaket::imFilDblClick() {
    if (imFil->isVisible() && Fil->isEnabled())
        FilExecute();
}

// The action carries only the menu row's id. The row is read anew at each click, and its CODE
// chooses the command; a row that is gone, or one whose right the user lacks, does nothing.
void TfrmMaket::UserMenuExecute(QAction *action) {
    const int id = MenuTag(action);
    db::Query q(DM->OSMain);
    const QString S = DM->OSMain.schema();
    q.setSql(
        QStringLiteral("select m.*, s.code from\n") + S + QStringLiteral(".NMENU m, \n") + S +
        QStringLiteral(".SMENU s \nwhere m.ID_NMENU = :id_nmenu  AND s.ID_SMENU = m.ID_SMENU"));
    q.bind(QStringLiteral("id_nmenu"), id);
    q.execute();
    if (!q.next() || !MenuItemMayAct(q.field(QStringLiteral("ID_SRIGHT")),
                                     q.field(QStringLiteral("MENUNAME")).toString()))
        return;
    // These readers work on the query's current row, so every column is copied into a local before
    // the query is run to its end and the command starts.
    auto text = [&q](const char *c) { return q.field(QLatin1String(c)).toString(); };
    auto number = [&q](const char *c) { return q.field(QLatin1String(c)).toInt(); };
    const int code = number("CODE");
    const QString TBNM = text("TBNM");
    const QString CLNM1DN = text("CLNM1DN");
    const QString CLNM2DN = text("CLNM2DN");
    const QString TBNM_DN = text("TBNM_DN");
    const int linkedForm = number("ID_NFORMDN");
    const QString macroFile = text("MACROFILE");
    const QString macroProc = text("MACROPROC");
    const int bookForm = number("ID_FORMSPR");
    while (q.next()) {
    }
    db::DataSet *ds = doc_->DataSet.get();
    switch (code) {
    case 10:
        try {
            runCardMacro(3, macroFile, macroProc, QString());
        } catch (const std::exception &e) {
            forms::Box(forms::RefusalText(e), QStringLiteral("Сообщение"),
                       forms::BoxOk | forms::BoxError);
            // Even after a failed macro the modal card closes through done(), so unsaved changes
            // are still asked about.
            if (modal_)
                done(QDialog::Rejected);
            RefreshRequested = true;
        }
        break;
    case 20: {
        BusyGuard busy;
        if (const auto &show = documentMacroLinks().showReferenceBook)
            show(bookForm);
        break;
    }
    case 22: {
        BusyGuard busy;
        // The linked list is found by a key from the stored record, so a new document is saved
        // first; if that save is refused, no list opens.
        if (!doc_->IsNew || SaveDocument()) {
            // Columns of the data set are named table, then 8, then column: PAYM and PRIORITY give
            // PAYM8PRIORITY.
            const qint64 key = ds->value(TBNM + QLatin1Char('8') + CLNM1DN).toLongLong();
            ShowLinkedDocListByKey(linkedForm, id, doc_->FormId, key, TBNM_DN, CLNM1DN, CLNM2DN,
                                   -1);
        }
        break;
    }
    case 23: {
        BusyGuard busy;
        OpenLinkedDocCard(doc_, id, linkedForm, TBNM_DN, CLNM1DN, -1);
        break;
    }
    case 24: {
        BusyGuard busy;
        // Unlike code 22, the key column here is the table's primary key, not one named in the
        // menu row, and the form passed on is the first of the document's chain. An empty chain
        // gives 0 instead of reading past the list.
        const QString keyColumn = PrimaryKeyColumn(DM->OSMain, TBNM);
        const qint64 key = ds->value(TBNM + QLatin1Char('8') + keyColumn).toLongLong();
        ShowLinkedDocList(linkedForm, id, doc_->ChainFormIds.value(0), key, TBNM_DN, CLNM1DN,
                          CLNM2DN, -1);
        break;
    }
    default:
        break;
    }
}

bool TfrmMaket::FormKeyDown(int key) {
    switch (key) {
    case Qt::Key_Escape:
        if (modal_)
            done(QDialog::Rejected);
        else
            close();
        return true;
    case Qt::Key_PageDown: {
        QScrollBar *bar = pn_->verticalScrollBar();
        // A page is the height of the visible part, held within the bar's range: at 700 of at most
        // 900, with 400 visible, the step to 1100 stops at 900.
        bar->setValue(std::min(bar->maximum(), bar->value() + pn_->viewport()->height()));
        return true;
    }
    case Qt::Key_PageUp: {
        QScrollBar *bar = pn_->verticalScrollBar();
        bar->setValue(std::max(0, bar->value() - pn_->viewport()->height()));
        return true;
    }
    default:
        return false;
    }
}

void TfrmMaket::keyPressEvent(QKeyEvent *e) {
    if (!FormKeyDown(e->key()))
        QDialog::keyPressEvent(e);
}

// The typed values are logged before the edit is cancelled, and also when the data set is not in
// edit, since a text may still stand in its control only. A field goes by its TEXT, else its NAME,
// else the column of its link.
void TfrmMaket::giveUpAtEnd() {
    if (preview_)
        return;
    QStringList typed;
    for (TCardLink *link : std::as_const(links_)) {
        if (!link->typed())
            continue;
        const Field *f = fieldOf(link->control());
        const QString name = f ? (f->TEXT.isEmpty() ? f->NAME : f->TEXT) : link->column();
        typed << QStringLiteral("%1 = «%2»").arg(name, LogEscaped(link->controlText()));
    }
    if (!typed.isEmpty())
        LogMessage(QStringLiteral("Программа завершается: карточка «%1» закрыта, введенные "
                                  "значения не сохранены: %2")
                       .arg(windowTitle(), typed.join(QStringLiteral("; "))));
    if (!editing(doc_))
        return;
    db::Session &s = doc_->DataSet->session();
    if (s.inTransaction())
        s.rollback();
    // The pooled document's next user must not post the given-up edit.
    doc_->DataSet->cancel();
}

// True means the card may close. Yes closes only if the save succeeds, No throws the edit away,
// and Cancel keeps the card open.
bool TfrmMaket::closeQuestion() {
    // The program's end asks nothing and stores nothing typed.
    if (ProgramEnding) {
        giveUpAtEnd();
        return true;
    }
    if (preview_ || !editing(doc_))
        return true;
    if (editMode_ == 0 && !doc_->IsNew) {
        discardEdits(); // nothing of a read-only card is kept
        return true;
    }
    const int answer =
        forms::Box(QStringLiteral("Документ изменен, сохранить?"), QStringLiteral("Сообщение"),
                   forms::BoxYesNoCancel | forms::BoxQuestion);
    // the end came while the question was open
    if (ProgramEnding) {
        giveUpAtEnd();
        return true;
    }
    switch (answer) {
    case forms::AnswerYes:
        return SaveDocument();
    // discardEdits would not do here: it leaves a new document's edit in place, and it refreshes
    // controls that are about to close.
    case forms::AnswerNo: {
        db::Session &s = doc_->DataSet->session();
        if (s.inTransaction())
            s.rollback();
        // The pooled document's next user must not post the discarded edit.
        doc_->DataSet->cancel();
        return true;
    }
    default:
        return false;
    }
}

// The question's box runs its own event loop, so a second close can arrive while it is open; that
// one is refused at once. A refused close also clears an earlier Next or Back, which must not be
// answered later.
bool TfrmMaket::mayClose() {
    if (closing_)
        return false;
    closing_ = true;
    const bool close = closeQuestion();
    closing_ = false;
    if (!close)
        result_ = 0;
    return close;
}

void TfrmMaket::done(int r) {
    if (mayClose())
        QDialog::done(preview_ ? QDialog::Rejected : r);
}

// A modal card or a preview ends through done(), which asks the question itself; asking here as
// well would put it twice.
void TfrmMaket::closeEvent(QCloseEvent *e) {
    if (modal_ || preview_) {
        e->ignore();
        done(QDialog::Rejected);
    } else if (mayClose()) {
        e->accept();
    } else {
        e->ignore();
    }
}

// Returns 0 as soon as the card is on screen. From then on the card frees itself on closing; if
// the layout throws before that, it is freed here and the user is told why.
int TfrmMaket::Show(TDoc *doc, int editMode) {
    auto *card = new TfrmMaket(doc, editMode);
    card->setAttribute(Qt::WA_DeleteOnClose);
    try {
        doc->Card = card;
        if (!doc->IsPayment)
            card->removePaymentItems(false);
        card->BuildLayout();
        card->preview_ = false;
        card->show();
    } catch (const std::exception &e) {
        delete card;
        forms::Box(ExceptionText(e), QStringLiteral("Сообщение"), forms::BoxOk | forms::BoxError);
    }
    return 0;
}

// The answer is result_, not exec()'s code, so any closing other than Next or Back gives 0. Only
// payments get the step buttons, and an empty caption leaves its button as it was. An exception
// from the layout passes to the caller.
int TfrmMaket::ShowModal(TDoc *doc, int editMode, const QString &nextCaption,
                         const QString &backCaption) {
    TfrmMaket card(doc, editMode);
    card.modal_ = true;
    doc->Card = &card;
    if (!doc->IsPayment) {
        card.removePaymentItems(false);
    } else if (!nextCaption.isEmpty() || !backCaption.isEmpty()) {
        card.TBStep->setVisible(true);
        if (!nextCaption.isEmpty()) {
            card.Next->setText(nextCaption);
            card.Next->setToolTip(nextCaption);
            card.Next->setEnabled(true);
        }
        if (!backCaption.isEmpty()) {
            card.Back->setText(backCaption);
            card.Back->setToolTip(backCaption);
            card.Back->setEnabled(true);
        }
    }
    card.BuildLayout();
    card.preview_ = false;
    card.exec();
    return card.result_;
}

void InstallDocumentCard() {
    auto &links = documentCardLinks();
    links.showCard = &TfrmMaket::Show;
    links.showCardModal = &TfrmMaket::ShowModal;
    links.replaceDocument = &TfrmMaket::ReplaceDocument;
    links.saveThroughCard = [](TDoc *doc, bool keepTransaction) {
        auto *card = qobject_cast<TfrmMaket *>(doc->Card);
        // A save asked by a macro goes through the card only while the card still shows that very
        // document. With no card, another kind of window or another document, the record is stored
        // directly, without the card's checks.
        return card && card->document() == doc ? card->save(keepTransaction, true)
                                               : doc->SaveRecord(keepTransaction);
    };
    SetFormPreview(&TfrmMaket::Preview);
}

void TfrmMaket::Preview(int formId) {
    TDoc *doc = nullptr;
    try {
        doc = AcquireDoc(formId, 0, 0);
    } catch (const std::exception &e) {
        LogMessage(QStringLiteral("Просмотр формы. ИД формы ") + QString::number(formId) +
                   QStringLiteral("  ") + ExceptionText(e));
        forms::Box(ExceptionText(e), QStringLiteral("Сообщение"), forms::BoxOk | forms::BoxError);
        return;
    }
    // Declared before the card, so it is destroyed after it: the document stays in use for the
    // card's whole life. It also covers the early return below, and cancels the empty record so
    // that the document's next user does not find it pending.
    struct GiveBack {
        TDoc *doc;
        ~GiveBack() {
            if (doc->DataSet && doc->DataSet->state() == db::DataSet::State::Insert)
                doc->DataSet->cancel();
            doc->InUse = false;
        }
    } giveBack{doc};
    if (!doc->Open(0, 0)) {
        LogMessage(QStringLiteral("Просмотр формы. Ошибка получения из БД документа с ИД ") +
                   QString::number(doc->DocId) + QStringLiteral(" ИД формы ") +
                   QString::number(formId) + QStringLiteral("  ") + doc->LastError);
        forms::Box(doc->LastError, QStringLiteral("Сообщение"), forms::BoxOk | forms::BoxError);
        return;
    }
    TfrmMaket card(doc, 0);
    card.modal_ = true;
    if (doc->IsPayment) {
        for (QAction *a : card.mmDemo->actions())
            a->setEnabled(false);
        for (QAction *a : {card.Fil, card.Prv, card.Sign, card.Visa})
            a->setEnabled(false);
    } else {
        card.removePaymentItems(true);
    }
    // Set before the layout is built, so that BuildLayout already runs as a preview.
    card.preview_ = true;
    card.BuildLayout();
    // Done after the layout, so that actions it added or enabled are disabled too.
    for (TActionList *list : {card.AListUser, card.AListSys})
        for (QAction *a : list->actions())
            a->setEnabled(false);
    card.exec();
}
