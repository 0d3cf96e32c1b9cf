// The rows a receive makes, queued per table and list of columns and written together: by COPY
// on PostgreSQL, by multi-row INSERTs on SQLite; the texts and values the queued rows view, and the
// typed value of a received text for its column.
#pragma once

#include "recvplan.h"

#include "db/copytext.h"
#include "db/insertbatch.h"

#include <QList>
#include <QStringList>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

namespace db {
class Session;
}

namespace server::recv {

// Whether two texts are equal, at once when they are copies of one text (a batch's column names
// and the names of the rows that go into it are).
inline bool sameText(const QString &a, const QString &b) {
    return (a.constData() == b.constData() && a.size() == b.size()) || a == b;
}

// Units of text kept in chunks that never move, each copied in once.
template <typename Unit> class Chunks {
public:
    const Unit *copy(const Unit *s, qsizetype n) {
        if (n > room_ - used_) {
            room_ = qMax<qsizetype>(n, ChunkUnits);
            chunks_.push_back(std::make_unique<Unit[]>(size_t(room_)));
            used_ = 0;
        }
        Unit *at = chunks_.back().get() + used_;
        std::memcpy(at, s, size_t(n) * sizeof(Unit));
        used_ += n;
        return at;
    }
    void clear() {
        if (chunks_.size() > 1)
            chunks_.erase(chunks_.begin(), chunks_.end() - 1);
        used_ = 0;
    }

private:
    static constexpr qsizetype ChunkUnits = 32 << 10;
    std::vector<std::unique_ptr<Unit[]>> chunks_;
    qsizetype used_ = 0, room_ = 0;
};

// The texts and values of the rows queued until they are written: each stays where it is until
// clear(), so that the rows view it without an object of their own.
class Held {
public:
    QStringView text(QStringView s) {
        if (s.isEmpty())
            return {};
        return QStringView(units_.copy(s.utf16(), s.size()), s.size());
    }
    // A record's text, in UTF-8 as it came.
    QUtf8StringView utf8(Utf8 s) {
        if (s.empty())
            return {};
        return QUtf8StringView(bytes_.copy(s.data(), qsizetype(s.size())), qsizetype(s.size()));
    }
    // The value as a row's value: a whole number or real as itself, a text held, else the
    // QVariant held.
    db::RowValue value(const QVariant &v) {
        if (v.isNull())
            return {};
        switch (v.typeId()) {
        case QMetaType::Int:
            return db::RowValue::of(qint64(*static_cast<const int *>(v.constData())));
        case QMetaType::LongLong:
            return db::RowValue::of(qint64(*static_cast<const qlonglong *>(v.constData())));
        case QMetaType::Double:
            return db::RowValue::of(*static_cast<const double *>(v.constData()));
        case QMetaType::QString:
            return db::RowValue::of(text(*static_cast<const QString *>(v.constData())));
        default:
            return db::RowValue::of(held(v));
        }
    }
    const QVariant &held(const QVariant &v) {
        variants_.push_back(v);
        return variants_.back();
    }
    void clear() {
        units_.clear();
        bytes_.clear();
        variants_.clear();
    }

private:
    Chunks<char16_t> units_;
    Chunks<char> bytes_;
    std::deque<QVariant> variants_;
};

// The typed value of a received text (UTF-8) for the column (its values read as type): numbers
// (amounts in hundredths divided), dates and date-times of the record masks, texts as they came,
// held until the rows are written (with held), else viewing the text. Numbers and dates are read
// from the text trimmed; a plain one without a text of its own.
db::RowValue typedValue(const db::ColumnInfo &c, ValueType type, Utf8 text, bool hundredths,
                        Dates &dates, const Dates::Read *&lastDate, Held *held = nullptr);
// The same value written into a row's COPY text for a column read as column, after a tab: a
// whole number by its digits as the text holds them, a date by the text made for it last. False
// when the column would read the text otherwise than the bound value.
bool copyValue(db::CopyText &line, db::CopyColumn column, const Allowed::Element &element,
               Utf8 text, Dates &dates);
// The same for a number that is no plain digits: the slow path.
db::RowValue oddNumber(const db::ColumnInfo &c, Utf8 text, bool hundredths);

// A value of a row and the name of its column: a text that outlives the row (the plan's name of
// the element, or a constant).
using RowEntry = std::pair<const QString *, db::RowValue>;
using RowEntries = std::vector<RowEntry>;

// The rows one received record makes: per table the columns and their values. Kept for the
// records that follow, which mostly make as many: clear() keeps the room of the lists.
struct Rows {
    QList<QPair<QString, RowEntries>> tables;
    qsizetype used = 0; // the tables of the record
    RowEntries &of(const QString &table) {
        for (qsizetype i = 0; i < used; ++i)
            if (sameText(tables[i].first, table))
                return tables[i].second;
        if (used == tables.size())
            tables.append({table, {}});
        else
            tables[used].first = table;
        return tables[used++].second;
    }
    void clear() {
        for (qsizetype i = 0; i < used; ++i)
            tables[i].second.clear();
        used = 0;
    }
};

// The rows queued for writing, per table and list of columns (a batch); the rows of a record's own
// table (main batches) are written before the others.
class RowWriter {
public:
    RowWriter(db::Session &s, Catalog &catalog) : s_(s), catalog_(catalog) {}

    // Queues the main row under the id and the other tables' rows keyed by it.
    // Where a main row went: its batch and the place of its key among the batch's values.
    struct Place {
        size_t batch = 0, at = 0;
        bool line = false; // queued as a line of COPY text, without its values
    };
    Place insert(const QString &main, const QString &mainKey, qint64 id, Rows &rows,
                 const RowEntries &extra) {
        static const RowEntries none;
        Place place;
        for (qsizetype n = 0; n < rows.used; ++n) {
            auto &entry = rows.tables[n];
            const QString &table = entry.first;
            auto &values = entry.second;
            const bool isMain = table == main;
            const QString &key = isMain ? mainKey : catalog_.key(table);
            const auto &more = isMain ? extra : none;
            const auto same = [&](const Batch &b) {
                if (!sameText(b.table, table) ||
                    b.columns.size() != qsizetype(1 + values.size() + more.size()) ||
                    !sameText(b.columns.first(), key))
                    return false;
                qsizetype c = 1;
                for (const auto &[name, value] : values)
                    if (!sameText(b.columns.at(c++), *name))
                        return false;
                for (const auto &[name, value] : more)
                    if (!sameText(b.columns.at(c++), *name))
                        return false;
                return true;
            };
            // Rows of one form mostly go into the batch the row before used for the table.
            size_t &batch = recent(n);
            if (batch >= batches_.size() || !same(batches_[batch])) {
                size_t hash = qHash(table) ^ qHash(key);
                for (const auto &[name, value] : values)
                    hash = hash * 31 + qHash(*name);
                for (const auto &[name, value] : more)
                    hash = hash * 31 + qHash(*name);
                batch = batchOf(hash, same, [&] {
                    QStringList names{key};
                    for (const auto &[name, value] : values)
                        names << *name;
                    for (const auto &[name, value] : more)
                        names << *name;
                    return Batch{table, names, isMain, {}, {}, 0, nullptr};
                });
            }
            std::vector<db::RowValue> &out = batches_[batch].values;
            if (isMain)
                place = {batch, out.size()};
            out.push_back(db::RowValue::of(id));
            for (const auto &[name, value] : values)
                out.push_back(value);
            for (const auto &[name, value] : more)
                out.push_back(value);
        }
        return place;
    }

    // Queues a main row of the batch as COPY text: the id, then the values (a line without its
    // end, each value after a tab).
    Place insertLine(size_t batch, qint64 id, const db::CopyText &values) {
        Batch &b = batches_[batch];
        b.lines.whole(id, db::CopyColumn::Integer, false);
        b.lines.put(values.data(), values.size());
        b.lines.put("\n", 1);
        ++b.lineRows;
        return {batch, 0, true};
    }
    // What each column of the batch is read into while its rows go by COPY: its lines are
    // written before its values, so they go by it whatever values are queued. Null when they do
    // not (never on SQLite; before the batch's first rows are written unless it was made
    // expecting a block of them).
    const QVector<db::CopyColumn> *copyColumns(size_t batch) const {
        const Batch &b = batches_[batch];
        return b.insert ? b.insert->copyColumns() : nullptr;
    }
    // The rows a batch made from now on may expect: from as many as fill a block of its
    // INSERTs, its rows go by COPY from the first (InsertBatch::expect()); 1 while the rows are
    // written one at a time.
    qsizetype expected = 1;

    // Rows queued for one table and column list; main batches (the records' own tables) are
    // written first. Rows go as values, or as lines of COPY text while copyColumns() says how.
    struct Batch {
        QString table;
        QStringList columns;
        bool main = false;
        std::vector<db::RowValue> values;
        db::CopyText lines;
        qsizetype lineRows = 0;
        db::InsertBatch *insert = nullptr; // once its rows were written, or it was made expecting
                                           // a block of them
    };
    // The batch (its index) that same() tells among those of the hash, made by make() on first
    // use: the caller appends one value per column of each row. The rows go into the database at
    // flush().
    template <typename Same, typename Make> size_t batchOf(size_t hash, Same same, Make make) {
        auto [at, end] = batchOf_.equal_range(hash);
        for (; at != end; ++at)
            if (same(batches_[at->second]))
                return at->second;
        batches_.push_back(make());
        batchOf_.emplace(hash, batches_.size() - 1);
        if (expected > 1)
            insertOf(batches_.back()).expect(expected);
        return batches_.size() - 1;
    }
    // The same for a row of a table other than the records' own, of these columns (a list the
    // caller keeps: rows of the same list find their batch again without a hash).
    std::vector<db::RowValue> &queue(const QString &table, const QStringList &columns) {
        return batches_[batchOf(table, columns)].values;
    }
    // The same row as COPY text while the batch's rows go by COPY: the lines the caller writes it
    // into (its values each after a tab but the first, then the line's end, then lineQueued()) and
    // how its columns read them; null otherwise.
    db::CopyText *line(const QString &table, const QStringList &columns,
                       const QVector<db::CopyColumn> *&copyColumns) {
        const size_t batch = batchOf(table, columns);
        copyColumns = this->copyColumns(batch);
        lastLine_ = batch;
        return copyColumns ? &batches_[batch].lines : nullptr;
    }
    void lineQueued() { ++batches_[lastLine_].lineRows; }
    // The values of the batch line() looked at last: where its row goes when not as a line.
    std::vector<db::RowValue> &lastQueue() { return batches_[lastLine_].values; }
    // The batch of a table other than the records' own, of these columns.
    size_t batchOf(const QString &table, const QStringList &columns) {
        const auto same = [&](const Batch &b) { return b.table == table && b.columns == columns; };
        size_t &batch = recentOf_[&columns];
        if (batch >= batches_.size() || !same(batches_[batch])) {
            size_t hash = qHash(table);
            for (const QString &c : columns)
                hash = hash * 31 + qHash(c);
            batch = batchOf(hash, same,
                            [&] { return Batch{table, columns, false, {}, {}, 0, nullptr}; });
        }
        return batch;
    }
    // The batch the row before used for the record's n-th table.
    size_t &recent(qsizetype n) {
        if (recent_.size() <= size_t(n))
            recent_.resize(size_t(n) + 1, SIZE_MAX);
        return recent_[size_t(n)];
    }

    // Writes the queued rows: per batch multi-row inserts of 2^k rows, each statement prepared
    // once per call, or a COPY. With ahead the answer of each COPY is read only by the next
    // statement, the last one's by the caller's next (InsertBatch::flushAhead()).
    void flush(bool ahead = false);
    // Forgets the queued rows: their savepoint went back.
    void drop();
    // What the rows queued view, until they are written or dropped.
    Held &held() { return held_; }
    const Batch &batch(size_t n) const { return batches_[n]; }

private:
    // The batch's InsertBatch, made on first use.
    db::InsertBatch &insertOf(Batch &b);
    // Sends the batch's rows; its values are gone from it.
    void write(Batch &b, bool ahead);

    db::Session &s_;
    Catalog &catalog_;
    std::unordered_map<QString, std::unique_ptr<db::InsertBatch>> inserts_;
    std::vector<Batch> batches_;
    std::unordered_multimap<size_t, size_t> batchOf_;
    std::vector<size_t> recent_;
    std::unordered_map<const QStringList *, size_t> recentOf_;
    size_t lastLine_ = 0;
    Held held_;
};

} // namespace server::recv
