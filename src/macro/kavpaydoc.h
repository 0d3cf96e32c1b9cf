// The document object of macros: a provider object over one document of the pool.
#pragma once

#include "kavobject.h"

class TDoc;

class TKavPayDoc : public KavProviderObject {
public:
    static constexpr const char *ProviderName = "KavPayDoc";
    static constexpr bool DescribesItself = true;

    TKavPayDoc();
    // Restricted: wrapped inside a step transaction, where the macro must not commit.
    TKavPayDoc(TDoc *doc, bool restricted);

    TDoc *GetDoc() const { return doc_; }
    void SetDoc(TDoc *doc) { doc_ = doc; }
    bool Restricted() const { return restricted_; }

    // The object table every document object of macros carries.
    static KavObjectTable &Table();
    // The document object behind an engine object, null when the object is of another class.
    static TKavPayDoc *Of(KavObject *obj);

private:
    TDoc *doc_ = nullptr;
    bool restricted_ = false;
};

// A new document object with one reference, for macroLinks().wrapDocument.
KavObject *WrapDocument(TDoc *doc, bool restricted);
