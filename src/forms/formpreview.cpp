// The hook of the designer's card preview.
#include "formpreview.h"

namespace {

FormPreview &preview() {
    static FormPreview p;
    return p;
}

} // namespace

void SetFormPreview(FormPreview p) {
    preview() = std::move(p);
}

void PreviewForm(int formId) {
    if (preview())
        preview()(formId);
}
