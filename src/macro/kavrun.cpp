// The run entry points through which every subsystem runs a macro procedure with arguments of
// fixed types, the printing of a list's documents through their print macros, and the step
// engine's links to them.
#include "macro.h"
#include "vclkav.h"

#include "core/core.h"
#include "documents/documents.h"
#include "steps/steps.h"

#include <cstring>

namespace {

// A document wrapped into a new macro object; null when it cannot be.
KavObject *wrapDocument(TDoc *doc) {
    // Null comes back when no wrapping link is installed or there is no KavCache. Callers that go
    // through withDocument may therefore use KavCache without testing it again.
    const auto &wrap = macroLinks().wrapDocument;
    return wrap && KavCache ? wrap(doc, StepTransactionActive) : nullptr;
}

// Sizes the list and puts a new macro object of the document at docIndex; false (nothing to
// run) when the document cannot be wrapped.
bool withDocument(tagUserParm &args, int count, int docIndex, TDoc *doc) {
    // The document is wrapped before the list is sized, so a failure leaves the list untouched.
    KavObject *obj = wrapDocument(doc);
    if (!obj)
        return false;
    args.SetCount(count);
    args.SetValue(docIndex, KAV_OBJECT, obj);
    return true;
}

// Only a pointer is handed over, without a length. For a string the payload is the text pointer
// itself, while numbers and dates are passed by address.
void setString(tagUserParm &args, int i, const QByteArray &text) {
    args.SetValue(i, KAV_STRING, text.constData());
}

// The copy gives the payload exactly 32 bits, whatever the caller's int is.
void setInt(tagUserParm &args, int i, int value) {
    const int32_t v = value;
    args.SetValue(i, KAV_INTEGER, &v);
}

// A null list means a procedure without arguments. After a run the list is emptied whether the run
// succeeded or not.
bool runProcedure(const QString &module, const QString &procedure, tagUserParm *args) {
    if (!KavCache)
        return false;
    const bool ok = KavCache->RunProcedure(module, procedure, args);
    if (args)
        args->SetCount(0);
    return ok;
}

// Runs and hands a returned object's reference to the caller.
bool runForObject(const QString &module, const QString &procedure, tagUserParm &args,
                  KavObject **out) {
    if (!KavCache)
        return false;
    KavValue result;
    // The result has to be initialised before the run, because it is cleared below even when the
    // run fails.
    kav().ValueMake(&result);
    const bool ok = KavCache->RunFunction(module, procedure, &args, &result);
    args.SetCount(0);
    // In other cases the caller's pointer is not written, so it should be set to null beforehand.
    // A procedure that runs well but returns, say, a number still answers true.
    if (ok && result.type == KAV_OBJECT && out) {
        *out = result.u.obj;
        // Making the value anew without clearing it keeps ValueClear below from releasing the
        // object.
        kav().ValueMake(&result); // the reference now belongs to the caller
    }
    kav().ValueClear(&result);
    return ok;
}

// The auxiliary procedure of RunMacroWithGlobalDoc, run inside the module's instance: the
// record buffer becomes the global "GlobalDoc", the procedure gets the document and the date.
bool RunGlobalDocHelper(tagUserParm &args) {
    // The slots are those filled by RunMacroWithGlobalDoc: 0 the procedure name, 1 the record
    // buffer, 2 the document, 3 the packed date.
    const KavValue *procedure = args.Value(0);
    const KavValue *buffer = args.Value(1);
    // The global has to be set before the procedure starts, since the procedure reads the record
    // through it.
    kav().SetRecordBuff("GlobalDoc", static_cast<KavRecordDesc *>(buffer->u.ptr));
    tagUserParm call;
    call.SetCount(2);
    // The procedure's own list takes just the last two slots: 2 becomes 0 and 3 becomes 1.
    kav().ValueCopy(args.Value(2), call.Value(0));
    kav().ValueCopy(args.Value(3), call.Value(1));
    const bool ok = kav().RunMacroName2(procedure->u.s, call.count(), call.p.values) != 0;
    // The status is optional and tells whether the procedure ran, not what it returned.
    if (args.p.status)
        *args.p.status = ok ? 1 : 0;
    if (!ok)
        return false;
    // Only a returned boolean false turns a completed run into false; an integer 0 or no value at
    // all counts as success.
    const KavValue *returned = kav().RunResult();
    return returned->type == KAV_BOOL ? returned->u.b != 0 : true;
}

} // namespace

bool RunMacro(const QString &module, const QString &procedure) {
    return runProcedure(module, procedure, nullptr);
}

bool RunMacroInt(const QString &module, const QString &procedure, int value) {
    tagUserParm args;
    args.SetCount(1);
    setInt(args, 0, value);
    return runProcedure(module, procedure, &args);
}

// The answer tells whether the run succeeded; test the object pointer separately, as it is written
// only for a returned object.
bool RunMacroIntObj(const QString &module, const QString &procedure, int value, KavObject **out) {
    tagUserParm args;
    args.SetCount(1);
    setInt(args, 0, value);
    return runForObject(module, procedure, args, out);
}

bool RunMacroIntStrStr(const QString &module, const QString &procedure, int value,
                       const QString &text1, const QString &text2) {
    tagUserParm args;
    args.SetCount(3);
    setInt(args, 0, value);
    setString(args, 1, vclkav::textToScript(text1));
    setString(args, 2, vclkav::textToScript(text2));
    return runProcedure(module, procedure, &args);
}

bool RunMacroGateRecord(const QString &module, const QString &procedure, int node,
                        const QString &letter, const QString &text) {
    tagUserParm args;
    args.SetCount(3);
    setInt(args, 0, node);
    setString(args, 1, vclkav::textToScript(letter));
    // The record's text in code page 866, as it travelled, whatever KAVCODEPAGE says.
    setString(args, 2, TextToOem(text));
    return runProcedure(module, procedure, &args);
}

bool RunMacroStr(const QString &module, const QString &procedure, const QString &text) {
    tagUserParm args;
    args.SetCount(1);
    setString(args, 0, vclkav::textToScript(text));
    return runProcedure(module, procedure, &args);
}

bool RunMacroDate(const QString &module, const QString &procedure, quint32 packedDate) {
    tagUserParm args;
    args.SetCount(1);
    args.SetValue(0, KAV_DATE, &packedDate);
    return runProcedure(module, procedure, &args);
}

// A document that cannot be wrapped gives false, and the procedure is not started.
bool RunDocMacro(const QString &module, const QString &procedure, TDoc *doc) {
    tagUserParm args;
    return withDocument(args, 1, 0, doc) && runProcedure(module, procedure, &args);
}

bool CallDocMacro(const QString &module, const QString &procedure, TDoc *doc) {
    return RunDocMacro(module, procedure, doc);
}

bool RunDocMacroObj(const QString &module, const QString &procedure, TDoc *doc, KavObject **out) {
    tagUserParm args;
    return withDocument(args, 1, 0, doc) && runForObject(module, procedure, args, out);
}

// The procedure receives the text first and the document second, the reverse of the parameters
// here.
bool RunDocMacroStr(const QString &module, const QString &procedure, const QString &text,
                    TDoc *doc) {
    tagUserParm args;
    if (!withDocument(args, 2, 1, doc))
        return false;
    setString(args, 0, vclkav::textToScript(text));
    return runProcedure(module, procedure, &args);
}

// Returns the length of the returned text in bytes of the script's code page. It is 0 for a failed
// run, a result that is not a string, an empty text or a null out, so 0 alone does not tell these
// apart.
int RunDocMacroIntStr(int value, const QString &module, const QString &procedure, TDoc *doc,
                      QString *out) {
    tagUserParm args;
    if (!withDocument(args, 2, 1, doc))
        return 0;
    setInt(args, 0, value);
    KavValue result;
    kav().ValueMake(&result);
    // KavCache is not null here, because withDocument has already failed without it.
    const bool ok = KavCache->RunFunction(module, procedure, &args, &result);
    args.SetCount(0);
    int length = 0;
    if (ok && result.type == KAV_STRING && out) {
        // The text is copied before ValueClear below gives up the result that holds it.
        const QByteArray text(result.u.s);
        *out = vclkav::scriptToText(text);
        length = int(text.size());
    }
    kav().ValueClear(&result);
    return length;
}

// The list holds arguments for the helper, not for the procedure, which itself gets only the
// document and the date. The buffer is passed as a bare pointer and must stay alive throughout the
// run.
bool RunMacroWithGlobalDoc(const QString &module, const QString &procedure, KavRecordDesc *buffer,
                           TDoc *doc, quint32 packedDate) {
    tagUserParm args;
    if (!withDocument(args, 4, 2, doc))
        return false;
    setString(args, 0, vclkav::textToScript(procedure));
    args.SetValue(1, KAV_POINTER, buffer);
    args.SetValue(3, KAV_DATE, &packedDate);
    const bool ok = KavCache->RunWithHelper(module, RunGlobalDocHelper, args);
    args.SetCount(0);
    return ok;
}

// All rows print into one output, which is opened before the first row and closed after the last.
// If it cannot be opened, nothing is printed.
void PrintDocumentsByMacro(const QList<PrintRow> &rows, bool selection,
                           const PrintOneDocument &print) {
    if (!KavCache || !KavCache->OpenHeldOutput(QStringLiteral("print")))
        return;
    // The status text is saved because printing may change it; it is put back once the progress
    // window is closed.
    const QString status = GetStatusText();
    ProgressOpen(selection ? int(rows.size()) : 1, status,
                 QStringLiteral("Печать группы документов"));
    for (qsizetype i = 0; i < rows.size(); ++i) {
        print(rows[i]);
        if (selection)
            ProgressSetPosition(int(i));
    }
    ProgressClose();
    SetStatusText(status);
    KavCache->CloseOutput();
}

// Fills the table of function pointers through which the step engine reaches macros, so these must
// be set before a step uses them.
void RegisterStepMacros() {
    StepLinks &links = stepLinks();
    links.runMacro = &RunMacro;
    links.runMacroStr = &RunMacroStr;
    links.runMacroWithGlobalDoc = &RunMacroWithGlobalDoc;
    links.compileModule = [](const QString &module) {
        // Three outcomes are kept apart: no output could be opened, the module loaded, or it did
        // not load. The output is closed in both of the last two.
        if (!KavCache || !KavCache->OpenOutput(module))
            return int(StepModuleNoOutput);
        const bool loaded = KavCache->LoadModule(module);
        KavCache->CloseOutput();
        return int(loaded ? StepModuleCompiled : StepModuleNotCompiled);
    };
    // Without KavCache the last run counts as failed.
    links.macroRunFailed = [] { return !KavCache || KavCache->lastRunFailed(); };
    links.procedureCallsSigning = &MacroProcedureCallsSigning;
    links.progressOpen = &ProgressOpen;
    links.progressSetPosition = &ProgressSetPosition;
    links.progressClose = &ProgressClose;
}
