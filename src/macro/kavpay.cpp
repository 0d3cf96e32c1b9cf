// Step-result and document-list built-ins of macros: the next state, error and comment of the
// current step, the posting date and amount, the deferred message and stop request, the rows
// marked in the list whose menu macro runs, and whether the background cycle is running.
#include "kavclasses.h"
#include "vclkav.h"

#include "core/core.h"
#include "db/dataset.h"
#include "forms/forms.h"
#include "steps/steps.h"

#include <cmath>
#include <stdexcept>

using namespace vclkav;

TSMDBGrid *MacroListGrid = nullptr;
db::DataSet *MacroListDataSet = nullptr;
TSMDBGrid *MacroSecondListGrid = nullptr;
db::DataSet *MacroSecondListDataSet = nullptr;

namespace {

void KavPayGetNextState() {
    returnInt(StepResult.NextState);
}

void KavPayGetNextErrorCode() {
    returnInt(StepResult.Error);
}

void KavPayGetNextComment() {
    returnString(AnsiToScript(TextToAnsi(StepResult.Comment)));
}

void KavPaySetNextState() {
    KavValue *v = arg(0);
    if (!v || (v->type != KAV_INTEGER && v->type != KAV_DOUBLE))
        return;
    const int state = v->type == KAV_INTEGER ? v->u.i : int(std::trunc(v->u.d));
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

MacroListRef chosenList(int i) {
    if (isInteger(i) && intOf(i) == 1)
        return {MacroSecondListGrid, MacroSecondListDataSet};
    return {MacroListGrid, MacroListDataSet};
}

bool emptyDataSet(const db::DataSet *ds) {
    return !ds->isOpen() || ds->fetchedRows() == 0;
}

// Moves the data set to marked row i (or keeps the current row when nothing is marked and i is
// 0); a wrong index ends the macro's run.
void moveToRow(const MacroListRef &list, int i) {
    const QVector<int> marked = list.grid->markedRows();
    const int n = int(marked.size());
    if (n == 0 && i == 0)
        return;
    if (n == 0 || i < 0 || i >= n)
        throw std::runtime_error("Неправильный индекс");
    list.dataSet->setCurrentRow(marked[i]);
}

void KavPayListNum() {
    const MacroListRef list = chosenList(0);
    if (!list.grid || !list.dataSet || emptyDataSet(list.dataSet)) {
        returnInt(0);
        return;
    }
    const int n = int(list.grid->markedRows().size());
    returnInt(n ? n : 1);
}

void KavPayListField() {
    bool result = true;
    const MacroListRef list = chosenList(1);
    if (!isInteger(0) || !list.grid || !list.dataSet) {
        returnBool(true);
        return;
    }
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

} // namespace

void RegisterPayBuiltins() {
    addProc(KAV_UNDEFINED, "PayGetNextState", KavPayGetNextState);
    addProc(KAV_UNDEFINED, "PayGetNextErrorCode", KavPayGetNextErrorCode);
    addProc(KAV_UNDEFINED, "PayGetNextComment", KavPayGetNextComment);
    addProc(KAV_UNDEFINED, "PaySetNextState", KavPaySetNextState);
    addProc(KAV_UNDEFINED, "PaySetAccCurrAmount", KavPaySetAccCurrAmount);
    addProc(KAV_UNDEFINED, "PaySetPrvDate", KavPaySetPrvDate);
    addProc(KAV_INTEGER, "PayListNum", KavPayListNum);
    addProc(KAV_INTEGER, "PayListField", KavPayListField);
    addProc(KAV_UNDEFINED, "PostTrnMsg", KavPostTrnMsg);
}

void RegisterAutoProcessingBuiltin() {
    addProc(KAV_BOOL, "{autoprocessing}", KavAutoProcessing);
}
