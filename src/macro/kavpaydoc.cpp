// The document object of macros: a provider object over one document of the pool.
#include "kavpaydoc.h"
#include "vclkav.h"

#include "core/core.h"
#include "documents/documents.h"

namespace {

// DocChangeForm(document object, form id, [error text by reference]) -> bool.
void KavDocChangeForm() {
    using namespace vclkav;
    const auto fail = [](const QString &text) {
        setString(2, textToScript(text));
        returnBool(false);
    };
    KavValue *first = arg(0);
    TKavPayDoc *object =
        first && first->type == KAV_OBJECT ? TKavPayDoc::Of(first->u.obj) : nullptr;
    if (!object || !object->GetDoc())
        return fail(QStringLiteral("Неправильный тип первого параметра"));
    if (!isInteger(1))
        return fail(QStringLiteral("Неправильный тип второго параметра"));
    try {
        object->SetDoc(ChangeDocumentForm(object->GetDoc(), intOf(1)));
    } catch (const std::exception &e) {
        return fail(ExceptionText(e));
    }
    setString(2, QByteArray());
    returnBool(true);
}

void registerDocChangeForm() {
    vclkav::addProc(KAV_BOOL, "DocChangeForm", KavDocChangeForm);
}

} // namespace

void RegisterDocumentMacros() {
    AddBuiltinRegistrar(270, registerDocChangeForm);
    macroLinks().wrapDocument = [](TDoc *doc, bool restricted) {
        return WrapDocument(doc, restricted);
    };
}

TKavPayDoc::TKavPayDoc() : KavProviderObject(&Table(), "KavPayDoc") {}

TKavPayDoc::TKavPayDoc(TDoc *doc, bool restricted) : TKavPayDoc() {
    doc_ = doc;
    restricted_ = restricted;
}

KavObjectTable &TKavPayDoc::Table() {
    return KavProvider<TKavPayDoc>::table();
}

TKavPayDoc *TKavPayDoc::Of(KavObject *obj) {
    if (!obj || obj->table != &Table())
        return nullptr;
    return static_cast<TKavPayDoc *>(KavProviderObject::from(obj));
}

KavObject *WrapDocument(TDoc *doc, bool restricted) {
    if (!doc)
        return nullptr;
    return (new TKavPayDoc(doc, restricted))->object();
}
