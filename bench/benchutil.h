// What the benchmarks share: the number of documents they run on and the process's memory.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <libpq-fe.h>

// TARV_BENCH_DOCUMENTS, else 1 000 000.
inline int BenchDocumentCount() {
    const int n = qEnvironmentVariableIntValue("TARV_BENCH_DOCUMENTS");
    return n > 0 ? n : 1000000;
}

// TARV_BENCH_DOCS, else the benchmark's own number: how many documents are sent, stepped or
// exchanged.
inline int BenchDocs(int fallback) {
    const int n = qEnvironmentVariableIntValue("TARV_BENCH_DOCS");
    return n > 0 ? n : fallback;
}

// Resident memory of the process in megabytes.
inline double BenchRssMb() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

// On a PostgreSQL database (a libpq connection string), vacuums the schema's named tables and
// writes a checkpoint, so that each repetition starts without the dead rows and dirty pages the
// one before it left (else the server's own cleanup lands inside a random repetition). Nothing
// to do on SQLite: its file holds no dead rows and its log is checkpointed by the commits.
inline void BenchSettle(const QString &database, const QString &schema, const QStringList &tables) {
    if (!database.startsWith(QLatin1String("postgres")))
        return;
    PGconn *c = PQconnectdb(database.toUtf8().constData());
    if (PQstatus(c) == CONNECTION_OK) {
        QByteArray sql = "vacuum analyze ";
        for (int i = 0; i < tables.size(); ++i)
            sql +=
                (i ? ", " : "") + schema.toLower().toUtf8() + '.' + tables.at(i).toLower().toUtf8();
        for (const QByteArray &step : {sql, QByteArray("checkpoint")})
            PQclear(PQexec(c, step.constData()));
    }
    PQfinish(c);
}
