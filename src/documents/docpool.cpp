// The pool of document objects, one list for the process, and the prompt before leaving a
// changed record.
#include "documents.h"

#include "db/dataset.h"
#include "forms/forms.h"

namespace {

std::vector<std::unique_ptr<TDoc>> &pool() {
    static std::vector<std::unique_ptr<TDoc>> docs;
    return docs;
}

// Documents that were held when the pool was emptied: never handed out again, destroyed by a
// later emptying once their holders have given them back.
std::vector<std::unique_ptr<TDoc>> &retired() {
    static std::vector<std::unique_ptr<TDoc>> docs;
    return docs;
}

} // namespace

TDoc *CurrentDocument = nullptr;

TDoc *AcquireDoc(int formId, int context, int menuItemId) {
    for (const auto &doc : pool()) {
        if (doc->FormId != formId || doc->InUse)
            continue;
        doc->InUse = true;
        doc->Context = context;
        doc->MenuItemId = menuItemId;
        doc->CardEditMode = -1;
        doc->PreCommitFile.clear();
        doc->PreCommitProc.clear();
        doc->Params.clear();
        doc->LastError.clear();
        return doc.get();
    }
    auto doc = std::make_unique<TDoc>(formId, context, menuItemId);
    doc->InUse = true;
    pool().push_back(std::move(doc));
    return pool().back().get();
}

void ReleaseAllDocs() {
    // A document still held is not destroyed under its holder; it leaves the pool, so the next
    // request builds a fresh one from the current metadata.
    auto &old = retired();
    std::erase_if(old, [](const std::unique_ptr<TDoc> &doc) { return !doc->InUse; });
    for (auto &doc : pool()) {
        if (doc->InUse)
            old.push_back(std::move(doc));
    }
    pool().clear();
}
