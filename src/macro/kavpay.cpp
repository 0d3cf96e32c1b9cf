// Step-result and document-list built-ins of macros: the next state, error and comment of the
// current step, the posting date and amount, the deferred message and stop request, the rows
// marked in the list whose menu macro runs, and whether the background cycle is running.
#include "kavclasses.h"
#include "kavpaydoc.h"
#include "vclkav.h"

#include "core/core.h"
#include "db/dataset.h"
#include "documents/documents.h"
#include "forms/forms.h"
#include "steps/steps.h"

#include <cmath>
#include <stdexcept>

using namespace vclkav;

namespace {

// StepResult is the record shared by these built-ins and stepDocument: stepDocument resets it
// before a step's procedure runs, PaySetNextState changes it while the procedure runs, and
// stepDocument reads it back afterwards to move the document.
void KavPayGetNextState() {
    returnInt(StepResult.NextState);
}

void KavPayGetNextErrorCode() {
    returnInt(StepResult.Error);
}

// Script strings are bytes in the script's own encoding, so text goes out through ANSI and comes
// back the same way in PaySetNextState.
void KavPayGetNextComment() {
    returnString(AnsiToScript(TextToAnsi(StepResult.Comment)));
}

// Takes the state, an optional error code and an optional comment. Without a number in the first
// argument the whole call is ignored, the other two arguments included.
void KavPaySetNextState() {
    KavValue *v = arg(0);
    if (!v || (v->type != KAV_INTEGER && v->type != KAV_DOUBLE))
        return;
    // A fractional state is cut toward zero, so 7.9 becomes state 7 and 0.9 becomes 0.
    const int state = v->type == KAV_INTEGER ? v->u.i : int(std::trunc(v->u.d));
    // State 0 keeps the next state already set, which lets a macro change just the error code or
    // the comment.
    if (state != 0)
        StepResult.NextState = state;
    if (isInteger(1))
        StepResult.Error = intOf(1);
    if (isString(2))
        StepResult.Comment = AnsiToText(ScriptToAnsi(bytesOf(2)));
    LogMessage(QStringLiteral("Макрос запросил изменение состояние документа на %1, код ошибки %2, "
                              "комментарий <%3>")
                   .arg(StepResult.NextState)
                   .arg(StepResult.Error)
                   .arg(StepResult.Comment));
}

// The amount is kept as text, exactly as the macro formatted it, and no number is parsed here. The
// currency changes only when an integer follows; otherwise the earlier CurrencyId stays.
void KavPaySetAccCurrAmount() {
    if (!isString(0))
        return;
    PostingContext.AccCurrAmount = AnsiToText(ScriptToAnsi(bytesOf(0)));
    QString text = QStringLiteral("Макрос запросил изменение AccCurrAmount на ") +
                   PostingContext.AccCurrAmount;
    if (isInteger(1)) {
        PostingContext.CurrencyId = intOf(1);
        text += QStringLiteral(" ( код валюты%1 )").arg(PostingContext.CurrencyId);
    }
    LogMessage(text);
}

// A call without an argument changes nothing, while a value of another type than a date clears the
// posting date to 0, which is logged as 00.00.0000.
void KavPaySetPrvDate() {
    KavValue *v = arg(0);
    if (!v)
        return;
    PostingContext.PostingDate = v->type == KAV_DATE ? v->u.date : 0;
    const QString date = PostingContext.PostingDate
                             ? PackedToDate(PostingContext.PostingDate).toString("dd.MM.yyyy")
                             : QStringLiteral("00.00.0000");
    LogMessage(QStringLiteral("Макрос запросил изменение даты проводки на ") + date);
}

// The two arguments are independent: one of the wrong type leaves its own global untouched and
// does not stop the other from being applied.
void KavPostTrnMsg() {
    if (isString(0))
        DeferredMessage = AnsiToText(ScriptToAnsi(bytesOf(0)));
    if (isType(1, KAV_BOOL))
        StepStopRequested = arg(1)->u.b != 0;
}

void KavAutoProcessing() {
    returnBool(AutoProcessing);
}

// The list chosen by a list-number argument: 1 selects the second list.
struct MacroListRef {
    TSMDBGrid *grid;
    db::DataSet *dataSet;
};

// An absent argument, another type or another number than 1 falls back to the first list. Either
// pointer may be null, so callers check both before use.
MacroListRef chosenList(int i) {
    if (isInteger(i) && intOf(i) == 1)
        return {MacroSecondListGrid, MacroSecondListDataSet};
    return {MacroListGrid, MacroListDataSet};
}

// The pointer must not be null. A closed data set counts as empty, and it is tested first so that
// rows are asked only of an open one.
bool emptyDataSet(const db::DataSet *ds) {
    return !ds->isOpen() || ds->fetchedRows() == 0;
}

// Moves the data set to marked row i (or keeps the current row when nothing is marked and i is
// 0); a wrong index ends the macro's run.
void moveToRow(const MacroListRef &list, int i) {
    // The index is a position among the marked rows, not a row number. With rows 4 and 9 marked,
    // index 1 moves to row 9 and index 2 throws; with nothing marked, only index 0 is accepted.
    const QVector<int> marked = list.grid->markedRows();
    const int n = int(marked.size());
    if (n == 0 && i == 0)
        return;
    if (n == 0 || i < 0 || i >= n)
        throw std::runtime_error("Неправильный индекс");
    list.dataSet->setCurrentRow(marked[i]);
}

// Gives the count a macro can loop over with indexes from 0. It is 0 only when there is no usable
// list.
void KavPayListNum() {
    const MacroListRef list = chosenList(0);
    if (!list.grid || !list.dataSet || emptyDataSet(list.dataSet)) {
        returnInt(0);
        return;
    }
    const int n = int(list.grid->markedRows().size());
    // With nothing marked the current row stands for the selection, so the answer is 1 and index 0
    // is valid in moveToRow.
    returnInt(n ? n : 1);
}

// Arguments are the row index, the list number, and then pairs of a field name and a variable that
// receives the field's text. A pair that fails ends the loop with false, and variables filled by
// earlier pairs keep their values.
void KavPayListField() {
    bool result = true;
    const MacroListRef list = chosenList(1);
    if (!isInteger(0) || !list.grid || !list.dataSet) {
        returnBool(true);
        return;
    }
    // Pairs start at 2, so names sit at 2, 4, 6 and their targets at 3, 5, 7. The first absent
    // name ends the list.
    for (int k = 2; arg(k); k += 2) {
        if (!isString(k) || emptyDataSet(list.dataSet)) {
            result = false;
            break;
        }
        moveToRow(list, intOf(0));
        const QString field = scriptToText(bytesOf(k));
        const QVariant value = list.dataSet->value(field);
        if (arg(k + 1))
            setString(k + 1, TextToAnsi(value.toString()));
    }
    returnBool(result);
}

// Opens the document of a list row as a new macro object. The row is chosen before the object is
// created, so a wrong index throws while there is nothing to release.
void KavPayListElem() {
    const MacroListRef list = chosenList(1);
    if (!isInteger(0) || !list.grid || !list.dataSet || emptyDataSet(list.dataSet)) {
        returnUndefined();
        return;
    }
    moveToRow(list, intOf(0));
    const int row = list.dataSet->currentRow();
    // The first column of the list's query must hold the document id, and a column named Id_nform
    // its form; a list without them cannot serve this built-in.
    const qint64 docId = list.dataSet->value(row, 0).toLongLong();
    const int formId = list.dataSet->value(QStringLiteral("Id_nform")).toInt();
    // Version 0 is passed when no version field is configured.
    const qint64 version =
        FIELDVERSION.isEmpty() ? 0 : list.dataSet->value(FIELDVERSION).toLongLong();
    auto *obj = new TKavPayDoc;
    if (obj->OpenDocument(formId, docId, version, 0)) {
        kav().ReturnVal(KAV_OBJECT, obj->object());
        return;
    }
    // The macro never receives an object that failed to open, so it is released here.
    obj->Release();
    returnUndefined();
}

// The object of the StepNext or StepBack call in progress, for its per-document step.
TKavPayDoc *StepObject = nullptr;
// Set together with StepObject by step; it only selects the wording of the log lines in
// stepDocument.
bool StepIsBack = false;

// Runs the macro procedure for one document and then moves the document to the state the procedure
// left in StepResult. Returns 0 when the state was changed and -1 otherwise; step reports anything
// but 0 as false.
int stepDocument(TDoc *doc, QString reason, QString module, QString procedure) {
    StepResult = TStepResult{};
    // The document's present state is the default target, so a procedure that never calls
    // PaySetNextState asks for no other state. The record's own field is preferred to StateId when
    // there is a data set.
    StepResult.NextState =
        doc->DataSet ? doc->DataSet->value(QStringLiteral("PAYM8ID_SSTATE")).toInt() : doc->StateId;
    // For a step back the reason becomes the comment unless the procedure replaces it; for a step
    // forward it starts empty.
    StepResult.Comment = reason;
    tagUserParm args;
    args.SetCount(1);
    // The calling macro still holds this object, so the argument list gets a reference of its own
    // before the object is put into it.
    StepObject->AddRef();
    args.SetValue(0, KAV_OBJECT, StepObject->object());
    StepTransactionActive = true;
    const bool ok = KavCache && KavCache->RunProcedure(module, procedure, &args);
    StepTransactionActive = false;
    args.SetCount(0);
    if (!ok) {
        LogMessage(QStringLiteral("Макрос ") + module + QStringLiteral(" / ") + procedure +
                   (StepIsBack ? QStringLiteral(" отказал в отказе документа ")
                               : QStringLiteral(" отказал в пропуске документа ")) +
                   QString::number(doc->DocId));
        return -1;
    }
    // The step moves the document only with signatures that check, as the users' steps do; its
    // target is the macro's choice, so a step back is held by them too.
    if (const QString refusal = SignatureRefusal(doc); !refusal.isEmpty()) {
        doc->LastError = refusal;
        return -1;
    }
    if (doc->ChangeState(StepResult.NextState, StepResult.Error, true, QDateTime(),
                         StepResult.Comment)) {
        LogMessage((StepIsBack ? QStringLiteral("Отказан документ ")
                               : QStringLiteral("Пропущен документ ")) +
                   QString::number(doc->DocId) + QStringLiteral(" состояние ") +
                   QString::number(StepResult.NextState));
        return 0;
    }
    LogMessage(QStringLiteral("Ошибка смены состояния документа ") + QString::number(doc->DocId) +
               u' ' + doc->LastError);
    return -1;
}

// Compiles the module when needed and leaves the running macro's module current.
bool compileModule(const QString &module) {
    // Loading may change the current module, so the running one's name is copied first and
    // selected again afterwards, even if loading failed. KavCache must exist, which step checks
    // before the call.
    const tagTKAVInst *current = KavCache->CurrentRecord();
    const QString running = current ? current->name : QString();
    const bool loaded = KavCache->LoadModule(module);
    if (!running.isEmpty())
        KavCache->SelectModule(running);
    return loaded;
}

// StepNext takes the document object, module and procedure; StepBack has the reason at position 1,
// which shifts module and procedure to 2 and 3. Arguments are checked before anything is loaded,
// and each failed check is logged and answered with false.
void step(bool back) {
    const char *name = back ? "KavStepBack" : "KavStepNext";
    const int moduleArg = back ? 2 : 1;
    if (!isString(moduleArg)) {
        LogFormat("%s. Не задано имя макроса", name);
        returnBool(false);
        return;
    }
    if (!isString(moduleArg + 1)) {
        LogFormat("%s. Не задано имя макропроцедуры", name);
        returnBool(false);
        return;
    }
    KavValue *first = arg(0);
    // An object of another class gives null here. It passes the type check below and ends in false
    // without a log line of its own.
    TKavPayDoc *obj = first && first->type == KAV_OBJECT ? TKavPayDoc::Of(first->u.obj) : nullptr;
    if (!first || first->type != KAV_OBJECT) {
        LogFormat("%s. Не задан объект документа", name);
        returnBool(false);
        return;
    }
    if (back && !arg(1)) {
        LogFormat("KavStepBack. Не задана причина отказа");
        returnBool(false);
        return;
    }
    const QString module = scriptToText(bytesOf(moduleArg));
    const QString procedure = scriptToText(bytesOf(moduleArg + 1));
    bool done = false;
    // The order matters: each test guards the next against a null pointer, and the module is
    // compiled before the transaction is opened.
    if (obj && obj->GetDoc() && KavCache && compileModule(module)) {
        // A step's procedure may itself call StepNext or StepBack, so the outer call's object and
        // direction are kept and put back after the inner one.
        TKavPayDoc *outer = StepObject;
        const bool outerBack = StepIsBack;
        StepObject = obj;
        StepIsBack = back;
        const QString reason = back ? scriptToText(bytesOf(1)) : QString();
        // The keys the step's signature check needs are asked for before its transaction
        // begins, and one refused is not asked again inside it.
        const SignInRound round;
        SignInForSignatureChecks({obj->GetDoc()->DocId});
        done = RunInTransactionArgs(stepDocument, obj->GetDoc(), reason, module, procedure) == 0;
        StepObject = outer;
        StepIsBack = outerBack;
    }
    returnBool(done);
}

void KavStepNext() {
    step(false);
}

void KavStepBack() {
    step(true);
}

} // namespace

// Macros call these functions by the names given here, without the Kav prefix of the C++ functions
// and of the log messages.
void RegisterStepBuiltins() {
    addProc(KAV_UNDEFINED, "StepNext", KavStepNext);
    addProc(KAV_UNDEFINED, "StepBack", KavStepBack);
}

void RegisterPayBuiltins() {
    addProc(KAV_UNDEFINED, "PayGetNextState", KavPayGetNextState);
    addProc(KAV_UNDEFINED, "PayGetNextErrorCode", KavPayGetNextErrorCode);
    addProc(KAV_UNDEFINED, "PayGetNextComment", KavPayGetNextComment);
    addProc(KAV_UNDEFINED, "PaySetNextState", KavPaySetNextState);
    addProc(KAV_UNDEFINED, "PaySetAccCurrAmount", KavPaySetAccCurrAmount);
    addProc(KAV_UNDEFINED, "PaySetPrvDate", KavPaySetPrvDate);
    addProc(KAV_INTEGER, "PayListNum", KavPayListNum);
    addProc(KAV_INTEGER, "PayListElem", KavPayListElem);
    addProc(KAV_INTEGER, "PayListField", KavPayListField);
    addProc(KAV_UNDEFINED, "PostTrnMsg", KavPostTrnMsg);
}

void RegisterAutoProcessingBuiltin() {
    addProc(KAV_BOOL, "{autoprocessing}", KavAutoProcessing);
}
