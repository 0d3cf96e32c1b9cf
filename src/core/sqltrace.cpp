// The SQL trace: every statement of every session, with its binds, result and duration, in a
// file per process and thread.
#include "sqltrace.h"

#include "ownerfiles.h"
#include "settings.h"

#include "db/session.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>

#include <unistd.h>

namespace {

// Turns each traced statement into two text entries, a start and an end, and appends them to the
// calling thread's own file. InstallSqlTrace registers the hook; the hook formats both entries
// first, then opens the file and writes them. Since one event yields both entries, the start time
// is worked back from the duration.
const QString Secret = QStringLiteral("***");

bool isSecretName(const QString &name) {
    const QString upper = name.toUpper();
    return upper.contains(QLatin1String("PASS")) || upper.contains(QLatin1String("PAROL"));
}

// Passwords that statements carry as literals ("identified by x", "password 'x'").
QString maskSqlSecrets(const QString &sql) {
    // A quoted secret is taken whole, doubled single quotes included; an unquoted one runs to the
    // next blank or semicolon. "identified by abc;" becomes "identified by ***;".
    static const QRegularExpression re(
        QStringLiteral(R"(\b(IDENTIFIED\s+BY|PASSWORD)(\s+)('(?:[^']|'')*'|"[^"]*"|[^\s;]+))"),
        QRegularExpression::CaseInsensitiveOption);
    QString masked = sql;
    return masked.replace(re, QStringLiteral("\\1\\2") + Secret);
}

QString displayText(const QVariant &v) {
    if (v.isNull())
        return QStringLiteral("null");
    // Binary values show only their size, which keeps raw bytes out of the text file.
    if (v.typeId() == QMetaType::QByteArray)
        return QStringLiteral("<%1 bytes>").arg(v.toByteArray().size());
    return v.toString();
}

QString startEntry(const db::TraceEvent &e) {
    QString entry = QStringLiteral("Query Start");
    if (!e.connection.isEmpty())
        entry += QStringLiteral("\n ") + e.connection + QLatin1Char('\n');
    if (!e.sql.trimmed().isEmpty())
        entry += QStringLiteral(" SQL =  ") + maskSqlSecrets(e.sql.trimmed()) + QLatin1Char('\n');
    for (const auto &[name, value] : e.binds)
        entry += name + QStringLiteral(" = ") + (isSecretName(name) ? Secret : displayText(value)) +
                 QLatin1Char('\n');
    return entry;
}

QString endEntry(const db::TraceEvent &e) {
    QString entry = QStringLiteral("Query End");
    if (!e.connection.isEmpty())
        entry += QStringLiteral("\n ") + e.connection + QLatin1Char('\n');
    // An error takes the place of the row count; a negative count without an error leaves the
    // Result line out.
    const QString result = e.error.isEmpty()
                               ? (e.rowsAffected >= 0 ? QString::number(e.rowsAffected) : QString())
                               : e.error;
    if (!result.isEmpty())
        entry += QStringLiteral(" Result = ") + result + QLatin1Char('\n');
    // Whole milliseconds, rounded down: 1999 microseconds print as 1 ms, 999 as 0 ms.
    entry += QStringLiteral(" Duration = ") + QString::number(e.microseconds / 1000) +
             QStringLiteral(" ms\n");
    return entry;
}

void appendEntry(QFile &file, const QDateTime &stamp, const QString &entry) {
    // Drops the end entry that SqlTraceHook empties after a formatting failure.
    if (entry.trimmed().isEmpty())
        return;
    file.write((stamp.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz")) + QLatin1Char(' ') +
                entry + QStringLiteral(" \r\n"))
                   .toUtf8());
}

} // namespace

QString SqlTraceFileName(const QString &dir) {
    // No separator is added, so dir must end with one: "/tmp/" gives "/tmp/120_125_TarvSQL.trc".
    return dir + QString::number(::getpid()) + QLatin1Char('_') + QString::number(::gettid()) +
           QStringLiteral("_TarvSQL.trc");
}

void SqlTraceHook(const QString &dir, const db::TraceEvent &event) {
    QString start, end;
    try {
        start = startEntry(event);
        end = endEntry(event);
    } catch (const std::exception &ex) {
        start = QStringLiteral(" Трассировка SQL : исключение ") + QString::fromUtf8(ex.what());
        end.clear();
    }
    QFile file(SqlTraceFileName(dir));
    // The permissions take effect only when this open creates the file. If it cannot be opened,
    // the event is dropped silently.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append, OwnerOnlyFile))
        return;
    const QDateTime now = QDateTime::currentDateTime();
    // A statement of 2500000 microseconds gets a start stamp 2500 ms before its end stamp.
    appendEntry(file, now.addMSecs(-event.microseconds / 1000), start);
    appendEntry(file, now, end);
}

void InstallSqlTrace() {
    if (!FULLTRACE)
        return;
    const QString dir = TEMPDIR;
    db::Session::setGlobalTraceHook([dir](const db::TraceEvent &e) { SqlTraceHook(dir, e); });
}
