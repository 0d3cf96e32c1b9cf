// The database classes of macros: TKavOraSession (a session of the macro's own) and TKavOraQuery
// (a statement with bind, LOB and cursor variables, rows, fields and package calls), with their
// built-in constructors.
#include "kavclasses.h"
#include "vclkav.h"

#include "core/core.h"
#include "db/packages.h"
#include "db/query.h"

#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

using namespace vclkav;

namespace {

constexpr int ClobType = 112;
constexpr int BlobType = 113;
constexpr int CursorType = 116;

// ---------------------------------------------------------------------------------------
// TKavOraSession

struct SessionData {
    // The text of the last failure. A later success does not clear it, so the truth value a method
    // answers, not this text, tells how the call went.
    QByteArray error;
    // Queries attached to this session hold a plain pointer to it. It is created once and then
    // reopened in place, never replaced, and that keeps those pointers valid between log-ons.
    std::unique_ptr<db::Session> session;
    QByteArray database, username, password;
};

// The engine's memory for an instance holds just this pointer. The data proper lives on the heap,
// made by the constructor entry and deleted by the destructor entry.
struct TKavOraSession {
    SessionData *d;
};

SessionData *sess(void *instance) {
    return static_cast<TKavOraSession *>(instance)->d;
}

void setError(QByteArray &error, const std::exception &e) {
    error = ErrorBytes(e);
}

int32_t SessionLogOn(void *instance, int32_t) {
    SessionData *d = sess(instance);
    try {
        if (!d->session)
            d->session = std::make_unique<db::Session>();
        // A second LogOn reuses the session object: open work is rolled back, not committed, and
        // the old connection is closed before the new one is opened.
        if (d->session->isOpen()) {
            d->session->rollback();
            d->session->close();
        }
        QString database = AnsiToText(d->database);
        QString schema;
        if (DM) {
            // An empty Database property falls back to the shared session's database while that
            // session is open, else to the configured one. The schema comes from the same place
            // even when the macro names its own database.
            if (database.isEmpty())
                database = DM->OSMain.isOpen() ? DM->OSMain.database() : DM->Database;
            schema = DM->OSMain.isOpen() ? DM->OSMain.schema() : DM->Schema;
        }
        d->session->open(database, schema, AnsiToText(d->username), AnsiToText(d->password));
    } catch (const std::exception &e) {
        setError(d->error, e);
    }
    // The answer is the state of the session, not the absence of an exception, so the macro gets
    // false after any failed step that leaves it closed.
    returnBool(d->session && d->session->isOpen());
    return 0;
}

// Runs f on an open session and answers true, or false with the error text kept. A session that is
// missing or closed takes the same path as a database error, because the exception is thrown
// inside the try.
template <class F> int32_t sessionCall(void *instance, F f) {
    SessionData *d = sess(instance);
    try {
        if (!d->session || !d->session->isOpen())
            throw std::runtime_error("Сессия не открыта");
        f(*d->session);
        returnBool(true);
    } catch (const std::exception &e) {
        setError(d->error, e);
        returnBool(false);
    }
    return 0;
}

int32_t SessionCommit(void *instance, int32_t) {
    return sessionCall(instance, [](db::Session &s) { s.commit(); });
}

int32_t SessionRollback(void *instance, int32_t) {
    return sessionCall(instance, [](db::Session &s) { s.rollback(); });
}

// A value that is not a string is refused with -1 and leaves the field as it was; a string value
// with a null pointer counts as empty text.
int32_t setText(QByteArray &field, KavValue *value) {
    if (!value || value->type != KAV_STRING)
        return -1;
    field = QByteArray(value->u.s ? value->u.s : "");
    return 0;
}

int32_t DatabaseGet(void *instance, KavValue *result) {
    kav().ValueSet(result, KAV_STRING, sess(instance)->database.constData());
    return 0;
}
int32_t DatabaseSet(void *instance, KavValue *value) {
    return setText(sess(instance)->database, value);
}
// The password is never read back.
int32_t PasswordGet(void *, KavValue *result) {
    kav().ValueSet(result, KAV_STRING, "");
    return 0;
}
int32_t PasswordSet(void *instance, KavValue *value) {
    return setText(sess(instance)->password, value);
}
int32_t UsernameGet(void *instance, KavValue *result) {
    kav().ValueSet(result, KAV_STRING, sess(instance)->username.constData());
    return 0;
}
int32_t UsernameSet(void *instance, KavValue *value) {
    return setText(sess(instance)->username, value);
}
int32_t SessionErrorGet(void *instance, KavValue *result) {
    // The error is stored in the ANSI code page, while macros work with OEM text, so it is
    // converted on the way out.
    kav().ValueSet(result, KAV_STRING, AnsiToOem(sess(instance)->error).constData());
    return 0;
}

int32_t SessionInit(void *instance, int32_t *) {
    SessionData *d = sess(instance);
    if (!d->session)
        d->session = std::make_unique<db::Session>();
    return 0;
}

int32_t SessionConstructor(void *memory) {
    // Placement new: the memory belongs to the caller and must have room for a TKavOraSession, the
    // size given in the descriptor. Only the SessionData is allocated here.
    new (memory) TKavOraSession{new SessionData};
    return 0;
}
void *SessionConstructor2(void *memory, int32_t) {
    SessionConstructor(memory);
    return memory;
}
int32_t SessionDestructor(void *instance) {
    SessionData *d = sess(instance);
    // Uncommitted work is rolled back before closing. Errors are swallowed because the data must
    // be deleted in any case and nobody is left to read the error text.
    if (d && d->session && d->session->isOpen()) {
        try {
            d->session->rollback();
            d->session->close();
        } catch (...) {
        }
    }
    delete d;
    static_cast<TKavOraSession *>(instance)->d = nullptr;
    return 0;
}

// Error has no setter and is therefore read-only. The table is walked up to the kavEnd entry,
// which must stay last.
const KavClassMember SessionMembers[] = {
    kavMethod("LogOn", SessionLogOn),
    kavMethod("Commit", SessionCommit),
    kavMethod("Rollback", SessionRollback),
    kavProperty("Database", DatabaseGet, DatabaseSet),
    kavProperty("Password", PasswordGet, PasswordSet),
    kavProperty("Username", UsernameGet, UsernameSet),
    kavProperty("Error", SessionErrorGet, nullptr),
    kavSpecial(KAV_MEMBER_INIT, kavEntry(SessionInit)),
    kavSpecial(KAV_MEMBER_CONSTRUCTOR2, kavEntry(SessionConstructor2)),
    kavSpecial(KAV_MEMBER_CONSTRUCTOR, kavEntry(SessionConstructor)),
    kavSpecial(KAV_MEMBER_DESTRUCTOR, kavEntry(SessionDestructor)),
    kavEnd(),
};

const KavClassDesc SessionDescriptor = {
    "TKavOraSession", sizeof(TKavOraSession), SessionMembers, {1, 1, 1, 0}};

// ---------------------------------------------------------------------------------------
// TKavOraQuery

struct Variable {
    int type = 0; // bind type: 3 integer, 4 float, 5 string, 12 date, 112 CLOB, 113 BLOB, 116
    QVariant value;
    KavObject *cursor = nullptr; // the query object bound to a cursor variable (one reference)
};

struct QueryData;
QueryData *queryOf(KavObject *obj);

// The statement of a query object and the rows it walks: those of its own statement or the
// cursor result a package call put into it.
struct QueryData : KavRowSource {
    QByteArray error;
    // Not owned: either the shared session or the one inside sessionObject. It is null until the
    // query is attached, and execute refuses to run without it.
    db::Session *session = nullptr;
    KavObject *sessionObject = nullptr; // keeps a macro session alive while the query uses it
    std::unique_ptr<db::Query> query;
    bool live = false; // the rows come from query
    bool onRow = false;
    db::ResultSet cursor;
    int cursorRow = 0;
    QString sql;
    QMap<QString, Variable> variables;
    bool eof = true;
    bool scrollable = false;
    qint64 rowsFetched = 0;
    qint64 rowsAffected = 0;
    TKavOraDsRec *view = nullptr;
    // GetByName's names as the macro wrote them, with the engine's tokens of them (null: none)
    // and their field numbers, for the rows open, and the one tried first.
    struct NamedField {
        QByteArray name;
        const char *token;
        int field;
    };
    std::vector<NamedField> namedFields;
    size_t nextNamed = 0;

    // Gives back the references this query holds: one for each bound cursor query and one for the
    // macro session. Members are destroyed only after this body, so a statement still held in
    // query would outlive a session freed here; QueryDestructor resets it first.
    ~QueryData() override {
        releaseVariables();
        if (sessionObject)
            sessionObject->table->Release(sessionObject);
    }

    // Each cursor variable owns one reference, which has to be released before the map forgets the
    // pointer.
    void releaseVariables() {
        for (Variable &v : variables)
            if (v.cursor)
                v.cursor->table->Release(v.cursor);
        variables.clear();
    }

    // Forgets the rows but keeps the statement, its text and the variables, so the query can be
    // executed again. The remembered field numbers go too, since they belong to the old rows'
    // columns.
    void closeRows() {
        namedFields.clear();
        nextNamed = 0;
        live = false;
        onRow = false;
        cursor = db::ResultSet{};
        cursorRow = 0;
        eof = true;
        rowsFetched = 0;
        rowsAffected = 0;
    }

    int fieldCount() const override {
        if (live)
            return query ? query->fieldCount() : 0;
        return int(cursor.columns.size());
    }
    QString fieldName(int i) const override {
        if (live)
            return query ? query->fieldName(i) : QString();
        return cursor.columns.value(i);
    }
    int fieldIndex(const QString &name) const override {
        if (live)
            return query ? query->fieldIndex(name) : -1;
        return cursor.column(name);
    }
    // The field named by a GetByName argument (engine text; "." stands for the "8" of column
    // aliases), or by the engine's token of it when given; -1 when the rows have none. A row's
    // fields are mostly asked for in the same order as on the row before: the name after the
    // last one found is tried first.
    int namedField(const char *name, const char *token = nullptr) {
        // The search starts at the entry after the last hit and then wraps round to the ones
        // before it. If a macro reads A, B and C on each row, the hit on C sets the start back to
        // 0 and A matches at the first try on the next row.
        const NamedField *const first = namedFields.data();
        const NamedField *const end = first + namedFields.size();
        const NamedField *const start = first + nextNamed;
        const auto named = [name, token](const NamedField &f) {
            // With a token only the pointers are compared. An entry stored without a token cannot
            // match such a lookup, so the same name may be entered a second time with its token.
            return token ? f.token == token : sameName(f.name.constData(), name);
        };
        const auto found = [this, first, end](const NamedField *f) {
            nextNamed = f + 1 == end ? 0 : size_t(f + 1 - first);
            return f->field;
        };
        for (const NamedField *f = start; f != end; ++f)
            if (named(*f))
                return found(f);
        for (const NamedField *f = first; f != start; ++f)
            if (named(*f))
                return found(f);
        return addNamedField(name, token);
    }
    // The names are short: compared in place, without a call.
    static bool sameName(const char *a, const char *b) {
        while (*a && *a == *b)
            ++a, ++b;
        // Equal only if both texts ended together: "AB" against "ABC" stops at the terminator of
        // the first and differs from the C. Case matters here, so another spelling simply gets its
        // own entry.
        return *a == *b;
    }
    Q_NEVER_INLINE int addNamedField(const char *name, const char *token) {
        // A name the rows do not have is stored as well, with field -1, so asking for it on every
        // row costs the conversion and lookup only once. Example: "A.B" is looked up as "A8B".
        QString field = scriptToText(QByteArray(name));
        field.replace(QLatin1Char('.'), QLatin1Char('8'));
        const int i = fieldIndex(field);
        namedFields.push_back({QByteArray(name), token, i});
        nextNamed = 0;
        return i;
    }
    QVariant value(int i) const override {
        // Past the last row, cursorRow equals the number of rows and would index outside the list,
        // so this check has to come before either source is read.
        if (eof)
            throw std::runtime_error("Нет текущей записи");
        if (live)
            return query->field(i);
        return cursor.rows.at(cursorRow).value(i);
    }

    void declare(const QString &name, int type, const QVariant &value) {
        // Names are kept in upper case and every lookup converts its name the same way. Declaring
        // a name again replaces its type and value and releases a cursor query bound to it.
        Variable &v = variables[name.toUpper()];
        if (v.cursor) {
            v.cursor->table->Release(v.cursor);
            v.cursor = nullptr;
        }
        v.type = type;
        v.value = value;
    }

    // Called on another query object when a package call returns a cursor for it. The query stands
    // on the first row at once, so RowCount is 1 for a result with rows and 0 for an empty one.
    void setCursorRows(db::ResultSet rows) {
        closeRows();
        cursor = std::move(rows);
        eof = cursor.rows.isEmpty();
        rowsFetched = eof ? 0 : 1;
    }

    void execute();
    void callPackage(const QRegularExpressionMatch &m);
    void executeReturning(const QRegularExpressionMatch &m);
    void executeStatement(const QString &text);
    void bindAll(db::Query &q) const;
    bool next();
};

// Old binds are dropped first, so variables removed since the last run are not sent. Cursor
// variables have no value to bind and are served by callPackage; a variable with an invalid value
// is bound as null.
void QueryData::bindAll(db::Query &q) const {
    q.clearBinds();
    for (auto it = variables.cbegin(); it != variables.cend(); ++it) {
        if (it->type == CursorType)
            continue;
        if (it->value.isValid())
            q.bind(it.key(), it->value);
        else
            q.bindNull(it.key());
    }
}

void QueryData::executeStatement(const QString &text) {
    // The statement object is kept between runs and its text is set only when it changed, so a
    // macro that loops over new variable values keeps the same statement. The binds are renewed
    // every time.
    if (!query)
        query = std::make_unique<db::Query>(*session);
    if (query->sql() != text)
        query->setSql(text);
    bindAll(*query);
    query->execute();
    // A statement with columns yields rows, and the first is fetched at once: the macro reads a
    // field or tests Eof before its first Next. eof stays true from closeRows until that fetch has
    // succeeded. Without columns only the number of affected rows is kept.
    if (query->fieldCount() > 0) {
        live = true;
        onRow = query->next();
        eof = !onRow;
        rowsFetched = onRow ? 1 : 0;
    } else {
        rowsAffected = query->rowsAffected();
    }
}

void QueryData::executeReturning(const QRegularExpressionMatch &m) {
    // The into part is cut off and the values are read as an ordinary row. For "insert into t(a)
    // values(:p) returning id, n into :x, :y" the text sent ends at "returning id, n", and targets
    // holds X and Y.
    const QString text = m.captured(1) + QStringLiteral(" returning ") + m.captured(2);
    QStringList targets;
    for (const QString &part : m.captured(3).split(QLatin1Char(','))) {
        QString name = part.trimmed();
        if (name.startsWith(QLatin1Char(':')))
            name.remove(0, 1);
        targets << name.toUpper();
    }
    // A separate statement object is used, so the one kept in query and its text are not
    // disturbed. live stays false, and the returned row is not offered to the macro as a row of
    // the query.
    db::Query q(*session, text);
    bindAll(q);
    q.execute();
    rowsAffected = q.rowsAffected();
    // Only the first returned row is used, paired with the targets by position; surplus targets or
    // fields are ignored. With no row the variables keep their values. A target that was not
    // declared is created here.
    if (q.next()) {
        for (int i = 0; i < targets.size() && i < q.fieldCount(); ++i) {
            Variable &v = variables[targets[i]];
            v.value = q.field(i);
        }
        // A returned row proves that at least one row was affected, even if the count reported by
        // the statement does not show it.
        if (rowsAffected <= 0)
            rowsAffected = 1;
    }
}

void QueryData::callPackage(const QRegularExpressionMatch &m) {
    const QString resultName = m.captured(1).toUpper();
    const QString procedure = m.captured(2);
    QVariantMap in;
    QStringList argNames;
    // For "begin :r := pkg.f(p_id => :id, :x); end;" the input map gets P_ID from variable ID and
    // X from variable X. An argument without a parameter name takes the name of its variable.
    for (const QString &part : m.captured(3).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        QString arg = part.trimmed();
        QString param;
        const qsizetype arrow = arg.indexOf(QLatin1String("=>"));
        if (arrow >= 0) {
            param = arg.left(arrow).trimmed().toUpper();
            arg = arg.mid(arrow + 2).trimmed();
        }
        // Only bind variables are accepted as arguments. A literal or an expression, such as "p_id
        // => 5", throws before anything is called.
        if (!arg.startsWith(QLatin1Char(':')))
            throw std::runtime_error(
                QStringLiteral("Неверный аргумент процедуры: %1").arg(arg).toStdString());
        const QString var = arg.mid(1).toUpper();
        if (param.isEmpty())
            param = var;
        // Remembers which variable belongs to which parameter, as "P_ID=ID", so that the results
        // can be put back after the call. Undeclared and cursor variables are listed here too but
        // are not sent as input.
        argNames << param + QLatin1Char('=') + var;
        auto it = variables.constFind(var);
        if (it != variables.cend() && it->type != CursorType)
            in.insert(param, it->value);
    }
    db::PackageCall call = db::Packages::call(*session, procedure, in);
    for (const QString &pair : argNames) {
        const QString param = pair.section(QLatin1Char('='), 0, 0);
        const QString var = pair.section(QLatin1Char('='), 1);
        auto it = variables.find(var);
        if (it == variables.end())
            continue;
        // A cursor result goes into the query object bound to the variable, which then walks the
        // rows itself. Other out values replace the variable's value, and parameters the call
        // returned nothing for are left alone.
        if (it->type == CursorType) {
            if (call.cursors.contains(param))
                if (QueryData *other = queryOf(it->cursor))
                    other->setCursorRows(call.cursors.value(param));
        } else if (call.out.contains(param)) {
            it->value = call.out.value(param);
        }
    }
    // resultName still has its colon, so ":R" stores into variable R, creating it if the macro did
    // not declare it.
    if (!resultName.isEmpty())
        variables[resultName.mid(1)].value = call.result;
}

void QueryData::execute() {
    if (!session)
        throw std::runtime_error("Запрос не связан с сессией");
    // The old rows are dropped before anything can fail, so after an error the query is at eof
    // instead of still showing the previous result.
    closeRows();
    static const QRegularExpression block(
        QStringLiteral(R"(^\s*begin\s+(?:(:\w+)\s*:=\s*)?([\w.]+)\s*\((.*)\)\s*;\s*end\s*;?\s*$)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression returning(
        QStringLiteral(R"(^(.*\S)\s+returning\s+(.+?)\s+into\s+(:\w+(?:\s*,\s*:\w+)*)\s*;?\s*$)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    // The order decides how a text is run: a block holding a single call first, then a statement
    // with returning and into, and everything else as plain SQL. A block that does more than one
    // simple call is meant for the last path only if the first pattern does not fit it.
    if (const auto m = block.match(sql); m.hasMatch())
        return callPackage(m);
    if (const auto m = returning.match(sql); m.hasMatch())
        return executeReturning(m);
    executeStatement(sql);
}

// At the end it keeps answering false without touching the source again. rowsFetched grows with
// each row reached, so after a full walk over three rows it is 3: one from execute and two from
// here.
bool QueryData::next() {
    if (eof)
        return false;
    if (live) {
        onRow = query->next();
        eof = !onRow;
    } else {
        ++cursorRow;
        eof = cursorRow >= cursor.rows.size();
    }
    if (!eof)
        ++rowsFetched;
    return !eof;
}

struct TKavOraQuery {
    QueryData *d;
};

QueryData *qd(void *instance) {
    return static_cast<TKavOraQuery *>(instance)->d;
}

// Answers null for a null object, for one that is not a TKavOraQuery and for one without an
// instance, so callers need just one check.
QueryData *queryOf(KavObject *obj) {
    void *instance = nullptr;
    if (!obj || !kav().KavUniCast("TKavOraQuery", obj, &instance) || !instance)
        return nullptr;
    return qd(instance);
}

// Attaches the query to a macro session (an object of TKavOraSession) or, without one, to the
// shared session.
void attach(QueryData *d, KavObject *sessionObject, SessionData *session) {
    // The query takes a reference on the macro's session object, because d->session is a plain
    // pointer into it and would dangle once the macro let the session go. The shared session is
    // not counted; without DM the pointer is null and execute reports it.
    if (session) {
        if (!session->session)
            session->session = std::make_unique<db::Session>();
        d->session = session->session.get();
        sessionObject->table->AddRef(sessionObject);
        d->sessionObject = sessionObject;
    } else {
        d->session = DM ? &DM->OSMain : nullptr;
    }
    d->view->AttachQuery(d);
}

// f's answer on the query; false, with the error's text kept, when it fails. Written into its
// caller: the engine calls a query's step to the next row for every row a macro walks.
template <class F> Q_ALWAYS_INLINE bool queryTruth(void *instance, F f) {
    QueryData *d = qd(instance);
    // Only exceptions derived from std::exception are turned into false; others pass through to
    // the caller.
    try {
        return f(*d);
    } catch (const std::exception &e) {
        setError(d->error, e);
        return false;
    }
}

// The same as a method's answer.
template <class F> int32_t queryCall(void *instance, F f) {
    returnBool(queryTruth(instance, f));
    return 0;
}

int32_t DeclareAndSet(void *instance, int32_t) {
    return queryCall(instance, [](QueryData &d) {
        // Arguments come in pairs of name and value: ("ID", 5, "N", "x") declares ID and N. The
        // bind type follows from the value's type. The first incomplete or misnamed pair ends the
        // list; pairs before it stay declared and the answer is still true.
        for (int i = 1; arg(i); i += 2) {
            if (!isString(i) || !arg(i + 1))
                break;
            d.declare(scriptToText(bytesOf(i)), KavTypeToOracleType(arg(i + 1)),
                      KavValueToVariant(arg(i + 1)));
        }
        return true;
    });
}

int32_t DeclareAndSetLOB(void *instance, int32_t) {
    return queryCall(instance, [](QueryData &d) {
        int i = 1;
        while (arg(i)) {
            if (!isString(i) || !arg(i + 1))
                return false;
            KavValue *value = arg(i + 1);
            const QString name = scriptToText(bytesOf(i));
            // A string followed by a further argument is BLOB data with its byte count and uses
            // three arguments. Otherwise the value becomes a CLOB and uses two, so a string meant
            // as a CLOB has to be the last argument.
            if ((value->type == KAV_STRING || value->type == KAV_POINTER) && arg(i + 2)) {
                if (value->type != KAV_STRING)
                    throw std::runtime_error("Переменная KAV имеет не поддерживаемый тип - " +
                                             std::to_string(int(value->type)));
                const QByteArray data(value->u.s ? value->u.s : "");
                // The count is held between 0 and the length of the text: "abc" with 2 gives "ab",
                // with 10 it gives "abc" and with -1 nothing. The data is read as a C string and
                // so ends at its first zero byte.
                const qsizetype count = std::clamp<qsizetype>(intOf(i + 2), 0, data.size());
                d.declare(name, BlobType, QVariant(data.left(count)));
                i += 3;
            } else {
                d.declare(name, ClobType, QVariant(KavValueToVariant(value).toString()));
                i += 2;
            }
        }
        return true;
    });
}

int32_t DeclareAndSetLOBFile(void *instance, int32_t) {
    QueryData *d = qd(instance);
    QString text;
    // Stays 0 on failure, but an empty file gives 0 as well; the text in argument 3 tells the two
    // apart.
    int size = 0;
    QString name, file;
    if (!isString(1)) {
        text = QStringLiteral(" Параметр 1 неверный.");
    } else if (!isString(2) || bytesOf(2).size() >= 260) {
        text = QStringLiteral(" Параметр 2 неверный.");
    } else {
        name = scriptToText(bytesOf(1));
        file = scriptToText(bytesOf(2));
        if (!QFileInfo(file).isFile()) {
            text = QStringLiteral(" Файл ") + file + QStringLiteral(" не найден.");
        } else {
            QFile f(file);
            if (!f.open(QIODevice::ReadOnly)) {
                text = QStringLiteral(" Ошибка при записи файла ") + file +
                       QStringLiteral(" в параметр ") + name + QStringLiteral(": ") +
                       f.errorString();
            } else {
                const QByteArray data = f.readAll();
                d->declare(name, BlobType, QVariant(data));
                size = int(data.size());
            }
        }
    }
    // Argument 3 is written only on failure. The query's Error property is not used by this
    // method.
    if (!text.isEmpty())
        setString(3, textToScript(text));
    returnInt(size);
    return 0;
}

int32_t DeclareAndSetCursor(void *instance, int32_t) {
    return queryCall(instance, [](QueryData &d) {
        for (int i = 1; arg(i); i += 2) {
            if (!isString(i) || !isType(i + 1, KAV_OBJECT) || !arg(i + 1)->u.obj)
                return false;
            KavObject *obj = arg(i + 1)->u.obj;
            const QByteArray cls =
                QByteArray(obj->table->TypeName ? obj->table->TypeName(obj) : "").toUpper();
            if (cls != "TKAVORAQUERY") {
                d.error = "Полученный из макрофункции объект не является объектом класса "
                          "TKAVORAQUERY";
                // The literal is UTF-8, while error holds ANSI text like the other messages, so it
                // is converted in place.
                d.error = TextToAnsi(QString::fromUtf8(d.error));
                return false;
            }
            void *other = nullptr;
            if (!kav().KavUniCast(cls.constData(), obj, &other)) {
                d.error = TextToAnsi(
                    QStringLiteral(
                        "Полученный из макрофункции объект не является объектом класса ") +
                    QString::fromLatin1(cls));
                return false;
            }
            if (!other) {
                d.error = TextToAnsi(QStringLiteral("Полученный из макрофункции объект не был "
                                                    "создан при помощи универсального "
                                                    "поставщика объектов "));
                return false;
            }
            // The variable is declared before the cursor is stored, because declare releases and
            // clears whatever cursor the name had. The reference added afterwards belongs to the
            // variable and is released by declare or releaseVariables.
            d.declare(scriptToText(bytesOf(i)), CursorType, {});
            obj->table->AddRef(obj);
            d.variables[scriptToText(bytesOf(i)).toUpper()].cursor = obj;
        }
        return true;
    });
}

int32_t Execute(void *instance, int32_t) {
    return queryCall(instance, [](QueryData &d) {
        d.execute();
        return true;
    });
}

int32_t Clear(void *instance, int32_t) {
    // Back to an empty query: rows, statement, text and variables go. The session and the view
    // stay attached, so a new SqlText can be executed right away.
    return queryCall(instance, [](QueryData &d) {
        d.closeRows();
        d.query.reset();
        d.sql.clear();
        d.releaseVariables();
        return true;
    });
}

// Next as the engine calls it for a macro's q:Next(), without a call frame.
int32_t NextTruth(void *instance) {
    return queryTruth(instance, [](QueryData &d) { return d.next(); }) ? 1 : 0;
}

int32_t Next(void *instance, int32_t) {
    returnBool(NextTruth(instance) != 0);
    return 0;
}

// The value of the current row's field named by a GetByName argument; false when there is none.
bool namedValue(QueryData *d, const char *name, QVariant &value) {
    // A failed read, such as one with no current row, counts as no field. The exception is dropped
    // without touching the error text, and the macro gets undefined.
    try {
        const int i = d->namedField(name);
        if (i < 0)
            return false;
        value = d->value(i);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

int32_t GetByName(void *instance, int32_t) {
    const KavValue *name = arg(1);
    QVariant value;
    if (!name || name->type != KAV_STRING ||
        !namedValue(qd(instance), name->u.s ? name->u.s : "", value)) {
        returnUndefined();
        return 0;
    }
    KavReturnNewField(std::move(value));
    return 0;
}

// GetByName as the engine calls it for a macro's text, without a call frame: a whole number or
// a text of the statement's row straight into the field, anything else through its QVariant.
Q_NEVER_INLINE const KavClassDesc *fieldOfVariant(QueryData *d, const char *name,
                                                  KavValueRoom *room) {
    QVariant value;
    return namedValue(d, name, value) ? KavFillField(room, value) : nullptr;
}

const KavClassDesc *FieldByName(void *instance, const char *name, KavValueRoom *room) {
    QueryData *d = qd(instance);
    // Only rows of the query's own statement can be read directly. Rows from a package cursor, and
    // a query at its end, go through the QVariant path, which answers null when there is no
    // current row.
    if (d->live && !d->eof) {
        const int i = d->namedField(name, room->nameToken);
        if (i < 0)
            return nullptr;
        // A null answer means the field is not one the short path handles; the same field is then
        // read again as a QVariant.
        if (const KavClassDesc *cls = KavFillPlainField(room, d->query->plainField(i)))
            return cls;
    }
    return fieldOfVariant(d, name, room);
}

int32_t GetFieldName(void *instance, int32_t) {
    QueryData *d = qd(instance);
    // Field numbers start at 0. The default of -1 makes a missing argument fail the range check
    // and answer undefined.
    const int n = intOf(1, -1);
    if (!isInteger(1) || n < 0 || n >= d->fieldCount()) {
        returnUndefined();
        return 0;
    }
    returnString(TextToAnsi(d->fieldName(n)));
    return 0;
}

int32_t GetVariable(void *instance, int32_t) {
    QueryData *d = qd(instance);
    KavValue result;
    kav().ValueMake(&result);
    if (isString(1)) {
        auto it = d->variables.constFind(scriptToText(bytesOf(1)).toUpper());
        if (it != d->variables.cend()) {
            // A BLOB variable leaves the result as ValueMake set it and explains itself through
            // Error; a cursor variable does the same without a message. A CLOB is returned as
            // text.
            if (it->type == BlobType)
                d->error = TextToAnsi(
                    QStringLiteral("Возврат комплексной переменной типа BLOB не реализован"));
            else if (it->type != CursorType)
                KavVariantToValue(it->type == ClobType ? QVariant(it->value.toString()) : it->value,
                                  &result);
        }
    }
    kav().ReturnVal2(&result);
    // The local value is cleared only after ReturnVal2 has been given it.
    kav().ValueClear(&result);
    return 0;
}

int32_t SqlTextGet(void *instance, KavValue *result) {
    KavSetText(result, qd(instance)->sql);
    return 0;
}
int32_t SqlTextSet(void *instance, KavValue *value) {
    if (!value || value->type != KAV_STRING)
        return -1;
    // Macro text arrives in the OEM code page and goes through ANSI to Unicode. Setting the text
    // runs nothing and keeps the current rows; they are replaced by the next Execute.
    qd(instance)->sql = AnsiToText(OemToAnsi(QByteArray(value->u.s ? value->u.s : "")));
    return 0;
}
int32_t setInteger(KavValue *result, qint64 n) {
    const int32_t i = int32_t(n);
    kav().ValueSet(result, KAV_INTEGER, &i);
    return 0;
}
int32_t RowsProcessedGet(void *instance, KavValue *result) {
    const QueryData *d = qd(instance);
    // For a query or a package cursor this is the number of rows walked so far, for other
    // statements the number affected. The columns are tested rather than the rows, so an empty
    // cursor result still answers its 0 as a row count.
    return setInteger(result,
                      d->live || !d->cursor.columns.isEmpty() ? d->rowsFetched : d->rowsAffected);
}
int32_t RowCountGet(void *instance, KavValue *result) {
    return setInteger(result, qd(instance)->rowsFetched);
}
int32_t FieldCountGet(void *instance, KavValue *result) {
    return setInteger(result, qd(instance)->fieldCount());
}
int32_t EofTruth(void *instance) {
    return qd(instance)->eof ? 1 : 0;
}
int32_t EofGet(void *instance, KavValue *result) {
    const uint8_t b = uint8_t(EofTruth(instance));
    kav().ValueSet(result, KAV_BOOL, &b);
    return 0;
}
int32_t QueryErrorGet(void *instance, KavValue *result) {
    kav().ValueSet(result, KAV_STRING, AnsiToOem(qd(instance)->error).constData());
    return 0;
}
int32_t RecGet(void *instance, KavValue *result) {
    KavObject *obj = qd(instance)->view->object();
    // The macro's value gets a reference of its own, so the view can outlive the query;
    // QueryDestructor detaches it for that reason.
    qd(instance)->view->AddRef();
    kav().ValueSet(result, KAV_OBJECT, obj);
    return 0;
}
int32_t ScrollableGet(void *instance, KavValue *result) {
    const uint8_t b = qd(instance)->scrollable ? 1 : 0;
    kav().ValueSet(result, KAV_BOOL, &b);
    return 0;
}
int32_t ScrollableSet(void *instance, KavValue *value) {
    if (!value || value->type != KAV_BOOL)
        return -1;
    qd(instance)->scrollable = value->u.b != 0;
    return 0;
}

SessionData *sessionOfObject(KavObject *obj) {
    void *instance = nullptr;
    if (!obj || !kav().KavUniCast("TKavOraSession", obj, &instance) || !instance)
        return nullptr;
    return sess(instance);
}

int32_t QueryInit(void *instance, int32_t *first) {
    // first gives the index of the first constructor argument, 1 when it is null. Without a
    // session object there the query is left unattached, unlike in the built-in TKavOraQuery,
    // which then takes the shared session.
    const int i = first ? *first : 1;
    KavValue *v = arg(i);
    SessionData *s = v && v->type == KAV_OBJECT ? sessionOfObject(v->u.obj) : nullptr;
    if (!s) {
        returnUndefined();
        return 0;
    }
    attach(qd(instance), v->u.obj, s);
    return 0;
}

int32_t QueryConstructor(void *memory) {
    // The view is created together with the data and carries its first reference, which
    // QueryDestructor releases. It is connected to the query only in attach.
    auto *d = new QueryData;
    d->view = new TKavOraDsRec;
    new (memory) TKavOraQuery{d};
    return 0;
}
void *QueryConstructor2(void *memory, int32_t) {
    QueryConstructor(memory);
    return memory;
}
int32_t QueryDestructor(void *instance) {
    QueryData *d = qd(instance);
    if (!d)
        return 0;
    // The view is detached before the data goes, since a macro may still hold it through Rec. The
    // statement is reset before the delete, because deleting the data may release the last
    // reference to the session the statement runs on.
    d->view->Detach();
    d->view->Release();
    d->view = nullptr;
    d->query.reset();
    delete d;
    static_cast<TKavOraQuery *>(instance)->d = nullptr;
    return 0;
}

// Next, GetByName and Eof carry a second entry for calls without a frame. Both entries of a pair
// must give the same answer, so Next and EofGet are built on their frameless forms.
const KavClassMember QueryMembers[] = {
    kavMethod("DeclareAndSet", DeclareAndSet),
    kavMethod("DeclareAndSetLOB", DeclareAndSetLOB),
    kavMethod("DeclareAndSetLOBFile", DeclareAndSetLOBFile),
    kavMethod("DeclareAndSetCursor", DeclareAndSetCursor),
    kavMethod("Execute", Execute),
    kavMethod("Clear", Clear),
    kavTruthMethod("Next", Next, NextTruth),
    kavValueMethod("GetByName", GetByName, FieldByName),
    kavMethod("GetFieldName", GetFieldName),
    kavMethod("GetVariable", GetVariable),
    kavProperty("SqlText", SqlTextGet, SqlTextSet),
    kavProperty("RowsProcessed", RowsProcessedGet, nullptr),
    kavProperty("RowCount", RowCountGet, nullptr),
    kavProperty("FieldCount", FieldCountGet, nullptr),
    kavTruthProperty("Eof", EofGet, EofTruth),
    kavProperty("Error", QueryErrorGet, nullptr),
    kavProperty("Rec", RecGet, nullptr),
    kavProperty("Scrollable", ScrollableGet, ScrollableSet),
    kavSpecial(KAV_MEMBER_INIT, kavEntry(QueryInit)),
    kavSpecial(KAV_MEMBER_CONSTRUCTOR2, kavEntry(QueryConstructor2)),
    kavSpecial(KAV_MEMBER_CONSTRUCTOR, kavEntry(QueryConstructor)),
    kavSpecial(KAV_MEMBER_DESTRUCTOR, kavEntry(QueryDestructor)),
    kavEnd(),
};

const KavClassDesc QueryDescriptor = {
    "TKavOraQuery", sizeof(TKavOraQuery), QueryMembers, {1, 1, 1, 0}};

// Built-in TKavOraSession(): a new session object, initialised.
void KavTKavOraSession() {
    // SessionInit creates the db::Session only when there is none, so calling it again on an
    // instance that is already initialised changes nothing.
    if (void *instance = KavReturnNewObject("TKavOraSession"))
        SessionInit(instance, nullptr);
}

// Built-in TKavOraQuery([session]): a query on the macro session given, else the shared one.
void KavTKavOraQuery() {
    // Built-in functions count their arguments from 0, methods from 1. An argument that is not a
    // TKavOraSession is treated like a missing one and selects the shared session.
    KavValue *v = arg(0);
    SessionData *s = v && v->type == KAV_OBJECT ? sessionOfObject(v->u.obj) : nullptr;
    void *instance = KavReturnNewObject("TKavOraQuery");
    if (instance)
        attach(qd(instance), s ? v->u.obj : nullptr, s);
}

} // namespace

TKavOraDsRec *KavQueryView(void *instance) {
    return instance && qd(instance) ? qd(instance)->view : nullptr;
}

bool KavQueryEof(void *instance) {
    // A missing query counts as finished, so a loop that runs until the end stops at once.
    return !instance || !qd(instance) || qd(instance)->eof;
}

void KavQueryNext(void *instance) {
    // Steps without the catch used for macros: an error while fetching goes to the caller as an
    // exception and is not stored in the query's error text.
    if (instance && qd(instance))
        qd(instance)->next();
}

void RegisterOraClasses() {
    // The built-in constructors find their class by its registered name, so this has to run before
    // a macro calls one of them; until then they answer undefined.
    kav().KavAddUniClass(&SessionDescriptor, 1);
    kav().KavAddUniClassEx(&QueryDescriptor, 1, 1);
}

void RegisterOraBuiltins() {
    addProc(KAV_OBJECT, "TKavOraSession", KavTKavOraSession);
    addProc(KAV_OBJECT, "TKavOraQuery", KavTKavOraQuery);
}
