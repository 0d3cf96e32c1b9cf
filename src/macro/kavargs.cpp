// Arguments and results of the current built-in call, and texts across the engine boundary.
#include "vclkav.h"

#include "core/core.h"

namespace vclkav {

// The way leads through ANSI bytes, because AnsiToScript starts from those and not from Unicode;
// scriptToText takes the same two steps backwards.
QByteArray textToScript(const QString &text) {
    return AnsiToScript(TextToAnsi(text));
}

QString scriptToText(const QByteArray &bytes) {
    return AnsiToText(ScriptToAnsi(bytes));
}

int argCount() {
    return kav().GetNumParm();
}

KavValue *arg(int i) {
    KavValue *v = nullptr;
    if (!kav().GetParm(i, &v))
        return nullptr;
    return v;
}

// An argument that GetParm cannot fetch fails the test like one of another type, so isString and
// isInteger need no argCount check before them.
bool isType(int i, int type) {
    KavValue *v = arg(i);
    return v && v->type == type;
}

bool isString(int i) {
    return isType(i, KAV_STRING);
}

bool isInteger(int i) {
    return isType(i, KAV_INTEGER);
}

// A missing argument, another type and a null string pointer all give an empty array. Otherwise
// the text is copied up to its first zero byte, so the result does not depend on the engine's
// value afterwards.
QByteArray bytesOf(int i) {
    KavValue *v = arg(i);
    if (!v || v->type != KAV_STRING || !v->u.s)
        return {};
    return QByteArray(v->u.s);
}

// Nothing is converted: a string argument "5" gives the fallback, not 5.
int intOf(int i, int fallback) {
    KavValue *v = arg(i);
    return v && v->type == KAV_INTEGER ? v->u.i : fallback;
}

void returnUndefined() {
    kav().ReturnVal(KAV_UNDEFINED, nullptr);
}

void returnString(const QByteArray &text) {
    kav().ReturnVal(KAV_STRING, text.constData());
}

void returnInt(int value) {
    int32_t v = value;
    kav().ReturnVal(KAV_INTEGER, &v);
}

void returnBool(bool value) {
    uint8_t b = value ? 1 : 0;
    kav().ReturnVal(KAV_BOOL, &b);
}

void setString(int i, const QByteArray &text) {
    kav().SetParm(i, KAV_STRING, text.constData());
}

void setInt(int i, int value) {
    int32_t v = value;
    kav().SetParm(i, KAV_INTEGER, &v);
}

void addProc(int resultType, const char *name, KavStdProc handler) {
    kav().AddStdProc(resultType, name, handler, 0);
}

} // namespace vclkav
