// A fixture that loads the engine library by its exported names and compiles small modules with
// a message handler that records what the engine sends.
#pragma once

#include "kav_abi.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// Tests drive the engine through a table of function pointers that the fixture fills from the
// shared library. For each test, SetUp resets the recorded state and names a temporary directory;
// compile() then writes a module there, makes a fresh instance current, parses the source and runs
// its top level, after which run() calls procedures in it. While that happens the engine calls
// back into handler() and print(), which append to static lists the test inspects afterwards.
// TearDown frees the instances compile() collected.
struct EngineMessageRecord {
    int message;
    int code = 0;
    int line = 0;
    std::string module;
    std::string text;
};

// The engine's entry points, resolved once for the whole test program.
extern KavEntryTable Kav;

class EngineTest : public ::testing::Test {
protected:
    // A reference to the global table, so the slots filled here are the ones other code sees
    // through Kav.
    static inline KavEntryTable &t = Kav;
    static void *handle;
    // The recorded state is static because handler and print are passed as plain function pointers
    // and receive no fixture object. It therefore outlives a test, and SetUp has to clear it.
    static std::vector<EngineMessageRecord> messages;
    static std::string printed;
    static std::function<void()> registerExtra;
    // The answer to the engine's poll of a running macro (unset: go on) and the code page the
    // options message names (0: none).
    static std::function<int32_t()> pollAnswer;
    static int32_t codePage;
    static int32_t memoryLimitMb; // named in the options message (0: the engine's default)

    // Runs once per test suite, before its first SetUp. If the library is already loaded, dlopen
    // returns the same handle and the slots are simply filled again. A failed load ends the
    // function before any slot is touched.
    static void SetUpTestSuite() {
        const QByteArray path =
            QFile::encodeName(QCoreApplication::applicationDirPath() + "/libqvtscrpt.so");
        handle = dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
// One spelling serves as table member, exported symbol and, with a leading P, pointer type, so the
// three must agree for a new entry to compile and resolve. dlsym gives null for a name the library
// does not export.
#define KAV_RESOLVE(name) t.name = reinterpret_cast<P##name>(dlsym(handle, #name))
        KAV_RESOLVE(KavSetTraceFlag);
        KAV_RESOLVE(KavGetInstance);
        KAV_RESOLVE(KavFreeInstance);
        KAV_RESOLVE(KavGetDbgInterface);
        KAV_RESOLVE(KavGetDbg);
        KAV_RESOLVE(KavSetDbg);
        KAV_RESOLVE(GetErrMes);
        KAV_RESOLVE(KavGetVersion);
        KAV_RESOLVE(ModuleClose);
        KAV_RESOLVE(ExecShut);
        KAV_RESOLVE(KavSetInstance);
        KAV_RESOLVE(KavEnblDbg);
        KAV_RESOLVE(ExecPrepear);
        KAV_RESOLVE(ParseUnit);
        KAV_RESOLVE(ModuleOpen);
        KAV_RESOLVE(KavSetCurrentPrintLine);
        KAV_RESOLVE(InitErrors);
        KAV_RESOLVE(SetUserData);
        KAV_RESOLVE(CheckInstance);
        KAV_RESOLVE(KavSendMes);
        KAV_RESOLVE(RunResult);
        KAV_RESOLVE(RunMacroName2);
        KAV_RESOLVE(ReturnVal);
        KAV_RESOLVE(GetParm);
        KAV_RESOLVE(GetBuffSize);
        KAV_RESOLVE(ConnectStructure);
        KAV_RESOLVE(ConnectBuff);
        KAV_RESOLVE(SymGlobalSet);
        KAV_RESOLVE(AddSymGlobal);
        KAV_RESOLVE(AddStdProc);
        KAV_RESOLVE(ValueClear);
        KAV_RESOLVE(ValueSet);
        KAV_RESOLVE(KavTArrayCreate);
        KAV_RESOLVE(KavTArrayPut);
        KAV_RESOLVE(KavTArrayGet);
        KAV_RESOLVE(KavTArraySize);
        KAV_RESOLVE(AllocSymArray);
        KAV_RESOLVE(ArrayGet);
        KAV_RESOLVE(ArraySet);
        KAV_RESOLVE(ArraySize);
        KAV_RESOLVE(ArrayWriteValue);
        KAV_RESOLVE(KavGetUniClass);
        KAV_RESOLVE(SetIncDir);
        KAV_RESOLVE(SetTextDir);
        KAV_RESOLVE(ValueMake);
        KAV_RESOLVE(ValueMove);
        KAV_RESOLVE(ValueCopy);
        KAV_RESOLVE(SetParm2);
        KAV_RESOLVE(FindSymbolProc);
        KAV_RESOLVE(KavFindUniClass);
        KAV_RESOLVE(CreateObjectOfClassEx);
        KAV_RESOLVE(ReturnVal2);
        KAV_RESOLVE(KavUniCast);
        KAV_RESOLVE(KavAddUniClass);
        KAV_RESOLVE(KavAddUniClassEx);
        KAV_RESOLVE(AddObjectProviderMod);
        KAV_RESOLVE(AddObjectProviderModEx);
        KAV_RESOLVE(SetParm);
        KAV_RESOLVE(GetNumParm);
        KAV_RESOLVE(CnvType);
        KAV_RESOLVE(RunMacroName);
        KAV_RESOLVE(BtOpenDataBaseEx3);
        KAV_RESOLVE(BtSetBlobType);
        KAV_RESOLVE(BfileSetDataDir);
        KAV_RESOLVE(BtFetchNext);
        KAV_RESOLVE(BtOpenTable);
        KAV_RESOLVE(BtGetLastError);
        KAV_RESOLVE(BtGetEQ);
        KAV_RESOLVE(BtGetLastStatus);
        KAV_RESOLVE(BtErrorText);
        KAV_RESOLVE(BtInsert);
        KAV_RESOLVE(BtUpdate);
        KAV_RESOLVE(BtDelete);
        KAV_RESOLVE(BtReset);
        KAV_RESOLVE(BtBeginTransaction);
        KAV_RESOLVE(BtEndTransaction);
        KAV_RESOLVE(BtAbortTransaction);
        KAV_RESOLVE(SetRecordBuff);
#undef KAV_RESOLVE
    }

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // Modules are later passed to ParseUnit by bare file name, so the engine has to know this
        // test's directory before compile() runs.
        t.SetIncDir(QFile::encodeName(dir.path()).constData());
        messages.clear();
        printed.clear();
        registerExtra = nullptr;
        pollAnswer = nullptr;
        codePage = 0;
        memoryLimitMb = 0;
    }

    void TearDown() override {
        for (KavInstance *inst : instances)
            t.KavFreeInstance(inst);
        // Clears the current instance after the loop, so the next test does not start with a freed
        // one selected.
        t.KavSetInstance(nullptr);
    }

    static int32_t handler(int32_t message, void *request, void *data) {
        // Polls return before the recording below, so they never appear in messages. An unset
        // pollAnswer gives 0, which lets the macro go on.
        if (message == KAV_MSG_POLL)
            return pollAnswer ? pollAnswer() : 0;
        if (message == KAV_MSG_OPTIONS) {
            static_cast<KavOptionsRequest *>(request)->codePage = codePage;
            static_cast<KavOptionsRequest *>(request)->memoryLimitMb = memoryLimitMb;
        }
        EngineMessageRecord r{message, 0, 0, {}, {}};
        if ((message == KAV_MSG_ERROR || message == KAV_MSG_RUN_ERROR) && request) {
            auto *e = static_cast<KavErrorRequest *>(request);
            // The texts are copied into strings, with null becoming empty, so a record stays
            // readable after the engine's request is gone.
            r.code = e->code;
            r.line = e->line;
            r.module = e->module ? e->module : "";
            r.text = e->text ? e->text : "";
            if (data)
                *static_cast<uint8_t *>(data) = 0;
        }
        if (message == KAV_MSG_PRINT_ROUTINE)
            static_cast<KavPrintRoutineRequest *>(request)->print = print;
        // Runs before this message is recorded, so anything the engine sends during the
        // registration lands ahead of it in messages.
        if (message == KAV_MSG_REGISTER && registerExtra)
            registerExtra();
        messages.push_back(r);
        // Errors answer 1 even when they carry no request; other recorded messages answer 0.
        return (message == KAV_MSG_ERROR || message == KAV_MSG_RUN_ERROR) ? 1 : 0;
    }

    static int32_t print(const char *text) {
        printed += text;
        return 0;
    }

    // Writes the bytes unchanged, without encoding or line-end conversion. The file is closed when
    // f goes out of scope, so the source is complete on disk before compile() parses it.
    void writeModule(const char *name, const std::string &source) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(source.data(), qint64(source.size()));
    }

    // A new instance with the module compiled and its top level run; false on any failure.
    bool compile(const char *name, const std::string &source) {
        writeModule(name, source);
        // With no current instance, CheckInstance has to provide a new one, which KavGetInstance
        // then fetches. Earlier instances of the same test are left alive until TearDown.
        t.KavSetInstance(nullptr);
        t.CheckInstance();
        KavInstance *inst = t.KavGetInstance();
        // Stored before anything can fail, so TearDown also frees an instance whose module did not
        // compile.
        instances.push_back(inst);
        t.SetUserData(&compiledFlag);
        compiledFlag = 1;
        if (!t.ModuleOpen(handler))
            return false;
        // The top level runs only if parsing succeeded.
        return t.ParseUnit(name, 0) && t.ExecPrepear(0);
    }

    // Runs a procedure with the arguments given in call order.
    bool run(const char *procedure, std::vector<KavValue> args = {}) {
        // The engine expects the last argument first: a call with {a, b} hands it {b, a}. Both
        // vectors hold copies of the same values, so they are cleared once, through args, whether
        // or not the call succeeded. The caller must not clear them again.
        std::vector<KavValue> reversed(args.rbegin(), args.rend());
        bool ok = t.RunMacroName2(procedure, int32_t(reversed.size()), reversed.data());
        for (KavValue &v : args)
            t.ValueClear(&v);
        return ok;
    }

    static KavValue intValue(int32_t i) {
        KavValue v;
        // ValueMake has to come first, since v is uninitialised and ValueSet works on an existing
        // value.
        t.ValueMake(&v);
        t.ValueSet(&v, KAV_INTEGER, &i);
        return v;
    }

    static KavValue stringValue(const char *s) {
        KavValue v;
        t.ValueMake(&v);
        // A string is passed as the character pointer itself, whereas an integer is passed by its
        // address.
        t.ValueSet(&v, KAV_STRING, s);
        return v;
    }

    // Keeps compile and run errors together, in the order they arrived.
    std::vector<EngineMessageRecord> errors() const {
        std::vector<EngineMessageRecord> out;
        for (const auto &m : messages)
            if (m.message == KAV_MSG_ERROR || m.message == KAV_MSG_RUN_ERROR)
                out.push_back(m);
        return out;
    }

    QTemporaryDir dir;
    // The engine holds this address through SetUserData, so it must outlive the instances; as a
    // member it lasts until after TearDown.
    uint8_t compiledFlag = 1;
    std::vector<KavInstance *> instances;
};
