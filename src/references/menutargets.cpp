// The chooser that tests and scripted runs put in place of the reference-book list's choose mode.
#include "frnsigrd.h"
#include "references.h"

namespace {

SprChooser &chooser() {
    static SprChooser c;
    return c;
}

} // namespace

bool HasSprChooser() {
    return bool(chooser());
}

bool RunSprChooser(const QString &keyNames, const QVariant &values, PSpr *spr) {
    return chooser()(keyNames, values, spr);
}

void SetSprChooser(SprChooser c) {
    chooser() = std::move(c);
}
