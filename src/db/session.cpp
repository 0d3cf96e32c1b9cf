// Opening, closing and transactions of a session on SQLite or PostgreSQL.
#include "session.h"

#include "address.h"
#include "apart.h"
#include "ddl.h"
#include "libpq.h"
#include "query.h"
#include "sendahead.h"
#include "sessionlock.h"
#include "sessionstate.h"
#include "sqlitefunctions.h"
#include "sqltext.h"
#include "unitrule.h"
#include "wholeunit.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSqlDriver>
#include <QSqlError>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <sqlite3.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using db::detail::pq;

namespace db {

std::unique_ptr<Dialect> makeDialect(Backend b);

namespace {

std::atomic<int> connectionCounter{0};

template <typename T> T driverHandle(QSqlDatabase &db, const char *typeName) {
    const QVariant v = db.driver()->handle();
    if (!v.isValid() || qstrcmp(v.typeName(), typeName) != 0)
        return nullptr;
    return *static_cast<T const *>(v.constData());
}

QString schemaOrDefault(const QString &schema) {
    const QString s = schema.trimmed().toUpper();
    return s.isEmpty() ? QStringLiteral("TARV") : s;
}

// The connection's own main database is a private in-memory one: a table created there
// without the schema would vanish with the session, so creating one is refused.
int guardMain(void *, int action, const char *, const char *, const char *db, const char *) {
    switch (action) {
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_TRIGGER:
        return db && qstrcmp(db, "main") == 0 ? SQLITE_DENY : SQLITE_OK;
    default:
        return SQLITE_OK;
    }
}

void execLite(sqlite3 *h, const QString &sql) {
    char *err = nullptr;
    const int rc = sqlite3_exec(h, sql.toUtf8().constData(), nullptr, nullptr, &err);
    sqlite3_free(err);
    if (rc != SQLITE_OK)
        throw detail::sqliteError(h, rc, sql);
}

// The most of its file's pages a SQLite connection keeps, in KiB: its own bound, and the one
// while a read passes over the pages once (SQLite's default).
constexpr int KeptPagesKiB = 131072, PassingPagesKiB = 2000;

// Bounds the pages of the schema's file the connection keeps; pages above a lower bound are
// given back at once.
void keepPages(const detail::SessionState &st, int kib) {
    execLite(st.lite, QStringLiteral("PRAGMA %1.cache_size = -%2").arg(st.schema).arg(kib));
}

// SQLite keeps no statistics of its memory in this process. With them (SQLite's default), each
// allocation of every connection takes one lock of the whole process, and connections reading
// their schema at the same time (a start-up's sessions, the workers) take several times as long
// as one alone. Set while the program loads, before any connection.
const int noMemoryStatistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

// The checkpoints of SQLite database files, run by a thread of their own on a connection of
// their own: a commit writes and flushes its pages to the write-ahead log and returns, and the
// pages reach the database file while the sessions go on. A passive checkpoint never waits for
// a session nor holds one up. The thread keeps its connection to a file, and the schema that
// connection has read, while a session of the process has the file open.
class Checkpointer {
public:
    // Once the log of a file holds this many pages, they are copied into the file.
    static constexpr int LogPages = 1000;

    static Checkpointer &instance() {
        // Never destroyed: a session that closes while the process exits still leaves its file.
        static Checkpointer *const c = new Checkpointer;
        // The thread stops when the process exits.
        static const struct Stop {
            ~Stop() { c->stop(); }
        } stop;
        return *c;
    }

    // A session opened the file.
    void attach(const QByteArray &file) {
        std::lock_guard g(mutex_);
        ++users_[file];
    }

    // A session leaves the file. The thread's connection goes with the last one, before that
    // session closes its own: the file's last connection folds the log into the file.
    void detach(const QByteArray &file) {
        std::unique_lock g(mutex_);
        const auto it = users_.find(file);
        if (it == users_.end() || --*it > 0)
            return;
        users_.erase(it);
        queue_.removeAll(file);
        idle_.wait(g, [&] { return busy_ != file; });
        if (sqlite3 *db = connections_.take(file))
            sqlite3_close(db);
    }

    void post(const char *file) {
        std::lock_guard g(mutex_);
        if (stopping_ || !file || !*file)
            return;
        const QByteArray path(file);
        if (!queue_.contains(path))
            queue_ << path;
        if (!thread_.joinable())
            thread_ = std::thread([this] { run(); });
        wake_.notify_one();
    }

private:
    void stop() {
        {
            std::lock_guard g(mutex_);
            stopping_ = true;
            wake_.notify_one();
        }
        if (thread_.joinable())
            thread_.join();
    }

    void run() {
        std::unique_lock g(mutex_);
        for (;;) {
            wake_.wait(g, [this] { return stopping_ || !queue_.isEmpty(); });
            if (stopping_)
                return;
            const QByteArray path = queue_.takeFirst();
            // A file no session holds open is left to its last session's close.
            if (!users_.contains(path))
                continue;
            sqlite3 *db = connections_.value(path);
            busy_ = path;
            g.unlock();
            // A connection finds the file's log once it has read from the file.
            if (!db &&
                (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI,
                                 nullptr) != SQLITE_OK ||
                 sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr,
                              nullptr) != SQLITE_OK)) {
                sqlite3_close(db);
                db = nullptr;
            }
            if (db)
                sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            g.lock();
            if (db)
                connections_.insert(path, db);
            busy_.clear();
            idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    QList<QByteArray> queue_;
    QHash<QByteArray, int> users_;             // sessions of the process on each file
    QHash<QByteArray, sqlite3 *> connections_; // the thread's, by file
    QByteArray busy_;                          // the file being checkpointed
    std::thread thread_;
    bool stopping_ = false;
};

// Takes the place of the connection's own checkpoint after a commit.
int walCommitted(void *, sqlite3 *db, const char *name, int pages) {
    if (pages >= Checkpointer::LogPages)
        Checkpointer::instance().post(sqlite3_db_filename(db, name));
    return SQLITE_OK;
}

} // namespace

// A schema name the installation can own: a plain identifier, not a reserved word, not a name
// either backend keeps for itself.
void Session::checkSchemaName(const QString &schema) {
    auto refuse = [&](const QString &why) {
        throw DbError(DbError::ConnectFailed,
                      QStringLiteral("Недопустимое имя схемы %1: %2").arg(schema, why));
    };
    if (!detail::isIdentifier(schema) || schema.contains(u'$'))
        refuse(QStringLiteral("допустимы латинские буквы, цифры и знак _, первой должна быть "
                              "буква"));
    for (QChar c : schema) {
        if (c.unicode() > 127)
            refuse(QStringLiteral("допустимы только латинские буквы, цифры и знак _"));
    }
    const QString low = schema.toLower();
    if (low.startsWith(QLatin1String("pg_")) || low.startsWith(QLatin1String("sqlite_")) ||
        low == u"information_schema" || low == u"main" || low == u"temp")
        refuse(QStringLiteral("это имя занято системой управления базой данных"));
    if (isReservedWord(schema))
        refuse(QStringLiteral("это зарезервированное слово SQL"));
    if (schema.size() > 30)
        refuse(QStringLiteral("имя длиннее 30 знаков"));
}

Session::Session() : d(std::make_unique<detail::SessionState>()) {
    d->owner = this;
}

Session::~Session() {
    try {
        close();
    } catch (...) {
    }
}

detail::SessionState &Session::state() const {
    return *d;
}

static void openSqlite(detail::SessionState &st) {
    const QString shown = st.database;
    st.db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), st.connName);
    st.db.setDatabaseName(QStringLiteral(":memory:"));
    st.db.setConnectOptions(
        QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=%1").arg(st.lockTimeout * 1000));
    auto fail = [&](const QString &why) {
        return DbError(DbError::ConnectFailed,
                       QStringLiteral("Не удалось открыть базу данных %1: %2").arg(shown, why));
    };
    if (!st.db.open())
        throw fail(st.db.lastError().text());
    st.lite = driverHandle<sqlite3 *>(st.db, "sqlite3*");
    if (!st.lite)
        throw fail(QStringLiteral("драйвер SQLite не выдал соединение"));
    QString path = st.database;
    if (!path.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
        const QFileInfo fi(path);
        if (!fi.absoluteDir().exists())
            throw fail(QStringLiteral("каталог %1 не существует").arg(fi.absolutePath()));
        path = fi.absoluteFilePath();
        // A database file the layer makes is its owner's only; SQLite gives the write-ahead
        // log and the index beside it the mode of the database file.
        if (!fi.exists()) {
            const int fd = ::open(QFile::encodeName(path).constData(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0)
                ::close(fd);
        }
    }
    try {
        st.sequenceDraws = detail::registerSqliteFunctions(st.lite);
        execLite(st.lite, QStringLiteral("PRAGMA foreign_keys = ON"));
        execLite(st.lite, QStringLiteral("PRAGMA case_sensitive_like = ON"));
        // Temporary tables and the journals of savepoints are kept in memory: a savepoint
        // around a large load otherwise writes the old content of each page it changes to a
        // temporary file.
        execLite(st.lite, QStringLiteral("PRAGMA temp_store = MEMORY"));
        sqlite3_stmt *att = nullptr;
        const QByteArray sql = "ATTACH DATABASE ?1 AS " + st.schema.toUtf8();
        int rc = sqlite3_prepare_v2(st.lite, sql.constData(), -1, &att, nullptr);
        if (rc == SQLITE_OK) {
            const QByteArray file = path.toUtf8();
            sqlite3_bind_text(att, 1, file.constData(), int(file.size()), SQLITE_TRANSIENT);
            rc = sqlite3_step(att);
            rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
        }
        sqlite3_finalize(att);
        if (rc != SQLITE_OK)
            throw detail::sqliteError(st.lite, rc, QString::fromUtf8(sql));
        execLite(st.lite, QStringLiteral("PRAGMA %1.journal_mode = WAL").arg(st.schema));
        // The connection keeps up to 128 MiB of the file's pages (SQLite's own bound is 2 MiB).
        // A step over a hundred thousand payments reads their rows, signatures and indexes and
        // writes as many gate-buffer rows, history rows and new versions in one transaction:
        // with less, the rows it writes push out the payments' pages that its later statements
        // read again from the file. Pages are kept only as they are read.
        keepPages(st, KeptPagesKiB);
        // The checkpoints know of the file before its first commit.
        st.walFile = sqlite3_db_filename(st.lite, st.schema.toUtf8().constData());
        if (!st.walFile.isEmpty())
            Checkpointer::instance().attach(st.walFile);
        sqlite3_wal_hook(st.lite, walCommitted, nullptr);
        execLite(st.lite, QStringLiteral("SELECT count(*) FROM %1.sqlite_master").arg(st.schema));
        sqlite3_set_authorizer(st.lite, guardMain, nullptr);
    } catch (const DbError &e) {
        throw fail(e.message());
    }
    std::lock_guard g(st.cancelMutex);
    st.liteCancel = st.lite;
}

// A URI libpq cannot take apart is reported without any of its text: it may hold a password.
static void openPostgres(detail::SessionState &st) {
    const QUrl url(st.database, QUrl::StrictMode);
    const bool wellFormed = url.isValid() && !url.host().isEmpty() && url.path().size() > 1 &&
                            !url.path().mid(1).contains(u'/') && !url.path().contains(u'@');
    const QString shown =
        wellFormed ? QStringLiteral("%1:%2/%3")
                         .arg(url.host(), QString::number(url.port(5432)), url.path().mid(1))
                   : QString();
    auto fail = [&](const QString &why) {
        return DbError(DbError::ConnectFailed,
                       QStringLiteral("Не удалось подключиться к серверу PostgreSQL %1: %2")
                           .arg(shown, why.trimmed()));
    };
    if (!wellFormed)
        throw fail(QStringLiteral("неверный адрес базы данных (ожидается "
                                  "postgresql://пользователь:пароль@сервер:порт/база; "
                                  "особые знаки в пароле записываются как %XX)"));
    QList<QByteArray> keys{"host",
                           "port",
                           "dbname",
                           "user",
                           "password",
                           "connect_timeout",
                           "application_name",
                           "client_encoding"};
    QList<QByteArray> values{
        url.host().toUtf8(),
        QByteArray::number(url.port(5432)),
        url.path(QUrl::FullyDecoded).mid(1).toUtf8(),
        (st.user.isEmpty() ? url.userName(QUrl::FullyDecoded) : st.user).toUtf8(),
        (st.password.isEmpty() ? url.password(QUrl::FullyDecoded) : st.password).toUtf8(),
        "10",
        detail::applicationName(st.schema, st.ctx.userId),
        "UTF8"};
    const QUrlQuery query(url);
    for (const auto &item : query.queryItems(QUrl::FullyDecoded)) {
        const QByteArray k = item.first.toUtf8();
        const qsizetype at = keys.indexOf(k);
        if (at >= 0)
            values[at] = item.second.toUtf8();
        else {
            keys << k;
            values << item.second.toUtf8();
        }
    }
    QVector<const char *> k, v;
    for (qsizetype i = 0; i < keys.size(); ++i) {
        if (values.at(i).isEmpty())
            continue;
        k << keys.at(i).constData();
        v << values.at(i).constData();
    }
    k << nullptr;
    v << nullptr;
    detail::workingOnConnection(std::nullopt);
    st.pg = pq().PQconnectdbParams(k.constData(), v.constData(), 0);
    st.namedUser = st.ctx.userId;
    if (!st.pg || pq().PQstatus(st.pg) != CONNECTION_OK) {
        const QString server = st.pg ? QString::fromUtf8(pq().PQerrorMessage(st.pg)).trimmed()
                                     : QStringLiteral("нет памяти");
        pq().PQfinish(st.pg);
        st.pg = nullptr;
        const DbError e = fail(detail::pgConnectFailureText(server));
        throw detail::serverFailure(e.code(), e.message(), server, {});
    }
    st.madeAtOutage = detail::outageMark();
    detail::workingOnConnection(st.madeAtOutage);
    // server notices ("drop cascades to ...") are not errors and not for stderr
    pq().PQsetNoticeProcessor(
        st.pg, [](void *, const char *) {}, nullptr);
    try {
        st.control(QStringLiteral("SET standard_conforming_strings = on"));
        st.control(QStringLiteral("SET datestyle = 'ISO, YMD'"));
        st.control(QStringLiteral("SET search_path TO ") + st.schema.toLower());
        // A statement of a client that has gone away stops instead of running on.
        st.control(QStringLiteral("SET client_connection_check_interval = '5s'"));
        st.control(QStringLiteral("SET lock_timeout = '%1s'").arg(st.lockTimeout));
    } catch (const DbError &e) {
        throw fail(e.message());
    }
    std::lock_guard g(st.cancelMutex);
    st.pgCancel = pq().PQgetCancel(st.pg);
}

void Session::open(const QString &database, const QString &schema, const QString &user,
                   const QString &password) {
    close();
    d->database = database.trimmed();
    d->schema = schemaOrDefault(schema);
    d->user = user;
    d->password = password;
    Session::checkSchemaName(d->schema);
    if (d->database.isEmpty())
        throw DbError(DbError::ConnectFailed,
                      QStringLiteral("Не удалось открыть базу данных: не задано имя базы"));
    d->backend = isPostgresAddress(d->database) ? Backend::PostgreSQL : Backend::SQLite;
    d->dialect = makeDialect(d->backend);
    d->connName = QStringLiteral("tarv_db_%1").arg(++connectionCounter);
    ++d->generation;
    try {
        if (d->backend == Backend::SQLite)
            openSqlite(*d);
        else
            openPostgres(*d);
        d->open = true;
        // Each declared temporary table is made when a statement first names it.
        if (d->backend == Backend::PostgreSQL)
            readDeclaredTemporaryTables(*this);
        if (d->backend == Backend::SQLite)
            detail::takeSessionSlot(*d);
    } catch (...) {
        close();
        throw;
    }
}

void Session::takeOver(Session &other) {
    if (&other == this)
        return;
    close();
    std::swap(d, other.d);
    d->owner = this;
    other.d->owner = &other;
}

void Session::refreshStatistics() {
    if (!d->open || !d->lite || d->inTx)
        return;
    // The tables this connection searched are measured again (a bounded sample) when their size
    // has moved far from the last measure. Best effort: a busy database leaves them for the
    // next time.
    sqlite3_busy_timeout(d->lite, 100);
    const QByteArray sql =
        "PRAGMA analysis_limit = 1000; PRAGMA " + d->schema.toUtf8() + ".optimize";
    sqlite3_exec(d->lite, sql.constData(), nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(d->lite, d->lockTimeout * 1000);
}

void Session::close() {
    if (d->connName.isEmpty())
        return;
    if (d->open && d->inTx) {
        try {
            rollback();
        } catch (...) {
        }
    } else if (d->open) {
        detail::runApart(*this); // what the backend's own end of a transaction left waiting
    }
    refreshStatistics();
    {
        std::lock_guard g(d->cancelMutex);
        d->liteCancel = nullptr;
        if (d->pgCancel)
            pq().PQfreeCancel(d->pgCancel);
        d->pgCancel = nullptr;
    }
    for (detail::Cursor *c : std::as_const(d->cursors))
        c->detach();
    d->cursors.clear();
    d->ahead = detail::SentAhead();
    if (d->pg)
        pq().PQfinish(d->pg);
    d->pg = nullptr;
    d->pgDeallocate.clear();
    d->pgGuardPrepared = false;
    detail::releaseSessionSlot(*d);
    if (d->sequenceStmt)
        sqlite3_finalize(d->sequenceStmt);
    d->sequenceStmt = nullptr;
    detail::finalizeSequenceStatements(d->sequenceDraws);
    d->sequenceDraws = nullptr;
    if (!d->walFile.isEmpty())
        Checkpointer::instance().detach(d->walFile);
    d->walFile.clear();
    d->lite = nullptr;
    if (d->db.isValid()) {
        d->db.close();
        d->db = QSqlDatabase();
        QSqlDatabase::removeDatabase(d->connName);
    }
    d->connName.clear();
    d->open = false;
    d->inTx = false;
    d->unitUndone = false;
    d->undoneBy.reset();
    d->tempTables.clear();
    d->tempCreatedInTx.clear();
    d->tempSavepoints.clear();
    d->declaredTemp.clear();
}

namespace {

bool isPasswordKey(const QString &key) {
    return QUrl::fromPercentEncoding(key.trimmed().toUtf8())
               .compare(QLatin1String("password"), Qt::CaseInsensitive) == 0;
}

// The parameters of a URI's query (from '?' to '#' or the end) without those whose key, once
// percent-decoded, is "password".
QString queryWithoutPassword(const QString &text) {
    const qsizetype question = text.indexOf(QLatin1Char('?'));
    if (question < 0)
        return text;
    qsizetype end = text.indexOf(QLatin1Char('#'), question);
    if (end < 0)
        end = text.size();
    static const QRegularExpression separator(QStringLiteral("[&;]"));
    QStringList kept;
    for (const QString &param :
         text.mid(question + 1, end - question - 1).split(separator, Qt::SkipEmptyParts)) {
        if (!isPasswordKey(param.section(QLatin1Char('='), 0, 0)))
            kept << param;
    }
    QString query = kept.join(QLatin1Char('&'));
    return text.left(question) + (query.isEmpty() ? QString() : QLatin1Char('?') + query) +
           text.mid(end);
}

} // namespace

bool isPostgresAddress(const QString &database) {
    return database.startsWith(QLatin1String("postgresql://"), Qt::CaseInsensitive) ||
           database.startsWith(QLatin1String("postgres://"), Qt::CaseInsensitive);
}

QString databaseWithoutPassword(const QString &database) {
    // A key=value connection text: a password pair, its value bare or in single quotes (an
    // unclosed quote runs to the end).
    static const QRegularExpression passwordPair(
        QStringLiteral("(^|\\s+)password\\s*=\\s*(?:'(?:[^'\\\\]|\\\\.)*'?|\\S*)"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:/*"));
    QString text = database.trimmed();
    const auto m = scheme.match(text);
    if (!m.hasMatch())
        return text.replace(passwordPair, QString()).trimmed();
    text = queryWithoutPassword(text);
    // The user part ends at the last '@': a password may hold '@', '/' or ':' written plainly.
    const qsizetype start = m.capturedEnd();
    const qsizetype at = text.lastIndexOf(QLatin1Char('@'));
    const qsizetype colon = text.indexOf(QLatin1Char(':'), start);
    if (at > start && colon >= 0 && colon < at)
        text.remove(colon, at - colon);
    return text;
}

bool Session::isOpen() const {
    return d->open;
}
Backend Session::backend() const {
    return d->backend;
}

const Dialect &Session::dialect() const {
    if (!d->dialect)
        throw DbError(DbError::Generic, QStringLiteral("Сессия не открыта"));
    return *d->dialect;
}

QString Session::database() const {
    return d->database;
}
QString Session::schema() const {
    return d->schema;
}
QString Session::connectionName() const {
    return d->connName;
}
QSqlDatabase &Session::connection() {
    return d->db;
}
PackageContext &Session::context() {
    return d->ctx;
}
const PackageContext &Session::context() const {
    return d->ctx;
}
bool Session::inTransaction() const {
    return d->inTx;
}

PassingRead::PassingRead(Session &s) {
    detail::SessionState &st = s.state();
    if (st.backend != Backend::SQLite || !st.lite || st.inTx)
        return;
    try {
        keepPages(st, PassingPagesKiB);
        st_ = &st;
    } catch (const std::exception &) {
        // the connection keeps its pages as before
    }
}

PassingRead::~PassingRead() {
    if (!st_)
        return;
    try {
        keepPages(*st_, KeptPagesKiB);
    } catch (const std::exception &) {
        // the connection keeps the lower bound: it reads its pages from the file again
    }
}

void Session::beginIfNeeded() {
    if (d->inTx)
        return;
    if (!d->open)
        throw DbError(DbError::Generic, QStringLiteral("Сессия не открыта"));
    if (d->backend == Backend::SQLite) {
        d->parkCursors(nullptr);
        d->control(QStringLiteral("BEGIN IMMEDIATE"));
    } else {
        d->control(QStringLiteral("BEGIN"));
    }
    d->inTx = true;
    d->outsideUnit.clear();
    d->openingUnit.clear();
    ++d->transactions;
}

void requireUnits(Session &s, bool on) {
    s.state().unitsRequired = on;
}

void detail::beginForWrite(Session &s, const QString &sql) {
    SessionState &d = s.state();
    if (d.inTx)
        return;
    if (d.unitsRequired && d.units == 0 && d.wholeUnits == 0 && d.runUnits == 0) {
        if (OutsideUnitsRefused())
            throw DbError(DbError::Refused, QStringLiteral("Запись вне единицы работы отклонена"),
                          sql);
        s.beginIfNeeded();
        d.outsideUnit =
            QStringLiteral("Работа, начатая вне единицы работы, отменена: ") + sql.simplified();
        return;
    }
    s.beginIfNeeded();
}

bool endLeftOver(Session &s) {
    detail::SessionState &d = s.state();
    if (!d.inTx || d.outsideUnit.isEmpty() || d.units > 0 || d.wholeUnits > 0 || d.runUnits > 0)
        return false;
    detail::logServerText(std::exchange(d.outsideUnit, {}));
    try {
        s.rollback();
    } catch (const std::exception &) {
        // a connection gone takes the transaction with it
    }
    return true;
}

void Session::commit() {
    d->checkNotUndone(QStringLiteral("COMMIT"));
    if (!d->inTx)
        return detail::runApart(*this);
    if (d->backend == Backend::SQLite) {
        for (auto it = d->tempTables.cbegin(); it != d->tempTables.cend(); ++it) {
            if (it.value())
                d->control(QStringLiteral("DELETE FROM temp.") + it.key());
        }
        d->parkCursors(nullptr);
    }
    d->control(QStringLiteral("COMMIT"));
    d->inTx = false;
    d->tempCreatedInTx.clear();
    d->tempSavepoints.clear();
    detail::runApart(*this);
}

void Session::rollback() {
    d->settleSentAhead(false); // the failure among them, if any, goes with the transaction
    d->pgDeferred.clear();     // the savepoints go with it too
    d->unitUndone = false;
    d->undoneBy.reset();
    if (!d->inTx)
        return detail::runApart(*this);
    if (d->backend == Backend::SQLite)
        d->parkCursors(nullptr);
    d->inTx = false;
    const QStringList made = std::exchange(d->tempCreatedInTx, {});
    for (const QString &t : made)
        d->tempTables.remove(t);
    d->tempSavepoints.clear();
    // A transaction the connection took with it is over already.
    if (d->backend == Backend::PostgreSQL && (!d->pg || pq().PQstatus(d->pg) != CONNECTION_OK))
        return detail::runApart(*this);
    d->control(QStringLiteral("ROLLBACK"));
    if (d->backend == Backend::SQLite)
        d->remakeTemporaryTables(made);
    detail::runApart(*this);
}

void commitApart(Session &session, std::function<void(Session &)> work,
                 const QString &description) {
    const ActingFor nobody(nullptr); // work apart is nobody's act
    detail::SessionState &d = session.state();
    if (d.inTx) {
        d.apart.append({std::move(work), description});
        return;
    }
    Transaction tr(session);
    work(session);
    tr.commit();
}

void detail::runApart(Session &session) {
    detail::SessionState &d = session.state();
    if (d.apart.isEmpty() || d.inTx)
        return;
    const auto work = std::exchange(d.apart, {});
    const ActingFor nobody(nullptr);
    const auto report = [](const QString &description, const std::exception &e) {
        const auto *dbe = dynamic_cast<const DbError *>(&e);
        logServerText(description + QStringLiteral(": ") +
                      (dbe ? dbe->message() : QString::fromUtf8(e.what())));
    };
    QList<qsizetype> failed;
    try {
        Transaction tr(session);
        for (qsizetype i = 0; i < work.size(); ++i) {
            try {
                work.at(i).first(session); // a failed statement undoes only itself
            } catch (const std::exception &e) {
                report(work.at(i).second, e);
                failed << i;
            }
        }
        tr.commit();
    } catch (const std::exception &e) {
        for (qsizetype i = 0; i < work.size(); ++i)
            if (!failed.contains(i))
                report(work.at(i).second, e);
    }
}

namespace {

std::atomic<ActingCheck> actingCheck{nullptr};
// The innermost ActingFor scope of the thread: its object and the event loop level it was opened
// at. Work that an event loop opened inside the scope runs (a timer's, while a box waits) is not
// the scope's act.
struct ActingNow {
    const QObject *object = nullptr;
    bool background = false;
    int loopLevel = 0;
};
thread_local ActingNow actingNow;

int loopLevel() {
    return QThread::currentThread()->loopLevel();
}

// Asks the check for the object the units of the thread are begun for now; a refusal throws.
void askActingCheck() {
    if (!actingNow.object || actingNow.loopLevel != loopLevel())
        return;
    if (const ActingCheck check = actingCheck.load())
        check(actingNow.object);
}

} // namespace

ActingFor::ActingFor(const QObject *object)
    : outer_(actingNow.object), outerBackground_(actingNow.background),
      outerLevel_(actingNow.loopLevel) {
    actingNow = {object, false, object ? loopLevel() : 0};
}

ActingFor::ActingFor(Background)
    : outer_(actingNow.object), outerBackground_(actingNow.background),
      outerLevel_(actingNow.loopLevel) {
    actingNow = {nullptr, true, loopLevel()};
}

ActingFor::~ActingFor() {
    actingNow = {outer_, outerBackground_, outerLevel_};
}

void askActing() {
    askActingCheck();
}

Acting currentActing() {
    if (actingNow.loopLevel != loopLevel())
        return {};
    return {actingNow.object, actingNow.background};
}

void requireActor(Session &s, const QString &what) {
    const Acting now = currentActing();
    if (now.object || now.background || !s.state().unitsRequired)
        return;
    if (OutsideUnitsRefused())
        throw DbError(DbError::Refused,
                      QStringLiteral("Перемещение документов не для окна и не для фоновой "
                                     "обработки отклонено"),
                      what);
    detail::logServerText(QStringLiteral("Перемещение документов не для окна и не для фоновой "
                                         "обработки: ") +
                          what);
}

ActingCheck setActingCheck(ActingCheck check) {
    return actingCheck.exchange(check);
}

// A refusal at the unit's start ends it in the constructor: the destructor of an object whose
// constructor threw does not run.
void Transaction::enterUnit() {
    detail::SessionState &d = s_.state();
    transaction_ = d.transactions;
    ++d.units;
    try {
        askActingCheck();
    } catch (...) {
        try {
            end();
        } catch (...) {
            // a connection gone takes the transaction with it
        }
        --d.units;
        throw;
    }
}

Transaction::Transaction(Session &s) : s_(s) {
    detail::SessionState &d = s.state();
    if (d.inTx) {
        savepoint_ = QStringLiteral("TARV_UNIT_%1").arg(d.units + 1);
        s.savepoint(savepoint_);
    } else {
        s.beginIfNeeded();
    }
    enterUnit();
}

Transaction::Transaction(Session &s, CallerEnds) : s_(s) {
    detail::SessionState &d = s.state();
    const bool noCaller =
        d.unitsRequired && !d.inTx && d.units == 0 && d.wholeUnits == 0 && d.runUnits == 0;
    savepoint_ = QStringLiteral("TARV_UNIT_%1").arg(d.units + 1);
    const bool opens = !d.inTx;
    s.savepoint(savepoint_); // begins the transaction when none is open
    if (opens)
        d.openingUnit = savepoint_;
    // The caller has no unit to end what this one leaves him.
    if (noCaller && d.inTx)
        d.outsideUnit = QStringLiteral("Работа, оставленная вызывающему вне единицы работы, "
                                       "отменена");
    enterUnit();
}

Transaction::~Transaction() {
    if (!done_) {
        try {
            end();
        } catch (...) {
            // a connection gone takes the transaction with it
        }
    }
    --s_.state().units;
}

bool Transaction::sameTransaction() const {
    const detail::SessionState &d = s_.state();
    return d.inTx && d.transactions == transaction_;
}

void Transaction::commit() {
    askActingCheck(); // a refusal leaves the unit to its destructor, which goes back
    if (began()) {
        s_.commit();
    } else if (sameTransaction()) {
        s_.releaseSavepoint(savepoint_);
        // What the unit began is its caller's now, and a later unit's failure goes back only to
        // its own savepoint.
        if (s_.state().openingUnit == savepoint_)
            s_.state().openingUnit.clear();
    }
    done_ = true;
}

void Transaction::rollback() {
    done_ = true;
    end();
}

void Transaction::end() {
    done_ = true;
    if (began()) {
        s_.rollback();
        return;
    }
    // The transaction around is its owner's: a failed whole unit inside waits for his rollback.
    if (!sameTransaction())
        return;
    // A transaction a caller-ends unit began holds only the unit's work: going back ends it, so
    // that no refusal leaves the session inside a transaction nobody will end.
    if (s_.state().openingUnit == savepoint_) {
        s_.rollback();
        return;
    }
    s_.rollbackTo(savepoint_);
    s_.releaseSavepoint(savepoint_);
}

RunUnit::RunUnit(Session &s) : s_(s), transaction_(s.state().transactions) {
    ++s_.state().runUnits;
}

RunUnit::~RunUnit() {
    detail::SessionState &d = s_.state();
    --d.runUnits;
    const bool begunInside = d.inTx && d.transactions != transaction_;
    if (begunInside && d.unitsRequired && d.units == 0 && d.wholeUnits == 0 && d.runUnits == 0 &&
        d.outsideUnit.isEmpty())
        d.outsideUnit = QStringLiteral("Работа макроса или шага, не завершенная ими, отменена");
}

WholeUnit::WholeUnit(Session &s) : s_(s) {
    ++s_.state().wholeUnits;
}

WholeUnit::~WholeUnit() {
    --s_.state().wholeUnits;
}

SendAhead::SendAhead(Session &s) : s_(s), unit_(s) {
    ++s_.state().sendAheadScopes;
}

SendAhead::~SendAhead() {
    s_.state().settleSentAheadLater();
    --s_.state().sendAheadScopes;
}

void SendAhead::finish() {
    s_.state().settleSentAhead();
}

static QString savepointName(const QString &name) {
    if (!detail::isIdentifier(name))
        throw DbError(DbError::Generic,
                      QStringLiteral("Недопустимое имя точки отката: %1").arg(name));
    return name.toUpper();
}

void Session::savepoint(const QString &name) {
    const QString n = savepointName(name);
    beginIfNeeded();
    if (d->backend == Backend::SQLite)
        return d->control(QStringLiteral("SAVEPOINT ") + n);
    d->deferControl(QStringLiteral("SAVEPOINT ") + n);
    d->tempSavepoints.append({n, d->tempCreatedInTx.size()});
}

// PostgreSQL: the latest savepoint of the name, as the server finds it; -1 when none.
static qsizetype lastSavepoint(const detail::SessionState &d, const QString &name) {
    for (qsizetype i = d.tempSavepoints.size() - 1; i >= 0; --i) {
        if (d.tempSavepoints.at(i).first == name)
            return i;
    }
    return -1;
}

void Session::rollbackTo(const QString &name) {
    const QString n = savepointName(name);
    d->control(QStringLiteral("ROLLBACK TO SAVEPOINT ") + n);
    if (d->backend == Backend::SQLite) {
        d->remakeTemporaryTables(d->tempCreatedInTx);
        return;
    }
    // The temporary tables made after the savepoint are gone: the next statement that names
    // one makes it again.
    const qsizetype at = lastSavepoint(*d, n);
    if (at < 0)
        return;
    d->tempSavepoints.resize(at + 1);
    const qsizetype kept = d->tempSavepoints.at(at).second;
    for (qsizetype i = kept; i < d->tempCreatedInTx.size(); ++i)
        d->tempTables.remove(d->tempCreatedInTx.at(i));
    d->tempCreatedInTx.resize(qMin(kept, d->tempCreatedInTx.size()));
}

void Session::releaseSavepoint(const QString &name) {
    const QString n = savepointName(name);
    if (d->backend == Backend::SQLite)
        return d->control(QStringLiteral("RELEASE SAVEPOINT ") + n);
    d->deferControl(QStringLiteral("RELEASE SAVEPOINT ") + n);
    if (const qsizetype at = lastSavepoint(*d, n); at >= 0)
        d->tempSavepoints.resize(at);
}

// PostgreSQL: begins the session's transaction (none is open) by the text, answering the first
// value of its rows; a text that fails leaves none open.
static QByteArray beginBy(detail::SessionState &d, const QString &sql) {
    if (d.inTx)
        throw DbError(DbError::Generic, QStringLiteral("Транзакция уже начата"));
    try {
        const QByteArray value = d.controlValue(sql);
        d.inTx = true;
        ++d.transactions;
        return value;
    } catch (...) {
        try {
            d.control(QStringLiteral("ROLLBACK"));
        } catch (...) {
        }
        throw;
    }
}

QString Session::beginSharedSnapshot() {
    if (d->backend != Backend::PostgreSQL)
        return {};
    return QString::fromLatin1(beginBy(
        *d, QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ; SELECT pg_export_snapshot()")));
}

void Session::beginInSnapshot(const QString &name) {
    static const QRegularExpression snapshotName(QStringLiteral("^[0-9A-Fa-f-]{1,64}$"));
    if (d->backend != Backend::PostgreSQL || !snapshotName.match(name).hasMatch())
        throw DbError(DbError::Generic,
                      QStringLiteral("Недопустимое имя снимка данных: %1").arg(name));
    beginBy(*d, QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY; SET TRANSACTION "
                               "SNAPSHOT '%1'")
                    .arg(name));
}

void Session::openLike(const Session &other) {
    open(other.d->database, other.d->schema, other.d->user, other.d->password);
}

qint64 Session::backendProcessId() const {
    if (d->backend == Backend::PostgreSQL && d->pg)
        return pq().PQbackendPID(d->pg);
    return QCoreApplication::applicationPid();
}

void Session::setLockTimeout(int seconds) {
    d->lockTimeout = qMax(1, seconds);
    if (!d->open)
        return;
    if (d->backend == Backend::SQLite)
        sqlite3_busy_timeout(d->lite, d->lockTimeout * 1000);
    else
        d->control(QStringLiteral("SET lock_timeout = '%1s'").arg(d->lockTimeout));
}

void Session::cancel() {
    std::lock_guard g(d->cancelMutex);
    if (d->liteCancel)
        sqlite3_interrupt(d->liteCancel);
    if (d->pgCancel) {
        char err[256];
        pq().PQcancel(d->pgCancel, err, sizeof err);
    }
}

namespace {

QString advisoryKey(const Session &s, const QString &name) {
    return s.schema() + u'.' + name;
}

} // namespace

bool Session::holdsLockAwaitedBy(qint64 processId) {
    if (d->backend != Backend::PostgreSQL)
        return false;
    Query q(*this, QStringLiteral("select pg_backend_pid() = any(pg_blocking_pids(cast(:P as "
                                  "integer)))"));
    q.bind(QStringLiteral("P"), processId);
    q.execute();
    return q.next() && q.field(0).toBool();
}

void Session::setWaitCheck(int everyMs, std::function<bool()> check) {
    d->waitCheckEveryMs = qMax(1, everyMs);
    d->waitCheck = std::move(check);
}

bool Session::tryHoldLock(const QString &name) {
    if (d->backend == Backend::SQLite)
        return detail::holdFileLock(*d, name);
    if (d->heldLocks.contains(name))
        return true;
    Query q(*this, QStringLiteral("select pg_try_advisory_lock(hashtextextended(:k, 0))"));
    q.bind(QStringLiteral("k"), advisoryKey(*this, name));
    q.execute();
    if (!q.next() || !q.field(0).toBool())
        return false;
    d->heldLocks.insert(name, -2);
    return true;
}

void Session::releaseHeldLock(const QString &name) {
    if (d->backend == Backend::SQLite) {
        detail::releaseFileLock(*d, name);
        return;
    }
    if (!d->heldLocks.contains(name))
        return;
    Query q(*this, QStringLiteral("select pg_advisory_unlock(hashtextextended(:k, 0))"));
    q.bind(QStringLiteral("k"), advisoryKey(*this, name));
    q.execute();
    d->heldLocks.remove(name);
}

namespace {
std::mutex globalHookMutex;
std::shared_ptr<const TraceHook> globalHook;
std::atomic<bool> globalHookSet{false};
} // namespace

void Session::setTraceHook(TraceHook hook) {
    d->hook = std::move(hook);
}

void Session::setGlobalTraceHook(TraceHook hook) {
    std::lock_guard g(globalHookMutex);
    globalHook = hook ? std::make_shared<const TraceHook>(std::move(hook)) : nullptr;
    globalHookSet = bool(globalHook);
}

void Session::traceStatement(const TraceEvent &e) const {
    if (d->hook)
        d->hook(e);
    if (!globalHookSet)
        return;
    std::shared_ptr<const TraceHook> h;
    {
        std::lock_guard g(globalHookMutex);
        h = globalHook;
    }
    if (h)
        (*h)(e);
}

void Session::ensureTemporaryTable(const QString &name, const QString &columnsDdl,
                                   bool deleteRowsOnCommit) {
    detail::createTemporaryTable(*this, name, columnsDdl, deleteRowsOnCommit, true);
}

QString processLogin() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size_t(size > 0 ? size : 16384));
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return {};
    return QString::fromLocal8Bit(found->pw_name);
}

namespace detail {

void createTemporaryTable(Session &s, const QString &name, const QString &columnsDdl,
                          bool deleteRowsOnCommit, bool valueChecks) {
    SessionState &d = s.state();
    const QString key = name.trimmed().toUpper();
    if (d.tempTables.contains(key))
        return;
    if (!isIdentifier(key))
        throw DbError(DbError::Generic, QStringLiteral("Недопустимое имя таблицы: %1").arg(name));
    const QString cols = mapColumnList(s, columnsDdl, valueChecks);
    QString sql = QStringLiteral("CREATE TEMP TABLE IF NOT EXISTS %1 (%2)").arg(key, cols);
    if (d.backend == Backend::PostgreSQL && deleteRowsOnCommit)
        sql += QStringLiteral(" ON COMMIT DELETE ROWS");
    // A table a statement needs is made inside the caller's transaction under a savepoint of
    // its own: when it cannot be made, the transaction goes on as it was.
    const bool guard = d.backend == Backend::PostgreSQL && d.inTx && d.makingTemp;
    if (guard) {
        try {
            d.control(
                QStringLiteral("SAVEPOINT TARV_TEMP; %1; RELEASE SAVEPOINT TARV_TEMP").arg(sql));
        } catch (const DbError &) {
            d.control(
                QStringLiteral("ROLLBACK TO SAVEPOINT TARV_TEMP; RELEASE SAVEPOINT TARV_TEMP"));
            throw;
        }
    } else {
        d.control(sql);
    }
    d.tempTables.insert(key, deleteRowsOnCommit);
    if (d.inTx)
        d.tempCreatedInTx << key;
}

bool createMissingTemporaryTable(Session &s, const char *message) {
    static constexpr char NoSuchTable[] = "no such table: ";
    SessionState &d = s.state();
    if (d.backend != Backend::SQLite || d.makingTemp || !message ||
        qstrncmp(message, NoSuchTable, sizeof NoSuchTable - 1) != 0)
        return false;
    QString name = QString::fromUtf8(message + sizeof NoSuchTable - 1);
    if (name.startsWith(QLatin1String("temp."), Qt::CaseInsensitive))
        name.remove(0, 5);
    if (!isIdentifier(name))
        return false; // a table of the schema or another database, or a quoted name
    return d.makeDeclaredTemporary(name);
}

void SessionState::remakeTemporaryTables(const QStringList &madeInTransaction) {
    const QStringList made = madeInTransaction; // the list changes below
    for (const QString &t : made) {
        if (sqlite3_table_column_metadata(lite, "temp", t.toUtf8().constData(), nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr) == SQLITE_OK)
            continue;
        tempTables.remove(t);
        tempCreatedInTx.removeAll(t);
        makingTemp = true;
        try {
            createDeclaredTemporaryTable(*owner, t);
        } catch (const DbError &) {
            // the next statement that names the table makes it or reports it missing
        }
        makingTemp = false;
    }
}

QStringList SessionState::declaredTemporaryIn(const QString &sql) const {
    const auto word = [](QChar c) { return c.isLetterOrNumber() || c == u'_' || c == u'$'; };
    QStringList named;
    for (auto it = declaredTemp.cbegin(); it != declaredTemp.cend(); ++it) {
        const QString &name = it.key();
        for (qsizetype at = sql.indexOf(name, 0, Qt::CaseInsensitive); at >= 0;
             at = sql.indexOf(name, at + 1, Qt::CaseInsensitive)) {
            const qsizetype end = at + name.size();
            if ((at == 0 || !word(sql.at(at - 1))) && (end == sql.size() || !word(sql.at(end)))) {
                named << name;
                break;
            }
        }
    }
    return named;
}

bool SessionState::makeDeclaredTemporary(const QString &name) {
    if (makingTemp)
        return false;
    if (backend == Backend::PostgreSQL) {
        // A failure among the statements sent ahead, or of a cursor's rest, is the caller's.
        settleSentAhead();
        parkCursors(nullptr);
    }
    makingTemp = true;
    bool made = false;
    try {
        made = createDeclaredTemporaryTable(*owner, name);
    } catch (const DbError &) {
        made = false; // the statement's own error tells what is missing
    }
    makingTemp = false;
    return made;
}

bool SessionState::tracing() const {
    return hook || globalHookSet;
}

void SessionState::trace(const QString &sql, const QList<QPair<QString, QVariant>> &binds,
                         qint64 us, qint64 rows, const QString &error) const {
    TraceEvent e;
    e.sql = sql;
    e.binds = binds;
    e.microseconds = us;
    e.rowsAffected = rows;
    e.error = error;
    e.connection = connName;
    owner->traceStatement(e);
}

void SessionState::parkCursors(const Cursor *except) {
    for (Cursor *c : std::as_const(cursors)) {
        if (c != except)
            c->park();
    }
}

void SessionState::statementFailed() {
    if (wholeUnits == 0)
        return;
    unitUndone = true;
    // The work to commit apart waits for the caller's own rollback.
    auto waiting = std::exchange(apart, {});
    try {
        owner->rollback();
    } catch (...) {
        // a connection gone takes the transaction with it
    }
    apart = std::move(waiting);
    unitUndone = true; // rollback() clears it: only the caller's own rollback may
}

void SessionState::checkNotUndone(const QString &sql) {
    if (!unitUndone)
        return;
    if (undoneBy) {
        const DbError e = *undoneBy;
        undoneBy.reset();
        throw e;
    }
    throw DbError(DbError::Generic,
                  QStringLiteral("Транзакция отменена из-за ошибки; до её отката продолжать "
                                 "работу нельзя"),
                  sql);
}

void SessionState::noticeEndedWhileIdle() {
    if (backend != Backend::PostgreSQL || !open || !pg || pq().PQstatus(pg) != CONNECTION_OK)
        return;
    // Idle: nothing sent whose answer is unread, so anything the server wrote since is its
    // farewell (the end of the session) followed by the socket's end, read until libpq sees it.
    if (inTx || !ahead.commands.empty() || ahead.copy || ahead.syncs != 0 ||
        pq().PQtransactionStatus(pg) != PQTRANS_IDLE)
        return;
    for (int read = 0; read < 4 && pq().PQstatus(pg) == CONNECTION_OK; ++read) {
        pollfd p{pq().PQsocket(pg), POLLIN, 0};
        if (p.fd < 0 || ::poll(&p, 1, 0) != 1 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
            break;
        if (!pq().PQconsumeInput(pg))
            break;
    }
}

void SessionState::reviveIfLost(const QString &sql) {
    workingOnConnection(madeAtOutage);
    if (backend != Backend::PostgreSQL || !open || (pg && pq().PQstatus(pg) == CONNECTION_OK))
        return;
    if (firstKeyword(sql) == u"ROLLBACK")
        return;
    if (inTx)
        throw serverFailure(DbError::ConnectFailed, connectionLostText(),
                            QStringLiteral("the transaction was lost with the connection"), sql);
    for (Cursor *c : std::as_const(cursors))
        c->detach();
    cursors.clear();
    ahead = SentAhead();
    {
        std::lock_guard g(cancelMutex);
        if (pgCancel)
            pq().PQfreeCancel(pgCancel);
        pgCancel = nullptr;
    }
    if (pg)
        pq().PQfinish(pg);
    pg = nullptr;
    pgDeallocate.clear();
    pgDeferred.clear();
    pgGuardPrepared = false;
    ++generation;
    tempTables.clear();
    tempCreatedInTx.clear();
    tempSavepoints.clear();
    unitUndone = false;
    undoneBy.reset();
    try {
        openPostgres(*this);
    } catch (const DbError &e) {
        throw serverFailure(DbError::ConnectFailed, connectionLostText(),
                            e.serverText().isEmpty() ? e.message() : e.serverText(), sql);
    }
    serverAnswered();
    // The named locks went with the old connection: each is taken again, or given up when
    // another program took it meanwhile.
    const QStringList held = heldLocks.keys();
    heldLocks.clear();
    for (const QString &name : held)
        owner->tryHoldLock(name);
}

void SessionState::nameContextUser() {
    if (backend != Backend::PostgreSQL || !pg || inTx || namedUser == ctx.userId)
        return;
    const QString user = ctx.userId;
    QString name = QString::fromUtf8(applicationName(schema, user));
    control(QStringLiteral("SET application_name TO '%1'")
                .arg(name.replace(QLatin1Char('\''), QStringLiteral("''"))));
    namedUser = user;
}

void SessionState::deferControl(const QString &sql) {
    if (!open || !pg)
        throw DbError(DbError::Generic, QStringLiteral("Сессия не открыта"));
    reviveIfLost(sql);
    settleSentAhead();
    pgDeferred << sql.toUtf8();
    if (tracing())
        trace(sql, {}, 0, -1, {});
}

QByteArray SessionState::takeDeferred() {
    QByteArray text;
    for (const QByteArray &command : std::as_const(pgDeferred))
        text += command + "; ";
    pgDeferred.clear();
    return text;
}

void SessionState::control(const QString &sql) {
    controlValue(sql);
}

QByteArray SessionState::controlValue(const QString &sql) {
    QByteArray value;
    if (!open && !(backend == Backend::PostgreSQL && pg))
        throw DbError(DbError::Generic, QStringLiteral("Сессия не открыта"));
    reviveIfLost(sql);
    if (backend == Backend::PostgreSQL) {
        settleSentAhead();
        parkCursors(nullptr); // a streaming statement holds the connection
    }
    QElapsedTimer t;
    const bool tr = tracing();
    if (tr)
        t.start();
    try {
        if (backend == Backend::SQLite) {
            execLite(lite, sql);
        } else {
            std::unique_ptr<PGresult, void (*)(PGresult *)> r(
                pq().PQexec(pg, (takeDeferred() + sql.toUtf8()).constData()), pq().PQclear);
            const ExecStatusType status = r ? pq().PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
            if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
                if (!r)
                    throw pgConnectionLost(pg, sql);
                throw pgError(r.get(), sql);
            }
            if (status == PGRES_TUPLES_OK && pq().PQntuples(r.get()) > 0 &&
                pq().PQnfields(r.get()) > 0)
                value = QByteArray(pq().PQgetvalue(r.get(), 0, 0), pq().PQgetlength(r.get(), 0, 0));
        }
    } catch (const DbError &e) {
        if (tr)
            trace(sql, {}, t.nsecsElapsed() / 1000, -1, tracedError(e));
        throw;
    }
    if (tr)
        trace(sql, {}, t.nsecsElapsed() / 1000, -1, {});
    return value;
}

QString SessionState::qualified(const QString &name) const {
    return backend == Backend::SQLite ? schema + u'.' + name.toUpper()
                                      : schema.toLower() + u'.' + name.toLower();
}

QString programName(const QString &schema) {
    return QStringLiteral("tarvoltine/") + schema;
}

QByteArray applicationName(const QString &schema, const QString &userId) {
    QString name = programName(schema) + u'@' + processToken() + u'@' + processLogin();
    if (!userId.isEmpty())
        name += u'@' + userId;
    QByteArray bytes = name.toUtf8();
    while (bytes.size() > 63) // whole characters only
        bytes = (name = name.chopped(1)).toUtf8();
    return bytes;
}

QString processToken() {
    static const QString token =
        QStringLiteral("%1").arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
    return token;
}

DbError sqliteError(sqlite3 *db, int rc, const QString &sql) {
    const int ext = db ? sqlite3_extended_errcode(db) : rc;
    QString text =
        db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
    int code = ext;
    switch (ext & 0xff) {
    case SQLITE_INTERRUPT:
        return serverFailure(DbError::Cancelled, QStringLiteral("Запрос к базе данных отменен"),
                             text, sql);
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return serverFailure(DbError::Locked,
                             QStringLiteral("Данные заняты другим пользователем: ожидание "
                                            "блокировки превысило допустимое время"),
                             text, sql);
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
        // A file put back from a damaged copy, or another file under the database's name.
        return serverFailure(DbError::Generic,
                             QStringLiteral("Файл базы данных поврежден или не является базой "
                                            "данных SQLite. Восстановите его из резервной копии; "
                                            "если ошибка повторится, сообщите администратору"),
                             text, sql);
    case SQLITE_ERROR:
        if (text.startsWith(QLatin1String("no such table: ")))
            return noSuchTable(text.mid(15), text, sql);
        break;
    case SQLITE_CONSTRAINT:
        if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) {
            return DbError(DbError::UniqueViolation, sqliteConstraintText(db, ext, text, sql), sql,
                           text);
        }
        if (ext == SQLITE_CONSTRAINT_FOREIGNKEY) {
            DbError e(DbError::ForeignKey, sqliteConstraintText(db, ext, text, sql), sql, text);
            e.setReferringTables(sqliteReferringTables(db, sql));
            return e;
        }
        if (ext == SQLITE_CONSTRAINT_NOTNULL) {
            // "NOT NULL constraint failed: PAYM.AMOUNT"
            const QString name = text.section(QLatin1String(": "), 1).toUpper();
            DbError e(DbError::NotNull, sqliteConstraintText(db, ext, text, sql), sql, text);
            if (name.contains(u'.'))
                e.setRefusedColumns(name.section(u'.', -2, -2), {name.section(u'.', -1)});
            return e;
        }
        if (ext == SQLITE_CONSTRAINT_CHECK || ext == SQLITE_CONSTRAINT_TRIGGER)
            code = DbError::Generic; // as PostgreSQL reports a value its column refuses
        text = sqliteConstraintText(db, ext, text, sql);
        break;
    default:
        break;
    }
    return DbError(code, text, sql);
}

} // namespace detail
} // namespace db
