// A stand-in macro debugger library for the debugger link's tests: it attaches one proxy and,
// when a session starts, runs the test's scripts: one at once on the starting thread, one on a
// thread of its own, as the real library's windows do.
#include "kavdbg_abi.h"

#include <thread>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

using FakeScript = void (*)(KavDbgProxy *proxy, void *const *table);

namespace {

KavDbgProxy *Proxy = nullptr;
void *const *Table = nullptr;
FakeScript InStart = nullptr;
FakeScript OnThread = nullptr;
std::thread Worker;
int Users = 0;

int32_t release() {
    return --Users;
}

int32_t attach(KavDbgProxy *proxy, void *const *table) {
    Proxy = proxy;
    Table = table;
    return 77;
}

void detach(int32_t) {
    if (Worker.joinable())
        Worker.join();
    Proxy = nullptr;
}

int32_t start(int32_t, void *) {
    if (InStart)
        InStart(Proxy, Table);
    if (OnThread)
        Worker = std::thread(OnThread, Proxy, Table);
    return 1;
}

void notify(int32_t, void *) {}

KavDbgInterface Interface{nullptr, release, attach, detach, start, notify};

} // namespace

FAKE_EXPORT KavDbgInterface *KavGetInterface(void) {
    ++Users;
    return &Interface;
}

FAKE_EXPORT void FakeDbgSetScripts(FakeScript inStart, FakeScript onThread) {
    InStart = inStart;
    OnThread = onThread;
}

FAKE_EXPORT int FakeDbgUsers(void) {
    return Users;
}
