// The card preview of a document form that the form designer shows; the documents, which own the
// card, fill it at start-up.
#pragma once

#include <functional>

using FormPreview = std::function<void(int formId)>;
void SetFormPreview(FormPreview preview);
// Shows the card of a new, empty document of the form, read only with every command disabled,
// and returns when the user closes it; nothing while no preview is set.
void PreviewForm(int formId);
