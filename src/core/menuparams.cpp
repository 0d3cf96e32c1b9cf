// Reading the launch parameters of a menu item from NMENU_PARAMLIST.
#include "menuparams.h"

#include "apperror.h"
#include "datamodule.h"
#include "db/query.h"

namespace {

// Copies one database row into a plain structure, column by column, through two converters that
// tolerate nulls. An integer column that does not convert directly goes through double and loses
// its fraction, so the text "2.7" becomes 2, and text that is no number becomes 0.
int intOf(const db::Query &q, const char *column) {
    const QVariant v = q.field(QLatin1String(column));
    if (v.isNull())
        return 0;
    bool ok = false;
    const int n = v.toInt(&ok);
    return ok ? n : int(v.toDouble());
}

// A null column gives an empty string, so callers cannot tell null from empty.
QString textOf(const db::Query &q, const char *column) {
    return q.field(QLatin1String(column)).toString();
}

} // namespace

void ReadMenuParams(int menuItemId, ParamList &p) {
    db::Session &s = DM->OSMain;
    // The schema is joined into the text because an identifier cannot be a bind variable; the item
    // id is bound.
    db::Query q(s, QStringLiteral("select t.* from ") + s.schema() +
                       QStringLiteral(".nmenu_paramlist t where t.id_nmenu = :VAR1"));
    q.bind(QStringLiteral("VAR1"), menuItemId);
    q.execute();
    // Tested before the first assignment, so p is untouched when there is no row. Further rows are
    // ignored, and with no ordering in the query the server decides which comes first.
    if (!q.next())
        throw AppError(QStringLiteral("Отсутствует перечень параметров для данного пункта меню "));
    p.ID_SSTATE = intOf(q, "ID_SSTATE");
    p.ID_SSTATENEXT = intOf(q, "ID_SSTATENEXT");
    p.ID_SSTATEBACK = intOf(q, "ID_SSTATEBACK");
    p.ID_SSTATEOLD = intOf(q, "ID_SSTATEOLD");
    p.ID_SSTATENEW = intOf(q, "ID_SSTATENEW");
    p.ID_SSIGNNEXT = intOf(q, "ID_SSIGNNEXT");
    p.ID_SSIGNBACK = intOf(q, "ID_SSIGNBACK");
    p.NAMELIST = textOf(q, "NAMELIST");
    p.FILTR = textOf(q, "FILTR");
    p.ISEDIT = intOf(q, "ISEDIT");
    // Flag columns are numbers: any non-zero value reads as true.
    p.ISPOZIT = intOf(q, "ISPOZIT") != 0;
    p.ISSEP = intOf(q, "ISSEP") != 0;
    p.MACROFILENEXT = textOf(q, "MACROFILENEXT");
    p.MACROPROCNEXT = textOf(q, "MACROPROCNEXT");
    p.MACROFILEBACK = textOf(q, "MACROFILEBACK");
    p.MACROPROCBACK = textOf(q, "MACROPROCBACK");
    p.ID_SRIGHT = intOf(q, "ID_SRIGHT");
    p.TEXTNEXT = textOf(q, "TEXTNEXT");
    p.TEXTBACK = textOf(q, "TEXTBACK");
    p.ORDERFIELDS = textOf(q, "ORDERFIELDS");
    p.TIMEREFRESH = intOf(q, "TIMEREFRESH");
    p.ISUSERORDER = intOf(q, "ISUSERORDER");
    p.MODALMODE = intOf(q, "MODALMODE");
    p.ID_SRIGHT_I = intOf(q, "ID_SRIGHT_I");
    p.ID_SRIGHT_D = intOf(q, "ID_SRIGHT_D");
    p.SPECFLD = textOf(q, "SPECFLD");
    p.HINT = textOf(q, "HINT");
}
