// Stand-ins for the document and visa lists that menu items open, until those screens exist:
// each refuses with a message naming the screen. The screens replace this file.
#include "documents.h"

#include "core/core.h"

void ShowAllDocList(int, int) {
    throw AppError(QStringLiteral("Список документов в этой версии не реализован"));
}

void ShowVisaWorkList(int) {
    throw AppError(QStringLiteral("Список виз в этой версии не реализован"));
}
