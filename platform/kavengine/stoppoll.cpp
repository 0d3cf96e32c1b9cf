// The stop poll of running macros: a thread of the engine that, while Lua code runs, sets the
// instruction hook of the running Lua thread every KAV_POLL_PERIOD_MS milliseconds, and the hook
// that then asks the program whether the run goes on and takes itself off again. Between two
// polls Lua runs without a hook, so that no instruction pays for the check.
#include "engine.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kav {

std::atomic<bool> PollHookSetting{false};

namespace {

// The Lua threads running, the innermost last (a run, a finalizer inside it, a nested run of
// another module), and the poll thread's state. The mutex is held for every change of a hook
// the engine makes, from either thread, and while the poll thread sets one: a Lua thread that
// leaves this list is no longer touched by the poll thread once the removal returns.
struct Poller {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<lua_State *> running;
    std::thread thread;
    bool quit = false;

    ~Poller() {
        {
            std::lock_guard lock(mutex);
            quit = true;
        }
        wake.notify_all();
        if (thread.joinable())
            thread.join();
    }

    // Sets the hook as from outside the Lua thread. lua_sethook stores the hook's fields and
    // marks the frames of the thread's call list to look at it, which Lua allows from a signal
    // handler, that is, at any point of the Lua thread's work. Only the frames' list may change
    // under that walk from another thread: the allocator holds back every block given back
    // while PollHookSetting is set (waitForPollHookSet), so that no frame of the list walked is
    // freed or reused meanwhile.
    void setFromOutside(lua_State *L) {
        PollHookSetting.store(true, std::memory_order_seq_cst);
        lua_sethook(L, pollHook, LUA_MASKCOUNT, 1);
        PollHookSetting.store(false, std::memory_order_release);
    }

    void loop() {
        std::unique_lock lock(mutex);
        const auto period = std::chrono::milliseconds(KAV_POLL_PERIOD_MS);
        while (!quit) {
            if (running.empty()) {
                wake.wait(lock);
                continue;
            }
            wake.wait_for(lock, period);
            if (!quit && !running.empty())
                setFromOutside(running.back());
        }
    }

    void enter(lua_State *L) {
        std::lock_guard lock(mutex);
        if (!thread.joinable())
            thread = std::thread([this] { loop(); });
        running.push_back(L);
        if (running.size() == 1)
            wake.notify_one();
    }

    void leave(lua_State *L) {
        std::lock_guard lock(mutex);
        for (auto it = running.end(); it != running.begin();) {
            if (*--it == L) {
                running.erase(it);
                break;
            }
        }
    }
};

Poller &poller() {
    static Poller p;
    return p;
}

} // namespace

void waitForPollHookSet() {
    while (PollHookSetting.load(std::memory_order_acquire))
        std::this_thread::yield();
}

PollScope::PollScope(lua_State *L) : L_(L) {
    poller().enter(L);
}

PollScope::~PollScope() {
    poller().leave(L_);
}

void pollHook(lua_State *L, lua_Debug *) {
    Instance *inst = instanceOf(L);
    if (inst && !inst->stopping) {
        std::lock_guard lock(poller().mutex);
        lua_sethook(L, nullptr, 0, 0);
    }
    checkStop(L);
}

void stopAtNextInstruction(lua_State *L) {
    std::lock_guard lock(poller().mutex);
    lua_sethook(L, pollHook, LUA_MASKCOUNT, 1);
}

void clearStopHook(lua_State *L) {
    std::lock_guard lock(poller().mutex);
    lua_sethook(L, nullptr, 0, 0);
}

} // namespace kav
