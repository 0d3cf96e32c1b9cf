// The compact row cache of a data set: rows encoded one after another in large blocks.
#pragma once

#include <QStringEncoder>
#include <QVariant>
#include <QVector>
#include <memory>
#include <vector>

namespace db::detail {

// Each row is its values encoded back to back (a tag byte and the value's bytes: whole
// numbers in as few bytes as they need, text as UTF-8, dates as day and millisecond numbers)
// in blocks of 1 MiB; a row costs its encoded bytes and one pointer. Replacing a row writes a
// new copy; the old bytes are given back when the cache is cleared.
class RowCache {
public:
    // blockSize: the bytes of each block; a cache that lives briefly (a block being read) takes
    // small ones.
    explicit RowCache(qsizetype blockSize = 1 << 20) : blockSize_(blockSize) {}
    int size() const { return int(index_.size()); }
    bool isEmpty() const { return index_.empty(); }
    QVariant value(int row, int column) const;
    QVector<QVariant> row(int row) const;
    void append(const QVector<QVariant> &values);
    // Appends the other cache's rows as they are encoded, without decoding them.
    void appendRows(const RowCache &other);
    // Appends the other cache's rows first..first+count-1 without copying them: the other's
    // blocks pass to this cache, so the other's rows stay readable only while this one holds them.
    void takeRows(RowCache &other, int first, int count);
    void insert(int row, const QVector<QVariant> &values);
    void set(int row, const QVector<QVariant> &values);
    void setValue(int row, int column, const QVariant &value);
    void remove(int row);
    void clear();

private:
    qsizetype blockSize_;
    const char *encode(const QVector<QVariant> &values);
    char *reserve(qsizetype n);

    std::vector<const char *> index_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char *free_ = nullptr;
    qsizetype left_ = 0;
    QStringEncoder utf8_{QStringEncoder::Utf8, QStringEncoder::Flag::Stateless};
    // While a row is encoded: the texts of values without a tag of their own, and which are null.
    QVector<QByteArray> others_;
    QVector<bool> nulls_;
};

} // namespace db::detail
