// Bodies of the server packages QVT_ADM, QVT_SETUP, QVT_COMMON and QVT_ALERTS.
#include "server.h"
#include "serverutil.h"

#include "db/apart.h"
#include "db/dberror.h"
#include "db/packages.h"
#include "db/query.h"
#include "db/session.h"

#include <QDateTime>
#include <memory>
#include <mutex>

namespace server {

using detail::integerOf;
using detail::onlyArg;
using detail::qualified;
using detail::requiredArg;

namespace {

// Implements procedures that callers reach by package name through db::Packages. registerPackages,
// at the end, binds each name to a function that takes the session and a PackageCall; arguments
// come from c.in and answers go to c.result, for a journal event also to c.out. The QVT_ADM
// setters write the session's context, and insertLog later reads the user, module and computer
// name from there, so they must be set before a line is logged. Log lines and journal events are
// written through db::commitApart, whose function may run after the call has returned and
// therefore holds copies of what it needs.
constexpr int MaxText = 4000;

// The limit is inclusive: 4000 passes, 4001 throws. QString::size counts UTF-16 units, so a
// character outside the basic plane counts as two. Both callers check before db::commitApart, so
// an overlong text fails the call itself and not a write that may come later.
void checkTextLength(const QString &text, const QString &procedure) {
    if (text.size() > MaxText)
        throw db::DbError(db::DbError::Generic, QStringLiteral("%1: текст длиннее %2 символов (%3)")
                                                    .arg(procedure)
                                                    .arg(MaxText)
                                                    .arg(text.size()));
}

// QVT_ADM: the session context, one value per procedure.
void registerAdm() {
    using Setter = void (*)(db::PackageContext &, const QVariant &, const QString &);
    // Lambdas without captures convert to plain function pointers, which lets the table hold them.
    // The third parameter is the full procedure name; the numeric setters hand it to integerOf
    // together with the argument's name, the text setters ignore it.
    const struct {
        const char *name;
        Setter set;
    } setters[] = {
        {"SET_SHEMA", [](db::PackageContext &c, const QVariant &v,
                         const QString &) { c.schema = v.toString().trimmed().toUpper(); }},
        {"SET_MODULE", [](db::PackageContext &c, const QVariant &v,
                          const QString &) { c.module = v.toString(); }},
        {"SET_COMPUTERNAME", [](db::PackageContext &c, const QVariant &v,
                                const QString &) { c.computerName = v.toString(); }},
        {"SET_USERID", [](db::PackageContext &c, const QVariant &v,
                          const QString &) { c.userId = v.toString(); }},
        {"SET_NOFWN",
         [](db::PackageContext &c, const QVariant &v, const QString &p) {
             // Any nonzero number switches the flag on: 1, 2 and -1 give true, 0 gives false.
             c.noFwn = integerOf(v, p, QStringLiteral("NOFWN")) != 0;
         }},
        {"SET_ISFRNABS",
         [](db::PackageContext &c, const QVariant &v, const QString &p) {
             c.isFrnAbs = integerOf(v, p, QStringLiteral("ISFRNABS")) != 0;
         }},
        {"SET_ISUSERADMIN",
         [](db::PackageContext &c, const QVariant &v, const QString &p) {
             c.isUserAdmin = integerOf(v, p, QStringLiteral("ISUSERADMIN")) != 0;
         }},
        {"SET_DISABLEAUDIT",
         [](db::PackageContext &c, const QVariant &v, const QString &p) {
             // Unlike the flags above, the number itself is kept, so 1 and 2 stay different
             // values.
             c.disableAudit = int(integerOf(v, p, QStringLiteral("DISABLEAUDIT")));
         }},
    };
    for (const auto &setter : setters) {
        const QString name = QStringLiteral("QVT_ADM.") + QLatin1String(setter.name);
        // The pointer and the name are copied into the registered lambda, because the table and
        // the loop variables are gone when the procedure is called.
        const Setter set = setter.set;
        db::Packages::registerProcedure(name, [name, set](db::Session &s, db::PackageCall &c) {
            set(s.context(), onlyArg(c, name), name);
        });
    }
}

// QVT_SETUP.GET_VALUE: walks the settings tree by NAME from a root; null when any element of
// the path is missing or the value is empty.
void getSetupValue(db::Session &s, db::PackageCall &c) {
    static const QString proc = QStringLiteral("QVT_SETUP.GET_VALUE");
    // The path may come under the name P_PATH; without that name the call's single argument is
    // taken.
    const QVariant pathArg = c.in.contains(QStringLiteral("P_PATH"))
                                 ? c.in.value(QStringLiteral("P_PATH"))
                                 : onlyArg(c, proc);
    // A typed null is set first, so each early return below answers null without further work.
    c.result = QVariant(QMetaType(QMetaType::QString));
    const QStringList names = pathArg.toString().split(QLatin1Char('\\'));
    // An empty element matches no name and ends the search before any query. It comes from a
    // leading, trailing or doubled backslash, and also from an empty path, since split then
    // returns one empty string.
    if (names.contains(QString()))
        return;
    const QString table = qualified(s, QStringLiteral("SETUP"));
    db::Query q(s);
    // Null means that the walk still stands above the roots; after each step it holds the ID_SETUP
    // of the row just found.
    QVariant owner;
    QVariant value;
    for (const QString &name : names) {
        // The root level needs its own text, because in SQL a comparison "= NULL" is never true.
        // When several rows of one level share a NAME, the order by makes the lowest ID_SETUP win;
        // the others are not tried even if the path breaks off further down.
        q.setSql(owner.isNull()
                     ? QStringLiteral("select ID_SETUP, VALUE from %1 where ID_SETUPOWN is null "
                                      "and NAME = :NAME order by ID_SETUP")
                           .arg(table)
                     : QStringLiteral("select ID_SETUP, VALUE from %1 where ID_SETUPOWN = :OWN "
                                      "and NAME = :NAME order by ID_SETUP")
                           .arg(table));
        q.bind(QStringLiteral("NAME"), name);
        // Only the second text contains :OWN, so the bind follows the same condition as the choice
        // of text.
        if (!owner.isNull())
            q.bind(QStringLiteral("OWN"), owner);
        q.execute();
        if (!q.next())
            return;
        // For the path A\B, if A is found with ID_SETUP 5, the next pass looks for B with
        // ID_SETUPOWN = 5.
        owner = q.field(0);
        value = q.field(1);
    }
    // Only the value of the last element is left here; those of the elements on the way were
    // overwritten.
    if (!value.isNull() && !value.toString().isEmpty())
        c.result = value.toString();
}

// QVT_COMMON.INS_LOG(P_KIND, P_TEXT): one line of the operation log in LOGS, stored apart from
// the caller's transaction (db::commitApart): committed at once outside one, so that the caller
// commits nothing for it and holds no lock of it; inside one once it ends, kept also when it is
// rolled back. The line keeps the moment and the user of the call.
void insertLog(db::Session &s, db::PackageCall &c) {
    static const QString proc = QStringLiteral("QVT_COMMON.INS_LOG");
    const qint64 kind =
        integerOf(requiredArg(c, proc, QStringLiteral("P_KIND")), proc, QStringLiteral("P_KIND"));
    const QString text = requiredArg(c, proc, QStringLiteral("P_TEXT")).toString();
    checkTextLength(text, proc);
    // Taken now and not in the lambda, which inside a transaction runs only when that ends.
    const QDateTime at = QDateTime::currentDateTime();
    // A reference to the live context; the lambda below copies the three fields, so a later
    // QVT_ADM call does not alter a line already logged.
    const db::PackageContext &ctx = s.context();
    db::commitApart(
        s,
        [kind, text, at, user = ctx.userId, module = ctx.module,
         computer = ctx.computerName](db::Session &to) {
            // The statement, the table name and the id all use the session passed in, not the
            // caller's, so nothing of the line depends on the caller's transaction.
            db::Query q(to, QStringLiteral("insert into %1 (ID_LOGS, KIND, TEXT, LOGDATE, "
                                           "USERNICK, MODULE, COMPUTERNAME) values (:ID, :KIND, "
                                           ":TEXT, :LOGDATE, :USERNICK, :MODULE, :COMPUTERNAME)")
                                .arg(qualified(to, QStringLiteral("LOGS"))));
            q.bind(QStringLiteral("ID"), detail::nextId(to, QStringLiteral("LOGS")));
            q.bind(QStringLiteral("KIND"), kind);
            q.bind(QStringLiteral("TEXT"), text);
            q.bind(QStringLiteral("LOGDATE"), at);
            q.bind(QStringLiteral("USERNICK"), user);
            q.bind(QStringLiteral("MODULE"), module);
            q.bind(QStringLiteral("COMPUTERNAME"), computer);
            q.execute();
        },
        QStringLiteral("Не сохранена в базе данных запись протокола \"%1\"").arg(text));
}

// QVT_COMMON.GET_ERRORID_BY_CODE(code): ID_SERROR of the error with that code, or null.
void errorIdByCode(db::Session &s, db::PackageCall &c) {
    static const QString proc = QStringLiteral("QVT_COMMON.GET_ERRORID_BY_CODE");
    const QVariant codeArg = c.in.contains(QStringLiteral("P_CODE"))
                                 ? c.in.value(QStringLiteral("P_CODE"))
                                 : onlyArg(c, proc);
    // The answer stays a null of integer type both for a null code and for a code without a row.
    c.result = QVariant(QMetaType(QMetaType::LongLong));
    if (codeArg.isNull())
        return;
    db::Query q(s, QStringLiteral("select ID_SERROR from %1 where CODE = :CODE")
                       .arg(qualified(s, QStringLiteral("SERROR"))));
    q.bind(QStringLiteral("CODE"), integerOf(codeArg, proc, QStringLiteral("P_CODE")));
    q.execute();
    if (q.next())
        c.result = q.field(0).toLongLong();
}

// QVT_ALERTS.CREATJRNEVENTMAIL: a new journal event, answered by its id. The event is stored apart
// from the caller's transaction (db::commitApart), so that it stays whatever becomes of the act it
// records: committed at once outside a transaction; inside one once that ends, also when it is
// rolled back. There the id is answered when the backend draws it outside the transaction
// (PostgreSQL); on SQLite, where the draw would go back with a rollback, it is drawn with the
// event and answered null.
void createJournalEvent(db::Session &s, db::PackageCall &c) {
    static const QString proc = QStringLiteral("QVT_ALERTS.CREATJRNEVENTMAIL");
    const QVariant typeArg = requiredArg(c, proc, QStringLiteral("P_IDTYPEVENT"));
    // An argument that is present but null is refused here, before it is converted to a number.
    if (typeArg.isNull())
        throw db::DbError(db::DbError::Generic,
                          QStringLiteral("%1: не задан тип события").arg(proc));
    const qint64 type = integerOf(typeArg, proc, QStringLiteral("P_IDTYPEVENT"));
    // P_TEXT is optional: value() gives an invalid QVariant for a missing key, which becomes an
    // empty string.
    const QString text = c.in.value(QStringLiteral("P_TEXT")).toString();
    checkTextLength(text, proc);
    const qint64 defer =
        integerOf(c.in.value(QStringLiteral("P_DEFER")), proc, QStringLiteral("P_DEFER"));

    // Checked in the caller's session before the write is handed over, so an unknown type fails
    // this call at once, even when the insert itself would wait for the end of the transaction.
    db::Query q(s, QStringLiteral("select count(*) from %1 where ID_SEVENT = :ID")
                       .arg(qualified(s, QStringLiteral("SEVENT"))));
    q.bind(QStringLiteral("ID"), type);
    q.execute();
    if (!q.next() || q.field(0).toLongLong() == 0)
        throw db::DbError(db::DbError::Generic,
                          QStringLiteral("%1: нет типа события с ИД %2").arg(proc).arg(type));

    // Shared between this function and the lambda: an id drawn here must reach the insert, and one
    // drawn in the lambda must come back for the answer. The lambda may outlive this call, so a
    // reference to a local would not do. 0 means not drawn yet.
    const auto id = std::make_shared<qint64>(0);
    if (s.inTransaction() && s.backend() == db::Backend::PostgreSQL)
        *id = detail::nextId(s, QStringLiteral("JRNEVENT"));
    db::commitApart(
        s,
        [id, type, text, defer, user = c.in.value(QStringLiteral("P_USERID")).toString(),
         receiver = c.in.value(QStringLiteral("P_USERRCVR")).toString(),
         at = QDateTime::currentDateTime()](db::Session &to) {
            // Skipped when the id was drawn above, so the stored row carries the id the caller was
            // given.
            if (*id == 0)
                *id = detail::nextId(to, QStringLiteral("JRNEVENT"));
            db::Query insert(to, QStringLiteral("insert into %1 (ID_JRNEVENT, ID_SEVENT, TEXT, "
                                                "DEFER, USERID, USERRCVR, EVENTDATE, ISSENT) "
                                                "values (:ID, :TYPE, :TEXT, :DEFER, :USERID, "
                                                ":USERRCVR, :EVENTDATE, 0)")
                                     .arg(qualified(to, QStringLiteral("JRNEVENT"))));
            insert.bind(QStringLiteral("ID"), *id);
            insert.bind(QStringLiteral("TYPE"), type);
            insert.bind(QStringLiteral("TEXT"), text);
            insert.bind(QStringLiteral("DEFER"), defer);
            insert.bind(QStringLiteral("USERID"), user);
            insert.bind(QStringLiteral("USERRCVR"), receiver);
            insert.bind(QStringLiteral("EVENTDATE"), at);
            insert.execute();
        },
        QStringLiteral("Не сохранено в базе данных событие журнала \"%1\"").arg(text));
    // Outside a transaction the lambda has already run and set the id; in a PostgreSQL transaction
    // it was drawn above. In a SQLite transaction it is still 0 here and becomes null, so that 0
    // is not taken for an event's id.
    const QVariant answer = *id != 0 ? QVariant(*id) : QVariant(QMetaType(QMetaType::LongLong));
    c.result = answer;
    // The same answer is given twice, as the result and as the output parameter ID_EVENT, so a
    // caller may read either.
    c.out.insert(QStringLiteral("ID_EVENT"), answer);
}

} // namespace

// May be called repeatedly and from several threads: the first call registers, concurrent ones
// wait until it is done, later ones do nothing. If registration throws, the flag stays unset and
// the next call tries again. install calls it before it plans or opens anything.
void registerPackages() {
    static std::once_flag once;
    std::call_once(once, [] {
        registerAdm();
        db::Packages::registerProcedure(QStringLiteral("QVT_SETUP.GET_VALUE"), getSetupValue);
        db::Packages::registerProcedure(QStringLiteral("QVT_COMMON.INS_LOG"), insertLog);
        db::Packages::registerProcedure(QStringLiteral("QVT_COMMON.GET_ERRORID_BY_CODE"),
                                        errorIdByCode);
        db::Packages::registerProcedure(QStringLiteral("QVT_ALERTS.CREATJRNEVENTMAIL"),
                                        createJournalEvent);
        detail::registerFormPackage();
        detail::registerWebPackage();
        detail::registerStepsPackage();
        detail::registerGatePackage();
        detail::registerReceivePackage();
        detail::registerCalendarPackage();
    });
}

} // namespace server
