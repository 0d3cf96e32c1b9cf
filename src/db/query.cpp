// SQL text with named binds on either backend: prepared once, re-bound per execution.
#include "query.h"

#include "sessionstate.h"

namespace db {

// Runs one SQL text on the session's backend. prepare() parses the text and builds the backend
// statement, execute() matches the binds to the names in the text and passes pointers to their
// values, and next() moves over the rows that the field methods read. The statement is kept
// between executions until the text or the session's generation changes. A plain COMMIT or
// ROLLBACK gets no statement and goes to the session instead. A DbError from running or reading is
// reported to the session state before it is passed on.
struct Query::Impl {
    std::unique_ptr<detail::Statement> stmt;
    detail::ParsedSql parsed;
    QString preparedSql;
    // Per bind of the text (ParsedSql::names): its place in binds_, found once while the binds'
    // names and order stay, and its value there, given to the statement without a copy.
    QVector<qsizetype> places;
    // Cleared wherever binds are added, removed or replaced; a new value for an existing bind
    // leaves it set, since places are indexes.
    bool placesKnown = false;
    // Points into binds_, whose elements may move when it grows, so execute() fills it anew each
    // time.
    std::vector<const QVariant *> values;
    qsizetype nextBind = 0; // where bind() looks first: the place after the last one it set
    enum Control { None, Commit, Rollback } control = None;
    // The session's generation when the statement was made; a different one makes prepare() build
    // it again.
    int generation = -1;
    bool executed = false;
    bool onRow = false;
    bool readOnly = false;
    bool releasable = false;
    bool readWhole = false;
};

Query::Query(Session &session, const QString &sql) : s_(session), d(std::make_unique<Impl>()) {
    sql_ = sql;
}

Query::~Query() = default;

// Drops the binds and finishes the running statement but does not destroy it: prepare() compares
// the texts later, so setting the same text again reuses it.
void Query::setSql(const QString &sql) {
    sql_ = sql;
    binds_.clear();
    d->placesKnown = false;
    d->executed = false;
    d->onRow = false;
    if (d->stmt)
        d->stmt->finish();
}

// The same bind name: the sizes first, then the characters.
static bool sameName(const QString &key, QStringView name) {
    if (key.size() != name.size())
        return false;
    const QChar *k = key.constData();
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (k[i] != name[i])
            return false;
    }
    return true;
}

// Bind names are kept upper case, so the exact comparison finds them in the usual case; binds
// set in the order of the text are found at once at their place.
static qsizetype findBind(const QVector<QPair<QString, QVariant>> &binds, QStringView name,
                          qsizetype place = -1) {
    if (name.startsWith(u':'))
        name = name.mid(1);
    if (place >= 0 && place < binds.size() && sameName(binds.at(place).first, name))
        return place;
    // The exact pass covers the whole list before case is ignored, so an exact match wins over an
    // earlier bind that differs only in case.
    for (qsizetype i = 0; i < binds.size(); ++i) {
        if (sameName(binds.at(i).first, name))
            return i;
    }
    for (qsizetype i = 0; i < binds.size(); ++i) {
        const QString &key = binds.at(i).first;
        if (key.size() == name.size() && QStringView(key).compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

QVariant &Query::bindSlot(const QString &name) {
    // With A and B bound in turn, nextBind ends at 2. On the next round A is not at place 2, is
    // found by the scan at 0 and sets nextBind to 1, where B is then found at once.
    qsizetype i = findBind(binds_, name, d->nextBind);
    if (i < 0) {
        i = binds_.size();
        binds_.append({detail::bindKey(name), QVariant()});
        d->placesKnown = false;
    }
    d->nextBind = i + 1;
    return binds_[i].second;
}

void Query::bind(const QString &name, const QVariant &value) {
    bindSlot(name) = value;
}

void Query::bind(const QString &name, QVariant &&value) {
    bindSlot(name) = std::move(value);
}

// The null keeps its type, unlike a default QVariant.
void Query::bindNull(const QString &name, QMetaType::Type type) {
    bind(name, QVariant(QMetaType(type)));
}

void Query::removeBind(const QString &name) {
    const qsizetype i = findBind(binds_, name);
    if (i >= 0) {
        binds_.removeAt(i);
        // The binds after the removed one moved down a place.
        d->placesKnown = false;
    }
}

QStringList Query::bindNames() const {
    QStringList names;
    for (const auto &b : binds_)
        names << b.first;
    return names;
}

QVariant Query::bindValue(const QString &name) const {
    const qsizetype i = findBind(binds_, name);
    return i >= 0 ? binds_.at(i).second : QVariant();
}

// Prepares first because the names come from the parsed text. Values beyond the names are ignored;
// with three names and two values the third stays unbound, and execute() throws for it.
void Query::bindInOrder(const QVector<QVariant> &values) {
    if (!s_.isOpen())
        throw DbError(DbError::Generic, QStringLiteral("Сессия не открыта"), sql_);
    prepare();
    binds_.clear();
    d->placesKnown = false;
    if (d->control != Impl::None)
        return;
    const QStringList &names = d->parsed.names;
    const qsizetype n = qMin(values.size(), names.size());
    binds_.reserve(n);
    for (qsizetype i = 0; i < n; ++i)
        binds_.append({names.at(i), values.at(i)});
}

void Query::clearBinds() {
    binds_.clear();
    d->placesKnown = false;
}

void Query::prepare() {
    // The text the statement was prepared from is mostly the query's own, shared: the same
    // characters at the same place need no comparison.
    const bool sameText =
        (d->preparedSql.constData() == sql_.constData() && d->preparedSql.size() == sql_.size()) ||
        d->preparedSql == sql_;
    if (d->stmt && sameText && d->generation == s_.state().generation)
        return;
    // Dropped before the new text is parsed, so a throw below leaves no statement and the next
    // call starts afresh.
    d->stmt.reset();
    d->preparedSql.clear();
    const QString kw = detail::firstKeyword(sql_);
    d->control = Impl::None;
    // Only short texts can be transaction control. "ROLLBACK TO A" has 13 characters and passes
    // this test, but its " TO" makes it an ordinary statement, since it does not end the
    // transaction.
    if (sql_.trimmed().size() <= 16) {
        if (kw == u"COMMIT")
            d->control = Impl::Commit;
        else if (kw == u"ROLLBACK" && !sql_.contains(QLatin1String(" TO"), Qt::CaseInsensitive))
            d->control = Impl::Rollback;
    }
    if (d->control != Impl::None)
        return;
    d->parsed = detail::parseSql(sql_);
    if (detail::severalStatements(sql_))
        throw DbError(DbError::Refused, detail::severalStatementsText(), sql_);
    d->stmt = s_.backend() == Backend::SQLite ? detail::makeSqliteStatement(s_, d->parsed, sql_)
                                              : detail::makePgStatement(s_, d->parsed, sql_);
    d->preparedSql = sql_;
    d->generation = s_.state().generation;
    d->values.assign(size_t(d->parsed.names.size()), nullptr);
    d->placesKnown = false;
    // The settings may have been made before this statement existed, or on the one it replaces.
    d->stmt->setReadOnly(d->readOnly);
    d->stmt->setReleasable(d->releasable);
    d->stmt->setReadWhole(d->readWhole);
}

// Remembered as well as passed on, so that it outlives the statement; the two setters below work
// the same way.
void Query::setReadOnly(bool on) {
    d->readOnly = on;
    if (d->stmt)
        d->stmt->setReadOnly(on);
}

void Query::setReleasable(bool on) {
    d->releasable = on;
    if (d->stmt)
        d->stmt->setReleasable(on);
}

void Query::setReadWhole(bool on) {
    d->readWhole = on;
    if (d->stmt)
        d->stmt->setReadWhole(on);
}

bool Query::released() const {
    return d->stmt && d->stmt->released();
}

void Query::execute() {
    if (!s_.isOpen())
        throw DbError(DbError::Generic, QStringLiteral("Сессия не открыта"), sql_);
    detail::SessionState &st = s_.state();
    st.checkNotUndone(sql_);
    const bool tracing = st.tracing();
    QElapsedTimer timer;
    if (tracing)
        timer.start();
    // Cleared before anything can fail in the block below, so a failed execution offers no rows of
    // the previous one.
    d->executed = false;
    d->onRow = false;
    try {
        st.noticeEndedWhileIdle();
        st.reviveIfLost(sql_);
        // Comes after the connection checks, so that it compares the generation as they leave it.
        prepare();
        st.checkNotUndone(sql_); // the statement prepare() replaced may have read a failure
        // Commit and rollback never reach a statement that could refuse them, so read-only is
        // enforced here.
        if (d->control != Impl::None && d->readOnly)
            throw DbError(DbError::ReadOnly, detail::readOnlyText(), sql_);
        if (d->control == Impl::Commit)
            return s_.commit();
        if (d->control == Impl::Rollback)
            return s_.rollback();
        const QStringList &names = d->parsed.names;
        if (!d->placesKnown) {
            d->places.resize(names.size());
            for (qsizetype i = 0; i < names.size(); ++i) {
                // For names B, A with binds stored as A, B the places become 1, 0; binds in the
                // order of the text are found at the hinted place.
                const qsizetype b = findBind(binds_, names.at(i), i);
                if (b < 0)
                    throw DbError(
                        DbError::Generic,
                        QStringLiteral("Не задано значение переменной :%1").arg(names.at(i)), sql_);
                d->places[i] = b;
            }
            d->placesKnown = true;
        }
        for (qsizetype i = 0; i < names.size(); ++i)
            d->values[size_t(i)] = &binds_.at(d->places.at(i)).second;
        d->stmt->execute(d->values);
    } catch (const DbError &e) {
        if (tracing)
            st.trace(sql_, binds_, timer.nsecsElapsed() / 1000, -1, detail::tracedError(e));
        st.statementFailed();
        throw;
    }
    d->executed = true;
    // The row count is asked for only when no answer is pending; otherwise -1 is traced.
    if (tracing)
        st.trace(sql_, binds_, timer.nsecsElapsed() / 1000,
                 d->stmt->answerPending() ? -1 : d->stmt->rowsAffected(), {});
}

bool Query::next() {
    try {
        d->onRow = d->executed && d->stmt && d->stmt->next();
    } catch (const DbError &) {
        // Reading rows can fail after execute() succeeded, so the session state is told here too.
        s_.state().statementFailed();
        throw;
    }
    return d->onRow;
}

bool Query::isActive() const {
    return d->executed && d->stmt && d->stmt->columnCount() > 0;
}
int Query::fieldCount() const {
    return d->stmt ? d->stmt->columnCount() : 0;
}
QString Query::fieldName(int i) const {
    return d->stmt ? d->stmt->columnName(i) : QString();
}

// Ignores case; of several columns with the same name the first is found.
int Query::fieldIndex(const QString &name) const {
    if (!d->stmt)
        return -1;
    const int n = d->stmt->columnCount();
    for (int i = 0; i < n; ++i) {
        if (d->stmt->columnName(i).compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

QVariant Query::field(int i) const {
    return d->onRow ? d->stmt->value(i) : QVariant();
}

PlainValue Query::plainField(int i) const {
    return d->onRow ? d->stmt->plainValue(i) : PlainValue{};
}

// Without a current row the output is left untouched; otherwise it needs room for count values.
bool Query::plainRow(PlainValue *out, int count) const {
    if (!d->onRow)
        return false;
    d->stmt->plainRow(out, count);
    return true;
}

QVariant Query::field(const QString &name) const {
    const int i = fieldIndex(name);
    if (i < 0)
        throw DbError(DbError::Generic, QStringLiteral("Поле %1 не найдено").arg(name.toUpper()),
                      sql_);
    return field(i);
}

// Without a current row a row of invalid values is appended instead.
void Query::appendRow(detail::RowCache &to, int columns) const {
    if (d->onRow)
        d->stmt->appendRow(to, columns);
    else
        to.append(QVector<QVariant>(columns));
}

// Also true when there is no current row; an unknown name throws.
bool Query::isNull(const QString &name) const {
    return field(name).isNull();
}

qint64 Query::rowsAffected() const {
    return d->executed && d->stmt ? d->stmt->rowsAffected() : 0;
}

QVariant Query::scalar(const QString &sql) {
    if (sql_ != sql) {
        // setSql() clears the binds, so they are carried over to the new text.
        QVector<QPair<QString, QVariant>> keep = binds_;
        setSql(sql);
        binds_ = keep;
        d->placesKnown = false;
    }
    execute();
    QVariant v = next() ? field(0) : QVariant();
    // Only the first row is wanted, so the statement is finished once the value has been copied
    // out; commit and rollback have none.
    if (d->stmt)
        d->stmt->finish();
    d->onRow = false;
    return v;
}

} // namespace db
