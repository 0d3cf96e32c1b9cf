// The receive side of QVT_GATE: received gate-buffer rows of old-format nodes turned into
// documents, extensions with their signatures, and receipts that move the sent documents. The
// record's bytes are read by recvparse, odd input by recvodd, its elements by its form's plan
// (recvplan) and its rows written by recvcopy.
#include "recvcopy.h"
#include "server.h"
#include "serverutil.h"

#include "db/dberror.h"
#include "db/dialect.h"
#include "db/packages.h"
#include "db/query.h"
#include "db/session.h"
#include "exchange/exchange.h"

#include <QDateTime>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <charconv>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace server {

using detail::integerArg;
using detail::qualified;

namespace {

using namespace recv;

// The values of a row by their columns' names, as the QVariants they stand for.
using NamedValues = QList<QPair<QString, QVariant>>;
NamedValues namedValues(const RowEntries &rowValues) {
    NamedValues values;
    for (const auto &[name, value] : rowValues)
        values.append({*name, db::toVariant(value)});
    return values;
}

// Whether the table holds a row of the document (ID_PAYM) with exactly these column values.
bool sameRow(db::Session &s, const QString &table, qint64 paym, const NamedValues &values) {
    QStringList same{QStringLiteral("x.ID_PAYM = :P")};
    for (const auto &[name, value] : values)
        same << (value.isNull() ? QStringLiteral("x.%1 is null").arg(name)
                                : QStringLiteral("x.%1 = :%1").arg(name));
    db::Query q(s, QStringLiteral("select count(*) from %1 x where %2")
                       .arg(qualified(s, table), same.join(QStringLiteral(" and "))));
    q.bind(QStringLiteral("P"), paym);
    for (const auto &[name, value] : values)
        if (!value.isNull())
            q.bind(name, value);
    q.execute();
    return q.next() && q.field(0).toLongLong() > 0;
}
bool sameRow(db::Session &s, const QString &table, qint64 paym, const RowEntries &rowValues) {
    return sameRow(s, table, paym, namedValues(rowValues));
}

// The reception rule of a letter: class code, states and the signature type to check.
struct Rule {
    bool found = false;
    QVariant from, took, tofoo;
    QVariant check;    // the signature type a document must carry, null when none
    QString checkText; // its text (its code when it has none)
    QString tofooText; // the text of the state on failure (its code when it has none)
};

// The text of a catalogue row, or its code when it has none.
QString textOrCode(const QVariant &text, const QVariant &code) {
    const QString t = text.toString().trimmed();
    return t.isEmpty() ? code.toString() : t;
}

Rule ruleOf(db::Session &s, const QString &letter) {
    db::Query q(s, QStringLiteral("select r.ID_SSTATE_FROM, r.ID_SSTATE_TOOK, r.ID_SSTATE_TOFOO, "
                                  "r.ID_SSIGN_CHECK, g.TEXT, g.CODE, f.TEXT, f.CODE from %1 r "
                                  "left join %2 g on g.ID_SSIGN = r.ID_SSIGN_CHECK "
                                  "left join %3 f on f.ID_SSTATE = r.ID_SSTATE_TOFOO "
                                  "where r.LETTER = :L order by r.ID_NREC")
                       .arg(qualified(s, QStringLiteral("NREC")),
                            qualified(s, QStringLiteral("SSIGN")),
                            qualified(s, QStringLiteral("SSTATE"))));
    q.bind(QStringLiteral("L"), letter);
    q.execute();
    Rule r;
    if (q.next()) {
        r.found = true;
        r.from = q.field(0);
        r.took = q.field(1);
        r.tofoo = q.field(2);
        r.check = q.field(3);
        r.checkText = textOrCode(q.field(4), q.field(5));
        r.tofooText = textOrCode(q.field(6), q.field(7));
    }
    return r;
}

// A text of the query's row as field(i).toString() gives it, its UTF-8 decoded without a QVariant
// (v: the field as plainField(i) read it).
QString textOf(const db::Query &q, int i, const db::PlainValue &v) {
    return v.kind == db::PlainValue::Utf8 ? QString::fromUtf8(v.utf8, v.bytes)
                                          : q.field(i).toString();
}
QString textOf(const db::Query &q, int i) {
    return textOf(q, i, q.plainField(i));
}

// The same as UTF-8, the bytes as the database holds them.
QByteArray utf8Of(const db::Query &q, int i, const db::PlainValue &v) {
    return v.kind == db::PlainValue::Utf8 ? QByteArray(v.utf8, v.bytes)
                                          : q.field(i).toString().toUtf8();
}

// A whole number of the query's row as field(i).toLongLong() gives it.
qint64 wholeOf(const db::Query &q, int i, const db::PlainValue &v) {
    return v.kind == db::PlainValue::Whole ? v.whole : q.field(i).toLongLong();
}
qint64 wholeOf(const db::Query &q, int i) {
    return wholeOf(q, i, q.plainField(i));
}

class Receiver {
public:
    explicit Receiver(db::Session &s) : s_(s), catalog_(s) {}

    // The values of the elements of one table element into rows (Collector::collect()).
    void collect(const XNode &table, const QString &main, const QStringList &header,
                 const Allowed &allowed, Rows &rows, bool withoutNumbers = false) {
        collector_.collect(table, main, header, allowed, rows, withoutNumbers);
    }
    // Where a main row went: its batch and the place of its key among the batch's values.
    using Place = RowWriter::Place;
    // Queues the main row under the id and the other tables' rows keyed by it.
    Place insert(const QString &main, const QString &mainKey, qint64 id, Rows &rows,
                 const RowEntries &extra) {
        return writer_.insert(main, mainKey, id, rows, extra);
    }
    // The values of a document record of the layout written as the COPY text of its main row,
    // once a record of the layout was queued by its values into a batch whose rows now go by
    // COPY; false otherwise, or when a value would not go by COPY as its bound value. Refused as
    // Collector::collectLaid() refuses.
    bool lineLaid(int layout, const std::vector<Utf8> &texts, const Allowed &allowed) {
        const size_t batch =
            size_t(layout) < laidBatch_.size() ? laidBatch_[size_t(layout)] : SIZE_MAX;
        const QVector<db::CopyColumn> *columns =
            batch == SIZE_MAX ? nullptr : writer_.copyColumns(batch);
        if (!columns || columns->size() != qsizetype(collector_.laid(layout).values.size()) + 3)
            return false;
        line_.truncate(0);
        return collector_.lineLaid(layout, texts, allowed, *columns, line_);
    }
    // Queues the main row of the document whose values lineLaid() wrote, with its state and the
    // moment of the call after them.
    Place insertLine(int layout, qint64 id, const QVariant &state) {
        const size_t batch = laidBatch_[size_t(layout)];
        const QVector<db::CopyColumn> &columns = *writer_.copyColumns(batch);
        if (!line_.value(state, columns.at(columns.size() - 2), true, memos.state) ||
            !line_.keptDateTime(now, columns.last(), true, memos.now))
            return {SIZE_MAX, 0, false};
        return writer_.insertLine(batch, id, line_);
    }
    // The main batch a record of the layout was queued into by its values.
    void laidInto(int layout, size_t batch) {
        if (laidBatch_.size() <= size_t(layout))
            laidBatch_.resize(size_t(layout) + 1, SIZE_MAX);
        laidBatch_[size_t(layout)] = batch;
    }
    // The queue of rows of a table other than the records' own, of these columns.
    std::vector<db::RowValue> &queue(const QString &table, const QStringList &columns) {
        return writer_.queue(table, columns);
    }
    // The lines of COPY text the same rows go as while they go by COPY (RowWriter::line()).
    db::CopyText *line(const QString &table, const QStringList &columns,
                       const QVector<db::CopyColumn> *&copyColumns) {
        return writer_.line(table, columns, copyColumns);
    }
    void lineQueued() { writer_.lineQueued(); }
    std::vector<db::RowValue> &lastQueue() { return writer_.lastQueue(); }
    // The texts of the values of rows written as COPY text that repeat from row to row.
    struct LineMemos {
        db::CopyDate state, now, other;
    } memos;

    // Writes the queued rows: per batch multi-row inserts of 2^k rows, each statement prepared
    // once per call, or a COPY. With ahead the answer of each COPY is read only by the next
    // statement, the last one's by the caller's next (InsertBatch::flushAhead()).
    void flush(bool ahead = false) {
        writer_.flush(ahead);
        if (known_)
            for (auto it = made_.cbegin(); it != made_.cend(); ++it)
                known_->insert(it.key(), it->id);
        made_.clear();
    }
    // Forgets the queued rows and the keys drawn: their savepoint went back.
    void drop() {
        writer_.drop();
        made_.clear();
        keys_.clear();
        known_.reset();
        notes.clear();
    }

    Catalog &catalog() { return catalog_; }
    Collector &collector() { return collector_; }
    // The rows of the document being converted, kept from one to the next.
    Rows &rows() { return rows_; }
    // What the rows queued view, until they are written or dropped.
    Held &held() { return writer_.held(); }
    // The next key of the table from its sequence, drawn in blocks of the rows left in the
    // savepoint being converted (on SQLite inside it, so that a rollback takes the draw back).
    qint64 key(const QString &table) {
        Keys *found = nullptr;
        for (auto &[name, keys] : keys_)
            if (sameText(name, table)) {
                found = &keys;
                break;
            }
        if (!found)
            found = &keys_.emplace_back(table, Keys{}).second;
        Keys &k = *found;
        if (k.next >= k.values.size()) {
            k.values = s_.dialect().nextSequenceValues(s_, QStringLiteral("SEQUENCE_") + table,
                                                       int(qMax<qsizetype>(rowsLeft, 1)));
            k.next = 0;
        }
        return k.values.at(k.next++);
    }
    // The rows left to convert in the current savepoint, the row being converted included.
    qsizetype rowsLeft = 1;
    // The rows the savepoint writes together from the row being converted on (1: one at a time):
    // a table's rows go by COPY from its first row when they fill a block of INSERTs.
    void expectRows(qsizetype rows) { writer_.expected = rows; }
    // The statement of that text, prepared once per call and reused row after row.
    db::Query &stmt(const QString &sql) {
        std::unique_ptr<db::Query> &q = statements_[sql];
        if (!q)
            q = std::make_unique<db::Query>(s_, sql);
        q->clearBinds();
        return *q;
    }
    // The reception rule of a letter, read once per call.
    // The rows mostly share their letter: the one read last is looked at first.
    const Rule &rule(const QString &letter) {
        if (lastRule_ && sameText(lastRule_->first, letter))
            return lastRule_->second;
        auto it = rules_.find(letter);
        if (it == rules_.end())
            it = rules_.emplace(letter, ruleOf(s_, letter)).first;
        lastRule_ = &*it;
        return it->second;
    }
    // The moment the rows of this call are made at.
    const QDateTime now = detail::nowSeconds();
    // The fields of the form whose code a record names, by the code's text as it came: the
    // plan of the form read last is looked at first, the records of a session mostly share it.
    const Allowed &form(Utf8 code) {
        if (lastForm_ && lastForm_->first == code)
            return *lastForm_->second;
        const QVariant formId = codeId(s_, catalog_, FormCode, code);
        const qint64 id = formId.toLongLong();
        auto it = fields_.find(id);
        if (it == fields_.end())
            it = fields_.emplace(id, formFields(s_, formId)).first;
        auto known = formsByCode_.insert_or_assign(std::string(code), &it->second).first;
        lastForm_ = &*known;
        return it->second;
    }

    // The document made from the sender's numbers, or 0: those made since the last flush, then
    // those known() gave, else the database.
    template <typename Text> qint64 documentOf(Text nodeId, Text paymentId) {
        return documentOf({senderNumber(nodeId), senderNumber(paymentId)});
    }
    // The same by the numbers read.
    using NodeNumber = QPair<qint64, qint64>;
    qint64 documentOf(const NodeNumber &key) {
        if (const auto m = made_.constFind(key); m != made_.constEnd())
            return m->id;
        if (known_)
            return known_->value(key);
        db::Query &q = stmt(QStringLiteral("select min(ID_PAYM) from %1 where NODEID = :N and "
                                           "NODEPAYMENTID = :P")
                                .arg(qualified(s_, QStringLiteral("PAYM"))));
        q.bind(QStringLiteral("N"), key.first);
        q.bind(QStringLiteral("P"), key.second);
        q.execute();
        return q.next() ? q.field(0).toLongLong() : 0;
    }
    // A document made under the sender's numbers, before it reaches the database: its main
    // row queued at the place, the first count of its values those the record gave.
    void made(const NodeNumber &key, qint64 id, Place place, qsizetype count) {
        if (made_.isEmpty())
            made_.reserve(rowsLeft);
        made_.insert(key, Made{id, place, count});
    }
    // Whether the document of the sender's numbers holds these values in its main row: one made
    // in this call is compared as it was queued, as the QVariants its values stand for compare,
    // one of the database there.
    bool sameDocument(const NodeNumber &key, qint64 id, const RowEntries &values) {
        const auto m = made_.constFind(key);
        if (m != made_.constEnd() && m->place.line) {
            // Queued as COPY text: compared once written (the values they view go then).
            const NamedValues named = namedValues(values);
            flush();
            return sameRow(s_, QStringLiteral("PAYM"), id, named);
        }
        if (m == made_.constEnd())
            return sameRow(s_, QStringLiteral("PAYM"), id, values);
        if (m->count != qsizetype(values.size()))
            return false;
        const RowWriter::Batch &b = writer_.batch(m->place.batch);
        for (qsizetype i = 0; i < m->count; ++i)
            if (b.columns.at(1 + i) != *values[size_t(i)].first ||
                db::toVariant(b.values[m->place.at + 1 + size_t(i)]) !=
                    db::toVariant(values[size_t(i)].second))
                return false;
        return true;
    }
    // The code of a node by its id, read once per call.
    QString nodeCode(qint64 idNode) {
        auto it = nodeCodes_.find(idNode);
        if (it == nodeCodes_.end()) {
            db::Query &q = stmt(QStringLiteral("select CODE from %1 where ID_NODE = :N")
                                    .arg(qualified(s_, QStringLiteral("NODE"))));
            q.bind(QStringLiteral("N"), idNode);
            q.execute();
            it = nodeCodes_.insert(idNode, q.next() ? q.field(0).toString().trimmed()
                                                    : QString::number(idNode));
        }
        return *it;
    }
    // Whether the node (its id) may carry documents numbered by the installation nodeId: its
    // own, and those of a counterparty of the correspondent network reached through it.
    bool mayCarry(qint64 idNode, Utf8 nodeId) {
        // The rows mostly come from one node for one installation: the answer given last first.
        if (lastCarry_.known && lastCarry_.node == idNode && lastCarry_.text == nodeId)
            return lastCarry_.may;
        const bool may = carries(idNode, nodeId);
        lastCarry_ = {true, idNode, std::string(nodeId), may};
        return may;
    }
    bool carries(qint64 idNode, Utf8 nodeId) {
        const std::optional<qint64> number = wholeNumber(nodeId);
        if (!number)
            return false;
        const qint64 installation = *number;
        const NodeNumber key{idNode, installation};
        auto it = carries_.find(key);
        if (it == carries_.end()) {
            db::Query &q = stmt(
                QStringLiteral("select count(*) from %1 n where n.ID_NODE = :N and (n.CODE = :I "
                               "or exists (select 1 from %2 k where k.ID_NODE = n.ID_NODE and "
                               "k.CODE = :K))")
                    .arg(qualified(s_, QStringLiteral("NODE")),
                         qualified(s_, QStringLiteral("NKORR"))));
            q.bind(QStringLiteral("N"), idNode);
            q.bind(QStringLiteral("I"), installation);
            q.bind(QStringLiteral("K"), installation);
            q.execute();
            it = carries_.insert(key, q.next() && q.field(0).toLongLong() > 0);
        }
        return *it;
    }
    // The numbers (NODEID, NODEPAYMENTID) of the documents set aside from each session of a
    // node (ID_NODE, SEANS), read once per session.
    QHash<QPair<qint64, qint64>, QSet<QPair<qint64, qint64>>> setAside;
    // Lines for the report besides the refusals: repeats dropped. They go with their rows'
    // savepoint.
    QStringList notes;
    // Reads at once the documents of these sender's numbers that the database holds; until
    // forget(), documentOf() answers from them for every number.
    void known(const std::vector<std::pair<Utf8, Utf8>> &numbers) {
        known_.emplace();
        QList<NodeNumber> pairs;
        pairs.reserve(qsizetype(numbers.size()));
        for (const auto &[node, payment] : numbers)
            pairs << NodeNumber{senderNumber(node), senderNumber(payment)};
        if (pairs.isEmpty())
            return;
        // The numbers of one node close together, as a session carries them: every document of
        // their range, by one statement.
        const qint64 node = pairs.first().first;
        qint64 low = pairs.first().second, high = low;
        bool oneNode = true;
        for (const NodeNumber &p : std::as_const(pairs)) {
            oneNode = oneNode && p.first == node;
            low = qMin(low, p.second);
            high = qMax(high, p.second);
        }
        if (oneNode && quint64(high) - quint64(low) < 4 * quint64(pairs.size())) {
            db::Query &q = stmt(
                QStringLiteral("select cast(NODEPAYMENTID as bigint), cast(min(ID_PAYM) as bigint) "
                               "from %1 where NODEID = :N and NODEPAYMENTID >= :LO and "
                               "NODEPAYMENTID <= :HI group by NODEPAYMENTID")
                    .arg(qualified(s_, QStringLiteral("PAYM"))));
            q.setReadWhole(true);
            q.bind(QStringLiteral("N"), node);
            q.bind(QStringLiteral("LO"), low);
            q.bind(QStringLiteral("HI"), high);
            q.execute();
            db::PlainValue f[2];
            while (q.next() && q.plainRow(f, 2))
                known_->insert({node, wholeOf(q, 0, f[0])}, wholeOf(q, 1, f[1]));
            return;
        }
        // Else the pairs joined to the index of the sender's numbers, a list at a time.
        std::sort(pairs.begin(), pairs.end());
        pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
        if (!knownQuery_) {
            QString values;
            for (qsizetype i = 0; i < ListWidth; ++i)
                values += (i ? QStringLiteral(",(:N") : QStringLiteral("(:N")) +
                          QString::number(i) + QStringLiteral(",:P") + QString::number(i) +
                          QLatin1Char(')');
            knownQuery_ = std::make_unique<db::Query>(
                s_, QStringLiteral("select p.NODEID, p.NODEPAYMENTID, min(p.ID_PAYM) from (values "
                                   "%2) v join %1 p on p.NODEID = v.column1 and p.NODEPAYMENTID "
                                   "= v.column2 group by p.NODEID, p.NODEPAYMENTID")
                        .arg(qualified(s_, QStringLiteral("PAYM")), values));
            knownQuery_->setReadWhole(true);
        }
        for (qsizetype at = 0; at < pairs.size(); at += ListWidth) {
            const qsizetype n = qMin(ListWidth, pairs.size() - at);
            QVector<QVariant> values;
            values.reserve(2 * ListWidth);
            for (qsizetype i = 0; i < ListWidth; ++i) {
                const NodeNumber &p = pairs.at(at + qMin(i, n - 1));
                values << p.first << p.second;
            }
            db::Query &q = *knownQuery_;
            q.bindInOrder(values);
            q.execute();
            while (q.next())
                known_->insert({q.field(0).toLongLong(), q.field(1).toLongLong()},
                               q.field(2).toLongLong());
        }
    }
    // Deletes the converted rows, a block's worth by one statement.
    void deleteRows(const QList<qint64> &ids) {
        if (ids.isEmpty())
            return;
        if (!deleteQuery_)
            deleteQuery_ = std::make_unique<db::Query>(
                s_, QStringLiteral("delete from %1 where %2")
                        .arg(qualified(s_, QStringLiteral("GBUF")),
                             s_.dialect().inNumberList(QStringLiteral("ID_GBUF"),
                                                       QStringLiteral("K"))));
        // The keys as one text, "1,2,3": one bind for the list.
        QByteArray list(ids.size() * 21, Qt::Uninitialized);
        char *at = list.data();
        for (const qint64 id : ids) {
            if (at != list.data())
                *at++ = ',';
            at = std::to_chars(at, list.data() + list.size(), id).ptr;
        }
        deleteQuery_->bind(QStringLiteral("K"),
                           QString::fromLatin1(list.constData(), at - list.constData()));
        deleteQuery_->execute();
    }
    void forget() { known_.reset(); }

private:
    // The binds of a statement over a list of keys or numbers: a shorter list repeats its last.
    static constexpr qsizetype ListWidth = 256;

    db::Session &s_;
    Catalog catalog_;
    RowWriter writer_{s_, catalog_};
    Collector collector_{s_, catalog_, writer_.held()};
    std::unordered_map<qint64, Allowed> fields_;
    TextMap<const Allowed *> formsByCode_;
    const std::pair<const std::string, const Allowed *> *lastForm_ = nullptr;
    std::unordered_map<QString, std::unique_ptr<db::Query>> statements_;
    struct Made {
        qint64 id = 0;
        Place place;
        qsizetype count = 0;
    };
    QHash<NodeNumber, Made> made_;
    Rows rows_;
    std::vector<size_t> laidBatch_; // per layout
    db::CopyText line_;
    QHash<qint64, QString> nodeCodes_;
    QHash<NodeNumber, bool> carries_;
    struct {
        bool known = false;
        qint64 node = 0;
        std::string text;
        bool may = false;
    } lastCarry_;
    std::optional<QHash<NodeNumber, qint64>> known_;
    std::unique_ptr<db::Query> knownQuery_, deleteQuery_;
    std::unordered_map<QString, Rule> rules_;
    const std::pair<const QString, Rule> *lastRule_ = nullptr;
    struct Keys {
        QList<qint64> values;
        qsizetype next = 0;
    };
    std::vector<std::pair<QString, Keys>> keys_; // by table: a few, mostly named by one text
};

const QString OldFormatRows =
    QStringLiteral("from %1 g join %2 n on n.ID_NODE = g.ID_NODE where g.IO = 2 and "
                   "coalesce(n.VERSION, ' ') < '2'");

// The same rows within a key range: the unary pluses leave the key the only column an index can
// find them by, so that a block is read from the key's index rather than by walking every
// received row of the node through the node's index, block after block.
const QString OldFormatBlock =
    QStringLiteral("from %1 g join %2 n on n.ID_NODE = +g.ID_NODE where +g.IO = 2 and "
                   "coalesce(n.VERSION, ' ') < '2'");

struct GbufRow {
    qint64 id = 0;
    qint64 node = 0;  // ID_NODE of the node the row came from
    qint64 seans = 0; // the session it came in
    QString typ;
    QByteArray xml; // UTF-8
    QString head1, head2;
    QByteArray sign1, sign2;
    QByteArray file;
    // The XML read ahead for its block: parsed says it was read, tree holds it when it parsed
    // into one; a record of a layout read before is read by it instead (its texts in texts).
    bool parsed = false;
    std::optional<XTree> tree;
    int layout = -1;
    std::vector<Utf8> texts;
};

// The root element of the row's XML; refused when it does not parse.
const XNode &rootOf(const GbufRow &row, XTree &local) {
    if (row.parsed && row.layout < 0) {
        if (!row.tree)
            throw Refused{QStringLiteral("ошибка разбора XML")};
        return row.tree->root();
    }
    if (!parseXml(row.xml, local))
        throw Refused{QStringLiteral("ошибка разбора XML")};
    return local.root();
}

// The keys of the received rows of the kind, in order.
QList<qint64> receivedKeys(db::Session &s, int kind) {
    db::Query q(s, QStringLiteral("select cast(g.ID_GBUF as bigint) ") +
                       OldFormatRows.arg(qualified(s, QStringLiteral("GBUF")),
                                         qualified(s, QStringLiteral("NODE"))) +
                       QStringLiteral(" and g.KIND = :K order by g.ID_GBUF"));
    q.setReadWhole(true);
    q.bind(QStringLiteral("K"), kind);
    q.execute();
    QList<qint64> keys;
    db::PlainValue key;
    while (q.next() && q.plainRow(&key, 1))
        keys << wholeOf(q, 0, key);
    return keys;
}

// The received rows of the kind whose keys lie between low and high (count keys): a block's worth
// read at a time, so that the texts of only one block are held. The keys and numbers come as whole
// numbers (PostgreSQL's NUMBER columns would otherwise come as decimals, read through a QVariant).
QList<GbufRow> receivedRows(Receiver &r, db::Session &s, int kind, qint64 low, qint64 high,
                            qsizetype count) {
    db::Query &q =
        r.stmt(QStringLiteral("select cast(g.ID_GBUF as bigint), cast(g.ID_NODE as bigint), "
                              "cast(g.SEANS as bigint), case when g.HSGN1 is null and g.HSGN2 "
                              "is null and g.SGN1 is null and g.SGN2 is null and g.VARLENFILE "
                              "is null then 1 else 0 end, g.TYP, g.VARLENXML, g.HSGN1, g.HSGN2, "
                              "g.SGN1, g.SGN2, g.VARLENFILE ") +
               OldFormatBlock.arg(qualified(s, QStringLiteral("GBUF")),
                                  qualified(s, QStringLiteral("NODE"))) +
               QStringLiteral(" and g.KIND = :K and g.ID_GBUF >= :LO and g.ID_GBUF <= :HI "
                              "order by g.ID_GBUF"));
    q.setReadWhole(true);
    q.bind(QStringLiteral("K"), kind);
    q.bind(QStringLiteral("LO"), low);
    q.bind(QStringLiteral("HI"), high);
    q.execute();
    QList<GbufRow> rows;
    rows.reserve(count);
    // The rows mostly share their type: its text is made once while it repeats.
    QByteArray lastType;
    QString lastTyp;
    // The plain fields that lead the row (all a row without signatures and file reads), at once.
    db::PlainValue f[6];
    while (q.next() && q.plainRow(f, 6)) {
        GbufRow &row = rows.emplace_back();
        row.id = wholeOf(q, 0, f[0]);
        row.node = wholeOf(q, 1, f[1]);
        row.seans = wholeOf(q, 2, f[2]);
        if (const db::PlainValue &t = f[4];
            t.kind == db::PlainValue::Utf8 && QByteArrayView(t.utf8, t.bytes) == lastType) {
            row.typ = lastTyp;
        } else {
            row.typ = textOf(q, 4, t).trimmed();
            lastType = t.kind == db::PlainValue::Utf8 ? QByteArray(t.utf8, t.bytes) : QByteArray();
            lastTyp = row.typ;
        }
        row.xml = utf8Of(q, 5, f[5]);
        // A row without signatures and file (the most) reads none of their columns.
        if (wholeOf(q, 3, f[3]) == 1)
            continue;
        row.head1 = textOf(q, 6);
        row.head2 = textOf(q, 7);
        row.sign1 = q.field(8).toByteArray();
        row.sign2 = q.field(9).toByteArray();
        row.file = q.field(10).toByteArray();
    }
    return rows;
}

void setIo3(db::Session &s, qint64 id) {
    db::Query q(s, QStringLiteral("update %1 set IO = 3 where ID_GBUF = :ID")
                       .arg(qualified(s, QStringLiteral("GBUF"))));
    q.bind(QStringLiteral("ID"), id);
    q.execute();
}

// A history row of the document. Its text (a peer's message among them) keeps to the room of
// its column on both databases: what does not fit is cut, so that a receipt with a longer message
// still moves its document.
void history(Receiver &r, db::Session &s, qint64 paym, const QVariant &state, QString text,
             const QVariant &frnDate = {}) {
    constexpr qsizetype TextRoom = 4000; // PAYHST.VARLEN
    if (text.size() > TextRoom)
        text.truncate(text.at(TextRoom - 1).isHighSurrogate() ? TextRoom - 1 : TextRoom);
    static const QString table = QStringLiteral("PAYHST");
    static const QStringList columns{QStringLiteral("ID_PAYHST"), QStringLiteral("ID_PAYM"),
                                     QStringLiteral("ID_SSTATE"), QStringLiteral("SYSTEMDATE"),
                                     QStringLiteral("USERNICK"),  QStringLiteral("VARLEN"),
                                     QStringLiteral("FRNDATE")};
    static const QString key = QStringLiteral("PAYHST");
    const qint64 id = r.key(key);
    const QVector<db::CopyColumn> *copyColumns = nullptr;
    if (db::CopyText *line = r.line(table, columns, copyColumns)) {
        const QVector<db::CopyColumn> &c = *copyColumns;
        Receiver::LineMemos &memos = r.memos;
        const qsizetype at = line->size();
        if (line->whole(id, c[0], false) && line->whole(paym, c[1], true) &&
            line->value(state, c[2], true, memos.state) &&
            line->keptDateTime(r.now, c[3], true, memos.now) &&
            line->text(s.context().userId, true) && line->text(text, true) &&
            line->value(frnDate, c[6], true, memos.other)) {
            line->put("\n", 1);
            r.lineQueued();
            return;
        }
        line->truncate(at); // a value its column reads otherwise from COPY text: by the values
    }
    Held &held = r.held();
    std::vector<db::RowValue> &out = r.lastQueue();
    out.push_back(db::RowValue::of(id));
    out.push_back(db::RowValue::of(paym));
    out.push_back(held.value(state));
    out.push_back(db::RowValue::of(r.now));
    out.push_back(db::RowValue::of(held.text(s.context().userId)));
    out.push_back(db::RowValue::of(held.text(text)));
    out.push_back(held.value(frnDate));
}

// The document made from the sender's numbers, or 0.
qint64 documentOf(Receiver &r, db::Session &, QStringView nodeId, QStringView paymentId) {
    return r.documentOf(nodeId, paymentId);
}

// One signature a document came with: its type, crypto system, key and bytes.
struct ReceivedSignature {
    QVariant type, system;
    QString keyId;
    QByteArray bytes;
};

// The signature of a signature head and its bytes; none without a head.
std::optional<ReceivedSignature> signatureOf(Receiver &r, db::Session &s, const QString &head,
                                             const QByteArray &bytes) {
    Catalog &catalog = r.catalog();
    if (head.isEmpty())
        return std::nullopt;
    XTree tree;
    const bool parsed = parseXml(head, tree);
    const XNode &h = tree.root();
    if (!parsed || h.name != "SIGNREC")
        throw Refused{QStringLiteral("ошибка разбора заголовка подписи")};
    const XNode *system = h.child("ID_SCRYPTOSYS");
    const XNode *type = h.child("ID_SSIGN");
    const QVariant systemId =
        codeId(s, catalog, CryptoSystemCode, system ? system->view("TEXT") : Utf8());
    const QVariant typeId = codeId(s, catalog, SignTypeCode, type ? type->view("CODE") : Utf8());
    return ReceivedSignature{typeId, systemId, h.value("KEYID"), bytes};
}

void storeSignature(Receiver &r, qint64 paym, const std::optional<ReceivedSignature> &sign) {
    if (!sign)
        return;
    static const QString table = QStringLiteral("SIGN");
    static const QStringList columns{QStringLiteral("ID_SIGN"),  QStringLiteral("ID_PAYM"),
                                     QStringLiteral("ID_SSIGN"), QStringLiteral("ID_SCRYPTOSYS"),
                                     QStringLiteral("KEYID"),    QStringLiteral("SIGNLENGTH"),
                                     QStringLiteral("SIGN")};
    const qint64 id = r.key(QStringLiteral("SIGN"));
    Held &held = r.held();
    std::vector<db::RowValue> &out = r.queue(table, columns);
    out.push_back(db::RowValue::of(id));
    out.push_back(db::RowValue::of(paym));
    out.push_back(held.value(sign->type));
    out.push_back(held.value(sign->system));
    out.push_back(db::RowValue::of(held.text(sign->keyId)));
    out.push_back(db::RowValue::of(qint64(sign->bytes.size())));
    out.push_back(db::RowValue::of(held.held(sign->bytes)));
}

// Whether one of the signatures is of the type and holds bytes.
bool carriesSignature(const QVariant &type, const std::optional<ReceivedSignature> &first,
                      const std::optional<ReceivedSignature> &second) {
    for (const auto *sign : {&first, &second})
        if (*sign && !(*sign)->bytes.isEmpty() && !(*sign)->type.isNull() &&
            (*sign)->type.toLongLong() == type.toLongLong())
            return true;
    return false;
}

// The data element of a record's XML.
const XNode &dataOf(const XNode &root) {
    const XNode *data = root.name == "DATAREC" ? root.child("DATA") : nullptr;
    if (!data)
        throw Refused{QStringLiteral("нет элемента DATA")};
    return *data;
}

// The sender's numbers of a document row's XML (empty when the row has none).
std::pair<Utf8, Utf8> numbersOf(const XNode &root) {
    const XNode *data = root.name == "DATAREC" ? root.child("DATA") : nullptr;
    const XNode *paym = data ? data->child("PAYM") : nullptr;
    if (!paym)
        return {};
    return {paym->view("NODEID"), paym->view("NODEPAYMENTID")};
}

// Refused unless the node the row came from may carry documents numbered by the installation
// nodeId.
void requireCarrier(Receiver &r, const GbufRow &row, Utf8 nodeId) {
    if (!r.mayCarry(row.node, nodeId))
        throw Refused{QStringLiteral("узел %1 не передает документы узла %2")
                          .arg(r.nodeCode(row.node), fromUtf8(nodeId).trimmed())};
}

// An extension or a file is added only to a document its node may carry, and not when the
// document of these numbers that came in the same session was set aside: nothing is added to
// another's document under the numbers a refused one took.
void requireOwnDocument(db::Session &s, Receiver &r, const GbufRow &row, Utf8 nodeId,
                        Utf8 paymentId) {
    requireCarrier(r, row, nodeId);
    const QPair<qint64, qint64> session{row.node, row.seans};
    auto it = r.setAside.find(session);
    if (it == r.setAside.end()) {
        QSet<QPair<qint64, qint64>> numbers;
        db::Query &q = r.stmt(QStringLiteral("select VARLENXML from %1 where IO = 3 and KIND = 1 "
                                             "and ID_NODE = :N and SEANS = :S")
                                  .arg(qualified(s, QStringLiteral("GBUF"))));
        q.bind(QStringLiteral("N"), row.node);
        q.bind(QStringLiteral("S"), row.seans);
        q.execute();
        while (q.next()) {
            // The tree views the text: held while its numbers are read.
            const QString xml = q.field(0).toString();
            XTree tree;
            if (!parseXml(xml, tree))
                continue;
            const auto [node, payment] = numbersOf(tree.root());
            numbers.insert({senderNumber(node), senderNumber(payment)});
        }
        it = r.setAside.insert(session, numbers);
    }
    if (it->contains({senderNumber(nodeId), senderNumber(paymentId)}))
        throw Refused{QStringLiteral("документ %1/%2, с которым пришла запись, не принят")
                          .arg(fromUtf8(nodeId).trimmed(), fromUtf8(paymentId).trimmed())};
}

// Reads the XML of the document rows [from, to) not read yet: by a layout read before, else into
// a tree for rootOf(), whose layout reads the rows after it.
void parseRows(Receiver &r, QList<GbufRow> &rows, qsizetype from, qsizetype to) {
    Collector &collector = r.collector();
    for (qsizetype i = from; i < to; ++i) {
        GbufRow &row = rows[i];
        if (row.parsed)
            continue;
        row.parsed = true;
        const Utf8 xml(row.xml.constData(), size_t(row.xml.size()));
        if ((row.layout = collector.lay(xml, row.texts)) >= 0)
            continue;
        XTree tree;
        if (!parseXml(row.xml, tree))
            continue;
        collector.learn(xml, tree);
        row.tree = std::move(tree);
    }
}

// An extension or a file whose document is not made: it waits while a document row of its
// session is still received and not converted (a session loaded while the pass ran, after it read
// the documents, or a document that waits itself), else it is refused.
Refused missingDocument(db::Session &s, Receiver &r, const GbufRow &row, const QString &nodeId,
                        const QString &paymentId) {
    db::Query &q = r.stmt(QStringLiteral("select count(*) from %1 where IO = 2 and KIND = 1 and "
                                         "ID_NODE = :N and SEANS = :S")
                              .arg(qualified(s, QStringLiteral("GBUF"))));
    q.bind(QStringLiteral("N"), row.node);
    q.bind(QStringLiteral("S"), row.seans);
    q.execute();
    const bool waits = q.next() && q.field(0).toLongLong() > 0;
    return Refused{QStringLiteral("не найден документ %1/%2").arg(nodeId, paymentId), waits};
}

// Reads the document rows [from, to) ahead and which of their documents the database holds.
void readDocumentsAhead(Receiver &r, QList<GbufRow> &rows, qsizetype from, qsizetype to) {
    parseRows(r, rows, from, to);
    std::vector<std::pair<Utf8, Utf8>> numbers;
    numbers.reserve(to - from);
    for (qsizetype i = from; i < to; ++i) {
        const GbufRow &row = rows.at(i);
        if (row.layout >= 0) {
            const LaidDocument &d = r.collector().laid(row.layout);
            numbers.push_back({d.text(row.texts, d.nodeId), d.text(row.texts, d.paymentId)});
        } else if (row.tree) {
            numbers.push_back(numbersOf(row.tree->root()));
        }
    }
    r.known(numbers);
}

// A document received again that this installation holds and has given its receipt for once
// (it stood in the state a receipt step moves documents to) gets that receipt again, for the node
// the repeat came from: its sender sent it again because it no longer counts it delivered (the
// node that holds it was put back to a copy older than the receipt). A document still on its way
// to its receipt gets it from the step, a refused one has had its refusal. Answers whether a
// receipt was queued.
bool answerRepeat(db::Session &s, Receiver &r, const GbufRow &row, qint64 held) {
    db::Query &q = r.stmt(
        QStringLiteral("select n.RECKIND from %1 n where n.SENDKIND is not null and n.SENDKIND "
                       "<> 1 and n.RECKIND is not null and n.ID_SSTATE_TOOK in (select "
                       "h.ID_SSTATE from %2 h where h.ID_PAYM = :P) order by n.ID_NSTEP")
            .arg(qualified(s, QStringLiteral("NSTEP")), qualified(s, QStringLiteral("PAYHST"))));
    q.bind(QStringLiteral("P"), held);
    q.execute();
    const QString letter = q.next() ? q.field(0).toString().trimmed() : QString();
    return !letter.isEmpty() && detail::queueReceipt(s, held, std::nullopt, letter, row.node);
}

void receiveDocument(db::Session &s, Receiver &r, const GbufRow &row) {
    static const QString paymTable = QStringLiteral("PAYM");
    Rows &rows = r.rows();
    rows.clear();
    rows.of(paymTable);
    Utf8 nodeId, paymentId;
    QString error, errorMessage;
    // A record of a layout read before is read by it, one of a form whose plans are not known yet
    // by its tree. A new document of a layout whose rows go by COPY is written as its COPY text.
    bool laid = false, lined = false;
    std::optional<qint64> existing;
    const Allowed *laidForm = nullptr;
    XTree local;
    if (row.layout >= 0) {
        const LaidDocument &d = r.collector().laid(row.layout);
        nodeId = d.text(row.texts, d.nodeId);
        paymentId = d.text(row.texts, d.paymentId);
        requireCarrier(r, row, nodeId);
        const Allowed &allowed = r.form(d.text(row.texts, d.formCode));
        laidForm = &allowed;
        existing = r.documentOf({senderNumber(nodeId), senderNumber(paymentId)});
        lined = *existing == 0 && r.lineLaid(row.layout, row.texts, allowed);
        laid = lined || r.collector().collectLaid(row.layout, row.texts, allowed, rows);
    }
    if (!laid) {
        const XNode &root = rootOf(row, local);
        const XNode &data = dataOf(root);
        const XNode *paymNode = data.child("PAYM");
        if (!paymNode)
            throw Refused{QStringLiteral("нет элемента PAYM")};
        nodeId = paymNode->view("NODEID");
        paymentId = paymNode->view("NODEPAYMENTID");
        requireCarrier(r, row, nodeId);
        const XNode *form = paymNode->child("ID_NFORM");
        const Allowed &allowed = r.form(form && form->first ? form->first->text : Utf8());
        for (const XNode &table : data.children())
            r.collect(table, paymTable, DocumentHeader, allowed, rows);
        error = root.value("ERROR").trimmed();
        errorMessage = root.value("ERRORMESSAGE");
        existing.reset();
    }
    const auto numbers = [&] {
        return fromUtf8(nodeId).trimmed() + QLatin1Char('/') + fromUtf8(paymentId).trimmed();
    };
    const RowEntries &paym = rows.of(paymTable);
    // A document is never made twice under the same numbers: the same one again is dropped,
    // another one under numbers already taken is refused.
    const Receiver::NodeNumber key{senderNumber(nodeId), senderNumber(paymentId)};
    if (!existing)
        existing = r.documentOf(key);
    if (*existing != 0) {
        if (!r.sameDocument(key, *existing, paym))
            throw Refused{QStringLiteral("документ %1 уже принят (ID_PAYM %2) с другим "
                                         "содержанием")
                              .arg(numbers())
                              .arg(*existing),
                          false, qint32(key.first), qint32(key.second)};
        const bool answered = answerRepeat(s, r, row, *existing);
        r.notes << QStringLiteral("Запись GBUF %1: документ %2 от узла %3 уже принят, повтор "
                                  "не загружен%4")
                       .arg(row.id)
                       .arg(numbers(), r.nodeCode(row.node),
                            answered ? QStringLiteral(", квитанция на него отправлена заново")
                                     : QString());
        return;
    }
    const Rule &rule = r.rule(row.typ);
    if (!rule.found)
        throw Refused{QStringLiteral("нет правила приема для типа записи ") + row.typ, true};
    bool failed = !error.isEmpty() && error != u"0";
    QString reason = failed ? errorMessage : QString();
    const std::optional<ReceivedSignature> sign1 = signatureOf(r, s, row.head1, row.sign1);
    const std::optional<ReceivedSignature> sign2 = signatureOf(r, s, row.head2, row.sign2);
    // A document without the signature its rule checks can never have it checked here: it
    // goes to the rule's state on failure with the reason, instead of waiting for a signature
    // that no one here can give it.
    if (!failed && !rule.check.isNull() && !carriesSignature(rule.check, sign1, sign2)) {
        reason = QStringLiteral("Документ пришел без подписи \"%1\"").arg(rule.checkText);
        if (rule.tofoo.isNull())
            throw Refused{reason};
        failed = true;
        r.notes << QStringLiteral("Запись GBUF %1: документ %2 от узла %3 пришел без подписи "
                                  "\"%4\" и поставлен в состояние \"%5\"")
                       .arg(row.id)
                       .arg(numbers(), r.nodeCode(row.node), rule.checkText, rule.tofooText);
    }
    const QVariant state = failed ? rule.tofoo : rule.took;
    const qint64 id = r.key(QStringLiteral("PAYM"));
    const QDateTime &now = r.now;
    static const QString stateColumn = QStringLiteral("ID_SSTATE"),
                         dateColumn = QStringLiteral("CURRSTATEDATE");
    Receiver::Place place{SIZE_MAX, 0, false};
    if (lined)
        place = r.insertLine(row.layout, id, state);
    if (place.batch == SIZE_MAX) {
        if (lined) // a state its column reads otherwise from COPY text: by the values
            r.collector().collectLaid(row.layout, row.texts, *laidForm, rows);
        place =
            r.insert(paymTable, QStringLiteral("ID_PAYM"), id, rows,
                     {{&stateColumn, r.held().value(state)}, {&dateColumn, db::RowValue::of(now)}});
        if (row.layout >= 0 && laid)
            r.laidInto(row.layout, place.batch);
    }
    storeSignature(r, id, sign1);
    storeSignature(r, id, sign2);
    history(r, s, id, state, reason);
    r.made(key, id, place, qsizetype(paym.size()));
    // A document taken into the state on failure is refused here: its sender is told why.
    if (failed && detail::queueRefusal(s, row.node, qint32(key.first), qint32(key.second), reason))
        r.notes << QStringLiteral("Узлу %1 отправлен отказ в приеме документа %2")
                       .arg(r.nodeCode(row.node), numbers());
}

void receiveExtension(db::Session &s, Receiver &r, const GbufRow &row) {
    XTree tree;
    if (!parseXml(row.xml, tree))
        throw Refused{QStringLiteral("ошибка разбора XML")};
    const XNode &data = dataOf(tree.root());
    const XNode *pexp = data.child("PEXP");
    if (!pexp)
        throw Refused{QStringLiteral("нет элемента PEXP")};
    requireOwnDocument(s, r, row, pexp->view("NODEID"), pexp->view("NODEPAYMENTID"));
    const qint64 paym = documentOf(r, s, pexp->value("NODEID"), pexp->value("NODEPAYMENTID"));
    if (paym == 0)
        throw missingDocument(s, r, row, pexp->value("NODEID"), pexp->value("NODEPAYMENTID"));
    const XNode *form = pexp->child("ID_NFORM");
    const Allowed &allowed = r.form(form && form->first ? form->first->text : Utf8());
    Rows rows;
    rows.of(QStringLiteral("PEXP"));
    // The extension's own element names its document by the numbers: they are no columns.
    for (const XNode &table : data.children())
        r.collect(table, QStringLiteral("PEXP"), ExtensionHeader, allowed, rows,
                  table.name == "PEXP");
    // The same extension of the document from an earlier copy of the session is not made again.
    auto &values = rows.of(QStringLiteral("PEXP"));
    if (sameRow(s, QStringLiteral("PEXP"), paym, values))
        return;
    static const QString paymColumn = QStringLiteral("ID_PAYM");
    values.push_back({&paymColumn, db::RowValue::of(paym)});
    r.insert(QStringLiteral("PEXP"), QStringLiteral("ID_PEXP"), r.key(QStringLiteral("PEXP")), rows,
             {});
}

// A file of a document: a PAYFIL row under the document of NODEID/NODEPAYMENTID, its name
// without any directory part; the same file under the same document is not made twice.
void receiveFile(db::Session &s, Receiver &r, const GbufRow &row) {
    XTree tree;
    const bool parsed = parseXml(row.xml, tree);
    const XNode &root = tree.root();
    if (!parsed || root.name != "FILEREC")
        throw Refused{QStringLiteral("ошибка разбора XML")};
    const QString nodeId = root.value("NODEID");
    const QString paymentId = root.value("NODEPAYMENTID");
    requireOwnDocument(s, r, row, root.view("NODEID"), root.view("NODEPAYMENTID"));
    const qint64 paym = documentOf(r, s, nodeId, paymentId);
    if (paym == 0)
        throw missingDocument(s, r, row, nodeId, paymentId);
    bool sized = false;
    const qint64 length = root.value("FILELEN").trimmed().toLongLong(&sized);
    if (!sized || length != row.file.size())
        throw Refused{QStringLiteral("длина файла %1 не равна пришедшей %2")
                          .arg(root.value("FILELEN").trimmed())
                          .arg(row.file.size())};
    QString name = root.value("FILENAME").trimmed();
    name = name.mid(name.lastIndexOf(QRegularExpression(QStringLiteral("[/\\:]"))) + 1);
    if (name.isEmpty())
        throw Refused{QStringLiteral("пустое имя файла")};
    name = name.left(80);
    const QString payfil = qualified(s, QStringLiteral("PAYFIL"));
    db::Query same(s, QStringLiteral("select BINARYDATA from %1 where ID_PAYM = :P and NAME = :N "
                                     "and FSIZE = :L")
                          .arg(payfil));
    same.bind(QStringLiteral("P"), paym);
    same.bind(QStringLiteral("N"), name);
    same.bind(QStringLiteral("L"), length);
    same.execute();
    while (same.next())
        if (same.field(0).toByteArray() == row.file)
            return; // made from an earlier copy of the session
    db::Query q(s, QStringLiteral("insert into %1 (ID_PAYFIL, ID_PAYM, NAME, FSIZE, USERNICK, "
                                  "BINARYDATA) values (:ID, :P, :N, :L, :U, :B)")
                       .arg(payfil));
    q.bind(QStringLiteral("ID"), r.key(QStringLiteral("PAYFIL")));
    q.bind(QStringLiteral("P"), paym);
    q.bind(QStringLiteral("N"), name);
    q.bind(QStringLiteral("L"), length);
    if (s.context().userId.isEmpty())
        q.bindNull(QStringLiteral("U"));
    else
        q.bind(QStringLiteral("U"), s.context().userId);
    if (row.file.isEmpty())
        q.bindNull(QStringLiteral("B"), QMetaType::QByteArray);
    else
        q.bind(QStringLiteral("B"), row.file);
    q.execute();
}

using RowConverter = std::function<void(db::Session &, Receiver &, const GbufRow &)>;

// A failure that ends the call, to be tried again: a lock or a lost connection.
bool endsTheCall(const db::DbError &e) {
    return e.code() == db::DbError::Locked || e.code() == db::DbError::ConnectFailed ||
           e.code() == db::DbError::Cancelled;
}

// Whether a row that waits is told now: once for each row of a schema while the program runs.
bool toldWaiting(db::Session &s, qint64 id) {
    static std::mutex mutex;
    static QSet<QPair<QString, qint64>> told;
    std::lock_guard g(mutex);
    const QPair<QString, qint64> key{s.schema(), id};
    if (told.contains(key))
        return false;
    told.insert(key);
    return true;
}

// Converts one row under its own savepoint: a refused row is set aside (IO 3) with its reason in
// the report, one that waits is left as it is for the next pass, a converted one deleted.
void convertAlone(db::Session &s, Receiver &r, const RowConverter &one, const GbufRow &row,
                  QStringList &report) {
    db::Transaction unit(s, db::Transaction::CallerEnds{});
    r.rowsLeft = 1;
    r.expectRows(1);
    QString reason;
    bool waits = false;
    qint32 answerNode = 0, answerPayment = 0;
    try {
        one(s, r, row);
        r.flush();
        r.deleteRows({row.id});
        unit.commit();
        report << r.notes;
        r.notes.clear();
        return;
    } catch (const Refused &e) {
        reason = e.reason;
        waits = e.waits;
        answerNode = e.answerNode;
        answerPayment = e.answerPayment;
    } catch (const db::DbError &e) {
        // A value the database refuses (too long, out of range) sets the row aside too.
        if (endsTheCall(e))
            throw;
        reason = e.message();
    }
    unit.rollback();
    r.drop();
    if (waits) {
        // Taken again at the next pass; said once while it waits.
        if (toldWaiting(s, row.id))
            report << QStringLiteral("Запись GBUF %1 (тип %2) оставлена до следующего приема: %3")
                          .arg(row.id)
                          .arg(row.typ, reason);
        return;
    }
    setIo3(s, row.id);
    report << QStringLiteral("Запись GBUF %1 (тип %2) не принята: %3")
                  .arg(row.id)
                  .arg(row.typ, reason);
    // The sender learns that its document is refused, with the reason, instead of waiting for
    // a receipt that never comes: a document row names its numbers.
    if (answerNode != 0) {
        reason = QStringLiteral("под этим номером принят другой документ");
    } else {
        XTree local;
        const XNode *root = row.tree                   ? &row.tree->root()
                            : parseXml(row.xml, local) ? &local.root()
                                                       : nullptr;
        if (root) {
            const auto [node, payment] = numbersOf(*root);
            answerNode = qint32(senderNumber(node));
            answerPayment = qint32(senderNumber(payment));
        }
    }
    if (answerNode != 0 && detail::queueRefusal(s, row.node, answerNode, answerPayment, reason))
        report << QStringLiteral("Узлу %1 отправлен отказ в приеме документа %2/%3")
                      .arg(r.nodeCode(row.node))
                      .arg(answerNode)
                      .arg(answerPayment);
}

// Reads the rows [from, to) of a block ahead before they are converted.
using ReadAhead = std::function<void(Receiver &, QList<GbufRow> &, qsizetype, qsizetype)>;

// Converts the rows [from, to) of a block under one savepoint, their rows written together at
// the end; with next, its XML is parsed while the server writes them. False, with the savepoint
// gone back, when a row was refused or a write failed.
bool convertBlock(db::Session &s, Receiver &r, const RowConverter &one, bool together,
                  const ReadAhead &ahead, QList<GbufRow> &rows, qsizetype from, qsizetype to,
                  QList<GbufRow> *next, QStringList &report) {
    db::Transaction unit(s, db::Transaction::CallerEnds{});
    bool clean = true;
    try {
        if (ahead)
            ahead(r, rows, from, to);
        QList<qint64> converted;
        converted.reserve(to - from);
        for (qsizetype i = from; i < to; ++i) {
            r.rowsLeft = to - i;
            r.expectRows(together ? to - i : 1);
            one(s, r, rows[i]);
            if (!together)
                r.flush();
            converted << rows[i].id;
        }
        // Every row is converted: the documents known ahead are asked no more, and the flush
        // need not add those made to them.
        r.forget();
        r.flush(true);
        if (next)
            parseRows(r, *next, 0, next->size());
        // The first statement after the rows' writes: a write that failed is thrown from it.
        r.deleteRows(converted);
    } catch (const Refused &) {
        clean = false;
    } catch (const db::DbError &e) {
        if (endsTheCall(e))
            throw;
        clean = false;
    }
    r.forget();
    if (clean) {
        unit.commit();
    } else {
        unit.rollback();
        r.drop();
    }
    report << r.notes;
    r.notes.clear();
    return clean;
}

// Converts every received row of the kind, so that the result is that of each row under its
// own savepoint. The rows go in blocks (convertBlock()): rows written together in blocks of
// eight parts, a block where a row is refused again part by part, and a part where one is
// refused row by row; rows a converter reads back within its call (extensions already made) are
// written row by row, and go in blocks of one part. With a read ahead, the next block is read
// before a block's rows are written and its XML parsed while the server writes them.
QString convert(db::Session &s, int kind, const RowConverter &one, bool together,
                const ReadAhead &ahead = {}) {
    constexpr qsizetype PartRows = 256;
    const qsizetype blockRows = together ? 8 * PartRows : PartRows;
    Receiver r(s);
    QStringList report;
    const QList<qint64> keys = receivedKeys(s, kind);
    const auto read = [&](qsizetype first) {
        const qsizetype end = qMin(keys.size(), first + blockRows);
        return receivedRows(r, s, kind, keys.at(first), keys.at(end - 1), end - first);
    };
    QList<GbufRow> next;
    for (qsizetype first = 0; first < keys.size(); first += blockRows) {
        QList<GbufRow> rows = first == 0 || !ahead ? read(first) : std::move(next);
        next =
            ahead && first + blockRows < keys.size() ? read(first + blockRows) : QList<GbufRow>();
        if (convertBlock(s, r, one, together, ahead, rows, 0, rows.size(), ahead ? &next : nullptr,
                         report))
            continue;
        for (qsizetype from = 0; from < rows.size(); from += PartRows) {
            const qsizetype to = qMin(rows.size(), from + PartRows);
            if (rows.size() > PartRows &&
                convertBlock(s, r, one, together, ahead, rows, from, to, nullptr, report))
                continue;
            for (qsizetype i = from; i < to; ++i)
                convertAlone(s, r, one, rows[i], report);
        }
    }
    return report.join(QLatin1Char('\n'));
}

// The reason a received row can never be converted, or empty: a reference-book replication
// record (this installation does not apply them); for the kinds the receive converts
// (documents, receipts, files, extensions, generic records) XML that does not parse, a root
// other than the one of its kind, or a file row without its file. Other kinds are not looked at.
QString unconvertible(int kind, const QString &xml, bool hasFile) {
    if (kind == 4)
        return QStringLiteral("Функционал приема репликации не реализован");
    static const int kinds[] = {1, 2, 5, 10, 20};
    if (std::find(std::begin(kinds), std::end(kinds), kind) == std::end(kinds))
        return {};
    XTree tree;
    if (!parseXml(xml, tree))
        return QStringLiteral("ошибка разбора XML");
    const XNode &root = tree.root();
    const QLatin1String expected = kind == 5 ? QLatin1String("FILEREC") : QLatin1String("DATAREC");
    if (root.name != Utf8(expected.data(), size_t(expected.size())))
        return QStringLiteral("корневой элемент %1 вместо %2").arg(fromUtf8(root.name), expected);
    if (kind != 5 && !root.child("DATA"))
        return QStringLiteral("нет элемента DATA");
    if (kind == 5 && !hasFile)
        return QStringLiteral("нет данных файла");
    return {};
}

// RECEIVETMP(P_MINID, P_MAXID): the range's received rows of old-format nodes that can never be
// converted are set aside (IO 3), each with its reason in the report.
void receiveTmp(db::Session &s, db::PackageCall &c) {
    static const QString proc = QStringLiteral("QVT_GATE.RECEIVETMP");
    const qint64 low = detail::requiredArg(c, proc, QStringLiteral("P_MINID")).toLongLong();
    const qint64 high = detail::requiredArg(c, proc, QStringLiteral("P_MAXID")).toLongLong();
    db::Query q(s, QStringLiteral("select g.ID_GBUF, coalesce(g.KIND, 0), g.VARLENXML, "
                                  "case when g.VARLENFILE is null then 0 else 1 end ") +
                       OldFormatRows.arg(qualified(s, QStringLiteral("GBUF")),
                                         qualified(s, QStringLiteral("NODE"))) +
                       QStringLiteral(" and g.ID_GBUF >= :LO and g.ID_GBUF <= :HI order by "
                                      "g.ID_GBUF"));
    q.bind(QStringLiteral("LO"), low);
    q.bind(QStringLiteral("HI"), high);
    q.execute();
    QList<QPair<qint64, QString>> bad;
    while (q.next()) {
        const QString reason =
            unconvertible(q.field(1).toInt(), q.field(2).toString(), q.field(3).toInt() != 0);
        if (!reason.isEmpty())
            bad.append({q.field(0).toLongLong(), reason});
    }
    QStringList report;
    for (const auto &[id, reason] : bad) {
        setIo3(s, id);
        report << QStringLiteral("Запись GBUF %1 не принята: %2").arg(id).arg(reason);
    }
    c.result = report.join(QLatin1Char('\n'));
}

// RECEIVEMAIN(P_KIND): 1 documents, 10 extensions, 5 files of documents.
void receiveMain(db::Session &s, db::PackageCall &c) {
    static const QString proc = QStringLiteral("QVT_GATE.RECEIVEMAIN");
    const qint64 kind = integerArg(c, proc, QStringLiteral("P_KIND"));
    if (kind == 1)
        c.result = convert(s, 1, receiveDocument, true, readDocumentsAhead);
    else if (kind == 10)
        c.result = convert(s, 10, receiveExtension, false);
    else if (kind == 5)
        c.result = convert(s, 5, receiveFile, false);
    else
        c.result = QString();
}

// Moves the document paym to the state to from either state of from, when it went to the node the
// row came from (destination: the SQL of that node); false when it did not move.
bool moveSent(db::Session &s, Receiver &r, const GbufRow &row, qint64 paym, const QVariant &to,
              const std::pair<QVariant, QVariant> &from, const QString &destination) {
    db::Query &q = r.stmt(QStringLiteral("update %1 set ID_SSTATE = :TO, VERSIONREC = VERSIONREC + "
                                         "1, CURRSTATEDATE = :NOW where ID_PAYM = :P and "
                                         "ID_SSTATE in (:FROM, :OR) and %2 = :N")
                              .arg(qualified(s, QStringLiteral("PAYM")), destination));
    q.bind(QStringLiteral("TO"), to);
    q.bind(QStringLiteral("NOW"), r.now);
    q.bind(QStringLiteral("P"), paym);
    q.bind(QStringLiteral("FROM"), from.first);
    q.bind(QStringLiteral("OR"), from.second);
    q.bind(QStringLiteral("N"), row.node);
    q.execute();
    return q.rowsAffected() == 1;
}

// Whether the document paym is the one a receipt repeats (its DOCUMENT element): true for a
// receipt that repeats nothing and when there is no such document (the move says why not).
bool repeatsDocument(db::Session &s, Receiver &r, qint64 paym, const QString &repeated) {
    const QLatin1String tag(ReceiptDocumentTag);
    if (paym == 0 || !repeated.startsWith(tag))
        return true;
    db::Query &q = r.stmt(QStringLiteral("select %1 from %2 p where p.ID_PAYM = :P")
                              .arg(detail::receiptDocumentSql(QStringLiteral("p")),
                                   qualified(s, QStringLiteral("PAYM"))));
    q.bind(QStringLiteral("P"), paym);
    q.execute();
    if (!q.next())
        return true;
    return detail::sameReceiptDocument(q.field(0).toString(),
                                       QStringView(repeated).sliced(tag.size()));
}

// A refusal receipt on the sent document paym (destination: the SQL of the node it went to).
void refuseSent(db::Session &s, Receiver &r, const GbufRow &row, const Rule &rule, qint64 paym,
                const XNode &data, const QString &destination) {
    const QString numbers =
        data.value("NODEID").trimmed() + u'/' + data.value("NODEPAYMENTID").trimmed();
    if (rule.tofoo.isNull())
        throw Refused{QStringLiteral("отказ в приеме документа %1 (%2): у правила приема типа "
                                     "записи %3 не задано состояние при неудаче")
                          .arg(numbers, data.value("MESSAGE").trimmed(), row.typ)};
    if (!moveSent(s, r, row, paym, rule.tofoo, {rule.from, rule.took}, destination))
        throw Refused{QStringLiteral("отказ в приеме документа %1: документ не найден в "
                                     "ожидаемом состоянии")
                          .arg(numbers)};
    const QString message = data.value("MESSAGE").trimmed();
    history(r, s, paym, rule.tofoo, message);
    r.notes << QStringLiteral("Запись GBUF %1: узел %2 не принял документ %3 (%4), документ "
                              "поставлен в состояние \"%5\"")
                   .arg(row.id)
                   .arg(r.nodeCode(row.node), numbers, message, rule.tofooText);
    const qint64 number = senderNumber(data.value("NODEPAYMENTID"));
    if (number > 0 && s.dialect().raiseSequence(s, QStringLiteral("SEQUENCE_PAYM"), number))
        r.notes << QStringLiteral("Нумерация платежных документов продолжена с %1").arg(number + 1);
}

// RECEIVEKVIT: each received receipt moves its document from the rule's state FROM to TOOK,
// the message in the history.
void receiveKvit(db::Session &s, db::PackageCall &c) {
    c.result = convert(
        s, 2,
        [](db::Session &s, Receiver &r, const GbufRow &row) {
            XTree tree;
            if (!parseXml(row.xml, tree))
                throw Refused{QStringLiteral("ошибка разбора XML")};
            const XNode &data = dataOf(tree.root());
            const Rule &rule = r.rule(row.typ);
            if (!rule.found || rule.from.isNull() || rule.took.isNull())
                throw Refused{QStringLiteral("нет правила приема для типа записи ") + row.typ,
                              true};
            const qint64 paym = documentOf(r, s, data.value("NODEID"), data.value("NODEPAYMENTID"));
            // The node a document went to: the one it was placed on, else its correspondent's.
            const QString destination =
                QStringLiteral("coalesce(ID_NODEOUTPUT, (select k.ID_NODE from %1 k where "
                               "k.ID_NKORR = ID_NKORROUTPUT))")
                    .arg(qualified(s, QStringLiteral("NKORR")));
            // A refusal: the node holds another document under these numbers. The document
            // goes to the rule's state on failure, from its sent state or from the state a
            // receipt on the other document of its numbers put it in; the installation's
            // numbering moves above it, so that its next documents do not take numbers the
            // node holds.
            if (data.value("ERRORCODE").trimmed().toInt() == detail::RefusalCode) {
                refuseSent(s, r, row, rule, paym, data, destination);
                return;
            }
            // A receipt moves its document only when it comes from the node the document went
            // to, and, when it repeats its document, only that document: after a put-back another
            // document of this installation can hold the numbers it was made for.
            const bool same = repeatsDocument(s, r, paym, data.value("DOCUMENT"));
            if (!same ||
                !moveSent(s, r, row, paym, rule.took, {rule.from, rule.from}, destination)) {
                const QString numbers =
                    data.value("NODEID").trimmed() + u'/' + data.value("NODEPAYMENTID").trimmed();
                db::Query &to = r.stmt(QStringLiteral("select %1, ID_SSTATE from %2 where "
                                                      "ID_PAYM = :P")
                                           .arg(destination, qualified(s, QStringLiteral("PAYM"))));
                to.bind(QStringLiteral("P"), paym);
                to.execute();
                const bool found = to.next();
                if (found && to.field(0).toLongLong() != row.node)
                    throw Refused{
                        QStringLiteral("квитанция на документ %1 пришла от узла %2, а документ ")
                            .arg(numbers, r.nodeCode(row.node)) +
                        (to.field(0).isNull() ? QStringLiteral("не отправлялся ни одному узлу")
                                              : QStringLiteral("отправлен узлу ") +
                                                    r.nodeCode(to.field(0).toLongLong()))};
                if (!same)
                    throw Refused{QStringLiteral("квитанция на документ %1 выдана на другой "
                                                 "документ под этим номером: сумма, номер или "
                                                 "даты не совпадают, документ не изменен")
                                      .arg(numbers)};
                // The same receipt again (its node answered a repeat of the document): the
                // document stands where the first one put it.
                if (found && to.field(1).toLongLong() == rule.took.toLongLong()) {
                    r.notes << QStringLiteral("Запись GBUF %1: квитанция на документ %2 от узла %3 "
                                              "уже принята, повтор не загружен")
                                   .arg(row.id)
                                   .arg(numbers, r.nodeCode(row.node));
                    return;
                }
                throw Refused{
                    QStringLiteral("документ %1 не найден в ожидаемом состоянии").arg(numbers)};
            }
            const QString when = data.value("FRNDATE");
            const QDateTime frn = QDateTime::fromString(when, QStringLiteral("yyyy.MM.ddHH-mm-ss"));
            history(r, s, paym, rule.took, data.value("MESSAGE"),
                    frn.isValid() ? QVariant(frn) : QVariant());
        },
        true);
}

} // namespace

namespace detail {

void registerReceivePackage() {
    db::Packages::registerProcedure(QStringLiteral("QVT_GATE.RECEIVETMP"), receiveTmp);
    db::Packages::registerProcedure(QStringLiteral("QVT_GATE.RECEIVEMAIN"), receiveMain);
    db::Packages::registerProcedure(QStringLiteral("QVT_GATE.RECEIVEKVIT"), receiveKvit);
}

} // namespace detail

} // namespace server
