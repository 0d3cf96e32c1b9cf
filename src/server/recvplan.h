// The per-form plan of a receive: what the dictionary says of the tables a record names, the
// fields a form allows, and what each element of a form's records was found to be (its column,
// the type its values are read as, the code reference it names), kept for the records after.
#pragma once

#include "recvparse.h"

#include "db/copytext.h"
#include "db/dictionary.h"
#include "db/insertbatch.h"

#include <QHash>
#include <QPair>
#include <QStringList>
#include <QVariant>

namespace db {
class Session;
}

namespace server::recv {

class Held;
struct Rows;

// A plain name: a Latin letter or underscore, then letters, digits, '_', '$' or '#'.
bool isIdentifier(QStringView name);

// What the receive functions read of the dictionary, once per call.
class Catalog {
public:
    explicit Catalog(db::Session &s) : dict_(s) {}

    const db::ColumnInfo &column(const QString &table, const QString &name) {
        auto it = columns_.find(table);
        if (it == columns_.end()) {
            QHash<QString, db::ColumnInfo> cols;
            for (const db::ColumnInfo &c : dict_.columns(table))
                cols.insert(c.name, c);
            it = columns_.insert(table, cols);
        }
        const auto c = it->constFind(name.toUpper());
        if (c == it->constEnd())
            throw Refused{QStringLiteral("неизвестная колонка %1.%2").arg(table, name)};
        return *c;
    }
    QString key(const QString &table) {
        auto it = keys_.constFind(table);
        if (it == keys_.constEnd())
            it = keys_.insert(table, dict_.primaryKey(table).value(0));
        if (it->isEmpty())
            throw Refused{QStringLiteral("у таблицы %1 нет первичного ключа").arg(table)};
        return *it;
    }
    // The table and column the column refers to by a foreign key; empty when none.
    QPair<QString, QString> reference(const QString &table, const QString &column) {
        for (const db::ForeignKey &k : dict_.foreignKeys(table))
            if (k.columns.size() == 1 &&
                k.columns.first().compare(column, Qt::CaseInsensitive) == 0)
                return {k.refTable, k.refColumns.value(0)};
        return {};
    }

    // Ids already found by code during this call.
    QHash<QString, QVariant> ids;
    // The same, per code reference (its address) by the code's text as it came.
    QHash<const void *, TextMap<QVariant>> idsByRef;

private:
    db::Dictionary dict_;
    QHash<QString, QHash<QString, db::ColumnInfo>> columns_;
    QHash<QString, QString> keys_;
};

// The id of the row of the table whose column holds the value (bound by the column's type);
// refused when none.
QVariant idByCode(db::Session &s, Catalog &catalog, const QString &table, const QString &keyColumn,
                  const QString &codeColumn, const QString &code, const QString &what);

// What a column's values are read as.
enum class ValueType { Number, Date, Text };
ValueType valueType(const db::ColumnInfo &c);

// A code reference: the element, the table its code names, the table's key and code columns,
// and what the code is called in a refusal.
struct CodeRef {
    const char *element, *table, *key, *code, *what;
};

// One field a received document or extension may carry: its table, column and type code.
struct Allowed {
    QHash<QString, int> types; // "TABLE.COLUMN" -> STYPEFIELD.CODE
    // What the elements of a record of the form, by their names as they come, were found to
    // be during one call (always for the same main table and header).
    struct Element {
        QString name; // upper case
        db::ColumnInfo column;
        ValueType type = ValueType::Text;
        bool inHeader = false, hundredths = false;
        const CodeRef *code = nullptr; // the reference a header element's code names
        mutable const Dates::Read *lastDate = nullptr; // the date its text gave last
        // The code its reference carried last and the id found for it.
        mutable std::string lastCode;
        mutable std::optional<QVariant> lastCodeId;
        // Its value for a row while it holds nothing that the rows' held values keep (a whole
        // number, a real, NULL): made once for the rows that repeat the code.
        mutable std::optional<db::RowValue> lastCodeValue;
        mutable db::CopyDate copyDate; // the date-time its COPY text was written for last
    };
    struct Table {
        QString name; // upper case
        TextMap<Element> elements;
        // The elements met at each place of the table's element in the record read last: the
        // records of a form mostly carry the same elements in the same order.
        std::vector<const std::pair<const std::string, Element> *> order;
    };
    mutable TextMap<Table> seen;
    bool has(const QString &table, const QString &column) const {
        return types.contains(table + QLatin1Char('.') + column);
    }
    int type(const QString &table, const QString &column) const {
        return types.value(table + QLatin1Char('.') + column);
    }
};

// The fields of the form and its parents.
Allowed formFields(db::Session &s, const QVariant &formId);

// The header elements of a document and an extension and the tables their codes name.
extern const CodeRef HeaderCodes[5];
extern const CodeRef &FormCode;
extern const CodeRef &PaymentClassCode;
extern const CodeRef CryptoSystemCode;
extern const CodeRef SignTypeCode;
const CodeRef *headerCode(const QString &element);

// The id of the code of the reference, each text looked up once per call. A payment sent without
// a class carries class code 0 (the sender writes no digits for it): unless a class of that code
// exists here, it is stored without one.
QVariant codeId(db::Session &s, Catalog &catalog, const CodeRef &code, Utf8 text);

// The elements of a document's and an extension's header.
extern const QStringList DocumentHeader;
extern const QStringList ExtensionHeader;

// A document record's layout (the markup of one read before) and what its texts are: the sender's
// numbers, the form's code, and the elements of its PAYM, whose plans are those of the form a
// record of the layout named last. Only a record of the plain kind has one: DATAREC with one DATA
// that holds one PAYM, no ERROR or ERRORMESSAGE beside it, and elements in PAYM that hold a text
// or a code reference's texts.
struct LaidDocument {
    Layout layout;
    int nodeId = -1, paymentId = -1, formCode = -1; // their texts, -1 when the record has none
    struct Value {
        int text = 0;                              // its text, or its reference's
        std::string name;                          // the element's name as it comes
        std::string refName;                       // a reference's child element, empty for a text
        const Allowed::Element *element = nullptr; // its plan in the form below
    };
    std::vector<Value> values;        // the elements of PAYM in order
    const Allowed *allowed = nullptr; // the form of the plans, null until known
    const Allowed::Table *table = nullptr;
    Utf8 text(const std::vector<Utf8> &texts, int n) const {
        return n < 0 ? Utf8() : texts[size_t(n)];
    }
};

// The values of the elements of a record's tables read by the plan of its form into rows.
class Collector {
public:
    Collector(db::Session &s, Catalog &catalog, Held &held)
        : s_(s), catalog_(catalog), held_(held) {}

    // The values of the elements of one table element into rows; main is the record's own
    // table (header elements allowed there). Without the sender's numbers when withoutNumbers.
    void collect(const XNode &table, const QString &main, const QStringList &header,
                 const Allowed &allowed, Rows &rows, bool withoutNumbers = false);

    // The document layout that reads the record, its texts into texts; -1 when none does.
    int lay(Utf8 record, std::vector<Utf8> &texts);
    // A layout made of a document record the plain form read into the tree, for the records after
    // it; -1 when the record is not of the plain kind.
    int learn(Utf8 record, const XTree &tree);
    const LaidDocument &laid(int layout) const { return laid_[size_t(layout)]; }
    // The values of a document record of the layout into rows, as collect() reads them from its
    // tree; false, with nothing read, while no record of the form has gone by collect() yet.
    bool collectLaid(int layout, const std::vector<Utf8> &texts, const Allowed &allowed,
                     Rows &rows);
    // The same values written as COPY text after the row's key, each after a tab, for columns
    // read as columns (the key's first, then the values' in order); false when the plans are not
    // known yet or a column would read a text otherwise than its bound value (the line is then
    // not whole). Refused as collectLaid() refuses.
    bool lineLaid(int layout, const std::vector<Utf8> &texts, const Allowed &allowed,
                  const QVector<db::CopyColumn> &columns, db::CopyText &line);

private:
    // What an element of the table is: its column, whether it is a header element and whether
    // it holds hundredths; refused when the name is not a column the form describes.
    Allowed::Element element(const QString &t, Utf8 elementName, const QString &main,
                             const QStringList &header, const Allowed &allowed);
    // The id an element with a child names: a header code's, else the code of the table its
    // column refers to.
    db::RowValue reference(const QString &table, const Allowed::Element &element, const XNode &e);
    // The same for a laid document's value that names a code by its reference's text.
    db::RowValue reference(const QString &table, const LaidDocument::Value &v, Utf8 text);
    // The plans of the layout's elements in the form: false while no record of it made them.
    bool plan(LaidDocument &d, const Allowed &allowed);

    db::Session &s_;
    Catalog &catalog_;
    Held &held_;
    Dates dates_;
    std::vector<LaidDocument> laid_;
    size_t lastLaid_ = 0;
};

} // namespace server::recv
