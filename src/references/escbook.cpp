// The reference book of printer escape sequences (table SESC) as the output viewer's chooser.
#include "references.h"

#include "core/core.h"
#include "db/dataset.h"
#include "forms/forms.h"
#include "macro/macro.h"

std::optional<std::pair<QString, QString>> ChooseEscapeSequence(const QString &currentCode) {
    const int book = FormIdByTableName(DM->OSMain, QStringLiteral("SESC"), true);
    if (book == 0)
        return std::nullopt;
    PSpr *spr = GetSpr(book);
    if (!spr)
        return std::nullopt;
    SprLoan loan(spr);
    if (!ChooseSprRecord(currentCode.isEmpty() ? QVariant() : QVariant(currentCode), spr,
                         QStringLiteral("KOD")))
        return std::nullopt;
    const db::DataSet &rows = spr->DataSet();
    return std::pair{rows.value(QStringLiteral("KOD")).toString(),
                     rows.value(QStringLiteral("TEXT")).toString()};
}
