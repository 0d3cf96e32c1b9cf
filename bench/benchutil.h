// What the benchmarks share: the number of documents they run on and the process's memory.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QtGlobal>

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
