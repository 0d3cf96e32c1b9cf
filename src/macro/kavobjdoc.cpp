// The document inside an object a macro returned, and the release of such an object.
#include "kavpaydoc.h"
#include "macro.h"

TDoc *MacroObjectDocument(KavObject *obj) {
    TKavPayDoc *doc = TKavPayDoc::Of(obj);
    return doc ? doc->GetDoc() : nullptr;
}

void ReleaseMacroObject(KavObject *obj) {
    if (obj && obj->table && obj->table->Release)
        obj->table->Release(obj);
}
