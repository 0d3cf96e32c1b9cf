// The summary of a state's payment documents by currency and outgoing correspondent scheme,
// from which the positioning screen takes its choices.
#include "steps.h"

#include "core/core.h"
#include "db/dataset.h"
#include "documents/documents.h"
#include "forms/forms.h"

// Counts and totals one state's documents per currency and outgoing scheme, lists the groups and
// hands the chosen one back through the three reference parameters. PickSummaryRow is given two
// callbacks: the first fills and shapes the grid, the second copies the row's ids out. Its result
// is returned unchanged.
bool PickCorrSchemeSummary(int state, qint64 &currency, qint64 &currencyOut, qint64 &scheme) {
    const auto prepare = [state](TFGrid &grid, db::DataSet &data) {
        const QString S = DM->OSMain.schema() + QLatin1Char('.');
        // The left joins keep documents without a scheme: they form their own row per currency,
        // with ID_NKS and ID_SFIOUT null. Three such documents and two on scheme 15 in one
        // currency give two rows, CNT 3 and 2.
        data.setSql(QStringLiteral("select p.id_sfi, f.code, k.id_nks, k.id_sfi as id_sfiout, "
                                   "coalesce(k.text, 'Не спозционировано') as text,\n"
                                   "count(*) as cnt, sum(p.amount) as amm from %1Paym p\n"
                                   "left join %1nks k on p.id_nksoutput = k.id_nks\n"
                                   "left join %1sfi f on p.id_sfi = f.id_sfi\n"
                                   "where p.id_sstate = :STATE\n")
                        .arg(S) +
                    FilterSlotLine() +
                    QStringLiteral("group by p.id_sfi, f.code, k.id_nks, k.id_sfi, k.text\n"
                                   "order by f.code, coalesce(k.id_nks, 0)"));
        data.params().bind(QStringLiteral("STATE"), state);
        data.open();
        grid.HideAllFields();
        grid.ShowField(QStringLiteral("CODE"), QStringLiteral("Валюта"));
        grid.ShowField(QStringLiteral("TEXT"), QStringLiteral("Корсхема"));
        grid.ShowField(QStringLiteral("CNT"), QStringLiteral("Количество"));
        grid.ShowField(QStringLiteral("AMM"), QStringLiteral("Сумма"));
        grid.SetAmountFormat(QStringLiteral("AMM"));
    };
    return PickSummaryRow(QStringLiteral("frSprav"), QStringLiteral("Справка по корсхемам"),
                          QSize(520, 360), prepare, [&](db::DataSet &data) {
                              // These ids come from columns the grid does not show; on the row
                              // without a scheme the nulls turn into 0 for currencyOut and scheme.
                              currency = data.value(QStringLiteral("ID_SFI")).toLongLong();
                              currencyOut = data.value(QStringLiteral("ID_SFIOUT")).toLongLong();
                              scheme = data.value(QStringLiteral("ID_NKS")).toLongLong();
                          });
}
