// Stand-ins for the reference-book screens that menu items, cards and macros open, until the
// screens exist: they refuse with a message naming the screen. The screens replace this file; a
// chooser put in place with SetSprChooser answers instead of the choosing stand-in.
#include "references.h"

#include "core/core.h"

namespace {

SprChooser &chooser() {
    static SprChooser c;
    return c;
}

bool choose(const QString &keyNames, const QVariant &values, PSpr *spr) {
    if (chooser())
        return chooser()(keyNames, values, spr);
    MessageOrLog(QStringLiteral("Выбор из справочника в этой версии не реализован"),
                 QStringLiteral("Справочник"), MbIconInfo);
    return false;
}

} // namespace

void ShowReferenceBook(int) {
    throw AppError(QStringLiteral("Справочники в этой версии не реализованы"));
}

bool ChooseSprRecord(const QVariant &value, PSpr *spr, const QString &keyNames) {
    return choose(keyNames, value, spr);
}

bool ChooseSprRecordAt(const QString &keyNames, const QVariant &values, PSpr *spr) {
    return choose(keyNames, values, spr);
}

void SetSprChooser(SprChooser c) {
    chooser() = std::move(c);
}
