// Stand-in for the reference-book screen that menu items open, until the screen exists: it
// refuses with a message naming the screen. The screen replaces this file.
#include "references.h"

#include "core/apperror.h"

void ShowReferenceBook(int) {
    throw AppError(QStringLiteral("Справочники в этой версии не реализованы"));
}
