// Process-wide state of the step engine that the macro built-ins and other subsystems share, and
// its macro runs through the links the macro bridge sets.
#include "steplist.h"

// Holds the values that steps and macros exchange and forwards macro, compile and progress calls
// to callbacks kept in one StepLinks object. Each wrapper looks its callback up at the moment of
// the call, so a link set later takes effect from the next call on.
TStepResult StepResult;
TPostingContext PostingContext;
QString DeferredMessage;
bool StepStopRequested = false;
SendStepFn SendStepHook = nullptr;

StepLinks &stepLinks() {
    // Built on the first call, so the links can be set even before this file's own globals are
    // initialised.
    static StepLinks links;
    return links;
}

bool StepRunMacro(const QString &module, const QString &procedure) {
    const auto &run = stepLinks().runMacro;
    return run && run(module, procedure);
}

bool StepRunMacroStr(const QString &module, const QString &procedure, const QString &text) {
    const auto &run = stepLinks().runMacroStr;
    return run && run(module, procedure, text);
}

bool StepRunMacroWithGlobalDoc(const QString &module, const QString &procedure,
                               KavRecordDesc *record, TDoc *doc, quint32 packedDate) {
    const auto &run = stepLinks().runMacroWithGlobalDoc;
    return run && run(module, procedure, record, doc, packedDate);
}

bool StepMacroRunFailed() {
    const auto &failed = stepLinks().macroRunFailed;
    // An unset link counts as a failure, so that a false from StepRunMacro is not taken for a
    // macro's refusal.
    return !failed || failed();
}

int StepCompileModule(const QString &module) {
    const auto &compile = stepLinks().compileModule;
    return compile ? compile(module) : StepModuleNotCompiled;
}

void StepProgressOpen(int maximum, const QString &statusText, const QString &caption) {
    if (const auto &open = stepLinks().progressOpen)
        open(maximum, statusText, caption);
}

void StepProgressSetPosition(int position) {
    if (const auto &set = stepLinks().progressSetPosition)
        set(position);
}

void StepProgressClose() {
    if (const auto &close = stepLinks().progressClose)
        close();
}
