// Stand-in for the positioning screen that menu items open, until the screen exists: it
// refuses with a message naming the screen. The screen replaces this file.
#include "steps.h"

#include "core/core.h"

void OpenPositioning(int) {
    throw AppError(QStringLiteral("Экран позиционирования в этой версии не реализован"));
}
