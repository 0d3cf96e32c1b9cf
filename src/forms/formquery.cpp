// The form metadata lookups and the list query composed from a document form's chain.
#include "formquery.h"

#include "core/core.h"
#include "db/dictionary.h"
#include "db/query.h"
#include "db/session.h"

#include <QHash>

namespace {

// Reads the tables that describe forms and turns a document form into the select, from and where
// texts of its list. The small lookups go from a form to its table and back, and find key columns
// through the dictionary. BuildFormQuery uses them in order: it walks the form's parents root
// first, ties each further table to the root's table, then adds the displayed fields with their
// reference joins. Nothing is kept between calls. One flag picks the catalogue: the same word,
// form or nform, serves as table name and as ending of the id column, as in id_nform.
QString kindName(bool referenceBook) {
    return referenceBook ? QStringLiteral("form") : QStringLiteral("nform");
}

// A loop in the parent links of NFORM must not hang the walk up or down the tree.
constexpr int MaxChainDepth = 64;

// The chain of a form from the form itself up to its root (lvl 1 is the form).
QString ancestorsSql() {
    // The recursive member climbs from a row to its parent. Since union all keeps repeated rows,
    // only the test on lvl ends a loop: with a limit of 64 the last row has lvl 64. The text ends
    // after the closing bracket, so the caller must append a select from a. A form without a row
    // in ntable drops out, and the climb stops there.
    return QStringLiteral(
               "with recursive a (id_nform, id_nform_parent, text, name, lvl) as (\n"
               "select t.id_nform, t.id_nform_parent, t.text, tb.name, 1 from nform t, ntable tb\n"
               "where t.id_ntable = tb.id_ntable and t.id_nform = :VAR1\n"
               "union all\n"
               "select t.id_nform, t.id_nform_parent, t.text, tb.name, a.lvl + 1\n"
               "from nform t, ntable tb, a\n"
               "where t.id_ntable = tb.id_ntable and t.id_nform = a.id_nform_parent and a.lvl < "
               "%1)\n")
        .arg(MaxChainDepth);
}

// The form and every form below it (lvl 1 is the form).
QString descendantsSql() {
    // The same walk turned downwards: the caller appends a select from d, binds VAR1, and gets no
    // row at all when the form or its ntable row does not exist.
    return QStringLiteral(
               "with recursive d (id_nform, id_nform_parent, lvl) as (\n"
               "select t.id_nform, t.id_nform_parent, 1 from nform t, ntable tb\n"
               "where t.id_ntable = tb.id_ntable and t.id_nform = :VAR1\n"
               "union all\n"
               "select t.id_nform, t.id_nform_parent, d.lvl + 1 from nform t, ntable tb, d\n"
               "where t.id_ntable = tb.id_ntable and t.id_nform_parent = d.id_nform and d.lvl < "
               "%1)\n")
        .arg(MaxChainDepth);
}

// The first condition opens the part and later ones are chained: an empty text becomes "where
// A=B", then "where A=B and C=D". A text that arrives filled must therefore already begin with its
// own "where".
void appendCondition(QString &where, const QString &condition) {
    where += where.isEmpty() ? QStringLiteral("where ") : QStringLiteral(" and ");
    where += condition;
}

// One displayed field as read from NFIELD, with its table's name in capitals and its type's code.
// The alias members may be empty, and BuildFormQuery then falls back on tbName and name.
struct FieldRow {
    QString name, text, refField, calcCondition, aliasTable, aliasField, tbName;
    int typeCode = 0;
    bool isCalc = false;
};

// The order of the rows becomes the order of the list's columns, with the field's id settling
// equal ORDERFIELD values. The inner joins leave out a field whose table or type row is absent.
QVector<FieldRow> listFields(db::Session &s, int formId) {
    db::Query q(s,
                QStringLiteral(
                    "select t.name, t.text, t.reffield, t.iscalc, t.calccondition, t.aliastable,\n"
                    " t.aliasfield, upper(tb.name) as tbname, tf.code as typefield\n"
                    "from nfield t, ntable tb, stypefield tf\n"
                    "where t.id_nform = :VAR1\n"
                    " AND t.ISGRID > 0\n"
                    " AND t.id_ntable = tb.id_ntable\n"
                    " AND t.id_stypefield = tf.id_stypefield\n"
                    " order by t.orderfield, t.id_nfield"));
    q.bind(QStringLiteral("VAR1"), formId);
    q.execute();
    QVector<FieldRow> rows;
    while (q.next()) {
        FieldRow r;
        r.name = q.field(QStringLiteral("NAME")).toString();
        r.text = q.field(QStringLiteral("TEXT")).toString();
        r.refField = q.field(QStringLiteral("REFFIELD")).toString();
        r.isCalc = q.field(QStringLiteral("ISCALC")).toInt() != 0;
        r.calcCondition = q.field(QStringLiteral("CALCCONDITION")).toString();
        r.aliasTable = q.field(QStringLiteral("ALIASTABLE")).toString();
        r.aliasField = q.field(QStringLiteral("ALIASFIELD")).toString();
        r.tbName = q.field(QStringLiteral("TBNAME")).toString();
        r.typeCode = q.field(QStringLiteral("TYPEFIELD")).toInt();
        rows.append(r);
    }
    return rows;
}

// The table and column a foreign key of the column refers to; empty when the column has none.
struct Reference {
    QString table, column;
};

// Answers which column a field's foreign key points to, for tables of the form's chain only. It
// asks the dictionary once per table and keeps the answer while one query is being built.
class References {
public:
    References(db::Session &s, const QStringList &chainTables) : dict_(s) {
        for (const QString &t : chainTables)
            chain_ << t.toUpper();
    }

    // The table is compared exactly with names held in capitals, so it must arrive in capitals, as
    // listFields delivers it. A table outside the chain gives an empty result without reading the
    // dictionary.
    Reference of(const QString &table, const QString &column) {
        if (!chain_.contains(table))
            return {};
        auto it = cache_.find(table);
        // An empty list of keys is stored too, so a table without foreign keys is not asked about
        // again for its next field.
        if (it == cache_.end())
            it = cache_.insert(table, dict_.foreignKeys(table));
        for (const db::ForeignKey &fk : *it) {
            const qsizetype i = fk.columns.indexOf(column);
            // Columns of a key pair up by position: for (A, B) referring to (X, Y), column B has
            // index 1 and yields Y. The size test passes over a key whose referred columns are not
            // listed that far.
            if (i >= 0 && i < fk.refColumns.size())
                return {fk.refTable, fk.refColumns.at(i)};
        }
        return {};
    }

private:
    db::Dictionary dict_;
    QStringList chain_;
    QHash<QString, QVector<db::ForeignKey>> cache_;
};

QString formNotFound(int formId) {
    // The letter before "идентификатором" is the Latin c, as the message has always read.
    return QStringLiteral("Отсутствует форма c идентификатором ") + QString::number(formId);
}

} // namespace

void FormFromPart::add(const QString &table, const QString &alias) {
    items_.append({table, alias, {}});
}

// With no item yet there is nothing to hang the join on, and the call leaves the part unchanged.
// Several joins on one item keep the order in which they were added.
void FormFromPart::addJoin(const QString &fromAlias, const QString &joinText) {
    if (items_.isEmpty())
        return;
    qsizetype at = items_.size() - 1;
    for (qsizetype i = 0; i < items_.size(); ++i) {
        if (items_[i].alias.compare(fromAlias, Qt::CaseInsensitive) == 0) {
            at = i;
            break;
        }
    }
    items_[at].joins += joinText;
}

// Joins are glued straight after the alias, so each join text must bring its own leading space.
// Items A and B with a join on A give "from A A LEFT JOIN ..., B B".
QString FormFromPart::text() const {
    QStringList parts;
    for (const Item &it : items_)
        parts << it.table + QLatin1Char(' ') + it.alias + it.joins;
    return QStringLiteral("from ") + parts.join(QStringLiteral(", "));
}

QString VersionColumnName() {
    return FIELDVERSION.isEmpty() ? QStringLiteral("VERSIONREC") : FIELDVERSION;
}

// Ascending order by id makes the first row the lowest id, and only that row is read. The name is
// compared in capitals on both sides, so its case does not matter.
int FormIdByTableName(db::Session &s, const QString &table, bool referenceBook) {
    const QString kind = kindName(referenceBook);
    db::Query q(s, QStringLiteral("select * from ") + kind +
                       QStringLiteral(" t where t.id_ntable in (select tb.id_ntable from ") +
                       QStringLiteral("ntable tb where upper(tb.name) = :TableName) order by ") +
                       QStringLiteral("t.id_") + kind);
    q.bind(QStringLiteral("TableName"), table.toUpper());
    q.execute();
    if (!q.next())
        return 0;
    return q.field(QStringLiteral("ID_") + kind.toUpper()).toInt();
}

// Only the part after the last dot is used, so SCHEMA.PAYM is looked up as PAYM. The three sources
// are tried in turn, and the later ones are read only when the earlier gave an empty text.
QString TableScreenName(db::Session &s, const QString &table) {
    const auto formTitle = [&](bool referenceBook) {
        const QString kind = kindName(referenceBook);
        db::Query q(s, QStringLiteral("select t.text from %1.%2 t join %1.ntable tb on "
                                      "tb.id_ntable = t.id_ntable where upper(tb.name) = :T and "
                                      "t.text is not null order by t.id_%2")
                           .arg(s.schema(), kind));
        q.bind(QStringLiteral("T"), table.section(u'.', -1).toUpper());
        q.execute();
        // The query passes over forms whose title is null, but a first title made of blanks trims
        // to empty and sends the search to the next source, not to the next form.
        const QString title = q.next() ? q.field(0).toString().trimmed() : QString();
        while (q.next()) {
        }
        return title;
    };
    if (const QString book = formTitle(true); !book.isEmpty())
        return book;
    if (const QString comment = db::Dictionary(s).tableComment(table.section(u'.', -1));
        !comment.trimmed().isEmpty())
        return comment.trimmed();
    return formTitle(false);
}

QString TableOfFormKind(db::Session &s, int id, bool referenceBook) {
    const QString kind = kindName(referenceBook);
    db::Query q(s, QStringLiteral("select upper(tb.name) as name from ntable tb, ") + kind +
                       QStringLiteral(" fr  where fr.id_") + kind +
                       QStringLiteral(" = :ID_FORM and tb.id_ntable = fr.id_ntable"));
    q.bind(QStringLiteral("ID_FORM"), id);
    q.execute();
    if (!q.next()) {
        throw AppError(QStringLiteral("отсутствует системная таблица хранения для формы ") + kind +
                       QStringLiteral(" с идентификатором ") + QString::number(id));
    }
    return q.field(QStringLiteral("NAME")).toString();
}

QString TableOfNForm(db::Session &s, int nformId) {
    return TableOfFormKind(s, nformId, false);
}

QString TableOfForm(db::Session &s, int formId) {
    return TableOfFormKind(s, formId, true);
}

// The root is the ancestor whose parent is null. A chain that loops, or whose root lies above the
// depth limit, never reaches such a row and ends in the exception.
QString MainTableOfNForm(db::Session &s, int nformId) {
    db::Query q(s, ancestorsSql() + QStringLiteral("select upper(a.name) as name from a "
                                                   "where a.id_nform_parent is null"));
    q.bind(QStringLiteral("VAR1"), nformId);
    q.execute();
    if (!q.next()) {
        throw AppError(
            QStringLiteral("отсутствует главная таблица хранения для формы с идентификатором ") +
            QString::number(nformId));
    }
    return q.field(QStringLiteral("NAME")).toString();
}

// Of a key of several columns this is the first; value(0) gives an empty string for an empty list
// instead of failing.
QString PrimaryKeyColumn(db::Session &s, const QString &table) {
    return db::Dictionary(s).primaryKey(table.toUpper()).value(0);
}

// The first suitable key wins, and of that key its first column.
QString ForeignKeyToTable(db::Session &s, const QString &child, const QString &parent) {
    db::Dictionary dict(s);
    const QString parentUp = parent.toUpper();
    const QStringList pk = dict.primaryKey(parentUp);
    if (pk.isEmpty())
        return {};
    for (const db::ForeignKey &fk : dict.foreignKeys(child.toUpper())) {
        if (fk.refTable.compare(parentUp, Qt::CaseInsensitive) != 0 || fk.columns.isEmpty())
            continue;
        // A key that lists no referred columns is taken to refer to the primary key. One that
        // refers to other columns of the parent is passed over, because its values could not be
        // compared with the primary key.
        if (fk.refColumns.isEmpty() || fk.refColumns == pk)
            return fk.columns.first();
    }
    return {};
}

// An unknown form gives an empty name here, unlike TableOfFormKind, which throws.
QString ForeignKeyToFormKind(db::Session &s, const QString &child, int id, bool referenceBook) {
    const QString kind = kindName(referenceBook);
    db::Query q(s, QStringLiteral("select t.name from ntable t, ") + kind +
                       QStringLiteral("  f where t.id_ntable = f.id_ntable and f.id_") + kind +
                       QStringLiteral(" =:VAR2"));
    q.bind(QStringLiteral("VAR2"), id);
    q.execute();
    if (!q.next())
        return {};
    return ForeignKeyToTable(s, child, q.field(0).toString());
}

QString ForeignKeyToForm(db::Session &s, const QString &child, int formId) {
    return ForeignKeyToFormKind(s, child, formId, true);
}

// Walks down from topId and looks for nformId among the rows reached. The top itself is the first
// row, so equal ids give true if the form exists, and an unknown top gives false.
bool IsFormInSubtree(db::Session &s, int nformId, int topId) {
    db::Query q(
        s, QStringLiteral("with recursive d (id_nform, lvl) as (\n"
                          "select t.id_nform, 1 from nform t where t.id_nform = :ID_FORM_SETUP\n"
                          "union all\n"
                          "select t.id_nform, d.lvl + 1 from nform t, d\n"
                          "where t.id_nform_parent = d.id_nform and d.lvl < %1)\n"
                          "select d.id_nform from d where d.id_nform = :ID_FORM")
               .arg(MaxChainDepth));
    q.bind(QStringLiteral("ID_FORM"), nformId);
    q.bind(QStringLiteral("ID_FORM_SETUP"), topId);
    q.execute();
    return q.next();
}

// The from text is rebuilt here, so what the caller passes in it is lost, while where and fields
// are appended to.
void BuildFormQuery(db::Session &s, int formId, QString &mainTable, QString &keyColumn,
                    QString &title, QVector<FieldList> &fields, QString &select, QString &from,
                    QString &where) {
    // 1. Shape of the chain: a form alone in its family selects its own id as ID_NFORM.
    bool standAlone = false;
    {
        db::Query q(s, descendantsSql() +
                           QStringLiteral("select d.id_nform_parent, d.lvl from d order by d.lvl"));
        q.bind(QStringLiteral("VAR1"), formId);
        q.execute();
        if (!q.next())
            throw AppError(formNotFound(formId));
        const QVariant parent = q.field(0);
        // The form's own row comes first by lvl, so its parent is read before the second next()
        // moves on. A second row means a form below it; standing alone takes no such row and a
        // parent that is null or 0.
        standAlone = !q.next() && (parent.isNull() || parent.toLongLong() == 0);
    }

    // 2. The chain, root first.
    struct ChainRow {
        QString text, table;
    };
    QVector<ChainRow> chain;
    {
        db::Query q(s, ancestorsSql() +
                           QStringLiteral("select a.text, a.name from a order by a.lvl desc"));
        q.bind(QStringLiteral("VAR1"), formId);
        q.execute();
        while (q.next())
            chain.append({q.field(0).toString(), q.field(1).toString()});
    }
    if (chain.isEmpty())
        throw AppError(formNotFound(formId));

    // 3. The main table and its key.
    mainTable = chain.first().table;
    keyColumn = PrimaryKeyColumn(s, mainTable);
    if (keyColumn.isEmpty())
        throw AppError(QStringLiteral("Отсутствует первичный ключ у таблицы ") + mainTable);
    const QString version = VersionColumnName();
    FormFromPart fromPart;
    from = QStringLiteral("from ");

    // 4. Every table of the chain joins the main table directly.
    QStringList chainTables;
    for (const ChainRow &row : chain) {
        // An empty select marks the first round, the root's. This is why it must arrive empty:
        // otherwise the main table would never enter the from part.
        if (select.isEmpty()) {
            select = QStringLiteral("select /*+FIRST_ROWS */") + mainTable + QStringLiteral(".") +
                     keyColumn + QStringLiteral(" as ") + keyColumn;
            // For a lone form 12 this writes ", 12 as ID_NFORM"; in a family the id comes from
            // each record of the main table.
            select += standAlone ? QStringLiteral(", %1 as ID_NFORM").arg(formId)
                                 : QStringLiteral(", %1.ID_NFORM as ID_NFORM").arg(mainTable);
            select += QStringLiteral(", %1.%2 as %2").arg(mainTable, version);
            fromPart.add(mainTable, mainTable);
        } else if (!chainTables.contains(row.table, Qt::CaseInsensitive)) {
            fromPart.add(row.table, row.table);
            appendCondition(where, row.table + QLatin1Char('.') +
                                       ForeignKeyToTable(s, row.table, mainTable) +
                                       QLatin1Char('=') + mainTable + QLatin1Char('.') + keyColumn);
        }
        // A form kept in a table of a form above it adds no table of its own.
        if (!chainTables.contains(row.table, Qt::CaseInsensitive))
            chainTables << row.table;
        // The walk runs from the root down, so the form's own title wins, or else that of the
        // nearest form above it that has one.
        if (!row.text.isEmpty())
            title = row.text;
    }
    from = fromPart.text();

    // 5, 6. The displayed fields.
    References refs(s, chainTables);
    for (const FieldRow &f : listFields(s, formId)) {
        const QString ta = f.aliasTable.isEmpty() ? f.tbName : f.aliasTable;
        const QString fa = f.aliasField.isEmpty() ? f.name : f.aliasField;
        // The 8 joins table and column into one plain identifier, where a dot could not stand in
        // an unquoted alias.
        fields.append({ta + QLatin1Char('8') + fa, f.text, f.typeCode});
        select += QStringLiteral(", ");

        const Reference ref = f.refField.isEmpty() ? Reference{} : refs.of(f.tbName, f.name);
        const bool isReference = !ref.table.isEmpty();
        // The field's name is part of the alias, so two fields referring to the same table get a
        // join each.
        const QString refAlias = f.name + QLatin1Char('8') + ref.table;
        if (isReference) {
            // The list shows the referred record's column in place of the key value, under the
            // field's own alias.
            select += refAlias + QLatin1Char('.') + f.refField + QStringLiteral(" as ") + f.tbName +
                      QLatin1Char('8') + f.name;
        } else {
            // XML values are kept as text here, so they need no conversion on selection.
            select +=
                ta + QLatin1Char('.') + fa + QStringLiteral(" as ") + ta + QLatin1Char('8') + fa;
        }

        // Chain tables are found here as "PAYM PAYM", their alias being their name. Another table
        // or alias joins as a further item, and from must be refreshed at once because the later
        // tests search its text.
        if (!from.contains(f.tbName + QLatin1Char(' ') + ta)) {
            fromPart.add(f.tbName, ta);
            from = fromPart.text();
        }
        // The reference is an outer join written once per alias; a second field over the same
        // column finds the join already there.
        if (isReference && !from.contains(ref.table + QLatin1Char(' ') + refAlias)) {
            // Field ID_C of PAYM referring to C.ID gives " LEFT JOIN C ID_C8C ON PAYM.ID_C =
            // ID_C8C.ID". The outer join keeps records whose reference is empty.
            fromPart.addJoin(f.tbName, QStringLiteral(" LEFT JOIN %1 %2 ON %3.%4 = %2.%5")
                                           .arg(ref.table, refAlias, f.tbName, f.name, ref.column));
            from = fromPart.text();
        }
        // A calculated field's condition narrows the whole list, and it can tie in a table added
        // just above, which gets no join condition of its own.
        if (f.isCalc && !f.calcCondition.isEmpty())
            appendCondition(where, f.calcCondition);
    }
}
