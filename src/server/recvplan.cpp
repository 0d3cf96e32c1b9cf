// The per-form plan of a receive: the dictionary's columns and keys, codes found by their text,
// the fields of a form, and the elements of a form's records read into rows by their plan.
#include "recvplan.h"

#include "recvcopy.h"
#include "serverutil.h"

#include "db/query.h"
#include "db/session.h"

#include <algorithm>

namespace server::recv {

using detail::qualified;

// Names taken from a record pass here before they serve as table or column names. A reference's
// child name ends up in the text of a select, where a name cannot be bound as a value is.
bool isIdentifier(QStringView name) {
    if (name.isEmpty())
        return false;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t c = name[i].unicode();
        const bool letter = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
        // A digit, '$' or '#' is taken from the second place on: "A1$" passes, "1A" does not.
        // Letters outside the Latin ranges fail at any place.
        if (!letter && (i == 0 || !((c >= u'0' && c <= u'9') || c == u'$' || c == u'#')))
            return false;
    }
    return true;
}

QVariant idByCode(db::Session &s, Catalog &catalog, const QString &table, const QString &keyColumn,
                  const QString &codeColumn, const QString &code, const QString &what) {
    const QString value = code.trimmed();
    // The key holds the trimmed text, so " 5" and "5" share an entry. The key column is no part of
    // it: one table and code column must go with one key column.
    const QString cacheKey = table + QLatin1Char('|') + codeColumn + QLatin1Char('|') + value;
    if (const auto hit = catalog.ids.constFind(cacheKey); hit != catalog.ids.constEnd())
        return *hit;
    auto unknown = [&] {
        return Refused{QStringLiteral("неизвестный код %1 '%2'").arg(what, value)};
    };
    // min() makes one row out of any number of matches: the smallest id where several rows carry
    // the code, and NULL where none does. That is why the test below is for a null id and not for
    // a missing row.
    db::Query q(s, QStringLiteral("select min(%1) from %2 where %3 = :V")
                       .arg(keyColumn, qualified(s, table), codeColumn));
    // The value is bound as the column's own type, so for a number column "007" finds 7, and an
    // empty or non-numeric text is refused without running the query. A code column the table does
    // not have is refused by column().
    if (catalog.column(table, codeColumn).type.startsWith(QLatin1String("NUMBER"))) {
        bool number = false;
        const qint64 n = value.toLongLong(&number);
        if (!number)
            throw unknown();
        q.bind(QStringLiteral("V"), n);
    } else
        q.bind(QStringLiteral("V"), value);
    q.execute();
    const QVariant id = q.next() ? q.field(0) : QVariant();
    if (id.isNull())
        throw unknown();
    // Reached by found ids alone: an unknown code is looked up again the next time it comes.
    catalog.ids.insert(cacheKey, id);
    return id;
}

// The prefix tests accept a type name with anything after NUMBER or TIMESTAMP, while DATE must
// match whole. Other types are read as text.
ValueType valueType(const db::ColumnInfo &c) {
    if (c.type.startsWith(QLatin1String("NUMBER")))
        return ValueType::Number;
    if (c.type == QLatin1String("DATE") || c.type.startsWith(QLatin1String("TIMESTAMP")))
        return ValueType::Date;
    return ValueType::Text;
}

Allowed formFields(db::Session &s, const QVariant &formId) {
    // The query starts at the form and climbs by ID_NFORM_PARENT, so a form also allows its
    // ancestors' fields. It relies on the parents making no cycle, as union all does not drop
    // forms already visited. The left join keeps a field that has no type.
    db::Query q(
        s,
        QStringLiteral("with recursive chain(id_nform, id_nform_parent) as (select ID_NFORM, "
                       "ID_NFORM_PARENT from %1 where ID_NFORM = :F union all select p.ID_NFORM, "
                       "p.ID_NFORM_PARENT from %1 p join chain c on p.ID_NFORM = "
                       "c.id_nform_parent) select upper(t.NAME), upper(f.NAME), st.CODE from "
                       "chain c join %2 f on f.ID_NFORM = c.id_nform join %3 t on t.ID_NTABLE = "
                       "f.ID_NTABLE left join %4 st on st.ID_STYPEFIELD = f.ID_STYPEFIELD")
            .arg(qualified(s, QStringLiteral("NFORM")), qualified(s, QStringLiteral("NFIELD")),
                 qualified(s, QStringLiteral("NTABLE")),
                 qualified(s, QStringLiteral("STYPEFIELD"))));
    q.bind(QStringLiteral("F"), formId);
    q.execute();
    Allowed a;
    // Tables and columns are keyed in upper case, as element() asks for them. A field without a
    // type gets 0, the same number type() gives for a field that is not there.
    while (q.next())
        a.types.insert(q.field(0).toString() + QLatin1Char('.') + q.field(1).toString(),
                       q.field(2).toInt());
    return a;
}

// The header elements of a document and an extension and the tables their codes name.
const CodeRef HeaderCodes[5] = {
    {"ID_NFORM", "NFORM", "ID_NFORM", "CODE", "формы"},
    {"ID_SPCLASS", "SPCLASS", "ID_SPCLASS", "CODE", "класса платежа"},
    {"ID_SFI", "SFI", "ID_SFI", "CODE", "валюты"},
    {"ID_SFIINPUT", "SFI", "ID_SFI", "CODE", "валюты"},
    {"ID_NKSINPUT", "NKS", "ID_NKS", "CODE", "схемы"},
};

// A reference to the array's entry, not a copy: idsByRef is keyed by address, so ids found through
// this name and through headerCode() share one map. The index must follow the entry if the array
// is reordered.
const CodeRef &FormCode = HeaderCodes[0];
const CodeRef CryptoSystemCode{"", "SCRYPTOSYS", "ID_SCRYPTOSYS", "TEXT", "криптосистемы"};
const CodeRef SignTypeCode{"", "SSIGN", "ID_SSIGN", "CODE", "типа подписи"};

const CodeRef *headerCode(const QString &element) {
    for (const CodeRef &c : HeaderCodes)
        if (element == QLatin1String(c.element))
            return &c;
    return nullptr;
}

// codeId() recognises the payment class by this address, so the index must stay on the SPCLASS
// entry.
const CodeRef &PaymentClassCode = HeaderCodes[1];

// The id of the code of the reference, each text looked up once per call. A payment sent without
// a class carries class code 0 (the sender writes no digits for it): unless a class of that code
// exists here, it is stored without one.
QVariant codeId(db::Session &s, Catalog &catalog, const CodeRef &code, Utf8 text) {
    // This map is asked with the text untrimmed and unconverted, which spares making a QString for
    // a repeated code. The reference is used again after idByCode(), which therefore must not
    // insert into idsByRef: a growing QHash may move its values.
    TextMap<QVariant> &ids = catalog.idsByRef[&code];
    if (const auto hit = ids.find(text); hit != ids.end())
        return hit->second;
    QVariant id;
    const QString all = fromUtf8(text);
    try {
        id = idByCode(s, catalog, QLatin1String(code.table), QLatin1String(code.key),
                      QLatin1String(code.code), all, QString::fromUtf8(code.what));
    } catch (const Refused &) {
        // Only a blank or "0" payment class gets past the refusal, leaving id null. Any other
        // unknown code goes on to the caller with its reason.
        const QStringView value = QStringView(all).trimmed();
        if (&code != &PaymentClassCode || (!value.isEmpty() && value != u"0"))
            throw;
    }
    // A null id is kept too, so a class code 0 that does not exist here costs one query and not
    // one per payment.
    ids.emplace(std::string(text), id);
    return id;
}

// ID_NFORM, ID_SPCLASS and the other code elements are not listed: element() accepts them through
// headerCode(). A name in neither place must be a field of the form.
const QStringList DocumentHeader = {
    QStringLiteral("NODEID"),          QStringLiteral("NODEPAYMENTID"),
    QStringLiteral("ISINF"),           QStringLiteral("DC"),
    QStringLiteral("AMOUNT"),          QStringLiteral("PAYERBANKID"),
    QStringLiteral("PAYERACCOUNT"),    QStringLiteral("RECEIVERBANKID"),
    QStringLiteral("RECEIVERACCOUNT"), QStringLiteral("VALUEDATE"),
    QStringLiteral("NUMREFERDOC"),     QStringLiteral("DATEREFERDOC"),
    QStringLiteral("NUMPACK"),         QStringLiteral("INPUTDATE"),
    QStringLiteral("PRIORITY"),        QStringLiteral("ID_STBICPAYER"),
    QStringLiteral("ID_STBICRECEIVER")};
const QStringList ExtensionHeader = {QStringLiteral("NODEID"), QStringLiteral("NODEPAYMENTID"),
                                     QStringLiteral("AMOUNT"), QStringLiteral("TEXT")};

void Collector::collect(const XNode &table, const QString &main, const QStringList &header,
                        const Allowed &allowed, Rows &rows, bool withoutNumbers) {
    // The plans are kept by the name as it came, so "Paym" and "PAYM" get separate entries with
    // the same upper-case name. A name that is refused is not stored.
    auto st = allowed.seen.find(table.name);
    if (st == allowed.seen.end()) {
        const QString upper = fromUtf8(table.name).toUpper();
        if (!isIdentifier(upper))
            throw Refused{QStringLiteral("недопустимое имя таблицы ") + fromUtf8(table.name)};
        st = allowed.seen.emplace(std::string(table.name), Allowed::Table{upper, {}, {}}).first;
    }
    Allowed::Table &known = st->second;
    const QString &t = known.name;
    auto &values = rows.of(t);
    values.reserve(values.size() + 24);
    size_t place = 0;
    for (const XNode &e : table.children()) {
        // Skipped before the place is counted, so the sender's numbers leave no gap in the
        // remembered order.
        if (withoutNumbers && (e.name == "NODEID" || e.name == "NODEPAYMENTID"))
            continue;
        if (known.order.size() <= place)
            known.order.resize(place + 1);
        auto &seen = known.order[place++];
        // The order is just a guess that saves a map lookup; the name comparison decides. If the
        // last record began NODEID, AMOUNT and this one begins with AMOUNT, place 0 misses, the
        // map is asked and place 0 now points at AMOUNT. The pointers hold because an
        // unordered_map does not move its entries when it grows.
        if (!seen || e.name != seen->first) {
            auto el = known.elements.find(e.name);
            if (el == known.elements.end())
                el = known.elements
                         .emplace(std::string(e.name), element(t, e.name, main, header, allowed))
                         .first;
            seen = &*el;
        }
        const Allowed::Element &element = seen->second;
        // A child element marks a reference to be resolved to an id. The row value keeps the
        // address of the plan's name, so the Allowed must outlive the rows.
        if (e.first) {
            values.push_back({&element.name, reference(t, element, e)});
            continue;
        }
        values.push_back(
            {&element.name, typedValue(element.column, element.type, e.text, element.hundredths,
                                       dates_, element.lastDate, &held_)});
    }
}

Allowed::Element Collector::element(const QString &t, Utf8 elementName, const QString &main,
                                    const QStringList &header, const Allowed &allowed) {
    Allowed::Element el;
    el.name = fromUtf8(elementName).toUpper();
    const QString &name = el.name;
    if (!isIdentifier(name))
        throw Refused{QStringLiteral("недопустимое имя колонки ") + fromUtf8(elementName)};
    // Code elements count in the record's own table alone; elsewhere the same name is an ordinary
    // column that the form must describe.
    el.code = t == main ? headerCode(name) : nullptr;
    el.inHeader = t == main && (header.contains(name) || el.code);
    if (!el.inHeader && !allowed.has(t, name))
        throw Refused{QStringLiteral("колонка %1.%2 не описана в форме").arg(t, name)};
    el.column = catalog_.column(t, name);
    el.type = valueType(el.column);
    // A header AMOUNT holds hundredths whatever the form says of it; any other column does so when
    // the form gives it type code 4.
    el.hundredths = (el.inHeader && name == QLatin1String("AMOUNT")) ||
                    (!el.inHeader && allowed.type(t, name) == 4);
    return el;
}

db::RowValue Collector::reference(const QString &table, const Allowed::Element &element,
                                  const XNode &e) {
    const QString &column = element.name;
    const XNode &ref = *e.first;
    if (element.code) {
        // lastCodeId tells whether a code was read at all: lastCode starts empty and would
        // otherwise match an empty text. A value that leans on held storage is not reused but made
        // again from the id.
        if (element.lastCodeId && element.lastCode == ref.text)
            return element.lastCodeValue ? *element.lastCodeValue
                                         : held_.value(*element.lastCodeId);
        // A refusal thrown here leaves the last code and its id as they were, still a matching
        // pair.
        QVariant id = codeId(s_, catalog_, *element.code, ref.text);
        element.lastCode = std::string(ref.text);
        element.lastCodeId = id;
        const db::RowValue value = held_.value(id);
        const bool own = value.kind == db::RowValue::Null || value.kind == db::RowValue::Whole ||
                         value.kind == db::RowValue::Real;
        element.lastCodeValue = own ? std::optional<db::RowValue>(value) : std::nullopt;
        return value;
    }
    // Outside the header codes the foreign key names the table and key, and the child's name is
    // the code column: a child CODE holding 840 asks for the row whose CODE is 840.
    const auto [refTable, refColumn] = catalog_.reference(table, column);
    if (refTable.isEmpty())
        throw Refused{
            QStringLiteral("колонка %1.%2 не ссылается на справочник").arg(table, column)};
    const QString refField = fromUtf8(ref.name).toUpper();
    if (!isIdentifier(refField))
        throw Refused{QStringLiteral("недопустимое имя колонки ") + fromUtf8(ref.name)};
    // Called for its refusal, the result being unused: the column must exist in the referred table
    // before its name goes into the select.
    catalog_.column(refTable, refField);
    return held_.value(idByCode(s_, catalog_, refTable, refColumn, refField, fromUtf8(ref.text),
                                refTable + QLatin1Char('.') + refField));
}
int Collector::lay(Utf8 record, std::vector<Utf8> &texts) {
    // The records of a session mostly share one layout: the one that read last first.
    for (size_t k = 0; k < laid_.size(); ++k) {
        // The search starts at the last hit and wraps round: with four layouts and the last hit at
        // 2, the order is 2, 3, 0, 1.
        const size_t n = (lastLaid_ + k) % laid_.size();
        if (laid_[n].layout.read(record, texts)) {
            lastLaid_ = n;
            return int(n);
        }
    }
    return -1;
}

int Collector::learn(Utf8 record, const XTree &tree) {
    // A few layouts at most: records of other markups go by their trees. The record's kind is
    // looked at before its markup is copied.
    if (laid_.size() >= 8)
        return -1;
    const XNode &root = tree.root();
    const XNode *data = root.child("DATA");
    const XNode *paym = data ? data->first : nullptr;
    if (root.name != "DATAREC" || root.child("ERROR") || root.child("ERRORMESSAGE") || !paym ||
        paym->name != "PAYM" || paym->next)
        return -1;
    // child() gives the first DATA, so a second one has to be looked for here.
    for (const XNode &e : root.children())
        if (&e != data && e.name == "DATA")
            return -1;
    std::vector<const XNode *> leaves;
    std::optional<Layout> layout = Layout::of(record, tree, leaves);
    if (!layout)
        return -1;
    // A leaf's position among the leaves is the index of its text in what Layout::read() fills in.
    const auto textOf = [&](const XNode *leaf) {
        return int(std::find(leaves.begin(), leaves.end(), leaf) - leaves.begin());
    };
    LaidDocument d;
    d.layout = std::move(*layout);
    for (const XNode &e : paym->children()) {
        // A reference may hold texts but no deeper elements, as a laid value is described by one
        // child name and one text.
        for (const XNode &c : e.children())
            if (c.first)
                return -1;
        // The names are copied because the tree views the record's bytes, which the layout
        // outlives. An empty refName marks a plain text. Of a reference with several children the
        // first counts, as in collect().
        d.values.push_back({textOf(e.first ? e.first : &e), std::string(e.name),
                            e.first ? std::string(e.first->name) : std::string()});
    }
    for (const auto &[name, at] :
         {std::pair{Utf8("NODEID"), &d.nodeId}, std::pair{Utf8("NODEPAYMENTID"), &d.paymentId}}) {
        const XNode *e = paym->child(name);
        if (e && e->first)
            return -1;
        *at = e ? textOf(e) : -1;
    }
    const XNode *form = paym->child("ID_NFORM");
    d.formCode = form && form->first ? textOf(form->first) : -1;
    // An index into laid_ stays good, as layouts are added and not removed, but a reference got
    // from laid() may dangle after this line.
    laid_.push_back(std::move(d));
    return int(laid_.size() - 1);
}

bool Collector::plan(LaidDocument &d, const Allowed &allowed) {
    // The form is known by its address, so the Allowed must stay in place while layouts point at
    // its plans.
    if (d.allowed == &allowed)
        return true;
    // The plans of the form's elements, once a record of the form has made them.
    const auto table = allowed.seen.find(Utf8("PAYM"));
    if (table == allowed.seen.end())
        return false;
    // All names are checked before a pointer is changed, so a failure leaves the plans of the
    // former form whole.
    for (const LaidDocument::Value &v : d.values)
        if (!table->second.elements.contains(v.name))
            return false;
    for (LaidDocument::Value &v : d.values)
        v.element = &table->second.elements.find(v.name)->second;
    d.allowed = &allowed;
    d.table = &table->second;
    return true;
}

db::RowValue Collector::reference(const QString &table, const LaidDocument::Value &v, Utf8 text) {
    // Two nodes on the stack stand in for the tree, so that laid records resolve codes and reuse
    // the last one by the same path as collect().
    XNode ref, e;
    ref.name = v.refName;
    ref.text = text;
    e.name = v.name;
    e.first = &ref;
    return reference(table, *v.element, e);
}

bool Collector::collectLaid(int layout, const std::vector<Utf8> &texts, const Allowed &allowed,
                            Rows &rows) {
    LaidDocument &d = laid_[size_t(layout)];
    // Tested before the rows are touched, so that on false the caller can still read the record by
    // its tree through collect().
    if (!plan(d, allowed))
        return false;
    const QString &t = d.table->name;
    auto &values = rows.of(t);
    values.reserve(values.size() + d.values.size());
    for (const LaidDocument::Value &v : d.values) {
        const Allowed::Element &element = *v.element;
        // The texts must be those lay() filled for this same layout, as the index is not checked.
        const Utf8 text = texts[size_t(v.text)];
        if (!v.refName.empty()) {
            values.push_back({&element.name, reference(t, v, text)});
            continue;
        }
        values.push_back(
            {&element.name, typedValue(element.column, element.type, text, element.hundredths,
                                       dates_, element.lastDate, &held_)});
    }
    return true;
}

bool Collector::lineLaid(int layout, const std::vector<Utf8> &texts, const Allowed &allowed,
                         const QVector<db::CopyColumn> &columns, db::CopyText &line) {
    LaidDocument &d = laid_[size_t(layout)];
    // The key's column comes on top of the values: three values need at least four columns, and
    // the walk below starts at the second.
    if (!plan(d, allowed) || columns.size() <= qsizetype(d.values.size()))
        return false;
    bool whole = true;
    const db::CopyColumn *column = columns.constData() + 1;
    // Every value is read, so that a record is refused as collectLaid() refuses it.
    for (const LaidDocument::Value &v : d.values) {
        const Allowed::Element &element = *v.element;
        const Utf8 text = texts[size_t(v.text)];
        // The call stands left of && so that it runs even after an earlier value has made whole
        // false. Reversed, the short circuit would skip the value, its refusal and the step to the
        // next column.
        if (!v.refName.empty())
            whole =
                line.value(reference(d.table->name, v, text), *column++, true, element.copyDate) &&
                whole;
        else
            whole = copyValue(line, *column++, element, text, dates_) && whole;
    }
    return whole;
}
} // namespace server::recv
