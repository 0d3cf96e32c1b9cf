// The debugger link against a stand-in debugger library and a stand-in engine debug table:
// the version answer, requests from the library's thread and from the session thread, reading
// and writing in pieces, the stop, and a missing library.
#include "macro/kavdbg.h"

#include "kavdbg_abi.h"

#include "core/core.h"

#include <QCoreApplication>
#include <QFile>
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using FakeScript = void (*)(KavDbgProxy *, void *const *);

// What the stand-in engine was asked, on the main thread.
struct EngineLog {
    std::vector<std::pair<int32_t, int32_t>> reads;  // offset, length
    // The order is the reverse of engineWrite's parameters, where the mode comes before the count.
    std::vector<std::pair<int32_t, int32_t>> writes; // count, mode
    std::vector<int> conversions;                    // words
    // An entry starts with the word number in the engine table: "25:3" is word 25 called with 3,
    // "4:9=11" is word 4 with id 9 and value 11.
    std::vector<std::string> calls;
    // Stays 0 in the thread test, which shows that the size request made after the stop did not
    // reach the engine.
    int sizes = 0;
} Engine;

// Hands the value back unchanged, so the id 9 of the start script shows up as 9 in the log.
intptr_t identity(void *, intptr_t v) {
    return v;
}
int32_t engineRead(void *, intptr_t, int32_t offset, uint8_t *buffer, int32_t length) {
    Engine.reads.emplace_back(offset, length);
    const int32_t n = std::min(length, 10000 - offset);
    std::memset(buffer, 'x', size_t(std::max(n, 0)));
    return n;
}
int32_t engineWrite(void *, intptr_t, int32_t mode, const uint8_t *, int32_t count) {
    Engine.writes.emplace_back(count, mode);
    return count;
}
int32_t engineSize(void *, intptr_t) {
    ++Engine.sizes;
    return 10000;
}
int32_t engineValue(void *, int32_t value) {
    Engine.calls.push_back("25:" + std::to_string(value));
    // Doubled, so that a reply of 6 to the value 3 can be told from an echo of the argument.
    return value * 2;
}
void engineSetValue(void *, intptr_t id, int32_t value) {
    Engine.calls.push_back("4:" + std::to_string(id) + "=" + std::to_string(value));
}
int32_t engineNoText(void *, char *text, int32_t) {
    // No text and length 0 make the link fall back on its own message, which the thread test
    // expects in code page 866.
    text[0] = 0;
    return 0;
}

struct EngineTable {
    // The index is the word number of the operation, and words not set below stay null. Words 23
    // and 26 are among these, so the stop and the version that the scripts ask for cannot come
    // from this table.
    void *words[KAVDBG_ENGINE_WORDS] = {};
    EngineTable() {
        for (int w = 27; w <= 43; ++w)
            words[w] = reinterpret_cast<void *>(identity);
        words[4] = reinterpret_cast<void *>(engineSetValue);
        words[25] = reinterpret_cast<void *>(engineValue);
        words[45] = reinterpret_cast<void *>(engineSize);
        words[46] = reinterpret_cast<void *>(engineRead);
        words[47] = reinterpret_cast<void *>(engineWrite);
        words[52] = reinterpret_cast<void *>(engineNoText);
    }
} EngineOps;

// What the library's thread was answered.
struct Answers {
    int32_t version = -1;
    int16_t minor = -1;
    int32_t read = -1;
    int32_t written = -1;
    int32_t written100 = -1;
    std::string error;
    int32_t stop = -1;
    int32_t afterStop = -1;
    int32_t value = -1;
} Got;

// The table holds untyped pointers, so the caller has to name the function type that belongs to
// the word; a wrong pair compiles and fails at the call.
template <class F> F op(void *const *table, int word) {
    return reinterpret_cast<F>(table[word]);
}

// Runs on the library's own thread. The size request comes after the stop on purpose: it must
// return 0 at once, although no session is left to serve it.
void threadScript(KavDbgProxy *p, void *const *t) {
    Got.version = op<KavDbgVersion>(t, 26)(p, &Got.minor);
    static uint8_t buffer[10000];
    Got.read = op<KavDbgRead>(t, 46)(p, 7, 0, 10000, buffer);
    Got.written = op<KavDbgWrite>(t, 47)(p, 7, KAVDBG_WHOLE, 10000, buffer);
    Got.written100 = op<KavDbgWrite>(t, 47)(p, 7, KAVDBG_WHOLE, 100, buffer);
    char text[64];
    op<KavDbgErrorText>(t, 52)(p, text, sizeof text);
    Got.error = text;
    Got.stop = op<KavDbgStop>(t, 23)(p, 5);
    Got.afterStop = op<KavDbgSize>(t, 45)(p, 7);
}

// Runs inside the library's start, on the very thread that serves requests. A link that queued
// these calls and waited for the reply would wait for itself forever.
void startScript(KavDbgProxy *p, void *const *t) {
    op<KavDbgOp2>(t, 4)(p, 9, 11);
    Got.value = op<KavDbgValue>(t, 25)(p, 3);
}

// Only ends the session, from the other thread; its value 4 becomes the result of RunDebugSession.
void stopScript(KavDbgProxy *p, void *const *t) {
    op<KavDbgStop>(t, 23)(p, 4);
}

class DebuggerLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        Engine = EngineLog{};
        Got = Answers{};
        const QByteArray path =
            QFile::encodeName(dynlib::libraryDirectory() + QStringLiteral("/libfakekavdbg.so"));
        // Opening the library here gives the test a handle to the same loaded copy that the link
        // gets when it opens the file, so scripts set through this handle are the ones its start
        // runs.
        fake = dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(fake, nullptr) << dlerror();
        setScripts =
            reinterpret_cast<void (*)(FakeScript, FakeScript)>(dlsym(fake, "FakeDbgSetScripts"));
        users = reinterpret_cast<int (*)()>(dlsym(fake, "FakeDbgUsers"));
        ASSERT_TRUE(setScripts && users);
        SetDebuggerLibraryName(QStringLiteral("libfakekavdbg.so"));
    }
    void TearDown() override {
        // The scripts are cleared through a function of the library itself, so this has to come
        // before dlclose.
        setScripts(nullptr, nullptr);
        SetDebuggerLibraryName(QStringLiteral("libkavdbg.so"));
        dlclose(fake);
    }

    void *fake = nullptr;
    void (*setScripts)(FakeScript, FakeScript) = nullptr;
    int (*users)() = nullptr;
    // Only its address is used, as an opaque engine instance to hand to the bridge.
    int instance = 0;
};

} // namespace

TEST_F(DebuggerLinkTest, RequestsFromTheLibrarysThreadRunOnTheSessionThread) {
    setScripts(nullptr, threadScript);
    void *bridge = CreateDebugBridge(reinterpret_cast<KavInstance *>(&instance), EngineOps.words);
    ASSERT_NE(bridge, nullptr);
    EXPECT_EQ(users(), 1);
    EXPECT_EQ(RunDebugSession(bridge, nullptr), 5) << "the stop's value";
    // The bridge is freed before the answers are checked, because the thread may still be busy
    // with its request after the stop when RunDebugSession returns.
    FreeDebugBridge(bridge);
    EXPECT_EQ(users(), 0) << "released when the bridge goes";

    EXPECT_EQ(Got.version, 8);
    EXPECT_EQ(Got.minor, 0);
    EXPECT_EQ(Got.read, 10000);
    // A read goes out in pieces of 4096. The third still asks for a full piece, and the 1808 bytes
    // it gets complete the 10000.
    EXPECT_EQ(Engine.reads,
              (std::vector<std::pair<int32_t, int32_t>>{{0, 4096}, {4096, 4096}, {8192, 4096}}));
    EXPECT_EQ(Got.written, 10000);
    EXPECT_EQ(Got.written100, 100);
    // A long write is cut into 4096 + 4096 + 1808, with mode 1 on the first piece, 2 on the middle
    // one and 3 on the last. The 100 bytes fit into one piece, which goes out with mode 0.
    EXPECT_EQ(Engine.writes, (std::vector<std::pair<int32_t, int32_t>>{
                                 {4096, 1}, {4096, 2}, {1808, 3}, {100, 0}}));
    EXPECT_EQ(Got.error, std::string("\xAD\xA5\xE2 \xAE\xAF\xA8\xE1\xA0\xAD\xA8\xEF "
                                     "\xAE\xE8\xA8\xA1\xAA\xA8"))
        << "\"нет описания ошибки\" in code page 866";
    EXPECT_EQ(Got.stop, 5);
    EXPECT_EQ(Got.afterStop, 0);
    EXPECT_EQ(Engine.sizes, 0) << "nothing is sent after the stop";
    EXPECT_EQ(Engine.calls, std::vector<std::string>{"25:0"}) << "the session's end";
}

TEST_F(DebuggerLinkTest, RequestsOnTheSessionThreadAreCarriedOutAtOnce) {
    setScripts(startScript, stopScript);
    void *bridge = CreateDebugBridge(reinterpret_cast<KavInstance *>(&instance), EngineOps.words);
    ASSERT_NE(bridge, nullptr);
    EXPECT_EQ(RunDebugSession(bridge, nullptr), 4);
    FreeDebugBridge(bridge);
    EXPECT_EQ(Got.value, 6);
    EXPECT_EQ(Engine.calls, (std::vector<std::string>{"4:9=11", "25:3", "25:0"}))
        << "a request without a reply on the session thread does not wait for itself";
}

TEST_F(DebuggerLinkTest, AMissingLibraryAnswersThree) {
    SetDebuggerLibraryName(QStringLiteral("libnosuchkavdbg.so"));
    void *bridge = CreateDebugBridge(reinterpret_cast<KavInstance *>(&instance), EngineOps.words);
    EXPECT_EQ(bridge, nullptr);
    // Without the library the bridge is null, and the session, the notice and the release must all
    // accept that null; the last two calls are checked by merely returning.
    EXPECT_EQ(RunDebugSession(bridge, nullptr), 3);
    NotifyDebugger(bridge, nullptr);
    FreeDebugBridge(bridge);
}
