// The reference book of printer escape sequences (table SESC) as the output viewer's chooser.
#include "references.h"

#include "admin/admin.h"
#include "core/core.h"
#include "db/dataset.h"
#include "forms/forms.h"
#include "macro/macro.h"

namespace {

// The chooser never gives up silently: the user learns why he cannot choose.
std::nullopt_t refused(const QString &why) {
    // Returning nullopt lets a caller log, show the box and leave with an empty result in one
    // return statement.
    LogMessage(why);
    forms::Box(why, QStringLiteral("Предупреждение"), forms::BoxOk | forms::BoxWarning);
    return std::nullopt;
}

} // namespace

// Gives the chosen row's KOD and TEXT. An empty result means either a refusal, which the user has
// been told about, or a dialog left without a choice, which shows no message here.
std::optional<std::pair<QString, QString>> ChooseEscapeSequence(const QString &currentCode) {
    const QString missing =
        QStringLiteral("В установке нет справочника Esc-последовательностей принтера (таблица "
                       "SESC): выбрать Esc-последовательность нельзя, обратитесь к "
                       "администратору");
    const int book = FormIdByTableName(DM->OSMain, QStringLiteral("SESC"), true);
    if (book == 0)
        return refused(missing);
    PSpr *spr = GetSpr(book);
    if (!spr)
        return refused(missing);
    // The loan is taken before the right is tested, so it spans each later return and the reading
    // of the chosen row.
    SprLoan loan(spr);
    if (!HasRight(spr->ID_SRIGHT_READ))
        return refused(QStringLiteral("Нет права на просмотр справочника «%1»: выбрать "
                                      "Esc-последовательность нельзя, обратитесь к администратору")
                           .arg(spr->TEXT));
    // An empty code is passed as a null value, meaning no starting key, and not as a search for an
    // empty KOD.
    if (!ChooseSprRecord(currentCode.isEmpty() ? QVariant() : QVariant(currentCode), spr,
                         QStringLiteral("KOD")))
        return std::nullopt;
    const db::DataSet &rows = spr->DataSet();
    return std::pair{rows.value(QStringLiteral("KOD")).toString(),
                     rows.value(QStringLiteral("TEXT")).toString()};
}
