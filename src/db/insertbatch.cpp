// Multi-row INSERTs of gathered rows, one statement per block size.
#include "insertbatch.h"

#include "query.h"
#include "sqltext.h"

namespace db {

namespace {
constexpr qsizetype MaxRows = 128, MaxBinds = 30000;
}

InsertBatch::InsertBatch(Session &s, const QString &head, const QString &row) : s_(s), head_(head) {
    detail::ParsedSql parsed = detail::parseSql(row);
    chunks_ = std::move(parsed.chunks);
    marks_ = std::move(parsed.marks);
    width_ = parsed.names.size();
    while (most_ * 2 <= MaxRows && most_ * 2 * qMax<qsizetype>(width_, 1) <= MaxBinds)
        most_ *= 2;
}

InsertBatch::~InsertBatch() = default;

void InsertBatch::add(const QVector<QVariant> &values) {
    values_ += values;
    while (pending() >= most_)
        write(most_);
}

void InsertBatch::add(std::initializer_list<QVariant> values) {
    values_.append(values);
    while (pending() >= most_)
        write(most_);
}

void InsertBatch::flush() {
    qsizetype rows = pending();
    qsizetype block = most_;
    while (rows > 0) {
        while (block > rows)
            block /= 2;
        write(block);
        rows -= block;
    }
}

// Sends the first rows queued and drops them from the queue. A block that fails takes the whole
// queue with it: the caller's transaction or savepoint goes back in any case.
void InsertBatch::write(qsizetype rows) {
    std::unique_ptr<Query> &q = statements_[rows];
    if (!q) {
        QString sql = head_ + QStringLiteral(" values ");
        for (qsizetype r = 0; r < rows; ++r) {
            if (r)
                sql += QLatin1Char(',');
            for (qsizetype j = 0; j < marks_.size(); ++j)
                sql += chunks_.at(j) + QStringLiteral(":V") +
                       QString::number(r * width_ + marks_.at(j));
            sql += chunks_.last();
        }
        q = std::make_unique<Query>(s_, sql);
    }
    const qsizetype n = rows * width_;
    try {
        q->bindInOrder(n == values_.size() ? values_ : values_.mid(0, n));
        q->execute();
    } catch (...) {
        values_.clear();
        throw;
    }
    values_.remove(0, n);
}

} // namespace db
