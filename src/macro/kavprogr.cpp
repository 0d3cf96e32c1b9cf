// The progress built-ins of macros: VclInitProgress, VclUseProgress and VclRemProgress hand
// engine messages 29, 30 and 31 to the message handler of the running module's instance.
#include "macro.h"
#include "vclkav.h"

using namespace vclkav;

namespace {

void sendToInstance(int32_t message, void *request) {
    KavInstance *inst = kav().KavGetInstance();
    if (inst && inst->handler)
        inst->handler(message, request, nullptr);
}

void KavVclInitProgress() {
    if (!isInteger(0))
        return;
    const QByteArray caption = bytesOf(1);
    KavProgressRequest req{intOf(0), "", caption.constData()};
    sendToInstance(KAV_MSG_PROGRESS_OPEN, &req);
}

void KavVclUseProgress() {
    if (!ProgressIsOpen() || !isInteger(0))
        return;
    KavProgressStepRequest req{intOf(0)};
    sendToInstance(KAV_MSG_PROGRESS_STEP, &req);
}

void KavVclRemProgress() {
    sendToInstance(KAV_MSG_PROGRESS_CLOSE, nullptr);
}

} // namespace

void RegisterProgressBuiltins() {
    addProc(KAV_UNDEFINED, "VclInitProgress", KavVclInitProgress);
    addProc(KAV_UNDEFINED, "VclUseProgress", KavVclUseProgress);
    addProc(KAV_UNDEFINED, "VclRemProgress", KavVclRemProgress);
}
