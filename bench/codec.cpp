// Throughput of the session checksum and the fixed-width field codec beside a plain memcpy.
#include "core/toolsbtr.h"
#include "exchange/fieldcodec.h"
#include "exchange/seanscheck.h"

#include <benchmark/benchmark.h>
#include <cstring>

namespace {

constexpr qsizetype BodySize = 1 << 20;

// A session-body-like buffer: printable text with CR LF, as sessions mostly carry.
QByteArray sampleBody() {
    QByteArray body(BodySize, ' ');
    for (qsizetype i = 0; i < body.size(); ++i)
        body[i] = char(32 + (i * 7919) % 95);
    return body;
}

// One record as the senders write it and the readers meet it: numbers, an amount, dates and
// texts.
template <typename Text> void appendRecord(Text &r, int i) {
    AppendDigit(r, 0);
    AppendInt9(r, 123456 + i);
    AppendInt9(r, -42);
    AppendInt5(r, 17);
    AppendNum20(r, 1234567.0 + i);
    AppendFloat20(r, 3.25);
    AppendDate(r, QDate(2024, 3, 31));
    AppendTime(r, QTime(14, 30, 5));
    AppendDateTime(r, QDateTime(QDate(2024, 3, 31), QTime(9, 0), Qt::UTC)); // wall clock
    AppendLenString(r, QStringLiteral("Оплата по счету №17 от 31.03.2024"));
    static const Text filler(40, ' ');
    r.append(filler);
}

QByteArray sampleRecord() {
    QString r;
    appendRecord(r, 0);
    return TextToOem(r);
}

void setRate(benchmark::State &state, qint64 bytesPerIteration) {
    const qint64 bytes = qint64(state.iterations()) * bytesPerIteration;
    state.SetBytesProcessed(bytes);
    state.counters["MB/s"] = benchmark::Counter(double(bytes) / 1e6, benchmark::Counter::kIsRate);
}

void BM_Memcpy(benchmark::State &state) {
    const QByteArray body = sampleBody();
    QByteArray copy(body.size(), '\0');
    for (auto _ : state) {
        std::memcpy(copy.data(), body.constData(), size_t(body.size()));
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    setRate(state, body.size());
}
BENCHMARK(BM_Memcpy);

void BM_SeansChecksum(benchmark::State &state) {
    const QByteArray body = sampleBody();
    for (auto _ : state)
        benchmark::DoNotOptimize(SeansChecksum(body));
    setRate(state, body.size());
}
BENCHMARK(BM_SeansChecksum);

// The writers put the records' code-page-866 bytes straight into a byte buffer.
void BM_CodecWrite(benchmark::State &state) {
    const qsizetype recordSize = sampleRecord().size();
    const int records = int(BodySize / recordSize);
    for (auto _ : state) {
        QByteArray bytes;
        bytes.reserve(BodySize);
        for (int i = 0; i < records; ++i)
            appendRecord(bytes, i);
        benchmark::DoNotOptimize(bytes.data());
    }
    setRate(state, qint64(records) * recordSize);
}
BENCHMARK(BM_CodecWrite);

// The same records built as text and converted to code page 866 at the end.
void BM_CodecWriteText(benchmark::State &state) {
    const qsizetype recordSize = sampleRecord().size();
    const int records = int(BodySize / recordSize);
    for (auto _ : state) {
        QString text;
        text.reserve(BodySize);
        for (int i = 0; i < records; ++i)
            appendRecord(text, i);
        benchmark::DoNotOptimize(TextToOem(text));
    }
    setRate(state, qint64(records) * recordSize);
}
BENCHMARK(BM_CodecWriteText);

void BM_CodecRead(benchmark::State &state) {
    const QByteArray record = sampleRecord();
    const QByteArray body = record.repeated(BodySize / record.size());
    for (auto _ : state) {
        FieldCursor cursor(body);
        int digit;
        qint32 i9a, i9b, i5;
        double num, real;
        QDate date;
        QTime time;
        QDateTime stamp;
        QString text, tail;
        while (cursor.remaining() > 0) {
            const bool ok = GetDigit(cursor, digit) && GetInt9(cursor, i9a) &&
                            GetInt9(cursor, i9b) && GetInt5(cursor, i5) && GetNum20(cursor, num) &&
                            GetFloat20(cursor, real) && GetDate(cursor, date) &&
                            GetTime(cursor, time) && GetDateTime(cursor, stamp) &&
                            GetLenString(cursor, text) && GetOemString(cursor, 40, tail);
            if (!ok) {
                state.SkipWithError("record not read");
                break;
            }
        }
        benchmark::DoNotOptimize(text);
    }
    setRate(state, body.size());
}
BENCHMARK(BM_CodecRead);

} // namespace

BENCHMARK_MAIN();
