// The reference-book objects, their pool, the loading of a definition and the book's query.
#include "references.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/dictionary.h"
#include "db/query.h"
#include "forms/forms.h"

#include <QWidget>
#include <algorithm>

namespace {

// The pool lives as long as the process: its objects are never destroyed.
std::vector<std::unique_ptr<PSpr>> &pool() {
    // The vector holds pointers, not books, so a PSpr * handed out stays valid when the pool
    // grows.
    static auto *p = new std::vector<std::unique_ptr<PSpr>>;
    return *p;
}

// Books lent out while the pool was reset: unloaded when they come back.
QList<PSpr *> &staleBooks() {
    // ResetAllSpr adds the books still borrowed; Release takes a book out again and unloads it.
    static QList<PSpr *> s;
    return s;
}

db::Session &session() {
    return DM->OSMain;
}

QString schemaPrefix() {
    return session().schema() + QLatin1Char('.');
}

// NULL reads as 0, false or an empty text.
int intOf(const db::Query &q, const char *name) {
    return q.field(QLatin1String(name)).toInt();
}
bool flagOf(const db::Query &q, const char *name) {
    return q.field(QLatin1String(name)).toInt() != 0;
}
QString textOf(const db::Query &q, const char *name) {
    return q.field(QLatin1String(name)).toString();
}

// The font of a FORM or FIELD row (fFont, fSize, fCSet, fColor, fStyle), read by column name.
template <typename Get> LayoutFont fontOf(const Get &get) {
    // Starts from the default font: an empty family or a size of 0 or less leaves that part of the
    // default in place.
    LayoutFont f;
    const QString family = get("FFONT").toString();
    if (!family.isEmpty())
        f.font.setFamily(family);
    const int size = get("FSIZE").toInt();
    if (size > 0)
        f.font.setPointSize(size);
    f.charset = get("FCSET").toInt();
    // Read as 64 bits and then cut to 32, so a negative stored colour wraps instead of being lost:
    // -16777211 becomes 4278190085.
    f.color = quint32(get("FCOLOR").toLongLong());
    ApplyFontStyleDigits(f.font, get("FSTYLE").toInt());
    return f;
}

// A column of the storage table with its FIELD row (if any) and one of its foreign keys.
struct ColumnRow {
    db::ColumnInfo column;
    // False when the column has no FIELD row; its definition then keeps the defaults of PSprField
    // apart from the name and the reference.
    bool hasField = false;
    int orderField = 0;
    // Both stay empty for a column outside the foreign keys; IsForeignKey is later derived from
    // refTable.
    QString refTable, refColumn;
};

} // namespace

// A lookup that still holds a borrowed book gives it back. The pointer is cleared first, so the
// lookup no longer refers to the book while Release runs, which may unload it.
PLkp::~PLkp() {
    if (Spr) {
        PSpr *spr = Spr;
        Spr = nullptr;
        spr->Release();
    }
}

// The field owns its panel control, so clearing Fields also removes the widgets from the screen.
// Deleting null does nothing, so a field without a control needs no test.
PSprField::~PSprField() {
    delete PanelControl.data();
}

// Defined here, where db::DataSet is a complete type, as destroying dataSet_ requires.
PSpr::PSpr() = default;
PSpr::~PSpr() = default;

// Column names compare without regard to case. A column that belongs to several foreign keys has
// several entries in Fields, and the first in display order is returned.
PSprField *PSpr::FieldByColumn(const QString &columnName) const {
    for (const auto &f : Fields)
        if (f->COLUMN_NAME.compare(columnName, Qt::CaseInsensitive) == 0)
            return f.get();
    return nullptr;
}

// Loads the definition on first use and applies the filter. A loaded book does not compare id with
// its own, so the caller must pass a matching one, as GetSpr does. An unchanged filter runs no
// query, and a fresh load with an empty filter only prepares the data set without opening it.
bool PSpr::Open(int id, const QString &filter) {
    if (Loaded) {
        if (filter != Filter)
            ApplyFilter(filter);
        return true;
    }
    try {
        loadDefinition(id);
        // loadDefinition leaves 0 here when the form does not exist. The book stays unloaded, so
        // GetSpr can use the same object for another form.
        if (ID_FORM == 0)
            return false;
        Loaded = true;
        if (!filter.isEmpty())
            ApplyFilter(filter);
    } catch (...) {
        // A failure on first load, a refused filter included, empties the book completely, so no
        // half-loaded definition remains in the pool.
        Unload();
        throw;
    }
    return true;
}

// Fills the book in steps that depend on each other: nodes, the form row, table columns with their
// FIELD rows and foreign keys, lookups, and last the query built from them. ID_FORM stays 0 when
// the form is not found.
void PSpr::loadDefinition(int id) {
    db::Session &s = session();
    const QString S = schemaPrefix();
    ID_FORM = 0;
    ReceiveNodes.clear();
    SendNodes.clear();
    db::Query q(s, QStringLiteral("select t.id_form,t.io,t.id_node from ") + S +
                       QStringLiteral("link t \nwhere t.id_form = :VAR1\n AND t.io in(1,2)\n"
                                      "order by t.id_link"));
    q.bind(QStringLiteral("VAR1"), id);
    q.execute();
    // IO 1 goes to the receiving nodes, the other selected value, 2, to the sending ones, which
    // Replicate uses. Both keep the id_link order.
    while (q.next())
        (intOf(q, "IO") == 1 ? ReceiveNodes : SendNodes).append(intOf(q, "ID_NODE"));

    q.setSql(QStringLiteral("select t.*, tb.name from ") + S + QStringLiteral("form t,") + S +
             QStringLiteral("ntable tb\nwhere t.id_form = :VAR1\nAND t.id_ntable = tb.id_ntable"));
    q.bind(QStringLiteral("VAR1"), id);
    q.execute();
    // The join means that a form whose storage table has no NTABLE row also counts as not found.
    // The nodes read above are dropped again, so no trace of the id remains.
    if (!q.next()) {
        ReceiveNodes.clear();
        SendNodes.clear();
        return;
    }
    ID_FORM = intOf(q, "ID_FORM");
    CODE = intOf(q, "CODE");
    TEXT = textOf(q, "TEXT");
    ID_NTABLE = intOf(q, "ID_NTABLE");
    TableName = textOf(q, "NAME");
    ISEXPORT = flagOf(q, "ISEXPORT");
    FLEXPORT = textOf(q, "FLEXPORT");
    HEIGHT = intOf(q, "HEIGHT");
    WIDTH = intOf(q, "WIDTH");
    Font = fontOf([&q](const char *n) { return q.field(QLatin1String(n)); });
    Color = quint32(q.field(QStringLiteral("CCOLOR")).toLongLong());
    UseFont = flagOf(q, "ISFONT");
    UseColor = flagOf(q, "ISCOLOR");
    ID_SRIGHT_READ = intOf(q, "ID_SRIGHT_READ");
    ID_SRIGHT_EDIT = intOf(q, "ID_SRIGHT_EDIT");
    // A book without an edit right assigned is read-only for everyone; the key check below can
    // withdraw editing too, but does not grant it.
    Editable = ID_SRIGHT_EDIT != 0;
    MFSAVE = textOf(q, "MFSAVE");
    MPSAVE = textOf(q, "MPSAVE");
    MFDEL = textOf(q, "MFDEL");
    MPDEL = textOf(q, "MPDEL");
    ORDERFIELDS = textOf(q, "ORDERFIELDS");

    // Columns: the storage table's columns from the dictionary, each with its FIELD row (matched
    // by the upper-cased name) and one record for every foreign key it belongs to.
    const QString table = TableName.toUpper();
    db::Dictionary dict(s);
    QVector<db::ColumnInfo> columns = dict.columns(table);
    const QStringList pk = dict.primaryKey(table);
    // A composite primary key counts as no key: KeyColumn stays empty, and buildSql then adds
    // neither ROWID_ nor an update table.
    KeyColumn = pk.size() == 1 ? pk.first() : QString();
    if (KeyColumn.isEmpty())
        Editable = false; // rows without a key of their own cannot be written back
    const QVector<db::ForeignKey> fks = dict.foreignKeys(table);

    // STYPEFIELD is an inner join, so a FIELD row without a matching type is not returned and its
    // column is treated as having no FIELD row.
    q.setSql(
        QStringLiteral("select upper(sff.name)as name, \n   sff.id_field, \n"
                       "   sff.orderfield,sff.isrepl,sff.isgrid,sff.ispanel, \n"
                       "   sff.text,sff.top,sff.\"LEFT\",sff.height,sff.width,sff.ffont,sff.fsize,"
                       "sff.MASK, \n"
                       "   sff.IsLkp,sff.IsLkpOnly,sff.lkpFile,sff.lkpProc,sff.fCSet,sff.fColor,"
                       "sff.fStyle,sff.cColor, \n"
                       "   upper(pn.name) as nametable, t.code as typecode \nfrom ") +
        S + QStringLiteral("field sff, ") + S + QStringLiteral("form sf, ") + S +
        QStringLiteral("ntable pn, ") + S +
        QStringLiteral("stypefield t \nwhere sf.id_form = :FORM AND sff.id_form = sf.id_form\n"
                       "      and sf.id_ntable = pn.id_ntable\n"
                       "      and sff.id_stypefield = t.id_stypefield\n"
                       "order by sff.id_field"));
    q.bind(QStringLiteral("FORM"), ID_FORM);
    q.execute();
    QHash<QString, QHash<QString, QVariant>> fieldRows; // by upper-cased NAME, first row wins
    while (q.next()) {
        const QString name = textOf(q, "NAME");
        // Rows come in id_field order, so among names differing only in case the lowest id_field
        // wins.
        if (fieldRows.contains(name))
            continue;
        QHash<QString, QVariant> row;
        for (int i = 0; i < q.fieldCount(); ++i)
            row.insert(q.fieldName(i), q.field(i));
        fieldRows.insert(name, row);
    }

    std::vector<ColumnRow> rows;
    for (const db::ColumnInfo &c : columns) {
        ColumnRow base;
        base.column = c;
        const auto f = fieldRows.constFind(c.name);
        base.hasField = f != fieldRows.constEnd();
        base.orderField = base.hasField ? f->value(QStringLiteral("ORDERFIELD")).toInt() : 0;
        bool inKey = false;
        // A column in two foreign keys yields two rows, and so two entries in Fields, each with
        // its own reference. A column in none yields the base row alone.
        for (const db::ForeignKey &fk : fks) {
            const qsizetype at = fk.columns.indexOf(c.name);
            if (at < 0)
                continue;
            ColumnRow r = base;
            r.refTable = fk.refTable.toUpper();
            // The referenced column is the one at the same position in the key: for (A, B)
            // referring to (X, Y), column B gets Y. value() gives an empty text instead of failing
            // if the lists differ in length.
            r.refColumn = fk.refColumns.value(at).toUpper();
            rows.push_back(r);
            inKey = true;
        }
        if (!inKey)
            rows.push_back(base);
    }
    // Stable, so equal orders keep the dictionary's order. Columns without a FIELD row have order
    // 0 and come before positive ones: A, B, C, D with orders 2, 0, 1, 0 end as B, D, C, A.
    std::stable_sort(rows.begin(), rows.end(), [](const ColumnRow &a, const ColumnRow &b) {
        return a.orderField < b.orderField;
    });

    // Lookups holds plain pointers to objects owned by Fields, so both lists have to be emptied
    // together.
    Fields.clear();
    Lookups.clear();
    HasPanelFields = false;
    for (const ColumnRow &r : rows) {
        auto field = std::make_unique<PSprField>();
        field->COLUMN_NAME = r.column.name;
        field->IsForeignKey = !r.refTable.isEmpty();
        field->RefTable = r.refTable;
        field->RefColumn = r.refColumn;
        if (r.hasField) {
            // operator[] would insert an empty row for an unknown name; hasField guarantees that
            // the name is present.
            const QHash<QString, QVariant> &v = fieldRows[r.column.name];
            const auto i = [&v](const char *n) { return v.value(QLatin1String(n)).toInt(); };
            const auto t = [&v](const char *n) { return v.value(QLatin1String(n)).toString(); };
            field->ID_FIELD = i("ID_FIELD");
            field->ORDERFIELD = i("ORDERFIELD");
            field->NAME = t("NAME");
            field->TEXT = t("TEXT");
            field->Type = i("TYPECODE");
            field->IsRepl = i("ISREPL") != 0;
            field->IsGrid = i("ISGRID") != 0;
            field->IsPanel = i("ISPANEL") != 0;
            field->Top = i("TOP");
            field->Left = i("LEFT");
            field->Height = i("HEIGHT");
            field->Width = i("WIDTH");
            field->MASK = t("MASK");
            // Values 1 and 2 set separate flags and other values set neither. The LKP rows below
            // are attached to fields with value 1.
            field->IsLkp = i("ISLKP") == 1;
            field->IsLkp2 = i("ISLKP") == 2;
            field->IsLkpOnly = i("ISLKPONLY") != 0;
            field->LkpFile = t("LKPFILE");
            field->LkpProc = t("LKPPROC");
            field->Font = fontOf([&v](const char *n) { return v.value(QLatin1String(n)); });
            field->Color = quint32(v.value(QStringLiteral("CCOLOR")).toLongLong());
            if (field->IsPanel)
                HasPanelFields = true;
        }
        Fields.push_back(std::move(field));
    }

    // Lookups: one reference per column, further LKP rows of a column add their pairs to it.
    q.setSql(
        QStringLiteral("select lkp.ID_FIELD, lkp.ID_FORM, lkp.FILTER,\n"
                       "lkpfl.ID_FIELD_MAIN, lkpfl.ID_FIELD_CHILD,lkpfl.ISFLT,lkpfl.ISKEY,\n"
                       "fieldmain.name as fieldmainname, fieldchild.name as fieldchildname, "
                       "fieldchild.text as fieldchildtext,\n ntable.name as tablename,\n"
                       " fieldchild.id_form as id_formchild,\n"
                       " (select tb.name from ") +
        S + QStringLiteral("ntable tb where tb.id_ntable = (select t.id_ntable from ") + S +
        QStringLiteral("form t where t.id_form = fieldchild.id_form)) as tablenamechild from\n") +
        S + QStringLiteral("lkp lkp, ") + S + QStringLiteral("lkpfl lkpfl,\n") + S +
        QStringLiteral("field fieldmain, ") + S + QStringLiteral("field fieldchild,\n") + S +
        QStringLiteral("ntable ntable, ") + S + QStringLiteral("form form, ") + S +
        QStringLiteral("field field\n"
                       " where  lkpfl.id_lkp = lkp.id_lkp\n"
                       " and lkpfl.ID_FIELD_MAIN = fieldmain.id_field\n"
                       " and lkpfl.ID_FIELD_CHILD = fieldchild.id_field\n"
                       " and ntable.id_ntable = form.id_ntable\n"
                       " and form.id_form=lkp.id_form\n"
                       " and field.id_form= :VAR1 \n"
                       " and field.id_field= lkp.id_field \n"
                       "order by lkp.id_field, lkp.id_lkp, lkpfl.id_lkpfl "));
    q.bind(QStringLiteral("VAR1"), ID_FORM);
    q.execute();
    // Finds the field by its FIELD id. 0 matches nothing, because a NULL id reads as 0 and columns
    // without a FIELD row have no id of their own. Where a column has several entries, the first
    // one gets the lookup.
    const auto byFieldId = [this](int idField) -> PSprField * {
        for (const auto &f : Fields)
            if (f->ID_FIELD == idField && idField != 0)
                return f.get();
        return nullptr;
    };
    while (q.next()) {
        PSprField *owner = byFieldId(intOf(q, "ID_FIELD"));
        // Rows are passed over when their field has no column in the storage table or is not
        // marked as a lookup.
        if (!owner || !owner->IsLkp)
            continue;
        // The first row of a field settles the looked-up form, table and filter; later rows
        // contribute just their column pairs.
        if (!owner->Lkp) {
            owner->Lkp = std::make_unique<PLkp>();
            owner->Lkp->ID_FORM = intOf(q, "ID_FORM");
            owner->Lkp->TableName = textOf(q, "TABLENAME");
            owner->Lkp->FILTER = textOf(q, "FILTER");
            owner->Lkp->Owner = owner;
            // The field's unique_ptr owns the lookup, so this pointer is valid until Fields is
            // cleared. The append order, by id_field, is the order in which ResolveLookups visits
            // them.
            Lookups.append(owner->Lkp.get());
        }
        PLkpFld pair;
        // May be null when the main field has no column here. BuildSprFilter refuses such a pair
        // if it is a key, and CopyLookupFields skips it.
        pair.Main = byFieldId(intOf(q, "ID_FIELD_MAIN"));
        const QString childName = textOf(q, "FIELDCHILDNAME");
        const QString childTable = textOf(q, "TABLENAMECHILD");
        // A column from another table than the lookup's own is marked with its table: for lookup
        // table BANKS, NAME stays "NAME", but NAME of CITIES becomes "CITIES#NAME". buildSql
        // leaves out names with '#'.
        pair.ChildName = textOf(q, "TABLENAME") == childTable
                             ? childName
                             : childTable + QLatin1Char('#') + childName;
        pair.ID_FIELD_CHILD = intOf(q, "ID_FIELD_CHILD");
        pair.ChildText = textOf(q, "FIELDCHILDTEXT");
        pair.ChildTable = childTable;
        pair.ISKEY = flagOf(q, "ISKEY");
        pair.ISFLT = flagOf(q, "ISFLT");
        owner->Lkp->Fields.push_back(pair);
    }
    // Must come last: the query is built from Fields, Lookups, KeyColumn and ORDERFIELDS as they
    // now stand.
    buildSql();
}

// The book's query: the storage table's columns under their own names, the display columns of
// the references as R8C, each referenced table joined once, the filter slot and the order slot.
void PSpr::buildSql() {
    const QString S = schemaPrefix();
    const QString T = TableName;
    QString select = QStringLiteral("select ");
    if (!KeyColumn.isEmpty())
        select += T + QLatin1Char('.') + KeyColumn + QStringLiteral(" as ROWID_, ");
    // Starts with the book's own table, and names are kept in upper case because the test below
    // compares exactly.
    QStringList joined{T.toUpper()};
    QList<QPair<QString, QStringList>> joins; // referenced table, its conditions
    for (const auto &f : Fields) {
        if (!f->IsForeignKey)
            continue;
        const QString L = f->RefTable;
        if (L.compare(T, Qt::CaseInsensitive) == 0)
            continue; // a reference to the book's own rows compares nothing
        // For book ACCOUNTS with ID_BANK referring to BANKS this gives "ACCOUNTS.ID_BANK =
        // BANKS.ID_BANK".
        const QString cond = T + QLatin1Char('.') + f->COLUMN_NAME + QStringLiteral(" = ") + L +
                             QLatin1Char('.') + f->RefColumn;
        // One join per referenced table: the second column of a composite key finds the join
        // already there and adds its condition, later tied by AND. An identical condition is not
        // added twice.
        auto it =
            std::find_if(joins.begin(), joins.end(), [&L](const auto &j) { return j.first == L; });
        if (it == joins.end()) {
            joins.append({L, {cond}});
            joined.append(L);
        } else if (!it->second.contains(cond)) {
            it->second.append(cond);
        }
    }
    QStringList items;
    for (const auto &f : Fields) {
        if (!f->IsForeignKey || !f->Lkp)
            continue;
        const QString R = f->Lkp->TableName;
        for (const PLkpFld &p : f->Lkp->Fields) {
            // A display column can be read only from a table the query joins.
            if (p.ChildName.contains(QLatin1Char('#')) || !joined.contains(R.toUpper()))
                continue;
            // NAME of BANKS is selected as BANKS8NAME, the name under which CopyLookupFields
            // refreshes the shown text after a lookup. Changing the separator in one place would
            // break the other.
            items << R + QLatin1Char('.') + p.ChildName + QStringLiteral(" as ") + R +
                         QLatin1Char('8') + p.ChildName;
        }
    }
    for (const auto &f : Fields)
        items << T + QLatin1Char('.') + f->COLUMN_NAME + QStringLiteral(" as ") + f->COLUMN_NAME;
    select += items.join(QStringLiteral(", "));

    QString from = QStringLiteral("from ") + S + T + QLatin1Char(' ') + T;
    // An outer join, so a record whose reference is null or finds no row still appears in the
    // list, with empty display columns.
    for (const auto &[L, conds] : joins)
        from += QStringLiteral(" LEFT JOIN ") + S + L + QLatin1Char(' ') + L +
                QStringLiteral(" ON ") + conds.join(QStringLiteral(" AND "));
    // The constant condition gives a filter something to follow. It also supplies the "where" that
    // OpenSprWhere searches for: its term goes right after that word, giving "where <term> AND
    // 1=1".
    const QString where = QStringLiteral(" where 1=1 ") + QString::fromUtf16(FltStartMarker) +
                          QLatin1Char(' ') + QString::fromUtf16(FltFinishMarker);
    // The order slot stands empty in front of the book's default order columns. Without default
    // columns the query has neither an order clause nor that slot.
    const QString order = ORDERFIELDS.isEmpty()
                              ? QString()
                              : QStringLiteral("order by ") + QString::fromUtf16(OrderStartMarker) +
                                    QString::fromUtf16(OrderFinishMarker) + ORDERFIELDS;
    SqlText =
        select + QLatin1Char('\n') + from + QLatin1Char('\n') + where + QLatin1Char('\n') + order;
    Filter.clear();

    // A new data set replaces the former one, so references taken earlier through DataSet() end
    // here. It is not opened; ApplyFilter or the borrower does that.
    dataSet_ = std::make_unique<db::DataSet>(session());
    dataSet_->setSql(SqlText);
    for (const auto &f : Fields)
        dataSet_->setFieldCaption(f->COLUMN_NAME, f->TEXT);
    // Without a single-column key the data set gets no table to write to, in line with Editable
    // being false.
    if (!KeyColumn.isEmpty())
        dataSet_->setUpdateTable(S + T, KeyColumn, VersionColumnName());
}

// Puts the condition into the filter slot of the book's query and runs it. The new text is made
// from SqlText itself, so that text must keep its slot from one filter to the next.
void PSpr::ApplyFilter(const QString &filter) {
    SqlText = ApplyFilterText(SqlText, filter);
    Filter = filter;
    if (!dataSet_)
        return;
    // With the same text already open, a refresh rereads the rows without setting the query again.
    if (dataSet_->isOpen() && dataSet_->sql() == SqlText) {
        dataSet_->refresh();
        return;
    }
    dataSet_->setSql(SqlText);
    try {
        dataSet_->open();
    } catch (...) {
        // A condition the database refuses is not kept: the book stays without a filter.
        SqlText = ApplyFilterText(SqlText, QString());
        // The text and Filter go back together, since Open compares Filter to decide whether a
        // query is needed. The data set is left with the unfiltered query, not reopened, and the
        // caller gets the error.
        Filter.clear();
        dataSet_->setSql(SqlText);
        throw;
    }
}

// Gives the book back to the pool: field locks and the filter are removed, while the loaded
// definition stays for the next borrower of the same form. The borrower must not use the book
// afterwards, as it may be lent again or unloaded at once.
void PSpr::Release() {
    for (const auto &f : Fields)
        f->Locked = false;
    // The empty filter, without running the query that is closed at once.
    SqlText = ApplyFilterText(SqlText, QString());
    Filter.clear();
    if (dataSet_)
        dataSet_->setSql(SqlText);
    InUse = false;
    // removeAll both tests and clears the stale mark, so a book borrowed during a reset is
    // unloaded once and its next borrower reads the definition afresh.
    if (staleBooks().removeAll(this) > 0)
        Unload();
}

// Drops the definition and the data set but leaves InUse as it is. Scalars such as TableName and
// CODE keep old values until the next load, so Loaded is the flag to test. Clearing Fields
// destroys the lookups too, which releases books they still hold.
void PSpr::Unload() {
    Fields.clear();
    Lookups.clear();
    ReceiveNodes.clear();
    SendNodes.clear();
    Loaded = false;
    ID_FORM = 0;
    Filter.clear();
    SqlText.clear();
    // References obtained from DataSet() are invalid from here on.
    dataSet_.reset();
}

// Lends a book of the form, or returns null when the form does not exist. The borrower has it
// alone until Release, so two simultaneous loans of one form use two objects with separate rows
// and filters.
PSpr *GetSpr(int id, const QString &filter) {
    auto &p = pool();
    PSpr *spr = nullptr;
    for (const auto &o : p) {
        // A free book loaded for a different form is passed over and keeps its definition. The
        // first fit wins, so an unloaded object early in the pool is taken before a loaded match
        // further on.
        if (!o->InUse && (!o->Loaded || o->ID_FORM == id)) {
            spr = o.get();
            break;
        }
    }
    if (!spr) {
        p.push_back(std::make_unique<PSpr>());
        spr = p.back().get();
    }
    if (!spr->Open(id, filter))
        return nullptr;
    // Marked after a successful Open, so a missing form or an exception leaves the object free and
    // nobody has to release it.
    spr->InUse = true;
    return spr;
}

// Makes definitions be read again on next use. Free books are unloaded now; borrowed ones are
// marked and unloaded by their Release, so a screen keeps a working book until it is done.
void ResetAllSpr() {
    for (const auto &o : pool()) {
        if (o->InUse) {
            // Several resets during one loan still list the book once.
            if (!staleBooks().contains(o.get()))
                staleBooks().append(o.get());
            continue;
        }
        // Unloading can release a book held by a lookup. If the loop has already marked that book
        // stale, it unloads itself then. Neither call adds to the pool, so the loop stays valid.
        o->Unload();
        o->Release();
    }
}
