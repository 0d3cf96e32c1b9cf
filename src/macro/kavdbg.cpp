// The debugger link: the bridge between the macro debugger library (libkavdbg.so, its own
// thread) and the engine's debug operations (main thread only). The library calls the proxy's
// operations; each becomes a request carried out on the main thread by the session's service
// loop and answered through two automatic-reset events.
#include "kavdbg.h"

#include "kavdbg_abi.h"

#include "core/core.h"

#include <QStringList>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Set wakes exactly one wait; the event resets itself when a wait returns.
class AutoResetEvent {
public:
    // The flag keeps a set made before anyone waits, so a request sent before the service loop
    // reaches its wait is not lost. Sets do not add up: two without a wait between them release
    // one wait.
    void set() {
        std::lock_guard<std::mutex> lock(m_);
        signalled_ = true;
        cv_.notify_one();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(m_);
        // The predicate makes the wait return at once when the flag is already set and go on
        // waiting after a spurious wakeup.
        cv_.wait(lock, [this] { return signalled_; });
        signalled_ = false;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool signalled_ = false;
};

struct Bridge;

// A request of the library: the bridge first, then the fields its code uses.
struct Request {
    // The request lives on the stack of the proxy operation, and bytes and text point into the
    // library's own buffers. They stay valid because send does not return before the dispatcher
    // has finished.
    Bridge *bridge = nullptr;
    intptr_t id = 0;
    int32_t value = 0; // a value, an offset or a mode
    int32_t second = 0;
    int32_t length = 0; // a text's or a piece's length, a count
    const uint8_t *bytes = nullptr;
    const char *text = nullptr;
};

// Which fields are filled depends on the request code. The reply owns its bytes and text, so the
// dispatcher can size them and the waiting thread can copy from them afterwards.
struct Reply {
    intptr_t result = 0;
    int32_t out[3] = {0, 0, 0};
    int16_t out16 = 0;
    std::vector<uint8_t> bytes;
    std::string text;
};

using Dispatcher = int32_t (*)(int32_t code, Request *request, Reply *reply);

// Holds one request at a time in code, request and reply. The sending thread fills them before
// requestEvent, the session thread reads them after it, and the mutexes inside the events make the
// writes visible to the other side.
struct Bridge {
    KavDbgProxy *proxy = nullptr;
    void *const *engine = nullptr; // the engine's debug operations, word k is operation k
    void *instance = nullptr;
    // The session's answer unless a stop request brings another; 3 is also what RunDebugSession
    // returns when no session starts.
    int32_t result = 3;
    std::atomic<bool> stop{false};
    Dispatcher dispatcher = nullptr;
    AutoResetEvent requestEvent;
    AutoResetEvent replyEvent;
    int32_t code = 0;
    Request *request = nullptr;
    Reply *reply = nullptr;
    int32_t replyLength = 0;
};

// Request codes.
enum : int32_t {
    CodeGetInfo = 1,
    CodeGetPair = 2,
    CodeSetValue = 3,
    CodeRelease = 4,
    CodeStop = 21,
    CodeValue = 23,
    CodeVersion = 24,
    CodeSize = 27,
    CodeRead = 28,
    CodeWrite = 29,
    CodeSize2 = 30,
    CodeRead2 = 31,
    CodeWrite2 = 32,
    CodeErrorText = 34,
    CodeSetText = 35,
    CodeState = 36,
};

// The library: loaded by the first attachment, unloaded when its release answers 0.
struct DbgLibrary {
    dynlib::Library lib;
    KavDbgInterface *itf = nullptr;
};
// Shared by the bridges: the first successful load fills it and later attachments reuse it. A
// failed load leaves it null, so the next attachment tries again.
DbgLibrary *Library = nullptr;
QString LibraryName = QStringLiteral("libkavdbg.so");

KavDbgInterface *loadLibrary() {
    if (Library)
        return Library->itf;
    auto *l = new DbgLibrary;
    if (!l->lib.load(dynlib::libraryDirectory() + QLatin1Char('/') + LibraryName)) {
        delete l;
        return nullptr;
    }
    // the decorated name first, then the plain one
    auto get = l->lib.entry<PKavGetInterface>("_KavGetInterface@0", false);
    if (!get)
        get = l->lib.entry<PKavGetInterface>("KavGetInterface", false);
    // A library without the entry point and an entry point that answers null end the same way: a
    // log message, the library object deleted and no debugger.
    l->itf = get ? get() : nullptr;
    if (!l->itf) {
        LogMessage(QStringLiteral("Нет интерфейса отладчика в ") + l->lib.path());
        delete l;
        return nullptr;
    }
    Library = l;
    return l->itf;
}

void releaseLibrary() {
    // While Release answers anything but 0 the library stays loaded and its interface remains
    // usable.
    if (Library && Library->itf->Release() == 0) {
        delete Library;
        Library = nullptr;
    }
}

// The table holds untyped words, so nothing checks that F fits the operation: the word number and
// the function type must be changed together.
template <class F> F engineOp(const Bridge *b, int word) {
    return reinterpret_cast<F>(b->engine[word]);
}

// Passes a value through one of the engine's conversion operations. The dispatcher uses it on ids
// before an operation (words 29, 31, 35 and 40) and on results after it (30 and 32), because the
// proxy's operations carry ids as 32-bit numbers.
intptr_t convert(const Bridge *b, int word, intptr_t value) {
    return engineOp<KavDbgConvert>(b, word)(b->instance, value);
}

} // namespace

// The object the library holds.
struct KavDbgProxy {
    uint8_t reserved = 0;
    // Opens the way for send during a session. It is atomic because the library's thread reads it
    // while the session thread may change it.
    std::atomic<bool> active{false};
    int32_t handle = 0;
    Bridge *bridge = nullptr;
    void *link = nullptr;
    std::thread::id sessionThread;
};

namespace {

// Hands the request to the session's thread and waits for the reply; on the session thread
// itself the dispatcher runs at once. False outside a session.
bool send(KavDbgProxy *proxy, int32_t code, Request &request, Reply *reply,
          bool evenInactive = false) {
    // Outside a session nobody serves the events, so a request sent then would wait forever; it is
    // refused here instead.
    if (!proxy || (!evenInactive && !proxy->active.load()))
        return false;
    Bridge *b = proxy->bridge;
    request.bridge = b;
    // The session thread is the one that serves requestEvent, so waiting for a reply here would
    // block it on itself. This covers calls the library makes from inside Start or Notify on that
    // thread.
    if (std::this_thread::get_id() == proxy->sessionThread) {
        b->replyLength = b->dispatcher(code, &request, reply);
        return true;
    }
    // The three fields must be complete before requestEvent is set, since the session thread may
    // read them at once.
    b->code = code;
    b->request = &request;
    b->reply = reply;
    b->requestEvent.set();
    b->replyEvent.wait();
    return true;
}

// ---------------------------------------------------------------------------------------
// The dispatcher: runs on the main thread.

int32_t dispatch(int32_t code, Request *rq, Reply *rp) {
    // The return value is the reply's length in bytes, while the answer itself goes into rp.
    // CodeSetValue, CodeRelease and CodeStop are sent with a null reply, so their branches must
    // not touch rp.
    Bridge *b = rq->bridge;
    void *inst = b->instance;
    switch (code) {
    case CodeGetInfo: {
        // One byte more than the engine is told of stays zero, so the strlen below finds an end
        // even when the engine fills the whole length: for 16 the buffer has 17 bytes.
        rp->text.assign(size_t(std::max(rq->length, 0)) + 1, '\0');
        const intptr_t r = engineOp<KavDbgEngineGetInfo>(b, 2)(
            inst, convert(b, 29, rq->id), &rp->out[0], rp->text.data(), rq->length);
        rp->result = convert(b, 30, r);
        rp->text.resize(std::strlen(rp->text.c_str()));
        // Result, one 32-bit output and the text with its terminator: with 8-byte pointers and the
        // text "abc" this is 8 + 4 + 3 + 1 = 16.
        return int32_t(sizeof(intptr_t) + 4 + rp->text.size() + 1);
    }
    case CodeGetPair: {
        const intptr_t r =
            engineOp<KavDbgEngineGetPair>(b, 3)(inst, convert(b, 29, rq->id), rq->value, rq->second,
                                                &rp->out[0], &rp->out[1], &rp->out[2]);
        rp->result = convert(b, 32, r);
        return int32_t(sizeof(intptr_t) + 12);
    }
    case CodeSetValue:
        engineOp<KavDbgEngineOp2>(b, 4)(inst, convert(b, 31, rq->id), rq->value);
        return 0;
    case CodeRelease:
        engineOp<KavDbgEngineOp1>(b, 5)(inst, convert(b, 31, rq->id));
        return 0;
    case CodeStop:
        // The result is stored before the flag. The service loop tests the flag after it has
        // answered this request, so the thread that asked for the stop is released before the loop
        // ends.
        b->result = rq->value;
        b->stop = true;
        return 0;
    case CodeValue:
        rp->result = engineOp<KavDbgEngineValue>(b, 25)(inst, rq->value);
        return 4;
    case CodeVersion:
        // answered by the link itself, whatever the engine's own version
        rp->result = KAVDBG_VERSION;
        rp->out16 = 0;
        return 6;
    case CodeSize:
    // Both codes share one branch and differ in their table words: CodeSize converts the id by
    // word 40 and asks word 45, CodeSize2 uses 35 and 48. Reading and writing pair their words in
    // the same way.
    case CodeSize2:
        rp->result = engineOp<KavDbgEngineSize>(b, code == CodeSize ? 45 : 48)(
            inst, convert(b, code == CodeSize ? 40 : 35, rq->id));
        return 4;
    case CodeRead:
    case CodeRead2: {
        rp->bytes.resize(size_t(std::max(rq->length, 0)));
        const int32_t n = engineOp<KavDbgEngineRead>(b, code == CodeRead ? 46 : 49)(
            inst, convert(b, code == CodeRead ? 40 : 35, rq->id), rq->value, rp->bytes.data(),
            rq->length);
        // Cuts the buffer to what the engine really delivered. For a request of 4096 an answer of
        // 100 leaves 100 bytes, and -1 leaves none, which readPieces takes as the end.
        rp->bytes.resize(size_t(std::clamp(n, 0, rq->length)));
        rp->result = int32_t(rp->bytes.size());
        return int32_t(4 + rp->bytes.size());
    }
    case CodeWrite:
    case CodeWrite2:
        rp->result = engineOp<KavDbgEngineWrite>(b, code == CodeWrite ? 47 : 50)(
            inst, convert(b, code == CodeWrite ? 40 : 35, rq->id), rq->value, rq->bytes,
            rq->length);
        return 4;
    case CodeErrorText: {
        rp->text.assign(KAVDBG_PIECE + 1, '\0');
        engineOp<KavDbgEngineErrorText>(b, 52)(inst, rp->text.data(), KAVDBG_PIECE);
        rp->text.resize(std::strlen(rp->text.c_str()));
        return int32_t(rp->text.size() + 1);
    }
    case CodeSetText:
        rp->result = engineOp<KavDbgEngineSetText>(b, 53)(inst, rq->text);
        return 12;
    case CodeState:
        engineOp<KavDbgEngineState>(b, 54)(inst, &rp->out16);
        return 8;
    default:
        return 0; // code 20 and unknown codes: an empty reply
    }
}

// ---------------------------------------------------------------------------------------
// The proxy's operations, called by the library on its thread.

int32_t proxyGetInfo(KavDbgProxy *p, int32_t id, int16_t length, int32_t *output, char *text) {
    // Without a session the answer is 0 and the caller's output and text stay untouched.
    Request rq;
    rq.id = id;
    rq.length = length;
    Reply rp;
    if (!send(p, CodeGetInfo, rq, &rp))
        return 0;
    if (output)
        *output = rp.out[0];
    if (text && length > 0) {
        // Leaves room for the terminator: with a length of 16, a text of 20 bytes is cut to 15 and
        // a zero byte.
        const size_t n = std::min(rp.text.size(), size_t(length - 1));
        std::memcpy(text, rp.text.data(), n);
        text[n] = 0;
    }
    return int32_t(rp.result);
}

int32_t proxyGetPair(KavDbgProxy *p, int32_t id, int32_t a, int32_t b2, int32_t *o1, int32_t *o2,
                     int32_t *o3) {
    Request rq;
    rq.id = id;
    rq.value = a;
    rq.second = b2;
    Reply rp;
    if (!send(p, CodeGetPair, rq, &rp))
        return 0;
    for (auto [out, v] : {std::pair{o1, rp.out[0]}, {o2, rp.out[1]}, {o3, rp.out[2]}})
        if (out)
            *out = v;
    return int32_t(rp.result);
}

int32_t proxySetValue(KavDbgProxy *p, int32_t id, int32_t value) {
    Request rq;
    rq.id = id;
    rq.value = value;
    send(p, CodeSetValue, rq, nullptr);
    return 0;
}

int32_t proxyRelease(KavDbgProxy *p, int32_t id) {
    Request rq;
    rq.id = id;
    send(p, CodeRelease, rq, nullptr);
    return 0;
}

// Does not go through send: the engine operation runs on the calling thread, whether or not a
// session is active, so it does not wait for the service loop.
int32_t proxyDirect(KavDbgProxy *p) {
    if (p && p->bridge)
        engineOp<KavDbgEngineDirect>(p->bridge, 22)(p->bridge->instance);
    return 0;
}

int32_t proxyStop(KavDbgProxy *p, int32_t result) {
    // The exchange lets just the first stop of a session through; a later one, or one outside a
    // session, returns its result without a request. Since active is already false, send has to be
    // told to go ahead all the same.
    if (!p || !p->active.exchange(false))
        return result;
    Request rq;
    rq.value = result;
    send(p, CodeStop, rq, nullptr, true);
    return result;
}

int32_t proxyZero(KavDbgProxy *) {
    return 0;
}

int32_t proxyValue(KavDbgProxy *p, int32_t value) {
    Request rq;
    rq.value = value;
    Reply rp;
    return send(p, CodeValue, rq, &rp) ? int32_t(rp.result) : 0;
}

int32_t proxyVersion(KavDbgProxy *p, int16_t *minor) {
    Request rq;
    Reply rp;
    if (!send(p, CodeVersion, rq, &rp))
        return 0;
    // The dispatcher answers KAVDBG_VERSION itself, so during a session the major number is that
    // constant and the minor number is 0.
    const int32_t major = std::min<int32_t>(KAVDBG_VERSION, int32_t(rp.result));
    if (minor)
        *minor = rp.result < KAVDBG_VERSION ? rp.out16 : 0;
    return major;
}

int32_t size(KavDbgProxy *p, int32_t code, int32_t id) {
    Request rq;
    rq.id = id;
    Reply rp;
    return send(p, code, rq, &rp) ? int32_t(rp.result) : 0;
}

// Reads in pieces of at most 4096 bytes until the length has come or a piece is empty.
int32_t readPieces(KavDbgProxy *p, int32_t code, int32_t id, int32_t offset, int32_t length,
                   uint8_t *buffer) {
    int32_t received = 0;
    while (received < length) {
        Request rq;
        rq.id = id;
        rq.value = offset + received;
        rq.length = std::min(length, KAVDBG_PIECE);
        Reply rp;
        if (!send(p, code, rq, &rp) || rp.bytes.empty())
            break;
        // The size asked for comes from the whole length, not from what is left, so the last reply
        // can be longer than the remaining room. For 5000 bytes both requests ask for 4096, and
        // just 904 of the second are copied.
        const size_t n = std::min(rp.bytes.size(), size_t(length - received));
        std::memcpy(buffer + received, rp.bytes.data(), n);
        received += int32_t(n);
    }
    return received;
}

// Writes in pieces of at most 4096 bytes: a whole (or last) write of more than one piece goes
// as a first (or middle) piece, middle pieces and a last one.
int32_t writePieces(KavDbgProxy *p, int32_t code, int32_t id, int32_t mode, int32_t count,
                    const uint8_t *bytes) {
    // For 10000 bytes, KAVDBG_WHOLE goes out as first (4096), middle (4096) and last (1808), and
    // KAVDBG_LAST as middle, middle and last. A first or middle write never ends in a last piece,
    // because the caller has more to send.
    const bool ending = mode == KAVDBG_WHOLE || mode == KAVDBG_LAST;
    int32_t use = mode;
    if (count > KAVDBG_PIECE && ending)
        use = mode == KAVDBG_WHOLE ? KAVDBG_FIRST : KAVDBG_MIDDLE;
    int32_t sent = 0;
    while (sent < count) {
        const int32_t rest = count - sent;
        const int32_t piece = std::min(rest, KAVDBG_PIECE);
        // A whole write that fits one piece keeps its mode; any other ending write turns its final
        // piece into the last one.
        if (rest <= KAVDBG_PIECE && ending && use != KAVDBG_WHOLE)
            use = KAVDBG_LAST;
        Request rq;
        rq.id = id;
        rq.value = use;
        rq.length = piece;
        rq.bytes = bytes + sent;
        Reply rp;
        if (!send(p, code, rq, &rp))
            break;
        // A short count is still added to the total, but the loop then stops, so the caller learns
        // how many bytes arrived. A negative answer counts as 0.
        sent += int32_t(std::clamp<intptr_t>(rp.result, 0, piece));
        if (rp.result != piece)
            break;
        if (rest > KAVDBG_PIECE)
            use = KAVDBG_MIDDLE;
    }
    return sent;
}

int32_t proxySize(KavDbgProxy *p, int32_t id) {
    return size(p, CodeSize, id);
}
int32_t proxyRead(KavDbgProxy *p, int32_t id, int32_t offset, int32_t length, uint8_t *buffer) {
    return readPieces(p, CodeRead, id, offset, length, buffer);
}
int32_t proxyWrite(KavDbgProxy *p, int32_t id, int32_t mode, int32_t count, const uint8_t *bytes) {
    return writePieces(p, CodeWrite, id, mode, count, bytes);
}
int32_t proxySize2(KavDbgProxy *p, int32_t id) {
    return size(p, CodeSize2, id);
}
int32_t proxyRead2(KavDbgProxy *p, int32_t id, int32_t offset, int32_t length, uint8_t *buffer) {
    return readPieces(p, CodeRead2, id, offset, length, buffer);
}
int32_t proxyWrite2(KavDbgProxy *p, int32_t id, int32_t mode, int32_t count, const uint8_t *bytes) {
    return writePieces(p, CodeWrite2, id, mode, count, bytes);
}

int32_t proxyErrorText(KavDbgProxy *p, char *text, int32_t size) {
    Request rq;
    Reply rp;
    const bool came = send(p, CodeErrorText, rq, &rp);
    std::string t = came ? rp.text : std::string();
    // An engine without an error text and a call outside a session both end in the standard
    // message, converted to the OEM code page.
    if (t.empty())
        t = TextToOem(QStringLiteral("нет описания ошибки")).toStdString();
    if (text && size > 0) {
        const size_t n = std::min(t.size(), size_t(size - 1));
        std::memcpy(text, t.data(), n);
        text[n] = 0;
    }
    // The full length is returned even when the buffer was too small, so a caller can see that the
    // text was cut.
    return int32_t(t.size());
}

int32_t proxySetText(KavDbgProxy *p, const char *text) {
    Request rq;
    rq.text = text;
    Reply rp;
    // The 1 says that the request was carried out; the engine's own answer stays in rp.result and
    // is not passed on.
    return send(p, CodeSetText, rq, &rp) ? 1 : 0;
}

int32_t proxyState(KavDbgProxy *p) {
    Request rq;
    Reply rp;
    // Outside a session the state is reported as 3.
    return send(p, CodeState, rq, &rp) ? rp.out16 : 3;
}

// Operations this link does not carry: they answer 0 and send nothing.
int32_t proxyNotCarried(KavDbgProxy *) {
    return 0;
}

struct ProxyTable {
    void *words[KAVDBG_PROXY_WORDS];
    ProxyTable() {
        auto put = [this](int word, auto fn) { words[word] = reinterpret_cast<void *>(fn); };
        for (int w = 0; w < KAVDBG_PROXY_WORDS; ++w)
            words[w] = nullptr;
        words[0] = reinterpret_cast<void *>(intptr_t(KAVDBG_VERSION));
        for (int w = 1; w <= 26; ++w)
            put(w, proxyNotCarried);
        for (int w = 44; w <= 54; ++w)
            put(w, proxyNotCarried);
        put(2, proxyGetInfo);
        put(3, proxyGetPair);
        put(4, proxySetValue);
        put(5, proxyRelease);
        put(22, proxyDirect);
        put(23, proxyStop);
        put(24, proxyZero);
        put(25, proxyValue);
        put(26, proxyVersion);
        put(45, proxySize);
        put(46, proxyRead);
        put(47, proxyWrite);
        put(48, proxySize2);
        put(49, proxyRead2);
        put(50, proxyWrite2);
        put(52, proxyErrorText);
        put(53, proxySetText);
        put(54, proxyState);
    }
};

const ProxyTable &proxyTable() {
    static const ProxyTable table;
    return table;
}

} // namespace

void SetDebuggerLibraryName(const QString &fileName) {
    // Takes effect at the next load; a library that is already loaded stays in use.
    LibraryName = fileName;
}

void *CreateDebugBridge(KavInstance *instance, void *engineDebugTable) {
    KavDbgInterface *itf = loadLibrary();
    if (!itf)
        return nullptr;
    auto *b = new Bridge;
    auto *proxy = new KavDbgProxy;
    // Bridge and proxy are linked and the engine's table is set before Attach, because the library
    // receives the proxy there and proxyDirect works without a session.
    proxy->bridge = b;
    b->proxy = proxy;
    b->engine = static_cast<void *const *>(engineDebugTable);
    b->instance = instance;
    b->dispatcher = dispatch;
    // Without an engine table the library is not asked at all, and handle 0 leads to the same
    // cleanup as a refused attachment.
    proxy->handle = engineDebugTable ? itf->Attach(proxy, proxyTable().words) : 0;
    if (proxy->handle == 0) {
        delete proxy;
        delete b;
        releaseLibrary();
        return nullptr;
    }
    return b;
}

int RunDebugSession(void *bridge, void *data) {
    auto *b = static_cast<Bridge *>(bridge);
    if (!b || !Library)
        return 3;
    KavDbgProxy *proxy = b->proxy;
    // The thread is recorded before active is set, since send compares it once it sees the session
    // open. Active is set before Start so that requests made during Start are accepted: those from
    // this thread run at once, others wait for the loop.
    proxy->sessionThread = std::this_thread::get_id();
    proxy->active = true;
    if (!Library->itf->Start(proxy->handle, data)) {
        proxy->active = false;
        return 3;
    }
    b->stop = false;
    while (!b->stop) {
        b->requestEvent.wait();
        b->replyLength = b->dispatcher(b->code, b->request, b->reply);
        // Set after the dispatcher has filled the reply: from here on the waiting thread may
        // return and its request and reply may be gone.
        b->replyEvent.set();
    }
    engineOp<KavDbgEngineValue>(b, 25)(b->instance, 0);
    return b->result;
}

void NotifyDebugger(void *bridge, void *data) {
    auto *b = static_cast<Bridge *>(bridge);
    if (b && Library)
        Library->itf->Notify(b->proxy->handle, data);
}

void FreeDebugBridge(void *bridge) {
    auto *b = static_cast<Bridge *>(bridge);
    if (!b)
        return;
    // Detach needs the handle from the proxy, so it comes before the deletes; the library is
    // released last, once the bridge no longer needs it.
    if (Library)
        Library->itf->Detach(b->proxy->handle);
    delete b->proxy;
    delete b;
    releaseLibrary();
}
