// The document object of macros: a provider object over one document of the pool.
#pragma once

#include "kavobject.h"

class TDoc;

class TKavPayDoc : public KavProviderObject {
public:
    static constexpr const char *ProviderName = "TKavPayDoc";
    static constexpr bool DescribesItself = true;

    TKavPayDoc();
    // Restricted: wrapped inside a step transaction, where the macro must not commit.
    TKavPayDoc(TDoc *doc, bool restricted);
    // An acquired document goes back to the pool (an edit is cancelled, an insert stays).
    ~TKavPayDoc() override;

    // Takes a document of the pool and opens it; false with the log lines of a failure.
    bool OpenDocument(int formId, qint64 docId, qint64 version, int menuItemId);

    int32_t GetPropByName(const char *name, KavValue *value) override;
    int32_t GetPropByIndex(int32_t index, KavValue *value) override;
    int32_t SetPropByName(const char *name, KavValue *value) override;
    int32_t SetPropByIndex(int32_t index, KavValue *value) override;
    int32_t CallMethodByName(const char *name, int32_t *id) override;

    TDoc *GetDoc() const { return doc_; }
    void SetDoc(TDoc *doc) { doc_ = doc; }
    bool Restricted() const { return restricted_; }

    // The object table every document object of macros carries.
    static KavObjectTable &Table();
    // The document object behind an engine object, null when the object is of another class.
    static TKavPayDoc *Of(KavObject *obj);

protected:
    const KavDescription *constantDescription() const override;

private:
    int32_t property(int index, KavValue *value);
    bool runMethod(int id);

    TDoc *doc_ = nullptr;
    bool restricted_ = false;
    bool wrapped_ = false;
};

// The built-in TKavPayDoc and the provider (row 9).
void RegisterPayDocProvider();

// A new document object with one reference, for macroLinks().wrapDocument.
KavObject *WrapDocument(TDoc *doc, bool restricted);
