// The document object built from its form's metadata: table chain, fields, lookups, card
// layout and the three parts of its query.
#include "documents.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/dictionary.h"
#include "db/query.h"
#include "forms/forms.h"

#include <QHash>
#include <algorithm>

namespace {

// A loop in the parent links of NFORM must not hang the walk up the chain.
constexpr int MaxChainDepth = 64;

QString schemaPrefix() {
    return DM->OSMain.schema() + QLatin1Char('.');
}

// NULL reads as 0, so throughout the loading a missing number, flag or parent id counts as zero,
// off or none.
int intOf(const db::Query &q, const char *column) {
    return q.field(QLatin1String(column)).toInt();
}

QString textOf(const db::Query &q, const char *column) {
    return q.field(QLatin1String(column)).toString();
}

// Style digits from the right: 1 bold, 2 italic, 3 underline, 4 strike-out.
QFont fontOf(const db::Query &q, int &color) {
    QFont font;
    const QString family = textOf(q, "FFONT");
    if (!family.isEmpty())
        font.setFamily(family);
    // A size of zero or less and an empty family keep the default font's own.
    if (const int size = intOf(q, "FSIZE"); size > 0)
        font.setPointSize(size);
    // The order of the digits does not matter: 31 sets bold and then underline, and 13 gives the
    // same font. Digits other than 1 to 4 are passed over.
    for (int style = intOf(q, "FSTYLE"); style > 0; style /= 10) {
        switch (style % 10) {
        case 1:
            font.setBold(true);
            break;
        case 2:
            font.setItalic(true);
            break;
        case 3:
            font.setUnderline(true);
            break;
        case 4:
            font.setStrikeOut(true);
            break;
        default:
            break;
        }
    }
    color = intOf(q, "FCOLOR");
    return font;
}

void appendCondition(QString &where, const QString &condition) {
    where += where.isEmpty() ? QStringLiteral("where ") : QStringLiteral(" and ");
    where += condition;
}

} // namespace

TLkp::~TLkp() {
    // Spr is not deleted here but handed back through the hook, if one is installed.
    if (Spr && documentBookLinks().giveBack)
        documentBookLinks().giveBack(Spr);
}

void TElem::AddChild(std::unique_ptr<TElem> child) {
    // The list is made with the first child, so an element without children has a null Children
    // pointer and readers must test it.
    if (!Children)
        Children = std::make_unique<std::vector<std::unique_ptr<TElem>>>();
    // The parent is set while child still owns the element, before the move below empties it.
    // Parent becomes null when this element is not itself a TNode.
    if (auto *node = dynamic_cast<TNode *>(child.get()))
        node->Parent = dynamic_cast<TNode *>(this);
    Children->push_back(std::move(child));
}

// build may throw AppError, for an unknown form or a table without a primary key; then no document
// comes into being and the destructor does not run.
TDoc::TDoc(int formId, int context, int menuItemId)
    : FormId(formId), Context(context), MenuItemId(menuItemId) {
    versionColumn_ = VersionColumnName().toUpper();
    build();
}

TDoc::~TDoc() {
    // Closed explicitly while the document is still whole, because the apply hook of the data set
    // points back to it.
    if (DataSet)
        DataSet->close();
}

void TDoc::build() {
    // The order matters: loadChain finds the main table and starts the select and where parts,
    // loadLookups attaches to the fields loadFields has made, and composeQuery needs the chain,
    // the fields and the lookups together.
    loadChain();
    loadLayout();
    loadFields();
    loadLookups();
    composeQuery();
    DataSet = std::make_unique<db::DataSet>(DM->OSMain);
    // The data set passes each kind of change to ApplyRecord. The hook captures this, so the
    // document must stay at its address as long as the data set can call it.
    DataSet->setApplyHook([this](db::DataSet::ApplyAction action) {
        switch (action) {
        case db::DataSet::ApplyAction::Update:
            return ApplyRecord(DocActionUpdate);
        case db::DataSet::ApplyAction::Insert:
            return ApplyRecord(DocActionInsert);
        case db::DataSet::ApplyAction::Delete:
            return ApplyRecord(DocActionDelete);
        }
    });
    Query = std::make_unique<db::Query>(DM->OSMain);
}

void TDoc::loadChain() {
    const QString S = schemaPrefix();
    // The walk starts at this form with level 1 and climbs through the parents; the descending
    // order then gives the topmost form first. For form 30 under 20 under 10 the rows come as 10,
    // 20, 30 with levels 3, 2, 1. The level limit ends the recursion when the links form a loop.
    db::Query q(DM->OSMain,
                QStringLiteral("with recursive c (id_nform, id_nform_parent, lvl) as (\n"
                               "select t.id_nform, t.id_nform_parent, 1 from %1nform t\n"
                               "where t.id_nform = :VAR1\n"
                               "union all\n"
                               "select t.id_nform, t.id_nform_parent, c.lvl + 1 from %1nform t, c\n"
                               "where t.id_nform = c.id_nform_parent and c.lvl < %2)\n"
                               "select t.*, tb.name as name, c.lvl from c, %1nform t, %1ntable tb\n"
                               "where t.id_nform = c.id_nform and t.id_ntable = tb.id_ntable\n"
                               "order by c.lvl desc")
                    .arg(S)
                    .arg(MaxChainDepth));
    q.bind(QStringLiteral("VAR1"), FormId);
    q.execute();
    bool first = true;
    bool any = false;
    while (q.next()) {
        any = true;
        const QString table = textOf(q, "NAME");
        // The topmost form names the main table, and with it the key, the signature table and the
        // file table of the whole document.
        if (first) {
            MainTable = table;
            KeyColumn = PrimaryKeyColumn(DM->OSMain, MainTable);
            // The select list, the joins of the chain and the record itself all hang on this key,
            // so loading ends here without one.
            if (KeyColumn.isEmpty())
                throw AppError(QStringLiteral("Отсутствует первичный ключ у таблицы ") + MainTable);
            SignTable = textOf(q, "TABSIGN");
            // Taken before the default for payments is filled in, so it tells whether the form's
            // own metadata names a signature table; the default "sign" does not turn it on.
            KeepsSignatures = !SignTable.trimmed().isEmpty();
            FileTable = textOf(q, "TABFILE");
            IsPayment = MainTable.compare(QLatin1String("PAYM"), Qt::CaseInsensitive) == 0;
            if (IsPayment) {
                if (SignTable.isEmpty())
                    SignTable = QStringLiteral("sign");
                if (FileTable.isEmpty())
                    FileTable = QStringLiteral("payfil");
            }
            // The key always leads the select list. For table PAYM with key ID_PAYM the text
            // starts as "select PAYM.ID_PAYM as ID_PAYM".
            SelectList = QStringLiteral("select ") + MainTable + QLatin1Char('.') + KeyColumn +
                         QStringLiteral(" as ") + KeyColumn;
        } else if (!ChainTables.contains(table, Qt::CaseInsensitive)) {
            // Ties each further table to the main one through its foreign key. The test against
            // ChainTables comes before the table is added below, so each table is joined once
            // however many forms share it.
            appendCondition(WhereList, table + QLatin1Char('.') +
                                           ForeignKeyToTable(DM->OSMain, table, MainTable) +
                                           QLatin1Char('=') + MainTable + QLatin1Char('.') +
                                           KeyColumn);
        }
        first = false;
        ChainFormIds << intOf(q, "ID_NFORM");
        // A form kept in a table of a form above it (a payment form under the base form of
        // payments) adds no table of its own.
        if (!ChainTables.contains(table, Qt::CaseInsensitive))
            ChainTables << table;
        // A lower form overrides the macros of its ancestors.
        const auto override = [&q](QString &member, const char *column) {
            // An empty value leaves what a higher form has set. As the rows run from the top down,
            // the lowest form that names a macro wins.
            const QString value = textOf(q, column);
            if (!value.isEmpty())
                member = value;
        };
        override(PRNFILE, "PRNFILE");
        override(PRNPROC, "PRNPROC");
        override(chkFile, "CHKFILE");
        override(chkProc, "CHKPROC");
        override(INITFile, "INITFILE");
        override(INITProc, "INITPROC");
        // These are taken from each row without a test, so the last row, the form itself, decides,
        // even where its value is empty or zero.
        FormCode = intOf(q, "CODE");
        Caption = textOf(q, "TEXT");
        CardHeight = intOf(q, "HEIGHT");
        CardWidth = intOf(q, "WIDTH");
        Font = fontOf(q, FontColor);
        BackColor = intOf(q, "CCOLOR");
    }
    // No row comes back for an unknown id, and none for a form without a matching ntable row,
    // since the tables are inner-joined.
    if (!any)
        throw AppError(QStringLiteral("Отсутствует форма c идентификатором ") +
                       QString::number(FormId));
}

void TDoc::loadLayout() {
    struct Row {
        int id = 0, parent = 0, typ = 0, top = 0, left = 0, height = 0, width = 0;
        QString name;
    };
    db::Query q(DM->OSMain, QStringLiteral("SELECT g.*, s.code as TYP\n"
                                           "  FROM ngroupitem g, sgroupitem s\n"
                                           " WHERE g.id_nform = :VAR\n"
                                           "   AND s.id_sgroupitem = g.id_sgroupitem"));
    // Only the items of the form itself are read; a layout is not inherited from the forms above
    // it.
    q.bind(QStringLiteral("VAR"), FormId);
    q.execute();
    QHash<int, QVector<Row>> byParent; // 0: the top level
    QSet<int> ids;
    QVector<Row> all;
    while (q.next()) {
        Row r;
        r.id = intOf(q, "ID_NGROUPITEM");
        r.parent = intOf(q, "ID_NGROUPITEM_PARENT");
        r.typ = intOf(q, "TYP");
        r.name = textOf(q, "NAME");
        r.top = intOf(q, "TOP");
        r.left = intOf(q, "LEFT");
        r.height = intOf(q, "HEIGHT");
        r.width = intOf(q, "WIDTH");
        ids.insert(r.id);
        all << r;
    }
    for (const Row &r : all) {
        // An item under a parent of another form or of no row is unreachable from the top.
        if (r.parent == 0 || ids.contains(r.parent))
            byParent[r.parent] << r;
    }
    // Layout stays null when the form has no top-level item, so its users must allow for that.
    if (byParent.value(0).isEmpty())
        return;
    // Siblings stand in reading order, by top and then by left: items at (10, 200), (10, 5) and
    // (40, 0) come out as the second, the first, the third. Items at the same place keep the order
    // in which they were read.
    for (auto &siblings : byParent) {
        std::stable_sort(siblings.begin(), siblings.end(), [](const Row &a, const Row &b) {
            return a.top != b.top ? a.top < b.top : a.left < b.left;
        });
    }
    Layout = std::make_unique<TTree>();
    TTree &tree = *Layout;
    QSet<int> placed; // a loop in the parent links must not recurse forever
    // Goes depth first: each item is hung under its parent and then receives its own children. It
    // is a std::function because a lambda can't call itself by name.
    std::function<void(TElem &, int, int)> hang = [&](TElem &under, int parentId, int level) {
        for (const Row &r : byParent.value(parentId)) {
            if (placed.contains(r.id))
                continue;
            placed.insert(r.id);
            auto node = std::make_unique<TNode>();
            node->ID_NGROUPITEM = r.id;
            node->ID_NGROUPITEM_PARENT = r.parent;
            node->TYP = r.typ;
            node->NAME = r.name;
            node->TOP = r.top;
            node->LEFT = r.left;
            node->HEIGHT = r.height;
            node->WIDTH = r.width;
            // Only these types stretch the card's extents; other items are hung in the tree
            // without counting. An item at left 10 with width 100 sets Right to at least 115, the
            // 5 being a margin.
            if (r.typ == 1 || r.typ == 3 || r.typ == 4 || r.typ == 5 || r.typ == 7) {
                tree.MinLeft = qMin(tree.MinLeft, r.left);
                tree.MinTop = qMin(tree.MinTop, r.top);
                tree.Right = qMax(tree.Right, r.left + r.width + 5);
                tree.Bottom = qMax(tree.Bottom, r.top + r.height + 5);
            }
            // Assigned and not added up, so several such items on the top level reserve the extra
            // space once.
            if (level == 1 && r.typ == 2) {
                tree.ExtraHeight = 24;
                tree.ExtraWidth = 8;
            }
            // Kept because the move below empties node, while the recursion still needs the
            // element.
            TNode *raw = node.get();
            under.AddChild(std::move(node));
            hang(*raw, r.id, level + 1);
        }
    };
    hang(tree, 0, 1);
    // Added once the walk is over; inside it, a later item reaching further could swallow the
    // addition in qMax.
    tree.Bottom += tree.ExtraHeight;
    tree.Right += tree.ExtraWidth;
}

void TDoc::loadFields() {
    const QString S = schemaPrefix();
    // The order by fixes the order of Fields, and through it the order of the columns in the
    // select list.
    db::Query q(DM->OSMain,
                QStringLiteral("select t.*, tb.name as tbname, tf.code as typefield from\n"
                               "%1nfield t, %1ntable tb, %1stypefield tf\n"
                               "where t.id_nform = :VAR1\n"
                               " AND t.id_ntable = tb.id_ntable\n"
                               " AND t.id_stypefield = tf.id_stypefield\n"
                               " order by t.orderfield, t.id_nfield")
                    .arg(S));
    q.bind(QStringLiteral("VAR1"), FormId);
    q.execute();
    db::Dictionary dictionary(DM->OSMain);
    // Dictionary answers are kept per table, since many fields share one; each table is asked
    // about once for each kind of answer.
    QHash<QString, QStringList> keys;
    QHash<QString, QVector<db::ForeignKey>> references;
    QHash<QString, QVector<db::ColumnInfo>> columns;
    while (q.next()) {
        auto f = std::make_unique<Field>();
        f->id_nfield = intOf(q, "ID_NFIELD");
        f->orderfield = intOf(q, "ORDERFIELD");
        f->NAME = textOf(q, "NAME");
        f->TEXT = textOf(q, "TEXT");
        f->tbname = textOf(q, "TBNAME");
        f->ALIASFIELD = textOf(q, "ALIASFIELD");
        f->ALIASTABLE = textOf(q, "ALIASTABLE");
        // Without aliases a field stands for its own table and column, so composeQuery can write
        // ALIASTABLE.ALIASFIELD for every field alike.
        if (f->ALIASFIELD.isEmpty())
            f->ALIASFIELD = f->NAME;
        if (f->ALIASTABLE.isEmpty())
            f->ALIASTABLE = f->tbname;
        f->CALCCONDITION = textOf(q, "CALCCONDITION");
        f->typefield = intOf(q, "TYPEFIELD");
        f->IsCalc = intOf(q, "ISCALC") != 0;
        f->IsSend = intOf(q, "ISSEND") != 0;
        f->IsSign = intOf(q, "ISSIGN") != 0;
        f->IsVisible = intOf(q, "ISVISIBLE") != 0;
        f->IsGrid = intOf(q, "ISGRID") != 0;
        f->IsReq = intOf(q, "ISREQ") != 0;
        f->IsTextUp = intOf(q, "ISTEXTUP");
        f->IsUpper = intOf(q, "ISUPPER");
        f->Top = intOf(q, "TOP");
        f->Left = intOf(q, "LEFT");
        f->Height = intOf(q, "HEIGHT");
        f->Width = intOf(q, "WIDTH");
        f->chkFile = textOf(q, "CHKFILE");
        f->chkProc = textOf(q, "CHKPROC");
        f->lkpFile = textOf(q, "LKPFILE");
        f->lkpProc = textOf(q, "LKPPROC");
        f->Mask = textOf(q, "MASK");
        f->IsEdit = intOf(q, "ISEDIT");
        f->ID_SRIGHT = intOf(q, "ID_SRIGHT");
        f->IsLkp = intOf(q, "ISLKP") != 0;
        f->IsLkpOnly = intOf(q, "ISLKPONLY") != 0;
        f->RefField = textOf(q, "REFFIELD");
        f->Font = fontOf(q, f->FontColor);
        f->cColor = intOf(q, "CCOLOR");
        f->ID_NGROUPITEM = intOf(q, "ID_NGROUPITEM");

        // A column that is both key and foreign key is one field with both marks.
        const QString table = f->tbname.toUpper();
        // Names are upper-cased because they are compared exactly with those the dictionary gives,
        // and the caches are keyed by them.
        const QString column = f->NAME.toUpper();
        if (!keys.contains(table))
            keys.insert(table, dictionary.primaryKey(table));
        if (!references.contains(table))
            references.insert(table, dictionary.foreignKeys(table));
        f->IsKey = keys.value(table).contains(column);
        // A calculated field has no column of its own to describe, so its length, precision and
        // scale keep their initial values.
        if (!f->IsCalc) {
            if (!columns.contains(table))
                columns.insert(table, dictionary.columns(table));
            for (const db::ColumnInfo &c : columns.value(table)) {
                if (c.name == column) {
                    f->MaxLength = c.length;
                    f->Precision = c.precision;
                    f->Scale = c.scale;
                    break;
                }
            }
        }
        // The first foreign key that contains the column wins. The position carries over to the
        // other side: for a key (A, B) referring to (X, Y), column B is at 1 and leads to Y.
        for (const db::ForeignKey &fk : references.value(table)) {
            const qsizetype i = fk.columns.indexOf(column);
            if (i < 0)
                continue;
            f->IsRef = true;
            f->lkptable_name = fk.refTable;
            f->lkpcolumn_name = fk.refColumns.value(i);
            // When the dictionary names no referenced column, the first primary key column of the
            // referenced table is used.
            if (f->lkpcolumn_name.isEmpty())
                f->lkpcolumn_name = dictionary.primaryKey(fk.refTable).value(0);
            break;
        }
        if (f->IsCalc) {
            const QString alias = f->ALIASTABLE.toUpper();
            if (!CalcAliases.contains(alias))
                CalcAliases << alias;
        }
        if (f->IsVisible)
            HasVisibleFields = true;
        Fields.push_back(std::move(f));
    }
}

void TDoc::loadLookups() {
    const QString S = schemaPrefix();
    // One row for each pair of a form field and a lookup field. The sort by id_nlkpfl makes the
    // first pair of a lookup a settled choice, which matters because composeQuery and DataFieldOf
    // show the column of that first pair.
    db::Query q(
        DM->OSMain,
        QStringLiteral(
            "select lkp.ID_NFIELD, lkp.ID_FORM, lkp.FILTER,\n"
            "lkpfl.ID_FIELD,lkpfl.ISFLT,lkpfl.ISKEY,\n"
            "fieldmain.id_nfield as fieldmainid,\n"
            "fieldmain.name as fieldmainname, fieldchild.name as fieldchildname, "
            "fieldchild.text as fieldchildtext,\n"
            " ntable.name as tablename, \n"
            " fieldchild.id_form as id_formchild,\n"
            " (select tb.name from ntable tb where tb.id_ntable = (select t.id_ntable from form t "
            "where t.id_form = fieldchild.id_form)) as tablenamechild from\n"
            "%1nlkp lkp, %1nlkpfl lkpfl,\n"
            "%1nfield fieldmain, %1field fieldchild,\n"
            "%1ntable ntable, %1form form\n"
            " where  lkpfl.id_nlkp = lkp.id_nlkp\n"
            " and lkpfl.ID_NFIELD = fieldmain.id_nfield\n"
            " and lkpfl.ID_FIELD = fieldchild.id_field\n"
            " and ntable.id_ntable = form.id_ntable\n"
            " and form.id_form=lkp.id_form\n"
            " and fieldmain.id_nform= :VAR1 \n"
            "order by lkp.id_nfield, lkp.id_nlkp, lkpfl.id_nlkpfl ")
            .arg(S));
    q.bind(QStringLiteral("VAR1"), FormId);
    q.execute();
    // Gives null for an id that is not among the loaded fields.
    const auto fieldById = [this](int id) -> Field * {
        for (const auto &f : Fields)
            if (f->id_nfield == id)
                return f.get();
        return nullptr;
    };
    while (q.next()) {
        Field *owner = fieldById(intOf(q, "ID_NFIELD"));
        // Rows are skipped when their field was not loaded or has its lookup flag off.
        if (!owner || !owner->IsLkp)
            continue;
        // The first row of a field creates its lookup with form, table and filter; later rows only
        // add pairs. Lookups holds bare pointers, the field owns the object.
        if (!owner->Lkp) {
            owner->Lkp = std::make_unique<TLkp>();
            owner->Lkp->ID_FORM = intOf(q, "ID_FORM");
            owner->Lkp->tablename = textOf(q, "TABLENAME");
            owner->Lkp->FILTER = textOf(q, "FILTER");
            owner->Lkp->Owner = owner;
            Lookups << owner->Lkp.get();
        }
        auto pair = std::make_unique<TLkpFld>();
        pair->Target = fieldById(intOf(q, "FIELDMAINID"));
        pair->tablenamechild = textOf(q, "TABLENAMECHILD");
        const QString child = textOf(q, "FIELDCHILDNAME");
        // A column of the lookup's own table keeps its name, one of another table gets that table
        // in front: with lookup table BANK, a column NAME of CITY becomes CITY#NAME.
        pair->ChildName = owner->Lkp->tablename == pair->tablenamechild
                              ? child
                              : pair->tablenamechild + QLatin1Char('#') + child;
        pair->ID_FIELD = intOf(q, "ID_FIELD");
        pair->fieldchildtext = textOf(q, "FIELDCHILDTEXT");
        pair->ISKEY = intOf(q, "ISKEY") != 0;
        pair->ISFLT = intOf(q, "ISFLT") != 0;
        owner->Lkp->Fields.push_back(std::move(pair));
    }
}

void TDoc::composeQuery() {
    const QString S = schemaPrefix();
    FormFromPart from;
    // Each chain table gets its bare name as alias, so conditions and fields can name it without
    // the schema.
    for (const QString &table : ChainTables)
        from.add(S + table, table);
    QString fromText = from.text();
    for (const auto &fp : Fields) {
        const Field &f = *fp;
        // A reference is joined only if it names a column to show. The left join keeps document
        // rows whose reference is empty or finds nothing.
        if (f.IsRef && !f.RefField.isEmpty()) {
            // The field's column is part of the alias, so two fields that refer to the same table
            // get a join each.
            const QString alias = f.column() + QLatin1Char('8') + f.lkptable_name;
            if (!fromText.contains(f.lkptable_name + QLatin1Char(' ') + alias,
                                   Qt::CaseInsensitive)) {
                from.addJoin(f.tbname, QStringLiteral(" LEFT JOIN %1%2 %3 ON %4.%5 = %3.%6")
                                           .arg(S, f.lkptable_name, alias, f.tbname, f.NAME,
                                                f.lkpcolumn_name));
                // fromText is what the tests for an existing table or join search, so it must be
                // renewed after every addition.
                fromText = from.text();
            }
            // The first pair of a lookup takes precedence over RefField. Its source alias is built
            // from the lookup's table, while the join above uses lkptable_name, so the two must
            // name the same table.
            const bool byLookup = f.Lkp && !f.Lkp->Fields.empty();
            const QString shown = byLookup ? f.Lkp->Fields.front()->ChildName : f.RefField;
            const QString source = byLookup ? f.column() + QLatin1Char('8') + f.Lkp->tablename +
                                                  QLatin1Char('.') + shown
                                            : alias + QLatin1Char('.') + f.RefField;
            // DataFieldOf builds this result name again from the same parts; the two must change
            // together.
            SelectList += QStringLiteral(", ") + source + QStringLiteral(" as ") + f.column() +
                          QLatin1Char('8') + shown;
        }
        // The field's own column is selected as well, next to the text shown for a reference.
        SelectList += QStringLiteral(", ") + f.ALIASTABLE + QLatin1Char('.') + f.ALIASFIELD +
                      QStringLiteral(" as ") + f.aliasColumn();
        if (f.IsCalc) {
            // Calculated fields that share table and alias share one entry in the from part, but
            // each brings its own condition.
            if (!fromText.contains(f.tbname + QLatin1Char(' ') + f.ALIASTABLE,
                                   Qt::CaseInsensitive)) {
                from.add(f.tbname, f.ALIASTABLE);
                fromText = from.text();
            }
            if (!f.CALCCONDITION.isEmpty())
                appendCondition(WhereList, f.CALCCONDITION);
        }
    }
    FromList = fromText;
    const QString codeColumn = MainTable + QStringLiteral("8ID_NFORM8CODE");
    // If no field has selected the form code under this name, it is added as a constant: with main
    // table PAYM and code 12, ", 12 as PAYM8ID_NFORM8CODE". A reader thus finds the column either
    // way.
    if (!SelectList.contains(QStringLiteral(" as ") + codeColumn, Qt::CaseInsensitive))
        SelectList +=
            QStringLiteral(", ") + QString::number(FormCode) + QStringLiteral(" as ") + codeColumn;
}

// Compares without regard to case and returns the first match. The pointer belongs to the
// document; it is null when no field has that column.
Field *TDoc::FieldByName(const QString &column) const {
    for (const auto &f : Fields)
        if (f->column().compare(column, Qt::CaseInsensitive) == 0)
            return f.get();
    return nullptr;
}

// Gives the name under which the field's shown value stands in the query: for a reference the
// joined text, by the first lookup pair or else RefField, otherwise the field's own alias.
QString TDoc::DataFieldOf(const Field &field) const {
    QString column = field.aliasColumn();
    const bool hasPairs = field.Lkp && !field.Lkp->Fields.empty();
    if (field.IsRef && (hasPairs || !field.RefField.isEmpty()))
        column = field.column() + QLatin1Char('8') +
                 (hasPairs ? field.Lkp->Fields.front()->ChildName : field.RefField);
    // Looks in the data set itself, so its fields must be known by now; a name it lacks raises an
    // error here instead of leaving a control bound to nothing.
    if (DataSet->fieldIndex(column) < 0)
        throw AppError(QStringLiteral("Поле %1 не найдено").arg(column.toUpper()));
    return column;
}
