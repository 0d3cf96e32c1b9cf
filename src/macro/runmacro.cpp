// The module cache CKAVCachedList: finding, compiling and caching macro modules, the output
// file of a run, and running procedures, functions and program-side auxiliary procedures.
#include "kavlinks.h"
#include "macro.h"
#include "vclkav.h"

#include "core/core.h"
#include "db/unitrule.h"
#include "documents/documents.h"
#include "steps/steps.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <optional>

// May be null: CloseRedirectedStream() checks it before asking for the current record.
CKAVCachedList *KavCache = nullptr;
// When set, PrepareModule() compiles a module again even if its file is unchanged, so nothing the
// macro kept in its engine instance survives to the next run. An active step transaction overrides
// it.
bool DropMacroContext = false;

void SetDebugLevel(int level);       // kavmessages.cpp
void ClearAccumulatedEngineErrors(); // kavmessages.cpp
void RefreshGlobalSymbols();         // kavreg.cpp

namespace {

// An empty directory stays empty, so that joining a name to it gives a path relative to the
// working directory and not one under the root.
QString withSlash(const QString &dir) {
    if (dir.isEmpty() || dir.endsWith(QLatin1Char('/')))
        return dir;
    return dir + QLatin1Char('/');
}

// The module file in MACRODIR, its name matched without regard to letter case.
QFileInfo findModuleFile(const QString &name) {
    const QString dir = withSlash(MACRODIR);
    // The exact name is tried first, so it wins when the directory holds several files that differ
    // only in letter case. Callers pass an upper-cased name, so on a case-sensitive file system a
    // file such as Report.mac is found by the scan below.
    QFileInfo exact(dir + name);
    if (exact.exists() && exact.isFile())
        return exact;
    const QDir d(dir.isEmpty() ? QStringLiteral(".") : dir);
    for (const QFileInfo &fi : d.entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (fi.fileName().compare(name, Qt::CaseInsensitive) == 0)
            return fi;
    }
    // An empty QFileInfo reports exists() as false, which is how callers learn that there is no
    // such module.
    return {};
}

// The hourglass while a module compiles, in the interactive run.
class WaitCursor {
public:
    // Override cursors form a stack in Qt, so the destructor must pop exactly when the constructor
    // pushed. on_ records that choice, because HeadlessMode could read differently by then. The
    // cast fails when the application object is not a QApplication.
    WaitCursor()
        : on_(!HeadlessMode && qobject_cast<QApplication *>(QCoreApplication::instance())) {
        if (on_)
            QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    }
    ~WaitCursor() {
        if (on_)
            QApplication::restoreOverrideCursor();
    }
    // A copy would restore the cursor a second time and pop an override set by someone else.
    WaitCursor(const WaitCursor &) = delete;
    WaitCursor &operator=(const WaitCursor &) = delete;

private:
    bool on_;
};

// Goes to the handler of the engine instance that is current at the moment of the call, so the
// module's instance must already be selected. Without an instance or a handler the message is
// dropped.
void sendRunMessage(int32_t message) {
    KavInstance *inst = kav().KavGetInstance();
    if (inst && inst->handler)
        inst->handler(message, nullptr, nullptr);
}

// Call it only from inside a catch block: it rethrows the exception being handled to learn its
// type, and a bare throw with no active exception terminates the program.
QString exceptionMessage() {
    try {
        throw;
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("неизвестное исключение");
    }
}

// Without a link installed by the program, any run that is not headless counts as having a visible
// window.
bool mainWindowVisible() {
    const auto &visible = macroLinks().mainWindowVisible;
    return visible ? visible() : !HeadlessMode;
}

} // namespace

// A function-local static is built on first use, so links can be set from other static
// initialisers regardless of the order in which source files are initialised.
MacroLinks &macroLinks() {
    static MacroLinks links;
    return links;
}

// The output state of a run, kept across a nested run: its own output file and the streams of
// its module record, which a nested run of the same module points elsewhere.
struct CKAVCachedList::RunState {
    FILE *stream;
    QByteArray fileName;
    bool held;
    int index;
    // A copy of the whole record, of which run() puts back just the two streams and their two
    // names. The instance and compile state must stay as the nested run left them.
    tagTKAVInst streams;
};

// Gives one spelling per module, which serves as the key of the cache: "report" and "Report.mac"
// both become "REPORT.MAC". The suffix is looked for anywhere in the name, so "A.MACX" is left as
// it is.
QString MacroModuleFileName(const QString &module) {
    QString name = module.toUpper();
    if (!name.contains(QLatin1String(".MAC")))
        name += QLatin1String(".MAC");
    return name;
}

namespace {

// The functions of a module that call a signing method, upper-cased: those whose text names one,
// and those that name such a function. The text of a function runs from its header to the next.
QSet<QString> signingFunctions(const QByteArray &source) {
    QString text = QString::fromLatin1(source); // the names are ASCII whatever the code page
    // The long form comes first in the alternation, otherwise "--[[" would be taken as a line
    // comment and the rest of the block would stay in the text. The back reference \1 makes
    // "--[==[" end at "]==]" and not at an inner "]]".
    static const QRegularExpression comments(QStringLiteral(R"(--\[(=*)\[.*?\]\1\]|--[^\n]*)"),
                                             QRegularExpression::DotMatchesEverythingOption);
    text.remove(comments);
    // Captures the last part of a qualified name: "function obj:Save(" yields Save. Functions of
    // the same name in different tables therefore share one entry.
    static const QRegularExpression header(
        QStringLiteral(R"(^[ \t]*(?:local[ \t]+)?function[ \t]+(?:[\w.]*[.:])?(\w+)[ \t]*\()"),
        QRegularExpression::MultilineOption);
    static const QRegularExpression word(QStringLiteral(R"(\b[A-Za-z_]\w*\b)"));
    QHash<QString, QSet<QString>> names; // function -> the words of its text
    QString current;
    qsizetype from = 0;
    // Adds the words between the last header and the given position to the current function. Text
    // before the first header belongs to no function and is skipped.
    const auto take = [&](qsizetype to) {
        if (current.isEmpty())
            return;
        QSet<QString> &words = names[current];
        for (auto it = word.globalMatch(QStringView(text).mid(from, to - from)); it.hasNext();)
            words.insert(it.next().captured().toUpper());
    };
    for (auto it = header.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        take(m.capturedStart());
        current = m.captured(1).toUpper();
        from = m.capturedEnd();
    }
    // The last function has no header after it, so its text is taken up to the end of the source.
    take(text.size());
    QSet<QString> signing;
    for (auto it = names.cbegin(); it != names.cend(); ++it)
        if (it->contains(QStringLiteral("SETSIGN")) || it->contains(QStringLiteral("CHKSIGN")))
            signing.insert(it.key());
    // Repeats until a pass adds nothing. If A names SETSIGN, B names A and C names B, then A is in
    // the set from the start and B and C join in one or two passes, depending on hash order. The
    // set only grows and is bounded by the number of functions, so mutual recursion cannot loop
    // forever.
    for (bool grew = true; grew;) {
        grew = false;
        for (auto it = names.cbegin(); it != names.cend(); ++it) {
            if (!signing.contains(it.key()) && it->intersects(signing)) {
                signing.insert(it.key());
                grew = true;
            }
        }
    }
    return signing;
}

} // namespace

// Answers from the text of the module without compiling it. A mention of a signing name counts
// even if that line would not be reached, so true means the procedure may sign. An empty procedure
// name gives false, as for helper runs.
bool MacroProcedureCallsSigning(const QString &module, const QString &procedure) {
    if (module.isEmpty() || procedure.isEmpty())
        return false;
    const QFileInfo info = findModuleFile(MacroModuleFileName(module));
    if (!info.exists())
        return false;
    // Read again only when the file changed.
    struct Read {
        // No real file has a size of -1, so a fresh entry is bound to be read.
        qint64 time = -1, size = -1;
        QSet<QString> signing;
    };
    static QHash<QString, Read> read;
    Read &r = read[info.absoluteFilePath()];
    const qint64 time = info.lastModified().toMSecsSinceEpoch();
    if (r.time != time || r.size != info.size()) {
        QFile file(info.absoluteFilePath());
        // The entry keeps its old time and size here, so the next call tries to read the file
        // again.
        if (!file.open(QIODevice::ReadOnly))
            return false;
        r = {time, info.size(), signingFunctions(file.readAll())};
    }
    return r.signing.contains(procedure.toUpper());
}

CKAVCachedList::CKAVCachedList(ViewCallback view)
    : view_(std::move(view)), outputDir_(withSlash(TEMPDIR)) {}

// Clear() goes before the stream is closed, because closing modules runs macro finalizers and the
// records still point at that stream.
CKAVCachedList::~CKAVCachedList() {
    Clear();
    if (outputStream_)
        std::fclose(outputStream_);
}

bool CKAVCachedList::ToggleDebugMode() {
    debugMode_ = !debugMode_;
    return debugMode_;
}

tagTKAVInst *CKAVCachedList::GetRecord(int index) const {
    if (index < 0 || index >= int(records_.size()))
        return nullptr;
    return records_[size_t(index)].get();
}

// With directory "/tmp/", module "rep.mac" and session 7 the name is "/tmp/rep.7". A run started
// one level inside another gets "/tmp/rep.7.1", since run() opens the output before it raises
// runDepth_.
QByteArray CKAVCachedList::MakeOutputName(const QString &module) {
    sessionId_ = OutputSessionId();
    QByteArray name = QFile::encodeName(outputDir_ + module);
    const qsizetype mac = name.indexOf(".mac");
    if (mac >= 0)
        name.truncate(mac);
    name += '.' + QByteArray::number(sessionId_);
    // a nested run with an output of its own must not take over the file of the run around it
    if (runDepth_ > 0)
        name += '.' + QByteArray::number(runDepth_);
    return name;
}

bool CKAVCachedList::OpenOutput(const QString &module) {
    outputHeld_ = false;
    outputFileName_ = MakeOutputName(module);
    outputStream_ = std::fopen(outputFileName_.constData(), "wb");
    return outputStream_ != nullptr;
}

// A held output is neither opened nor closed by run(), so several runs in a row write to one file
// until CloseOutput() is called.
bool CKAVCachedList::OpenHeldOutput(const QString &module) {
    if (OpenOutput(module))
        outputHeld_ = true;
    return outputHeld_;
}

bool CKAVCachedList::HoldOutput() {
    outputHeld_ = true;
    return true;
}

void CKAVCachedList::ReleaseOutput() {
    outputHeld_ = false;
}

QString CKAVCachedList::outputFileName() const {
    return QFile::decodeName(outputFileName_);
}

// Ends the output file: closes it, shows it if anything was written, and deletes it. The file is
// gone once the view callback returns, so the callback must have read or copied it by then.
// Without an open stream this just drops the hold.
void CKAVCachedList::CloseOutput() {
    if (outputStream_) {
        FILE *stream = outputStream_;
        outputStream_ = nullptr;
        std::fflush(stream);
        // The size is taken at the end of the file, wherever the last write left the position. It
        // decides whether there is anything to show.
        std::fseek(stream, 0, SEEK_END);
        const long size = std::ftell(stream);
        std::fclose(stream);
        // a record must never print into a closed stream
        for (auto &rec : records_) {
            if (rec->baseStream == stream)
                rec->baseStream = nullptr;
            if (rec->currentStream == stream)
                rec->currentStream = nullptr;
        }
        if (size > 0 && view_ && mainWindowVisible())
            view_(outputFileName());
        std::remove(outputFileName_.constData());
    }
    outputHeld_ = false;
}

// Makes the module's record and its engine instance current. Returns true if the record existed,
// even when it has no compiled instance, and false if an empty one was added.
bool CKAVCachedList::SelectModule(const QString &name) {
    if (tagTKAVInst *cur = CurrentRecord(); cur && cur->name == name) {
        if (kav().KavGetInstance() != cur->instance)
            kav().KavSetInstance(cur->instance);
        return true;
    }
    for (size_t i = 0; i < records_.size(); ++i) {
        if (records_[i]->name == name) {
            currentIndex_ = int(i);
            kav().KavSetInstance(records_[i]->instance);
            return true;
        }
    }
    // Each record is allocated on its own, so its address stays the same when records_ grows. The
    // engine and helper parameters keep pointers to its compiled field.
    auto rec = std::make_unique<tagTKAVInst>();
    rec->name = name;
    records_.push_back(std::move(rec));
    currentIndex_ = int(records_.size()) - 1;
    kav().KavSetInstance(nullptr);
    return false;
}

// Makes the module current and ready to run, reusing its compiled instance when it can. On true
// the current record holds an instance that matches the file and the debug mode.
bool CKAVCachedList::PrepareModule(const QString &module) {
    const QString name = MacroModuleFileName(module);
    const QFileInfo file = findModuleFile(name);
    if (!file.exists()) {
        MessageOrLog(QStringLiteral("Не найден файл ") + name, QString(), MbIconError);
        return false;
    }
    kav().SetIncDir(QFile::encodeName(file.absolutePath()).constData());
    SelectModule(name);
    tagTKAVInst *rec = CurrentRecord();
    // The streams are set on every call, cached or not, because the file of the previous run may
    // be closed. They must be in place before compiling, which already executes the module's own
    // code.
    rec->currentOutputName = rec->baseOutputName = outputFileName_;
    rec->currentStream = rec->baseStream = outputStream_;
    const qint64 time = file.lastModified().toMSecsSinceEpoch();
    const qint64 size = file.size();
    const bool keepContext = !DropMacroContext || StepTransactionActive;
    // Every condition is needed for reuse. For example, switching the debug mode makes debugFlag
    // differ and forces a compile although time and size match, and a failed run has cleared
    // compiled.
    if (keepContext && rec->fileTime == time && rec->fileSize == size && rec->compiled &&
        rec->instance && rec->instance->debugFlag == uint8_t(debugMode_))
        return true;
    // Stored before the outcome is known. This does not hide a failed compile, which leaves the
    // instance null and so fails the reuse test next time.
    rec->fileTime = time;
    rec->fileSize = size;
    return CompileModule(name);
}

bool CKAVCachedList::CompileModule(const QString &name) {
    WaitCursor cursor;
    SaveStatusText();
    SetStatusText(QStringLiteral("Компиляция макрофайла ") + name);
    tagTKAVInst *rec = CurrentRecord();
    bool result = false;
    try {
        result = rec && compileBody(rec, name);
    } catch (...) {
        // a program fault while compiling fails this compile only
        LogMessage(QStringLiteral("Компиляция файла ") + name + QStringLiteral(" : ") +
                   exceptionMessage());
        // The exception may have come at any stage of the compile, so the flags tell what is still
        // to be undone, with execution shut down before the module is closed.
        if (KavInstance *inst = kav().KavGetInstance()) {
            if (inst->execPrepared)
                kav().ExecShut();
            if (inst->moduleOpen)
                kav().ModuleClose();
        }
        result = false;
    }
    RestoreStatusText();
    return result;
}

// Parses the module and prepares it for execution in a fresh instance, which the record takes over
// only on success. Each failure undoes just the stages reached: a parse error closes the module, a
// failed prepare first shuts execution down.
bool CKAVCachedList::compileBody(tagTKAVInst *rec, const QString &name) {
    DropInstance();
    bool result = false;
    if (kav().CheckInstance()) {
        // Hands the engine the address of the status flag that runBody() checks after a call to
        // see whether the run was stopped.
        kav().SetUserData(&rec->compiled);
        kav().InitErrors();
        kav().KavSetCurrentPrintLine(0);
        if (kav().ModuleOpen(EngineMessage)) {
            SetDebugLevel(debugMode_ ? 1 : 0);
            // Cleared here so that the journal event carries the errors of this compile and not
            // those of an earlier one.
            ClearAccumulatedEngineErrors();
            const auto journal = [&] {
                RaiseJournalEvent(20, AccumulatedEngineErrors(), name.toUpper());
            };
            if (!kav().ParseUnit(QFile::encodeName(name).constData(), 0)) {
                kav().ModuleClose();
                journal();
            } else if (kav().ExecPrepear(0)) {
                kav().KavGetInstance()->debugFlag = uint8_t(debugMode_);
                result = true;
            } else {
                kav().ExecShut();
                kav().ModuleClose();
                journal();
            }
        }
        // Preparing the module runs its code, which may have redirected the output and left the
        // redirected file open.
        CloseRedirectedStream();
    }
    if (result) {
        // Tells runBody() that the module's code has just been executed and its result is still
        // waiting in the engine.
        compiledNow_ = true;
        ++compileCount_;
        rec->instance = kav().KavGetInstance();
        rec->compiled = 1;
    } else if (KavInstance *failed = kav().KavGetInstance()) {
        // the instance of a failed compile belongs to nobody: free it
        kav().KavFreeInstance(failed);
    }
    return result;
}

void CKAVCachedList::DropInstance() {
    tagTKAVInst *rec = CurrentRecord();
    if (!rec || !rec->instance)
        return;
    // ExecShut() and ModuleClose() take no argument and work on the current instance, so the
    // record's own instance has to be selected first.
    kav().KavSetInstance(rec->instance);
    kav().ExecShut();
    kav().ModuleClose();
    kav().KavFreeInstance(rec->instance);
    rec->instance = nullptr;
}

void CKAVCachedList::Clear() {
    if (runDepth_ > 0) {
        clearPending_ = true; // records in use by runs on the stack stay until they end
        return;
    }
    clearPending_ = false;
    // Closing a module runs its objects' finalizers: macro code that is stopped as a run is.
    struct Closing {
        bool started = false;
        ~Closing() {
            if (started)
                MacroRunEnded();
        }
    } closing;
    for (auto &rec : records_) {
        if (!rec->instance)
            continue;
        if (!closing.started) {
            // Started once, at the first record with an instance, and ended by the destructor of
            // closing even if an exception leaves the loop. With nothing compiled no run is
            // announced.
            MacroRunStarted();
            closing.started = true;
        }
        kav().KavSetInstance(rec->instance);
        kav().ExecShut();
        kav().ModuleClose();
        kav().KavFreeInstance(rec->instance);
        rec->instance = nullptr;
    }
    records_.clear();
    currentIndex_ = -1;
}

// Returns the current module's output to the file of its run. Equal streams mean nothing is
// redirected. The base stream is not closed here, since it belongs to the cache and CloseOutput()
// closes it.
void CloseRedirectedStream() {
    tagTKAVInst *rec = KavCache ? KavCache->CurrentRecord() : nullptr;
    if (!rec || !rec->currentStream || rec->currentStream == rec->baseStream)
        return;
    std::fclose(rec->currentStream);
    rec->currentStream = rec->baseStream;
    rec->currentOutputName = rec->baseOutputName;
    LogDetail(QStringLiteral("CloseRedirectedStream"));
}

bool CKAVCachedList::RunProcedure(const QString &module, const QString &procedure,
                                  tagUserParm *args) {
    return run(RunKind::Procedure, module, procedure, args, nullptr, nullptr);
}

bool CKAVCachedList::RunFunction(const QString &module, const QString &procedure, tagUserParm *args,
                                 KavValue *result) {
    return run(RunKind::Function, module, procedure, args, result, nullptr);
}

bool CKAVCachedList::RunWithHelper(const QString &module, KavAuxProc helper, tagUserParm &args) {
    return run(RunKind::Helper, module, QString(), &args, nullptr, helper);
}

// Clearing compiled and dropping the instance make the next run of the module compile it afresh,
// so no state left half changed by the failed run is used again. The arguments are emptied as
// well.
void CKAVCachedList::failRun(tagTKAVInst *rec, tagUserParm *args) {
    bodyFailed_ = true;
    if (rec)
        rec->compiled = 0;
    if (args)
        args->SetCount(0);
    DropInstance();
}

// The common path of all three kinds of run: saves the state of the run around it, opens an output
// unless one is held, prepares the module, executes it, then restores everything. The result is
// the answer of the macro, while lastRunFailed_ tells whether the outermost run broke down.
bool CKAVCachedList::run(RunKind kind, const QString &module, const QString &procedure,
                         tagUserParm *args, KavValue *result, KavAuxProc helper) {
    // A procedure that signs gets the signing key before its unit begins: a key dialog standing
    // while the shared session holds what the macro wrote would hold the exchange too. The
    // round keeps a key cancelled here from being asked again inside the run.
    std::optional<SignInRound> signing;
    // The cheap tests come first, so the module file is looked up and scanned only when a loaded
    // plugin has no key yet and the open session is outside a transaction.
    if (CryptPlugin *plugin = FindCryptPluginById(0);
        plugin && plugin->Library && !plugin->SignedIn && DM && OnMainThread() &&
        DM->OSMain.isOpen() && !DM->OSMain.inTransaction() &&
        MacroProcedureCallsSigning(module, procedure)) {
        signing.emplace();
        InitCryptPlugin(plugin, false);
    }
    RefreshGlobalSymbols();
    KavInstance *previous = kav().KavGetInstance();
    SaveStatusText();
    const QString status = GetStatusText();
    compiledNow_ = false;
    // Taken before OpenOutput() and PrepareModule(), which overwrite the stream, the name and the
    // current record.
    RunState outer{outputStream_, outputFileName_, outputHeld_, currentIndex_, {}};
    if (const tagTKAVInst *rec = CurrentRecord())
        outer.streams = *rec;
    const bool ownOutput = !outputHeld_;
    if (ownOutput && !OpenOutput(module)) {
        MessageOrLog(QStringLiteral("Ошибка открытия потока вывода KAV!"), QString(), MbIconError);
        outputStream_ = outer.stream;
        outputFileName_ = outer.fileName;
        if (runDepth_ == 0)
            lastRunFailed_ = true;
        return false;
    }
    MacroRunStarted();
    ++runDepth_;
    bool ok = false;
    // Each level counts its own failure: a nested run that fails must not mark the run around it
    // as failed, since that macro may carry on.
    const bool outerBodyFailed = bodyFailed_;
    bodyFailed_ = false;
    bool failed = false;
    try {
        if (!PrepareModule(module)) {
            failed = true;
        } else {
            // The run is a unit of its own on the shared session, ended by the macro's own
            // commits and rollbacks.
            std::optional<db::RunUnit> unit;
            // Opened after PrepareModule(), so compiling stays outside the unit. It is destroyed
            // at the end of this block, or during unwinding before the handler below runs.
            if (DM && OnMainThread())
                unit.emplace(DM->OSMain);
            ok = runBody(kind, procedure, args, result, helper);
            failed = bodyFailed_;
        }
    } catch (...) {
        // a program fault inside a run fails this run only
        const QString what = exceptionMessage();
        QString text;
        if (kind == RunKind::Procedure)
            text = QStringLiteral("Выполнение ") + module + QStringLiteral(". ") + procedure;
        else if (kind == RunKind::Function)
            text =
                QStringLiteral("Выполнение ") + module + QStringLiteral(". Процедура ") + procedure;
        else
            text = QStringLiteral("Выполнение ") + module + QStringLiteral(". Всп. процедура ") +
                   QString::asprintf("%08llX", static_cast<unsigned long long>(
                                                   reinterpret_cast<quintptr>(helper)));
        LogMessage(text + QStringLiteral(" : ") + what);
        failRun(CurrentRecord(), args);
        ok = false;
        failed = true;
    }
    bodyFailed_ = outerBodyFailed;
    --runDepth_;
    if (runDepth_ == 0)
        lastRunFailed_ = failed;
    // Read before the index goes back to the outer run, while the current record is still that of
    // this run.
    const tagTKAVInst *runRecord = CurrentRecord();
    const KavInstance *runInstance = runRecord ? runRecord->instance : nullptr;
    if (ownOutput) {
        CloseOutput();
        outputStream_ = outer.stream;
        outputFileName_ = outer.fileName;
        outputHeld_ = outer.held;
    }
    // Needed only inside another run. The index is still valid because Clear() is put off while
    // runs are on the stack. If the nested run used the same module, its record now points at a
    // closed or foreign stream and gets the outer one back.
    if (tagTKAVInst *rec = GetRecord(outer.index); rec && runDepth_ > 0) {
        currentIndex_ = outer.index;
        rec->currentOutputName = outer.streams.currentOutputName;
        rec->baseOutputName = outer.streams.baseOutputName;
        rec->currentStream = outer.streams.currentStream;
        rec->baseStream = outer.streams.baseStream;
    }
    SetStatusText(status);
    if (previous && previous != runInstance)
        kav().KavSetInstance(previous);
    // Carries out a Clear() requested during the run, now that no record is in use.
    if (runDepth_ == 0 && clearPending_)
        Clear();
    MacroRunEnded();
    return ok;
}

// Executes in the prepared module. Two outcomes are kept apart: answer is what the caller gets,
// success says whether the engine call worked. A procedure that returns false gives a false answer
// without counting as a failed run, so its instance stays cached.
bool CKAVCachedList::runBody(RunKind kind, const QString &procedure, tagUserParm *args,
                             KavValue *result, KavAuxProc helper) {
    tagTKAVInst *rec = CurrentRecord();
    // Set before the call and tested after it: the flag is shared with the engine and with the
    // helper, and zero afterwards means the run was broken off even if the call itself returned
    // normally.
    rec->compiled = 1;
    bool answer = false;
    bool success = true;
    const QByteArray proc = vclkav::textToScript(procedure);
    const int32_t count = args ? args->count() : 0;
    KavValue *values = args ? args->p.values : nullptr;

    if (kind == RunKind::Helper) {
        args->p.status = &rec->compiled;
        if (helper) {
            sendRunMessage(KAV_MSG_RUN_BEGIN);
            answer = helper(*args);
            sendRunMessage(KAV_MSG_RUN_END_DEBUG);
            sendRunMessage(KAV_MSG_RUN_END);
        } else {
            rec->compiled = 0;
        }
        if (!rec->compiled)
            failRun(rec, args);
        CloseRedirectedStream();
        return answer;
    }

    // With no procedure named, the module's own code is the run. A procedure run is content with
    // what PrepareModule() did, so a cached module is not executed again.
    if (procedure.isEmpty()) {
        answer = true;
        if (kind == RunKind::Function && result) {
            // A function run wants the value of the module's code. After a fresh compile it is
            // already there, while a cached module has to be executed again to produce it.
            if (!compiledNow_) {
                sendRunMessage(KAV_MSG_RUN_BEGIN);
                success = kav().ExecPrepear(0) != 0;
                if (success) {
                    kav().ValueMove(kav().RunResult(), result);
                    sendRunMessage(KAV_MSG_RUN_END_DEBUG);
                }
                sendRunMessage(KAV_MSG_RUN_END);
                answer = success;
            } else {
                kav().ValueMove(kav().RunResult(), result);
            }
        }
    } else {
        sendRunMessage(KAV_MSG_RUN_BEGIN);
        success = kav().RunMacroName2(proc.constData(), count, values) != 0;
        if (success && rec->compiled) {
            KavValue *returned = kav().RunResult();
            if (kind == RunKind::Function) {
                if (result)
                    kav().ValueMove(returned, result);
                answer = true;
            } else {
                // Only a boolean result can turn the answer to false; a procedure that returns a
                // number, a string or nothing counts as done.
                answer = returned->type == KAV_BOOL ? returned->u.b != 0 : true;
            }
            sendRunMessage(KAV_MSG_RUN_END_DEBUG);
        }
        sendRunMessage(KAV_MSG_RUN_END);
        if (kind == RunKind::Function)
            answer = success;
    }
    if (!success || !rec->compiled) {
        failRun(rec, args);
        answer = false;
    }
    // The macro may have ended, or been stopped, with its output still redirected.
    CloseRedirectedStream();
    return answer;
}
