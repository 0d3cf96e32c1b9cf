// Rows of a query with the edit/insert/post/cancel cycle, the record-version check on apply,
// refresh and locate; and the item model over it that feeds every grid.
#pragma once

#include "pool.h"
#include "query.h"

#include <QAbstractTableModel>
#include <QVariant>
#include <QVector>
#include <functional>

namespace db {

class DataSet : public QObject {
    Q_OBJECT
public:
    enum class State { Inactive, Browse, Edit, Insert };

    explicit DataSet(Session &s, QObject *parent = nullptr);
    ~DataSet() override;

    Session &session() const;
    void setSql(const QString &sql);
    // Puts another query text (its binds cleared) in place without closing: the rows stay as
    // read, the current query is read to its end first, and the next open or refresh runs the
    // new text.
    void setSqlKeepingRows(const QString &sql);
    QString sql() const;
    Query &params(); // binds of the select

    // The table rows are written back to, its key column and the record-version column
    // (FIELDVERSION, default VERSIONREC). Columns whose name holds an 8 are never written.
    void setUpdateTable(const QString &table, const QString &keyColumn,
                        const QString &versionColumn = QStringLiteral("VERSIONREC"));

    // The caption the screens show for a column: a text longer than the column's room is
    // refused at post naming it (the column's own name without one).
    void setFieldCaption(const QString &column, const QString &caption);

    // The select may only read (on by default): a condition typed into it that would change
    // data is refused with DbError::ReadOnly. When a text given by setSql fails to open, the
    // list that was open before comes back (the error is still thrown).
    void setReadOnlyQuery(bool on);

    // A handler that writes in place of the data set's own write: post and delete call it
    // instead of issuing SQL. It may set values of the row being posted; an exception fails the
    // post (the row stays in Edit/Insert) or the delete (the row stays). After it returns the
    // posted row is kept as it stands, without reading it back, and a deleted row leaves the
    // screen only.
    enum class ApplyAction { Update, Insert, Delete };
    using ApplyHook = std::function<void(ApplyAction action)>;
    void setApplyHook(ApplyHook hook);

    // The check every data set of the program makes before each write (post, delete), on the
    // thread and in the transaction of that write, before its statement: an exception refuses
    // the write, the row staying as it was (a post's edit kept). Set once; none by default.
    using WriteCheck = std::function<void(const DataSet &ds)>;
    static void setWriteCheck(WriteCheck check);

    // Puts another query text with its binds in place of the open list's and reads it: the rows
    // change only once the new text has been read. When it fails (the database refuses it, or the
    // server is away), the list keeps its former text, binds and rows and the error is thrown. A
    // closed data set takes the text and opens it (setSql, then open).
    void replaceQuery(const QString &sql, const QVector<QPair<QString, QVariant>> &binds);
    void open(); // fetches lazily, in blocks, from an open cursor
    void close();
    void refresh(); // keeps the current key when it is still there
    bool isOpen() const;
    State state() const;

    int fieldCount() const;
    QString fieldName(int i) const;
    int fieldIndex(const QString &name) const;
    int fetchedRows() const;
    bool allFetched() const;
    // Rows a search read past the list's own, which the next fetches take without reading.
    int rowsReadAhead() const;
    void fetchMore(int rows = 1000);
    void fetchAll();
    qint64 countAll(); // SELECT count(*) over the query, without fetching
    // The same count on a worker session of the pool, off this thread: countReady (with the
    // sum of the absolute values of sumColumn, 0 without one) or countFailed follows on this
    // object's thread. cancelCount() stops it (countFailed says so); a new count supersedes a
    // running one. The worker sees committed rows only.
    void countInBackground(Pool &pool, const QString &sumColumn = {});
    void cancelCount();
    // The first row from fromRow on (in the list's order) whose value of the column matches, on
    // a worker session of the pool: rowFound (-1 when none) or findFailed follows on this
    // object's thread. The test runs on the worker thread. cancelFind() stops it; a new search
    // supersedes a running one. The worker sees committed rows only. The rows it read past the
    // list's own up to the row found are the list's next rows (rowsReadAhead): fetching on to the
    // row found reads nothing more.
    void findInBackground(Pool &pool, int column, int fromRow,
                          std::function<bool(const QVariant &value)> matches);
    void cancelFind();

    int currentRow() const;
    void setCurrentRow(int row);
    bool locate(const QString &column, const QVariant &value); // fetches on as needed
    // The first row from the top whose columns hold the values (compared as numbers, dates or
    // exact texts); false, the current row unchanged, when none does or a column is missing.
    bool locate(const QStringList &columns, const QVariantList &values);
    // Reads the current row again from the database (by its key, or by the column named here
    // for a list that writes nothing back); false when it is gone.
    bool refreshRecord(const QString &keyColumn = {});

    QVariant value(int row, int column) const;
    QVariant value(const QString &column) const; // of the current row
    // The current row's value before its edit began (null for an inserted row).
    QVariant oldValue(const QString &column) const;
    // Whether the value being edited differs from the old one (any value of an inserted row).
    bool valueChanged(const QString &column) const;
    void setValue(const QString &column, const QVariant &value); // in Edit/Insert

    void edit();
    void insert();
    // Writes the changed columns; an update requires the old key and version, sets the version
    // to old+1, and throws DbError(RecordChanged) when no row matched. A text longer than its
    // column is refused (DbError) before anything is written, on both databases, the row staying
    // in its edit. Does not commit.
    void post();
    // The edit of the current row as it stands before post(): handed to undoPost(), it puts the
    // row and its edit back, for a post whose transaction the caller rolls back.
    struct PendingEdit {
        State state = State::Browse;
        int row = -1;
        QVector<QVariant> before, edit;
        QVector<bool> changed;
    };
    PendingEdit pendingEdit() const;
    void undoPost(const PendingEdit &pending);
    void cancel();
    // Deletes the current row with the record-version check (RecordChanged when it fails).
    void deleteCurrent();

signals:
    void countReady(qint64 rows, double sum);
    void countFailed(const QString &message);
    void rowFound(int row);
    void findFailed(const QString &message);
    void rowsFetched(int first, int last);
    void modelReset();
    void currentRowChanged(int row);
    // For item models: the cached rows change only between these pairs.
    void modelAboutToBeReset();
    void rowsAboutToBeInserted(int first, int last);
    void rowsInserted(int first, int last);
    void rowsAboutToBeRemoved(int first, int last);
    void rowsRemoved(int first, int last);
    void rowChanged(int row);

private:
    void deleteCurrentRecord();
    void restoreFallback();
    // A worker session of a running count or search; the ticket tells a superseded one.
    struct Worker {
        std::shared_ptr<PoolTask> task;
        int ticket = 0;
    };
    struct WorkerQuery;
    WorkerQuery workerQuery(const QString &sql) const;
    void startWorker(Pool &pool, Worker &worker, const QString &cancelledText,
                     std::function<QVariantList(Session &session)> work,
                     std::function<void(const QVariantList &answer)> ready,
                     std::function<void(const QString &message)> failed);

    struct Impl;
    std::unique_ptr<Impl> d;
};

class DataSetModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit DataSetModel(DataSet *ds, QObject *parent = nullptr);
    DataSet *dataSet() const { return ds_; }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation o, int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex &parent) const override;
    void fetchMore(const QModelIndex &parent) override;

    void setHeader(int column, const QString &caption);

private:
    DataSet *ds_;
    QHash<int, QString> headers_;
};

} // namespace db
