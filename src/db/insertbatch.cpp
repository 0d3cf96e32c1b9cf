// Multi-row INSERTs of gathered rows, one statement per block size, or COPY on PostgreSQL.
#include "insertbatch.h"

#include "pgcopy.h"
#include "query.h"
#include "sqltext.h"

#include <QRegularExpression>

namespace db {

namespace {
constexpr qsizetype MaxRows = 128, MaxBinds = 30000;
// The bytes of rows a COPY gathers before it sends them into its open COPY, so that the server
// writes them while the next ones are added.
constexpr qsizetype StreamBytes = 128 << 10;

// The columns of a row "(:A, 2, :B, null)": for each, the place of its bind among the row's
// values, or its whole-number or NULL constant (the place -1). Empty for any other row (an
// expression, a text constant ...).
QVector<QPair<int, QVariant>> rowSources(const detail::ParsedSql &row) {
    QVector<QPair<int, QString>> items{{-1, QString()}};
    const qsizetype last = row.chunks.size() - 1;
    for (qsizetype j = 0; j <= last; ++j) {
        QStringView chunk = row.chunks.at(j);
        if (j == 0) {
            chunk = chunk.trimmed();
            if (!chunk.startsWith(u'('))
                return {};
            chunk = chunk.mid(1);
        }
        if (j == last) {
            chunk = chunk.trimmed();
            if (!chunk.endsWith(u')'))
                return {};
            chunk.chop(1);
        }
        const QList<QStringView> parts = chunk.split(u',');
        items.last().second += parts.first();
        for (qsizetype k = 1; k < parts.size(); ++k)
            items.append({-1, parts.at(k).toString()});
        if (j < last) { // a bind follows the chunk
            QPair<int, QString> &item = items.last();
            if (item.first >= 0 || !item.second.trimmed().isEmpty())
                return {};
            item.first = row.marks.at(j);
        }
    }
    static const QRegularExpression whole(QStringLiteral("^-?[0-9]{1,18}$"));
    QVector<QPair<int, QVariant>> sources;
    for (const auto &[value, text] : std::as_const(items)) {
        const QString t = text.trimmed();
        if (value >= 0 && t.isEmpty())
            sources.append({value, QVariant()});
        else if (value < 0 && t.compare(QLatin1String("null"), Qt::CaseInsensitive) == 0)
            sources.append({-1, QVariant()});
        else if (value < 0 && whole.match(t).hasMatch())
            sources.append({-1, QVariant(t.toLongLong())});
        else
            return {};
    }
    return sources;
}

} // namespace

InsertBatch::InsertBatch(Session &s, const QString &head, const QString &row) : s_(s), head_(head) {
    detail::ParsedSql parsed = detail::parseSql(row);
    width_ = parsed.names.size();
    static const QRegularExpression insertInto(
        QStringLiteral(R"(^\s*insert\s+into\s+(\S+)\s*\(([^()]*)\)\s*$)"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = insertInto.match(head);
    if (width_ > 0 && m.hasMatch()) {
        copyTable_ = m.captured(1);
        copyColumns_ = m.captured(2);
        copySources_ = rowSources(parsed);
        if (copySources_.size() != copyColumns_.count(u',') + 1)
            copySources_.clear();
    }
    chunks_ = std::move(parsed.chunks);
    marks_ = std::move(parsed.marks);
    while (most_ * 2 <= MaxRows && most_ * 2 * qMax<qsizetype>(width_, 1) <= MaxBinds)
        most_ *= 2;
}

InsertBatch::~InsertBatch() = default;

void InsertBatch::add(const QVector<QVariant> &values) {
    values_ += values;
    sendFull();
}

void InsertBatch::add(QVector<QVariant> &&values) {
    if (values_.isEmpty())
        values_ = std::move(values);
    else
        values_ += values;
    sendFull();
}

void InsertBatch::add(std::initializer_list<QVariant> values) {
    values_.append(values);
    sendFull();
}

QVariant toVariant(const RowValue &v) {
    switch (v.kind) {
    case RowValue::Null:
        return {};
    case RowValue::Whole:
        return v.whole;
    case RowValue::Real:
        return v.real;
    case RowValue::Hundredths:
        return double(v.whole) / 100.0;
    case RowValue::Text:
        return v.text.toString();
    case RowValue::Utf8:
        return v.utf8Text().toString();
    case RowValue::DateTime:
        return *v.dateTime;
    case RowValue::Variant:
        return *v.variant;
    }
    return {};
}

void InsertBatch::add(const RowValue *values, qsizetype count) {
    while (count > 0) {
        qsizetype n = count;
        if (copy_ && values_.isEmpty() && width_ > 0) {
            // Straight into the COPY while the rows go by it; the first that cannot goes on
            // below with the rest as QVariants, as they would have come.
            qsizetype at = 0;
            for (; count - at >= width_ && copy_->append(values + at); at += width_) {
            }
            values += at;
            count -= at;
            if (copy_->bytes() >= StreamBytes)
                sendCopy(Stream);
            n = count;
        } else if (!copyTried_ && width_ > 0) {
            // Up to the row that fills a block: it may start the COPY the rest go by.
            n = qMin(count, qMax<qsizetype>(most_ - queued(), 1) * width_);
        }
        values_.reserve(values_.size() + n);
        for (qsizetype i = 0; i < n; ++i)
            values_.append(toVariant(values[i]));
        values += n;
        count -= n;
        if (n > 0)
            sendFull();
    }
}

void InsertBatch::expect(qsizetype rows) {
    if (rows >= most_ && values_.isEmpty())
        startCopy();
}

const QVector<CopyColumn> *InsertBatch::copyColumns() const {
    return copy_ && values_.isEmpty() ? &copy_->columns() : nullptr;
}

bool InsertBatch::addLines(const CopyText &lines, qsizetype rows) {
    if (!copyColumns())
        return false;
    copy_->appendLines(lines, rows);
    if (copy_->bytes() >= StreamBytes)
        sendCopy(Stream);
    return true;
}

void InsertBatch::clear() {
    values_.clear();
    if (copy_)
        copy_->clear();
}

qsizetype InsertBatch::pending() const {
    return queued() + (copy_ ? copy_->rows() : 0);
}

void InsertBatch::sendFull() {
    if (copy_)
        return copyQueued();
    while (queued() >= most_) {
        if (startCopy())
            return copyQueued();
        write(most_);
    }
}

void InsertBatch::flush() {
    if (copy_)
        sendCopy();
    qsizetype rows = queued();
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

// Once, when the first block is full: COPY on PostgreSQL for a row of binds and constants.
bool InsertBatch::startCopy() {
    if (copyTried_ || copySources_.isEmpty() || s_.backend() != Backend::PostgreSQL)
        return false;
    copyTried_ = true;
    QVector<detail::PgCopy::Source> sources;
    for (const auto &[value, constant] : std::as_const(copySources_))
        sources.append({value, constant});
    copy_ = detail::PgCopy::open(s_, copyTable_, copyColumns_, std::move(sources));
    return copy_ != nullptr;
}

// Moves the whole rows queued into the COPY; a row that cannot go by COPY ends it: the rows
// before it are sent, and it and the rest go as INSERTs.
void InsertBatch::copyQueued() {
    qsizetype at = 0;
    for (; values_.size() - at >= width_; at += width_) {
        if (!copy_->append(values_.constData() + at)) {
            values_.remove(0, at);
            sendCopy();
            copy_.reset();
            while (queued() >= most_)
                write(most_);
            return;
        }
    }
    values_.remove(0, at);
    if (copy_->bytes() >= StreamBytes)
        sendCopy(Stream);
}

void InsertBatch::flushAhead() {
    if (copy_ && queued() == 0)
        return sendCopy(LeaveAnswer);
    flush();
}

void InsertBatch::sendCopy(CopyEnd how) {
    try {
        if (how == Stream)
            copy_->stream();
        else
            copy_->send(how == LeaveAnswer);
    } catch (...) {
        values_.clear();
        throw;
    }
}

} // namespace db
