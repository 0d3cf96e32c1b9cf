// The engine's messages to the program: errors with rollback of the shared session, printing
// into the run's output file, output redirection, status, progress, message boxes, pauses and
// the debugger link.
#include "kavdbg.h"
#include "kavlinks.h"
#include "macro.h"
#include "vclkav.h"

#include "core/core.h"
#include "documents/documents.h"
#include "steps/steps.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>
#include <algorithm>
#include <cstring>

// Answers the engine's messages: EngineMessage handles a poll at once, and for the others calls
// RegisterBuiltins, runs pending events and then branches on the message, which also decides what
// the returned number means. Errors pass through handleError, which can roll back sessions before
// it logs, collects and prints the text. Output goes in code page 866 to the streams of KavCache's
// current record, and redirect switches that record between its base file and another. Debugger
// messages share the one bridge held by the engine. The collected errors and the debug level
// outlast a run until they are reset.
void RunDialogRegistrars(); // kavreg.cpp

namespace {

// Grows with each reported error, so it must be cleared before a run whose errors are to be read
// on their own.
QString accumulatedErrors;
// At 0 attachDebugger refuses to start a session. The value is also the answer to
// KAV_MSG_DEBUG_STATE.
int debugLevel = 0;

// Limits each message in characters, not the accumulated text.
constexpr int MaxErrorLength = 4095;

// Writes bytes that are already in code page 866 to the current module's output.
int writeOutput(const QByteArray &oem, bool toErrorStream) {
    tagTKAVInst *rec = KavCache ? KavCache->CurrentRecord() : nullptr;
    if (!rec)
        return -1;
    // Error text goes to the run's base file even while ordinary printing is redirected elsewhere.
    FILE *stream = toErrorStream ? rec->baseStream : rec->currentStream;
    if (!stream)
        return -1;
    const size_t written = std::fwrite(oem.constData(), 1, size_t(oem.size()), stream);
    // Flushed after each write, so the text has left the program's buffer if the run then breaks
    // off. A short write counts as failure.
    std::fflush(stream);
    return written == size_t(oem.size()) ? 0 : -1;
}

QString engineText(const char *text) {
    return vclkav::scriptToText(QByteArray(text ? text : ""));
}

// Outside step transactions: rolls back the shared session and, on engine errors, the foreign
// core-banking session.
void rollbackShared(bool foreign) {
    // While a step transaction is active neither session is rolled back here, even after an engine
    // error; the step's work would be undone otherwise.
    if (StepTransactionActive)
        return;
    const MacroLinks &links = macroLinks();
    // A failing rollback is logged and goes no further, so handleError can still report the error
    // that led to it.
    try {
        if (SharedSessionInTransaction())
            RollbackSharedSession();
        if (foreign && FRNABS && links.foreignRollback)
            links.foreignRollback();
    } catch (const std::exception &e) {
        LogMessage(QString::fromUtf8(e.what()));
    }
}

int32_t handleError(int32_t message, void *request, void *data, bool rollback) {
    // The rollback comes before any reporting, so the sessions are not left waiting while the
    // messages are written.
    if (rollback)
        rollbackShared(true);
    ProgressClose();
    CloseRedirectedStream();
    // The caller may pass no data; otherwise just its first byte is set to zero.
    if (data)
        *static_cast<uint8_t *>(data) = 0;
    QString err;
    switch (message) {
    case KAV_MSG_ERROR:
    case KAV_MSG_RUN_ERROR: {
        const auto *req = static_cast<const KavErrorRequest *>(request);
        const QString text = engineText(kav().GetErrMes(req->code));
        const QString detail = engineText(req->text);
        // A line of -1 means that the error has no position, so module, line and column are left
        // out.
        if (req->line == -1) {
            // Both texts go into a single arg call, so a "%2" inside the engine's text is not
            // taken for a placeholder.
            err = QStringLiteral("Ошибка: %1 %2\n").arg(text, detail);
        } else {
            const int column = req->column == -1 ? 0 : req->column;
            err = QStringLiteral("Ошибка %1 строка %2[%3]: %4 %5\n")
                      .arg(engineText(req->module))
                      .arg(req->line)
                      .arg(column)
                      .arg(text, detail);
        }
        break;
    }
    case KAV_MSG_ACTIVEX_ERROR: {
        const auto *req = static_cast<const KavActiveXErrorRequest *>(request);
        err = QStringLiteral("Ошибка ActiveX : '%1'. Коды (%2, %3)\n")
                  .arg(engineText(req->text))
                  .arg(req->code1)
                  .arg(req->code2);
        break;
    }
    case KAV_MSG_RUN_ERROR_TEXT:
        err = QStringLiteral("Ошибка: %1\n").arg(engineText(static_cast<const char *>(request)));
        break;
    default:
        return 1;
    }
    err.truncate(MaxErrorLength);
    accumulatedErrors += err;
    MacroPrintError(err);
    return 1;
}

int32_t redirect(KavRedirectRequest *req) {
    tagTKAVInst *rec = KavCache ? KavCache->CurrentRecord() : nullptr;
    if (!rec)
        return 0;
    if (req->nameBuffer && req->nameBufferSize > 0) {
        // The previous name is reported before anything changes, cut to fit: a buffer of 8 takes 7
        // bytes and the final zero. The test for a size above 0 keeps the unsigned subtraction
        // from wrapping round.
        const size_t n = std::min(size_t(rec->currentOutputName.size()), req->nameBufferSize - 1);
        std::memcpy(req->nameBuffer, rec->currentOutputName.constData(), n);
        req->nameBuffer[n] = 0;
    }
    // A request without a file name means a return to the base output.
    const QByteArray target = req->fileName ? QByteArray(req->fileName) : rec->baseOutputName;
    // Opening the current target again in mode "wb" would empty the file being written, so an
    // unchanged target is answered with 0.
    if (target == rec->currentOutputName)
        return 0;
    if (target != rec->baseOutputName) {
        // Opened before the old stream is touched, so on failure printing goes on where it was.
        FILE *f = std::fopen(target.constData(), req->append ? "ab" : "wb");
        if (!f)
            return 0;
        // The base stream is only flushed, because errors are still written to it and printing
        // returns to it later. A previous redirected file is closed.
        if (rec->currentStream && rec->currentStream == rec->baseStream)
            std::fflush(rec->currentStream);
        else if (rec->currentStream)
            std::fclose(rec->currentStream);
        rec->currentStream = f;
        rec->currentOutputName = target;
        req->stream = f;
        return 1;
    }
    // Only a redirected file is closed; the base stream has stayed open and continues at its old
    // position.
    if (rec->currentStream && rec->currentStream != rec->baseStream)
        std::fclose(rec->currentStream);
    rec->currentStream = rec->baseStream;
    rec->currentOutputName = rec->baseOutputName;
    req->stream = rec->baseStream;
    return 1;
}

// The debugger link of the bridge stands in where the debugger links are unset.
int32_t attachDebugger(void *request) {
    // 3 is the answer when there is no session, either because debugging is off or because no
    // bridge could be made.
    if (debugLevel == 0)
        return 3;
    const MacroLinks &links = macroLinks();
    // A bridge already known to the engine is used again. A new one is stored with KavSetDbg,
    // which is where detachDebugger later finds it.
    void *bridge = kav().KavGetDbg();
    if (!bridge) {
        bridge = links.createDebugBridge
                     ? links.createDebugBridge(kav().KavGetInstance(), kav().KavGetDbgInterface())
                     : CreateDebugBridge(kav().KavGetInstance(), kav().KavGetDbgInterface());
        if (!bridge)
            return 3;
        kav().KavSetDbg(bridge);
    }
    return links.runDebugSession ? links.runDebugSession(bridge, request)
                                 : RunDebugSession(bridge, request);
}

void detachDebugger() {
    // Taken out of the engine first and freed afterwards, so the engine never holds a pointer to a
    // freed bridge. A second call gets null and stops.
    void *bridge = kav().KavSetDbg(nullptr);
    if (!bridge)
        return;
    // The links for creating and freeing a bridge must be set or unset together, otherwise a
    // bridge made by one side is freed by the other.
    if (macroLinks().freeDebugBridge)
        macroLinks().freeDebugBridge(bridge);
    else
        FreeDebugBridge(bridge);
}

void notifyDebugger(void *request) {
    if (macroLinks().notifyDebugger)
        macroLinks().notifyDebugger(kav().KavGetDbg(), request);
    else
        NotifyDebugger(kav().KavGetDbg(), request);
}

void processPendingEvents() {
    auto *app = QCoreApplication::instance();
    // Events run only in the application's own thread, which keeps the windows alive during a
    // macro. Their handlers run in the middle of an engine message, so state may change before the
    // switch.
    if (app && QThread::currentThread() == app->thread())
        QCoreApplication::processEvents();
}

} // namespace

void SetDebugLevel(int level) {
    debugLevel = level;
}

void ClearAccumulatedEngineErrors() {
    accumulatedErrors.clear();
}

QString AccumulatedEngineErrors() {
    return accumulatedErrors;
}

int MacroPrint(const QByteArray &text, bool toErrorStream) {
    // With KAVCODEPAGE set the text is taken to be in code page 866 already and is written
    // unchanged.
    return writeOutput(KAVCODEPAGE ? text : AnsiToOem(text), toErrorStream);
}

int32_t MacroPrintCallback(const char *text) {
    // Given to the engine as its print routine and also used for KAV_MSG_PRINT. Null prints as
    // empty text.
    return MacroPrint(QByteArray(text ? text : ""), false);
}

void MacroPrintError(const QString &text) {
    LogMessage(text);
    // The result is ignored: with no current record the text is still in the log.
    writeOutput(TextToOem(text), true);
}

int32_t EngineMessage(int32_t message, void *request, void *data) {
    // Polls skip both registration and event processing and are left entirely to MacroPoll.
    if (message == KAV_MSG_POLL)
        return MacroPoll();
    RegisterBuiltins(message, request);
    processPendingEvents();
    switch (message) {
    case KAV_MSG_ERROR:
        // This error leaves the sessions as they are; the run errors below pass true and roll
        // back.
        return handleError(message, request, data, false);
    case KAV_MSG_PRINT_ROUTINE:
        static_cast<KavPrintRoutineRequest *>(request)->print = MacroPrintCallback;
        // A non-zero debug level switches the trace flag off as the engine asks for its print
        // routine.
        if (debugLevel != 0)
            kav().KavSetTraceFlag(0);
        return 0;
    case KAV_MSG_REDIRECT_END:
        CloseRedirectedStream();
        return 0;
    case KAV_MSG_REGISTER:
        RunDialogRegistrars();
        return 0;
    case KAV_MSG_RUN_ERROR:
    case KAV_MSG_ACTIVEX_ERROR:
    case KAV_MSG_RUN_ERROR_TEXT:
        return handleError(message, request, data, true);
    case KAV_MSG_DEBUGGER_GONE:
    case KAV_MSG_RUN_END_DEBUG:
        detachDebugger();
        return 0;
    case KAV_MSG_STATUS:
        SetStatusText(engineText(static_cast<const char *>(request)));
        return 0;
    case KAV_MSG_PROGRESS_OPEN: {
        const auto *req = static_cast<const KavProgressRequest *>(request);
        ProgressOpen(req->maximum, engineText(req->statusText), engineText(req->caption));
        return 0;
    }
    case KAV_MSG_PROGRESS_STEP:
        ProgressSetPosition(static_cast<const KavProgressStepRequest *>(request)->position);
        return 0;
    case KAV_MSG_PROGRESS_CLOSE:
        ProgressClose();
        return 0;
    case KAV_MSG_VIEW_FILE: {
        const auto *req = static_cast<const KavViewRequest *>(request);
        // 0 tells the engine that nothing was shown, 1 that the file was passed on for display.
        if (req->show == 0 || !req->fileName)
            return 0;
        ShowOutputFile(QFile::decodeName(req->fileName));
        return 1;
    }
    case KAV_MSG_REDIRECT:
        return redirect(static_cast<KavRedirectRequest *>(request));
    case KAV_MSG_MESSAGE_BOX:
        MessageOrLog(engineText(static_cast<const char *>(request)), QStringLiteral("Сообщение"),
                     MbIconInfo);
        return 0;
    case KAV_MSG_PAUSE: {
        const int ms = static_cast<const KavPauseRequest *>(request)->milliseconds;
        // -1 stands for the default of one second and other negative values for no wait: 250 waits
        // 250 ms, -5 waits 0.
        MacroWait(ms == -1 ? 1000 : std::max(ms, 0));
        return 0;
    }
    case KAV_MSG_QUERY:
        return 1;
    case KAV_MSG_DEBUGGER_WANTED:
        return attachDebugger(request);
    case KAV_MSG_DEBUG_STATE:
        return debugLevel;
    case KAV_MSG_DEBUGGER_NOTIFY:
        notifyDebugger(request);
        return 0;
    case KAV_MSG_TRACE_WANTED: {
        // The flag is read by setting it to 0, which returns the old value, and must be put back
        // at once.
        const int32_t flag = kav().KavSetTraceFlag(0);
        kav().KavSetTraceFlag(flag);
        return flag;
    }
    case KAV_MSG_TRACE_SET:
        kav().KavSetTraceFlag(static_cast<const KavTraceRequest *>(request)->flag);
        return 0;
    case KAV_MSG_PRINT:
        return MacroPrintCallback(static_cast<const char *>(request));
    case KAV_MSG_RUN_END:
        // A transaction the macro left open in the shared session is rolled back when the run
        // ends; the foreign session is not touched.
        rollbackShared(false);
        return 0;
    case KAV_MSG_DEBUGGER_ATTACHED:
        return kav().KavGetDbg() ? 1 : 0;
    default:
        return 0;
    }
}
