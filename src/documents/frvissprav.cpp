// The visa summary of a state: its documents awaiting each visa type the user may put; a row
// chosen gives the visa list its type.
#include "documents.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/packages.h"
#include "forms/forms.h"

// Hands two callbacks to PickSummaryRow: prepare fills and lays out the grid, the other copies the
// type out of the chosen row. Only that second callback writes visaType, so the caller's value
// stays as it was when it does not run.
bool PickVisaSummary(int state, int &visaType) {
    const auto prepare = [state](TFGrid &grid, db::DataSet &data) {
        db::Session &s = DM->OSMain;
        // The user's visa types as binds: the server's list never becomes SQL text.
        const db::ResultSet visas =
            db::Packages::call(s, QStringLiteral("QVT_FORM.GET_VISAS_BY_USER_ROLE"))
                .cursors.value(QStringLiteral("CVISA"));
        const int idCol = visas.column(QStringLiteral("ID_NVTYP"));
        // One placeholder per type, named by its position: three types give ":VT0", ":VT1",
        // ":VT2". The binding loop below must build the same names in the same order.
        QStringList binds;
        for (int i = 0; i < visas.rows.size(); ++i)
            binds << QStringLiteral(":VT%1").arg(i);
        const QString S = s.schema() + QLatin1Char('.');
        // The joins are inner, so a type with no open visa in this state has no row rather than a
        // zero. A null visa state counts as 0, that is, open. With no types at all the condition
        // is "1 = 0" and the list is empty.
        data.setSql(QStringLiteral("SELECT t.id_nvtyp, t.text, count(v.id_nvtyp) cnt from \n") + S +
                    QStringLiteral("Paym p, ") + S + QStringLiteral("visa v, ") + S +
                    QStringLiteral("nvtyp t \nwhere p.id_sstate = :STATE\nand v.id_paym = "
                                   "p.id_paym AND coalesce(v.state, 0) = 0 \nand t.id_nvtyp = "
                                   "v.id_nvtyp AND ") +
                    (binds.isEmpty() ? QStringLiteral("1 = 0")
                                     : QStringLiteral("t.id_nvtyp IN (") +
                                           binds.join(QStringLiteral(", ")) + QLatin1Char(')')) +
                    QStringLiteral("\ngroup by t.id_nvtyp, t.text\norder by t.text"));
        data.params().bind(QStringLiteral("STATE"), state);
        for (int i = 0; i < visas.rows.size(); ++i)
            data.params().bind(QStringLiteral("VT%1").arg(i), visas.rows[i].value(idCol).toInt());
        data.open();
        // Hidden from view only: the key has to stay in the select, because the choice callback
        // reads it from the row.
        grid.HideField(QStringLiteral("ID_NVTYP"));
        grid.ShowField(QStringLiteral("TEXT"), QStringLiteral("Виза"));
        grid.ShowField(QStringLiteral("CNT"), QStringLiteral("Количество"));
    };
    return PickSummaryRow(QStringLiteral("frVisSprav"),
                          QStringLiteral("Справка по документам на визировании"), QSize(480, 320),
                          prepare, [&visaType](db::DataSet &data) {
                              visaType = data.value(QStringLiteral("ID_NVTYP")).toInt();
                          });
}
