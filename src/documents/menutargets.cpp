// Stand-in for the visa work list that menu items open, until that screen exists: it refuses
// with a message naming the screen. The screen replaces this file.
#include "documents.h"

#include "core/core.h"

void ShowVisaWorkList(int) {
    throw AppError(QStringLiteral("Список виз в этой версии не реализован"));
}
