// The compact row cache of a data set: rows encoded one after another in large blocks.
#pragma once

#include <QStringEncoder>
#include <QVariant>
#include <QVector>
#include <memory>
#include <utility>
#include <vector>

namespace db::detail {

// Each row is its values encoded back to back (a tag byte and the value's bytes: whole
// numbers in as few bytes as they need, those up to 191 in the tag alone, reals that are whole
// hundredths as those, text as UTF-8 and a text of digits alone two digits a byte, dates as day
// and millisecond numbers, whole seconds as seconds, midnight as the day alone, nulls one after
// another as their count) in blocks of 1 MiB, and past a long list's first two in blocks of 2 MiB
// mapped as large pages made at once; a row costs its encoded bytes and one pointer. Replacing a
// row writes a new copy; the old bytes are given back when the cache is cleared.
// Memory of a row index: from the heap, and once large, a mapping of its own whose pages the
// system makes only as the index fills them, so that room given ahead costs nothing until used.
void *indexAllocate(size_t bytes);
void indexFree(void *p, size_t bytes) noexcept;
template <typename T> struct IndexAllocator {
    using value_type = T;
    IndexAllocator() = default;
    template <typename U> IndexAllocator(const IndexAllocator<U> &) noexcept {}
    T *allocate(size_t n) { return static_cast<T *>(indexAllocate(n * sizeof(T))); }
    void deallocate(T *p, size_t n) noexcept { indexFree(p, n * sizeof(T)); }
    template <typename U> bool operator==(const IndexAllocator<U> &) const noexcept { return true; }
};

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
    // While staging, appended rows are written into the cache's blocks but wait outside its rows
    // (size() leaves them out) until commitStaged() makes them its last rows; dropStaged()
    // forgets them. Either ends the staging.
    void beginStaging() { staging_ = true; }
    int staged() const { return int(staged_.size()); }
    void commitStaged();
    void dropStaged();
    // Appends the other cache's rows first..first+count-1 without copying them: the other's
    // blocks pass to this cache, so the other's rows stay readable only while this one holds them.
    void takeRows(RowCache &other, int first, int count);
    void insert(int row, const QVector<QVariant> &values);
    // The list holds all its rows: the pages of its last block past them are given back.
    void settle();

    // A row written value by value from a statement's own values, without a QVariant for each:
    // beginRow with the most bytes the row can take (RowBytes, then per value ScalarBytes or
    // textBytes), one call per column in order, then endRow. The row is encoded as append()
    // encodes the same values.
    class RowWriter {
    public:
        void null();
        void integer(qint64 n);
        void real(double d);
        // A text's UTF-8 as the database gives it: read back by QString::fromUtf8, as a
        // statement reads it (bytes that are no UTF-8 become replacement characters).
        void utf8(const char *text, qsizetype bytes);
        void blob(const char *data, qsizetype bytes);
        // A wall-clock date-time (a QDateTime marked Qt::UTC) as its milliseconds from 1970.
        void wallClock(qint64 msecs);

    private:
        friend class RowCache;
        explicit RowWriter(char *p) : p_(p) {}
        char *p_;
        char *run_ = nullptr; // the null or run of nulls the last value joined
    };
    static constexpr qsizetype RowBytes = 5;    // the column count
    static constexpr qsizetype ScalarBytes = 9; // a null, number, real or date-time
    // A text or blob of n bytes.
    static constexpr qsizetype textBytes(qsizetype n) { return 1 + 5 + n; }
    RowWriter beginRow(int columns, qsizetype bound);
    void endRow(const RowWriter &row);

    void set(int row, const QVector<QVariant> &values);
    void setValue(int row, int column, const QVariant &value);
    void remove(int row);
    void clear();

private:
    qsizetype blockSize_;
    const char *encode(const QVector<QVariant> &values);
    char *reserve(qsizetype n);

    // Room in the index for rows more: a long list's is given room for many at once, so that
    // it grows without being copied.
    void roomFor(size_t rows);
    std::vector<const char *, IndexAllocator<const char *>> index_;
    std::vector<const char *, IndexAllocator<const char *>> staged_;
    bool staging_ = false;
    char *rowStart_ = nullptr; // the row being written and its bound
    qsizetype rowBound_ = 0;
    // A block of rows: from the heap, or for a long list's later blocks, a mapping whose pages
    // the system made in one call.
    class Block {
    public:
        explicit Block(qsizetype size);
        Block(Block &&other) noexcept
            : p_(std::exchange(other.p_, nullptr)), mapped_(other.mapped_) {}
        Block &operator=(Block &&) = delete;
        ~Block();
        char *data() const { return p_; }
        bool mapped() const { return mapped_ != 0; }

    private:
        char *p_;
        qsizetype mapped_ = 0; // the mapping's size, 0 for a heap block
    };
    std::vector<Block> blocks_;
    char *free_ = nullptr;
    qsizetype left_ = 0;
    QStringEncoder utf8_{QStringEncoder::Utf8, QStringEncoder::Flag::Stateless};
    // While a row is encoded: the texts of values without a tag of their own, and which are null.
    QVector<QByteArray> others_;
    QVector<bool> nulls_;
};

} // namespace db::detail
