// The step engine's services lent to the document lists: group steps, the card's step, visas
// and the positioning screen.
#include "steps.h"

#include "core/core.h"
#include "db/unitrule.h"
#include "documents/documents.h"

// Moves one document on or back after its card closes, and lends the step functions to the
// document lists as a table of function pointers. A result of 1 takes the next step and 2 returns
// the document; any other value moves nothing. Both paths compile the step's macro first, then
// sign in, then run the move in a transaction, so a failed compile leaves before the other two.
void StepCardResult(const QObject &window, int result, TDoc *doc, db::DataSet *list,
                    const ParamList &params) {
    const db::ActingFor acting(&window);
    SignInRound round;
    if (result == 1) {
        if (!CompileStepMacro(params.MACROFILENEXT, params.MACROPROCNEXT))
            return;
        LIST_STEP_PARMS parms{list, &params, QString()};
        SignInForUserStep(params, false, {doc->DocId});
        RunInTransaction(StepNextDocument, &parms, doc);
        CheckSepSendSupported(params);
    } else if (result == 2) {
        if (!CompileStepMacro(params.MACROFILEBACK, params.MACROPROCBACK))
            return;
        QString reason;
        // Asked before the sign-in and the transaction, so giving up here leaves the document
        // where it was.
        if (!AskRejectReason(reason))
            return;
        LIST_STEP_PARMS parms{list, &params, reason};
        SignInForUserStep(params, true, {doc->DocId});
        RunInTransaction(StepBackDocument, &parms, doc);
    }
}

void RegisterDocumentSteps() {
    DocumentStepLinks &links = documentStepLinks();
    links.nextGroup = &StepNextGroup;
    links.backGroup = &StepBackGroup;
    links.cardResult = &StepCardResult;
    links.visaGroup = &VisaGroup;
    links.visaDocument = &VisaDocument;
    links.openPositioning = &OpenPositioning;
}
