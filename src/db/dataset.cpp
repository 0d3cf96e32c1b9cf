// Data sets: rows of a query fetched in blocks, edited and written back with the
// record-version check; and the item model that shows them in grids.
#include "dataset.h"

#include "ddl.h"
#include "dictionary.h"
#include "rowcache.h"
#include "sessionstate.h"
#include "sqltext.h"
#include "textroom.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>

namespace db {

namespace {

constexpr int FirstBlock = 200;
// A list that holds this many rows is taken for one read from its first row to its last: the
// file's pages its later blocks pass over are not kept.
constexpr int PassingAfterRows = 10000;

bool sameValue(const QVariant &a, const QVariant &b) {
    if (a.isNull() || b.isNull())
        return a.isNull() && b.isNull();
    const auto numeric = [](const QVariant &v) {
        const detail::ValueKind k = detail::valueKind(v);
        return k == detail::ValueKind::Integer || k == detail::ValueKind::Real;
    };
    if (numeric(a) && numeric(b))
        return a.toDouble() == b.toDouble();
    if (a.typeId() == QMetaType::QDateTime || b.typeId() == QMetaType::QDateTime) {
        const QDateTime x = a.toDateTime(), y = b.toDateTime(); // wall clock, any kind of time
        return x.date() == y.date() && x.time() == y.time();
    }
    return a.toString() == b.toString();
}

// sameValue against one value, with that value's number worked out once: a walk over many rows
// compares their numbers without converting each.
class SameAs {
public:
    explicit SameAs(const QVariant &wanted) : wanted_(wanted) {
        const detail::ValueKind k = detail::valueKind(wanted);
        numeric_ = k == detail::ValueKind::Integer || k == detail::ValueKind::Real;
        if (numeric_)
            number_ = wanted.toDouble();
    }
    bool operator()(const QVariant &v) const {
        if (numeric_ && !v.isNull()) {
            if (v.typeId() == QMetaType::LongLong)
                return double(*static_cast<const qlonglong *>(v.constData())) == number_;
            if (v.typeId() == QMetaType::Double)
                return *static_cast<const double *>(v.constData()) == number_;
        }
        return sameValue(v, wanted_);
    }

private:
    QVariant wanted_;
    bool numeric_ = false;
    double number_ = 0;
};

} // namespace

struct DataSet::Impl {
    explicit Impl(Session &s) : s(s), params(s) {}

    Session &s;
    QString sql;
    Query params;
    QString table, key, version;
    // Upper case, each with its room: the characters of a text column, the digits of a number
    // column (0: not bounded); empty until the first write.
    QHash<QString, ColumnInfo> tableColumns;
    QHash<QString, QString> captions; // upper-case column: the screens' caption
    bool open = false;
    State state = State::Inactive;
    QStringList fields;
    detail::RowCache rows;
    qint64 dbOffset = 0; // rows of the query consumed so far
    bool allFetched = true;
    int current = -1;
    QVector<QVariant> editRow;
    QVector<bool> changed;
    bool readOnlyQuery = true;
    // The list that was open before setSql: a new text that fails to open gives way to it.
    QString fallbackSql;
    Worker count, find; // the worker sessions of a running count and search
    QVector<QPair<QString, QVariant>> fallbackBinds;
    // The open list cursor, and the row read past the last block (it tells that more follow).
    std::unique_ptr<Query> block;
    ApplyHook applyHook;
    QVector<QVariant> lookahead;
    bool haveLookahead = false;
    // Rows past the cursor that a search's worker read up to the row it found, waiting for the
    // list to fetch them (from aheadNext on); aheadMore: whether the query has rows past them.
    detail::RowCache ahead;
    int aheadNext = 0;
    bool aheadMore = false;
    // Grows with every reset of the rows: what a worker read of the list before is not taken.
    int generation = 0;

    int aheadRows() const { return int(ahead.size()) - aheadNext; }
    void dropAhead() {
        ahead.clear();
        aheadNext = 0;
        aheadMore = false;
    }
    // The position in the query of the row the list fetches next.
    qint64 nextPosition() const { return dbOffset - aheadRows() - (haveLookahead ? 1 : 0); }

    // Rows read elsewhere from position `first` of the query on become the list's next rows (those
    // the list already holds are skipped): fetching them reads nothing, and the cursor goes on past
    // them. more: whether the query has rows past them.
    void takeAhead(detail::RowCache &&read, qint64 first, bool more) {
        const qint64 skip = nextPosition() - first;
        if (!open || allFetched || skip < 0 || skip >= read.size())
            return;
        closeCursor();
        ahead = std::move(read);
        aheadNext = int(skip);
        aheadMore = more;
        dbOffset = first + ahead.size();
    }

    QString text() const {
        QString t = sql.trimmed();
        while (t.endsWith(u';'))
            t.chop(1);
        return t;
    }

    // The query past the rows already read, for a cursor that had to be closed meanwhile.
    QString resumeSql() const {
        const QString t = text();
        if (t.contains(QLatin1String("LIMIT"), Qt::CaseInsensitive))
            return QStringLiteral("SELECT * FROM (\n%1\n) DS_ LIMIT :DS_LIMIT_ OFFSET :DS_OFFSET_")
                .arg(t);
        return t + QStringLiteral("\nLIMIT :DS_LIMIT_ OFFSET :DS_OFFSET_");
    }

    void bindParams(Query &q) const {
        for (const QString &name : params.bindNames())
            q.bind(name, params.bindValue(name));
    }

    void closeCursor() {
        block.reset();
        haveLookahead = false;
        lookahead.clear();
    }

    // Opens the list cursor at the first row not yet read: the query as it stands at the
    // start, or past the rows read when another statement closed the cursor meanwhile.
    void openCursor() {
        const bool resume = dbOffset > 0;
        block = std::make_unique<Query>(s, resume ? resumeSql() : text());
        block->setReadOnly(readOnlyQuery);
        block->setReleasable(true);
        bindParams(*block);
        if (resume) {
            block->bind(QStringLiteral("DS_LIMIT_"), std::numeric_limits<qint64>::max() / 2);
            block->bind(QStringLiteral("DS_OFFSET_"), dbOffset);
        }
        try {
            block->execute();
        } catch (...) {
            block.reset(); // a later read must not take the failed statement for the cursor
            throw;
        }
        if (fields.isEmpty()) {
            for (int i = 0; i < block->fieldCount(); ++i)
                fields << block->fieldName(i);
        }
    }

    // Moves the cursor to its next row; false past the last.
    bool stepRow() {
        bool has = false;
        try {
            has = block->next();
        } catch (const DbError &e) {
            // The server stops a list statement whose rows stood unread past its time limit: the
            // list goes on from the row where it stood.
            if (e.code() != DbError::Cancelled || e.message() != detail::timedOutText() ||
                dbOffset == 0)
                throw;
            openCursor();
            has = block->next();
        }
        if (!has)
            return false;
        ++dbOffset;
        return true;
    }

    bool nextRow(QVector<QVariant> &row) {
        if (!stepRow())
            return false;
        const int cols = int(fields.size());
        row.resize(cols);
        for (int c = 0; c < cols; ++c) {
            row[c].clear(); // the last row's text let go, the statement reuses its storage
            row[c] = block->field(c);
        }
        return true;
    }

    // Appends up to n rows read from the cursor to `to`; more = whether the query has rows beyond.
    int readBlock(int n, bool &more, detail::RowCache &to) {
        if (!block || block->released())
            openCursor();
        int got = 0;
        if (haveLookahead && n > 0) {
            to.append(lookahead);
            haveLookahead = false;
            ++got;
        }
        const int cols = int(fields.size());
        while (got < n && stepRow()) {
            block->appendRow(to, cols);
            ++got;
        }
        more = got == n && nextRow(lookahead);
        haveLookahead = more;
        if (!more)
            closeCursor();
        return got;
    }

    // The first field of the name in any letter case; names of another length are passed over
    // without a comparison, and one spelt the same without a case-blind one.
    int col(const QString &name) const {
        for (int i = 0; i < fields.size(); ++i) {
            const QString &field = fields.at(i);
            if (field.size() == name.size() &&
                (field == name || field.compare(name, Qt::CaseInsensitive) == 0))
                return i;
        }
        return -1;
    }

    bool writable(int c) const {
        const QString &name = fields.at(c);
        if (name.contains(u'8'))
            return false;
        return tableColumns.isEmpty() || tableColumns.contains(name);
    }

    void loadTableColumns() {
        if (!tableColumns.isEmpty() || table.isEmpty())
            return;
        for (const ColumnInfo &c : Dictionary(s).columns(table))
            tableColumns.insert(c.name, c);
    }

    // Refuses a changed text longer than its column, or a number wider, naming the field.
    void requireFits(int c) const {
        const QString &name = fields.at(c);
        const ColumnInfo room = tableColumns.value(name);
        const QString refusal = doesNotFit(captions.value(name, name), editRow.at(c), room.length,
                                           room.precision, room.scale);
        if (!refusal.isEmpty())
            throw DbError(DbError::Generic, refusal);
    }

    // Reads the written row back through the data set's own query, so that defaults and
    // computed columns show as the database has them.
    bool reread(int row, const QVariant &keyValue, const QString &keyColumn) {
        Query q(s, QStringLiteral("SELECT * FROM (\n%1\n) DS_ WHERE DS_.%2 = :DS_KEY_")
                       .arg(text(), quoteName(keyColumn)));
        bindParams(q);
        q.bind(QStringLiteral("DS_KEY_"), keyValue);
        q.execute();
        if (!q.next())
            return false;
        QVector<QVariant> values(fields.size());
        for (int c = 0; c < fields.size(); ++c)
            values[c] = q.field(c);
        rows.set(row, values);
        while (q.next()) {
        }
        return true;
    }

    void requireTable() const {
        if (table.isEmpty() || key.isEmpty())
            throw DbError(DbError::Generic,
                          QStringLiteral("Для набора данных не задана таблица изменений"));
    }
};

DataSet::DataSet(Session &s, QObject *parent) : QObject(parent), d(std::make_unique<Impl>(s)) {}
DataSet::~DataSet() {
    ++d->count.ticket;
    ++d->find.ticket;
    cancelCount();
    cancelFind();
}

Session &DataSet::session() const {
    return d->s;
}

void DataSet::setSql(const QString &sql) {
    d->fallbackSql.clear();
    d->fallbackBinds.clear();
    if (d->open) {
        d->fallbackSql = d->sql;
        for (const QString &name : d->params.bindNames())
            d->fallbackBinds.append({name, d->params.bindValue(name)});
    }
    close();
    d->sql = sql;
    d->params.setSql(sql);
}

void DataSet::setSqlKeepingRows(const QString &sql) {
    if (d->open)
        fetchAll();
    d->closeCursor();
    d->sql = sql;
    d->params.setSql(sql);
}

QString DataSet::sql() const {
    return d->sql;
}
Query &DataSet::params() {
    return d->params;
}

void DataSet::setUpdateTable(const QString &table, const QString &keyColumn,
                             const QString &versionColumn) {
    d->table = table;
    d->key = keyColumn.toUpper();
    d->version = versionColumn.toUpper();
    d->tableColumns.clear();
}

void DataSet::setFieldCaption(const QString &column, const QString &caption) {
    if (caption.isEmpty())
        d->captions.remove(column.toUpper());
    else
        d->captions.insert(column.toUpper(), caption);
}

void DataSet::setReadOnlyQuery(bool on) {
    d->readOnlyQuery = on;
}

namespace {
// Set once and kept to the end: workers' data sets read it while the main thread may set it.
std::atomic<const DataSet::WriteCheck *> writeCheck{nullptr};
} // namespace

void DataSet::setWriteCheck(WriteCheck check) {
    writeCheck.store(new WriteCheck(std::move(check)));
}

void DataSet::setApplyHook(ApplyHook hook) {
    d->applyHook = std::move(hook);
}

void DataSet::open() {
    close();
    emit modelAboutToBeReset();
    ++d->generation;
    d->open = true;
    d->state = State::Browse;
    d->allFetched = false;
    try {
        bool more = false;
        d->readBlock(FirstBlock, more, d->rows);
        d->allFetched = !more;
    } catch (...) {
        // The failed cursor goes too: the next open must run its own query.
        d->closeCursor();
        d->rows.clear();
        d->fields.clear();
        d->dbOffset = 0;
        d->open = false;
        d->state = State::Inactive;
        d->allFetched = true;
        emit modelReset();
        restoreFallback();
        throw;
    }
    d->fallbackSql.clear();
    d->fallbackBinds.clear();
    d->current = d->rows.isEmpty() ? -1 : 0;
    emit modelReset();
    emit currentRowChanged(d->current);
}

// The refused text is dropped and the list that was open before comes back (best effort: the
// error of the refused text is what the caller reports).
void DataSet::restoreFallback() {
    if (d->fallbackSql.isEmpty())
        return;
    const QString sql = d->fallbackSql;
    const auto binds = d->fallbackBinds;
    d->fallbackSql.clear();
    d->fallbackBinds.clear();
    d->sql = sql;
    d->params.setSql(sql);
    for (const auto &[name, value] : binds)
        d->params.bind(name, value);
    try {
        open();
    } catch (...) {
    }
}

void DataSet::close() {
    if (!d->open)
        return;
    emit modelAboutToBeReset();
    ++d->generation;
    d->open = false;
    d->state = State::Inactive;
    d->dropAhead();
    d->rows.clear();
    d->fields.clear();
    d->dbOffset = 0;
    d->allFetched = true;
    d->current = -1;
    d->closeCursor();
    emit modelReset();
}

void DataSet::refresh() {
    if (!d->open)
        return open();
    if (d->state != State::Browse)
        cancel();
    const int keyCol = d->key.isEmpty() ? -1 : d->col(d->key);
    const QVariant keyValue =
        keyCol >= 0 && d->current >= 0 ? d->rows.value(d->current, keyCol) : QVariant();
    const int oldRow = d->current;
    const qint64 wanted = qMax<qint64>(d->rows.size(), FirstBlock);
    detail::RowCache fresh;
    ++d->generation;
    d->closeCursor();
    d->dropAhead();
    d->dbOffset = 0;
    bool more = false;
    try {
        d->readBlock(int(wanted), more, fresh);
    } catch (...) {
        // The list stays as it was, and a later fetch goes on past the rows it holds.
        d->closeCursor();
        d->dbOffset = d->rows.size();
        throw;
    }
    emit modelAboutToBeReset();
    d->rows = std::move(fresh);
    d->allFetched = !more;
    d->current = d->rows.isEmpty() ? -1 : qBound(0, oldRow, int(d->rows.size()) - 1);
    if (!keyValue.isNull()) {
        for (int r = 0; r < d->rows.size(); ++r) {
            if (sameValue(d->rows.value(r, keyCol), keyValue)) {
                d->current = r;
                break;
            }
        }
    }
    emit modelReset();
    emit currentRowChanged(d->current);
}

void DataSet::replaceQuery(const QString &sql, const QVector<QPair<QString, QVariant>> &binds) {
    if (!d->open) {
        setSql(sql);
        for (const auto &[name, value] : binds)
            d->params.bind(name, value);
        return open();
    }
    if (d->state != State::Browse)
        cancel();
    const QString oldSql = d->sql;
    QVector<QPair<QString, QVariant>> oldBinds;
    for (const QString &name : d->params.bindNames())
        oldBinds.append({name, d->params.bindValue(name)});
    const QStringList oldFields = d->fields;
    const auto takeText = [this](const QString &text, const auto &values) {
        d->sql = text;
        d->params.setSql(text);
        for (const auto &[name, value] : values)
            d->params.bind(name, value);
    };
    detail::RowCache fresh;
    ++d->generation;
    d->closeCursor();
    d->dropAhead();
    d->dbOffset = 0;
    takeText(sql, binds);
    d->fields.clear();
    bool more = false;
    try {
        d->readBlock(FirstBlock, more, fresh);
    } catch (...) {
        // The former list stands, and a later fetch goes on past the rows it holds.
        d->closeCursor();
        takeText(oldSql, oldBinds);
        d->fields = oldFields;
        d->dbOffset = d->rows.size();
        throw;
    }
    emit modelAboutToBeReset();
    d->rows = std::move(fresh);
    d->allFetched = !more;
    d->fallbackSql.clear();
    d->fallbackBinds.clear();
    d->current = d->rows.isEmpty() ? -1 : 0;
    emit modelReset();
    emit currentRowChanged(d->current);
}

bool DataSet::isOpen() const {
    return d->open;
}
DataSet::State DataSet::state() const {
    return d->state;
}
int DataSet::fieldCount() const {
    return int(d->fields.size());
}
QString DataSet::fieldName(int i) const {
    return d->fields.value(i);
}
int DataSet::fieldIndex(const QString &name) const {
    return d->col(name);
}
int DataSet::fetchedRows() const {
    return int(d->rows.size());
}
bool DataSet::allFetched() const {
    return d->allFetched;
}
int DataSet::rowsReadAhead() const {
    return d->aheadRows();
}

void DataSet::fetchMore(int rows) {
    if (!d->open || d->allFetched || rows <= 0)
        return;
    if (d->aheadRows() > 0) {
        const int first = int(d->rows.size());
        const int last = first + std::min(rows, d->aheadRows()) - 1;
        emit rowsAboutToBeInserted(first, last);
        d->rows.takeRows(d->ahead, d->aheadNext, last - first + 1);
        d->aheadNext += last - first + 1;
        if (d->aheadRows() == 0) {
            d->allFetched = !d->aheadMore;
            d->dropAhead();
            if (d->allFetched)
                d->rows.settle();
        }
        emit rowsInserted(first, last);
        emit rowsFetched(first, last);
        return;
    }
    bool more = false;
    std::optional<PassingRead> passing;
    if (d->rows.size() >= PassingAfterRows)
        passing.emplace(d->s);
    // The block read waits in the row cache until the views are told of it.
    d->rows.beginStaging();
    int n = 0;
    try {
        n = d->readBlock(rows, more, d->rows);
    } catch (...) {
        d->rows.dropStaged();
        throw;
    }
    d->allFetched = !more;
    if (n == 0) {
        d->rows.dropStaged();
        return;
    }
    if (d->allFetched)
        d->rows.settle();
    const int first = int(d->rows.size());
    const int last = first + n - 1;
    emit rowsAboutToBeInserted(first, last);
    d->rows.commitStaged();
    emit rowsInserted(first, last);
    emit rowsFetched(first, last);
}

void DataSet::fetchAll() {
    while (d->open && !d->allFetched)
        fetchMore(100000);
}

qint64 DataSet::countAll() {
    Query q(d->s, QStringLiteral("SELECT count(*) FROM (\n%1\n) DS_").arg(d->text()));
    q.setReadOnly(d->readOnlyQuery);
    d->bindParams(q);
    return q.scalar(q.sql()).toLongLong();
}

void DataSet::startWorker(Pool &pool, Worker &worker, const QString &cancelledText,
                          std::function<QVariantList(Session &session)> work,
                          std::function<void(const QVariantList &answer)> ready,
                          std::function<void(const QString &message)> failed) {
    if (!pool.hasLogon())
        throw DbError(DbError::Generic, QStringLiteral("Пул сессий не готов: нет данных входа"));
    ++worker.ticket;
    if (worker.task)
        worker.task->cancel();
    auto task = std::make_shared<PoolTask>();
    auto answer = std::make_shared<QVariantList>();
    const int ticket = worker.ticket;
    connect(
        task.get(), &PoolTask::finished, this,
        [&worker, ticket, answer, cancelledText, ready, failed] {
            if (ticket != worker.ticket)
                return;
            const std::exception_ptr failure = worker.task->failure();
            worker.task.reset();
            if (!failure)
                return ready(*answer);
            try {
                std::rethrow_exception(failure);
            } catch (const DbError &e) {
                failed(e.code() == DbError::Cancelled ? cancelledText : e.message());
            } catch (const std::exception &e) {
                failed(QString::fromUtf8(e.what()));
            }
        },
        Qt::QueuedConnection);
    pool.run(task, [work, answer](Session &session) { *answer = work(session); });
    worker.task = std::move(task);
}

// The list's text, binds and read-only rule, copied for a worker thread.
struct DataSet::WorkerQuery {
    QString sql;
    QVector<QPair<QString, QVariant>> binds;
    bool readOnly = true;

    void prepare(Query &q) const {
        q.setReadOnly(readOnly);
        for (const auto &[name, value] : binds)
            q.bind(name, value);
    }
};

DataSet::WorkerQuery DataSet::workerQuery(const QString &sql) const {
    WorkerQuery w{sql, {}, d->readOnlyQuery};
    for (const QString &name : d->params.bindNames())
        w.binds.append({name, d->params.bindValue(name)});
    return w;
}

void DataSet::countInBackground(Pool &pool, const QString &sumColumn) {
    if (!sumColumn.isEmpty() && fieldIndex(sumColumn) < 0)
        throw DbError(DbError::Generic, QStringLiteral("Нет поля ") + sumColumn);
    const QString sum =
        sumColumn.isEmpty() ? QStringLiteral("0") : QStringLiteral("sum(abs(%1))").arg(sumColumn);
    const WorkerQuery wq =
        workerQuery(QStringLiteral("SELECT count(*), %1 FROM (\n%2\n) DS_").arg(sum, d->text()));
    startWorker(
        pool, d->count, QStringLiteral("Подсчёт записей прерван"),
        [wq](Session &session) {
            Query q(session, wq.sql);
            wq.prepare(q);
            q.execute();
            if (!q.next())
                return QVariantList{0, 0.0};
            return QVariantList{q.field(0).toLongLong(), q.field(1).toDouble()};
        },
        [this](const QVariantList &a) {
            emit countReady(a.value(0).toLongLong(), a.value(1).toDouble());
        },
        [this](const QString &message) { emit countFailed(message); });
}

void DataSet::cancelCount() {
    if (d->count.task)
        d->count.task->cancel();
}

void DataSet::findInBackground(Pool &pool, int column, int fromRow,
                               std::function<bool(const QVariant &value)> matches) {
    if (column < 0 || column >= fieldCount())
        throw DbError(DbError::Generic, QStringLiteral("Нет поля с номером %1").arg(column));
    const WorkerQuery wq = workerQuery(d->text());
    // The worker keeps the rows past the list's own as it reads them: the list then fetches up to
    // the row found without reading them again.
    const qint64 keep = d->allFetched ? std::numeric_limits<qint64>::max() : d->nextPosition();
    const int generation = d->generation;
    auto kept = std::make_shared<detail::RowCache>();
    startWorker(
        pool, d->find, QStringLiteral("Поиск прерван"),
        [wq, column, fromRow, matches, keep, kept](Session &session) {
            Query q(session, wq.sql);
            wq.prepare(q);
            q.execute();
            QVector<QVariant> values(q.fieldCount());
            for (qint64 row = 0; q.next(); ++row) {
                if (row < keep) {
                    if (row >= fromRow && matches(q.field(column)))
                        return QVariantList{row, true};
                    continue;
                }
                for (int c = 0; c < values.size(); ++c) {
                    values[c].clear();
                    values[c] = q.field(c);
                }
                kept->append(values);
                if (row >= fromRow && matches(values.at(column)))
                    return QVariantList{row, q.next()};
            }
            kept->clear();
            return QVariantList{-1, false};
        },
        [this, keep, kept, generation](const QVariantList &a) {
            const int row = a.value(0).toInt();
            if (row >= 0 && !kept->isEmpty() && generation == d->generation)
                d->takeAhead(std::move(*kept), keep, a.value(1).toBool());
            emit rowFound(row);
        },
        [this](const QString &message) { emit findFailed(message); });
}

void DataSet::cancelFind() {
    if (d->find.task)
        d->find.task->cancel();
}

int DataSet::currentRow() const {
    return d->current;
}

void DataSet::setCurrentRow(int row) {
    if (row < 0 || row >= d->rows.size() || row == d->current)
        return;
    if (d->state != State::Browse)
        post();
    d->current = row;
    emit currentRowChanged(row);
}

bool DataSet::locate(const QString &column, const QVariant &value) {
    return locate(QStringList{column}, QVariantList{value});
}

bool DataSet::locate(const QStringList &columns, const QVariantList &values) {
    QVector<int> cols;
    for (const QString &name : columns) {
        const int c = d->col(name);
        if (c < 0)
            return false;
        cols << c;
    }
    if (!d->open || cols.isEmpty() || values.size() < cols.size())
        return false;
    std::vector<SameAs> wanted;
    for (int i = 0; i < cols.size(); ++i)
        wanted.emplace_back(values[i]);
    for (int r = 0;; ++r) {
        if (r >= d->rows.size()) {
            if (d->allFetched)
                return false;
            // Blocks that grow with the rows read, so that a long walk signals its views rarely.
            fetchMore(std::max(1000, int(d->rows.size())));
            if (r >= d->rows.size())
                return false;
        }
        bool all = true;
        for (int i = 0; i < cols.size() && all; ++i)
            all = wanted[size_t(i)](d->rows.value(r, cols[i]));
        if (all) {
            setCurrentRow(r);
            return true;
        }
    }
}

bool DataSet::refreshRecord(const QString &keyColumn) {
    const int row = d->current;
    if (row < 0 || d->state != State::Browse)
        return false;
    if (keyColumn.isEmpty())
        d->requireTable();
    const QString key = keyColumn.isEmpty() ? d->key : keyColumn;
    const int keyCol = d->col(key);
    if (keyCol < 0 || !d->reread(row, d->rows.value(row, keyCol), key))
        return false;
    emit rowChanged(row);
    return true;
}

QVariant DataSet::value(int row, int column) const {
    if (row < 0 || row >= d->rows.size() || column < 0 || column >= d->fields.size())
        return {};
    if (row == d->current && d->state != State::Browse)
        return d->editRow.value(column);
    return d->rows.value(row, column);
}

QVariant DataSet::value(const QString &column) const {
    const int c = d->col(column);
    if (c < 0)
        throw DbError(DbError::Generic, QStringLiteral("Поле %1 не найдено").arg(column.toUpper()));
    return value(d->current, c);
}

QVariant DataSet::oldValue(const QString &column) const {
    const int c = d->col(column);
    if (c < 0)
        throw DbError(DbError::Generic, QStringLiteral("Поле %1 не найдено").arg(column.toUpper()));
    if (d->state == State::Insert || d->current < 0)
        return {};
    return d->rows.value(d->current, c);
}

bool DataSet::valueChanged(const QString &column) const {
    return !sameValue(value(column), oldValue(column));
}

void DataSet::setValue(const QString &column, const QVariant &value) {
    if (d->state == State::Browse && d->current >= 0)
        edit();
    if (d->state != State::Edit && d->state != State::Insert)
        throw DbError(DbError::Generic, QStringLiteral("Набор данных не в режиме правки"));
    const int c = d->col(column);
    if (c < 0)
        throw DbError(DbError::Generic, QStringLiteral("Поле %1 не найдено").arg(column.toUpper()));
    d->editRow[c] = value;
    d->changed[c] = true;
    emit rowChanged(d->current);
}

void DataSet::edit() {
    if (d->state == State::Edit || d->state == State::Insert)
        return;
    if (d->state != State::Browse || d->current < 0)
        throw DbError(DbError::Generic, QStringLiteral("Нет записи для правки"));
    d->editRow = d->rows.row(d->current);
    d->changed = QVector<bool>(d->fields.size(), false);
    d->state = State::Edit;
}

void DataSet::insert() {
    if (!d->open)
        throw DbError(DbError::Generic, QStringLiteral("Набор данных не открыт"));
    if (d->state != State::Browse)
        post();
    const int row = qMax(0, d->current);
    emit rowsAboutToBeInserted(row, row);
    d->rows.insert(row, QVector<QVariant>(d->fields.size()));
    d->editRow = QVector<QVariant>(d->fields.size());
    d->changed = QVector<bool>(d->fields.size(), false);
    d->current = row;
    d->state = State::Insert;
    emit rowsInserted(row, row);
    emit currentRowChanged(row);
}

namespace {

// A data set's write on a session that requires units (the workstation's), made outside any: a
// unit inside its caller's transaction, begun when none is open, which the caller commits with the
// rest of his work; one it began is ended when control returns to the user should the caller leave
// it open (Transaction::CallerEnds).
template <class Write> void writeInUnit(Session &s, Write &&write) {
    detail::SessionState &st = s.state();
    if (!st.unitsRequired || st.units > 0 || st.wholeUnits > 0 || st.runUnits > 0)
        return write();
    Transaction unit(s, Transaction::CallerEnds{});
    write();
    unit.commit();
}

} // namespace

void DataSet::post() {
    if (d->state != State::Edit && d->state != State::Insert)
        return;
    // An edit that changed nothing writes nothing and is not asked about.
    if (const WriteCheck *check = writeCheck.load();
        check && (d->state == State::Insert || d->changed.contains(true)))
        (*check)(*this);
    if (d->applyHook) {
        d->applyHook(d->state == State::Insert ? ApplyAction::Insert : ApplyAction::Update);
        const int row = d->current;
        d->rows.set(row, d->editRow);
        d->state = State::Browse;
        emit rowChanged(row);
        return;
    }
    d->requireTable();
    d->loadTableColumns();
    const int keyCol = d->col(d->key);
    const int verCol = d->version.isEmpty() ? -1 : d->col(d->version);
    QStringList cols;
    QVector<int> which;
    for (int c = 0; c < d->fields.size(); ++c) {
        if (d->changed[c] && c != verCol && d->writable(c)) {
            d->requireFits(c);
            cols << quoteName(d->fields[c]);
            which << c;
        }
    }
    Query q(d->s);
    if (d->state == State::Insert) {
        QStringList marks;
        for (int i = 0; i < which.size(); ++i)
            marks << QStringLiteral(":C%1").arg(i);
        q.setSql(cols.isEmpty() ? QStringLiteral("INSERT INTO %1 DEFAULT VALUES").arg(d->table)
                                : QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                                      .arg(d->table, cols.join(QStringLiteral(", ")),
                                           marks.join(QStringLiteral(", "))));
    } else {
        if (which.isEmpty()) {
            d->state = State::Browse;
            return;
        }
        QStringList sets;
        for (int i = 0; i < which.size(); ++i)
            sets << QStringLiteral("%1 = :C%2").arg(cols[i]).arg(i);
        QString where = QStringLiteral("%1 = :OLD_KEY").arg(quoteName(d->key));
        if (verCol >= 0) {
            const QString v = quoteName(d->version);
            sets << QStringLiteral("%1 = COALESCE(%1, 0) + 1").arg(v);
            where += d->rows.value(d->current, verCol).isNull()
                         ? QStringLiteral(" AND %1 IS NULL").arg(v)
                         : QStringLiteral(" AND %1 = :OLD_VERSION").arg(v);
        }
        q.setSql(QStringLiteral("UPDATE %1 SET %2 WHERE %3")
                     .arg(d->table, sets.join(QStringLiteral(", ")), where));
        q.bind(QStringLiteral("OLD_KEY"), d->rows.value(d->current, keyCol));
        if (verCol >= 0 && !d->rows.value(d->current, verCol).isNull())
            q.bind(QStringLiteral("OLD_VERSION"), d->rows.value(d->current, verCol));
    }
    // An insert without a key value learns the key the database gave (its column default).
    const bool learnKey = d->state == State::Insert && keyCol >= 0 && !which.contains(keyCol);
    if (learnKey)
        q.setSql(q.sql() + QStringLiteral(" RETURNING %1").arg(quoteName(d->key)));
    for (int i = 0; i < which.size(); ++i)
        q.bind(QStringLiteral("C%1").arg(i), d->editRow[which[i]]);
    writeInUnit(d->s, [&q] { q.execute(); });
    QVariant givenKey;
    if (learnKey && q.next())
        givenKey = q.field(0);
    if (d->state == State::Edit && q.rowsAffected() == 0)
        throw DbError(DbError::RecordChanged,
                      QStringLiteral("Запись изменена или удалена другим пользователем"), q.sql());
    const int row = d->current;
    const bool inserted = d->state == State::Insert;
    QVector<QVariant> written = d->editRow;
    if (learnKey)
        written[keyCol] = givenKey;
    if (!inserted && verCol >= 0)
        written[verCol] = d->rows.value(row, verCol).toLongLong() + 1;
    d->rows.set(row, written);
    d->state = State::Browse;
    if (keyCol >= 0 && !written.value(keyCol).isNull())
        d->reread(row, written.value(keyCol), d->key);
    emit rowChanged(row);
}

DataSet::PendingEdit DataSet::pendingEdit() const {
    PendingEdit p;
    if (d->state != State::Edit && d->state != State::Insert)
        return p;
    p.state = d->state;
    p.row = d->current;
    p.before = d->rows.row(d->current);
    p.edit = d->editRow;
    p.changed = d->changed;
    return p;
}

void DataSet::undoPost(const PendingEdit &pending) {
    if (pending.row < 0 || pending.row >= d->rows.size() || d->state != State::Browse)
        return;
    d->rows.set(pending.row, pending.before);
    d->editRow = pending.edit;
    d->changed = pending.changed;
    d->current = pending.row;
    d->state = pending.state;
    emit rowChanged(pending.row);
    emit currentRowChanged(pending.row);
}

void DataSet::cancel() {
    if (d->state == State::Edit) {
        d->state = State::Browse;
        emit rowChanged(d->current);
        return;
    }
    if (d->state != State::Insert)
        return;
    const int row = d->current;
    d->state = State::Browse;
    emit rowsAboutToBeRemoved(row, row);
    d->rows.remove(row);
    emit rowsRemoved(row, row);
    d->current = qMin(row, int(d->rows.size()) - 1);
    emit currentRowChanged(d->current);
}

void DataSet::deleteCurrent() {
    if (d->state == State::Insert)
        return cancel();
    if (d->current < 0)
        return;
    if (const WriteCheck *check = writeCheck.load())
        (*check)(*this);
    d->state = State::Browse;
    if (d->applyHook)
        d->applyHook(ApplyAction::Delete);
    else
        deleteCurrentRecord();
    const int r = d->current;
    emit rowsAboutToBeRemoved(r, r);
    d->rows.remove(r);
    d->dbOffset = qMax<qint64>(0, d->dbOffset - 1);
    emit rowsRemoved(r, r);
    d->current = qMin(r, int(d->rows.size()) - 1);
    emit currentRowChanged(d->current);
}

void DataSet::deleteCurrentRecord() {
    d->requireTable();
    const int keyCol = d->col(d->key);
    const int verCol = d->version.isEmpty() ? -1 : d->col(d->version);
    const QVector<QVariant> row = d->rows.row(d->current);
    QString where = QStringLiteral("%1 = :OLD_KEY").arg(quoteName(d->key));
    Query q(d->s);
    if (verCol >= 0) {
        const QString v = quoteName(d->version);
        where += row[verCol].isNull() ? QStringLiteral(" AND %1 IS NULL").arg(v)
                                      : QStringLiteral(" AND %1 = :OLD_VERSION").arg(v);
    }
    const QVariant key = row[keyCol];
    const QVariant version = verCol >= 0 ? row[verCol] : QVariant();
    q.setSql(QStringLiteral("DELETE FROM %1 WHERE %2").arg(d->table, where));
    q.bind(QStringLiteral("OLD_KEY"), key);
    if (!version.isNull())
        q.bind(QStringLiteral("OLD_VERSION"), version);
    writeInUnit(d->s, [&q] { q.execute(); });
    if (q.rowsAffected() == 0)
        throw DbError(DbError::RecordChanged,
                      QStringLiteral("Запись изменена или удалена другим пользователем"), q.sql());
}

DataSetModel::DataSetModel(DataSet *ds, QObject *parent) : QAbstractTableModel(parent), ds_(ds) {
    connect(ds, &DataSet::modelAboutToBeReset, this, [this] { beginResetModel(); });
    connect(ds, &DataSet::modelReset, this, [this] { endResetModel(); });
    connect(ds, &DataSet::rowsAboutToBeInserted, this,
            [this](int first, int last) { beginInsertRows({}, first, last); });
    connect(ds, &DataSet::rowsInserted, this, [this] { endInsertRows(); });
    connect(ds, &DataSet::rowsAboutToBeRemoved, this,
            [this](int first, int last) { beginRemoveRows({}, first, last); });
    connect(ds, &DataSet::rowsRemoved, this, [this] { endRemoveRows(); });
    connect(ds, &DataSet::rowChanged, this, [this](int row) {
        if (row >= 0 && columnCount() > 0)
            emit dataChanged(index(row, 0), index(row, columnCount() - 1));
    });
}

int DataSetModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : ds_->fetchedRows();
}

int DataSetModel::columnCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : ds_->fieldCount();
}

QVariant DataSetModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole))
        return {};
    return ds_->value(index.row(), index.column());
}

QVariant DataSetModel::headerData(int section, Qt::Orientation o, int role) const {
    if (role != Qt::DisplayRole)
        return {};
    if (o == Qt::Vertical)
        return section + 1;
    return headers_.value(section, ds_->fieldName(section));
}

bool DataSetModel::canFetchMore(const QModelIndex &parent) const {
    return !parent.isValid() && ds_->isOpen() && !ds_->allFetched();
}

void DataSetModel::fetchMore(const QModelIndex &parent) {
    if (!parent.isValid())
        ds_->fetchMore();
}

void DataSetModel::setHeader(int column, const QString &caption) {
    headers_.insert(column, caption);
    emit headerDataChanged(Qt::Horizontal, column, column);
}

} // namespace db
