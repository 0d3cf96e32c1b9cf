// Throughput of the session checksum and the fixed-width field codec beside a plain memcpy, in
// bytes per wall second, and under callgrind the instructions per byte of each. The memcpy is a
// lean peer, a floor that formats nothing; the text writer (BM_CodecWriteText) is a slow one, the
// way the records were written before the byte writers.
#include "benchutil.h"
#include "core/toolsbtr.h"
#include "exchange/fieldcodec.h"
#include "exchange/seanscheck.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>

namespace {

constexpr qsizetype BodySize = 1 << 20;

// A session-body-like buffer: printable text with CR LF, as sessions mostly carry.
QByteArray sampleBody() {
    QByteArray body(BodySize, ' ');
    for (qsizetype i = 0; i < body.size(); ++i)
        body[i] = char(32 + (i * 7919) % 95);
    return body;
}

// The values of one record as the database layer hands them to a writer: made once, before
// the timing, so that only the codec is measured.
struct Values {
    int digit;
    qint32 id, delta, code;
    double amount, rate;
    QDate date;
    QTime time;
    QDateTime stamp; // wall clock, as the database layer gives it
    QString purpose;
    QByteArray account; // a fixed-width text already in code page 866
};

// Records of a payment-like layout with values that vary as real ones do: identifiers that
// grow, amounts in kopecks of every size, dates over years, purposes of any length (some
// empty, Cyrillic with Latin letters and digits), account numbers in a blank-filled field.
std::vector<Values> sampleValues() {
    static const QString purposes[] = {
        QStringLiteral("Оплата по счету №17 от 31.03.2024"),
        QString(),
        QStringLiteral("Возврат излишне уплаченной суммы по договору 12/345-K, НДС не облагается"),
        QStringLiteral("Зарплата за март"),
        QStringLiteral("Payment for invoice INV-2024-0042 (services rendered in March 2024), "
                       "в т.ч. НДС 20% - 1 234.56 руб."),
        QStringLiteral("Перевод собственных средств"),
    };
    std::vector<Values> values;
    quint64 seed = 88172645463325252ull;
    for (int i = 0; i < 256; ++i) {
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        Values v;
        v.digit = int(seed % 10);
        v.id = 1000000 + i * 37;
        v.delta = int(seed % 2001) - 1000;
        v.code = int(seed % 99999);
        v.amount = double((seed % 100000000000ull) >> (i % 7 * 5)); // kopecks
        v.rate = double(seed % 10000000) / 10000.0;
        v.date = QDate(2020, 1, 1).addDays(qint64(seed % 2500));
        v.time = QTime::fromMSecsSinceStartOfDay(int(seed % 86400) * 1000);
        v.stamp = QDateTime(v.date.addDays(-i % 3), v.time.addSecs(-i * 61), Qt::UTC);
        v.purpose = purposes[i % std::size(purposes)];
        v.account =
            "40702810" + QByteArray::number(seed % 1000000000000ull).rightJustified(12, '0');
        values.push_back(v);
    }
    return values;
}

// The record's width without its purpose's text.
constexpr int FixedWidth = 1 + 9 + 9 + 5 + 20 + 20 + 10 + 8 + 18 + 5 + 25;

// One record as the senders write it: numbers, an amount, a rate, dates and texts; into a
// code-page-866 buffer by a record writer, into a text field by field.
void appendRecord(QByteArray &r, const Values &v) {
    RecordWriter(r, FixedWidth + v.purpose.size())
        .digit(v.digit)
        .int9(v.id)
        .int9(v.delta)
        .int5(v.code)
        .num20(v.amount)
        .float20(v.rate)
        .date(v.date)
        .time(v.time)
        .dateTime(v.stamp)
        .lenString(v.purpose)
        .text(v.account, 25);
}
void appendRecord(QString &r, const Values &v) {
    AppendDigit(r, v.digit);
    AppendInt9(r, v.id);
    AppendInt9(r, v.delta);
    AppendInt5(r, v.code);
    AppendNum20(r, v.amount);
    AppendFloat20(r, v.rate);
    AppendDate(r, v.date);
    AppendTime(r, v.time);
    AppendDateTime(r, v.stamp);
    AppendLenString(r, v.purpose);
    r += QString::fromLatin1(v.account).leftJustified(25, u' ', true);
}

// Records of the mix until about BodySize bytes; the buffer comes back with the whole size. The
// mix starts over by a comparison, not a remainder: a division a record would be the loop's own
// cost, not the writers'.
template <typename Text> qsizetype writeBody(Text &out, const std::vector<Values> &values) {
    out.resize(0); // the storage stays, as a session buffer does
    out.reserve(BodySize + 1024);
    for (auto v = values.begin(); out.size() < BodySize;
         v = v + 1 == values.end() ? values.begin() : v + 1)
        appendRecord(out, *v);
    return out.size();
}

// Under callgrind, the instructions of the benchmark's loop: zeroed when it is made, read by
// setRate().
struct LoopInstructions {
    LoopInstructions() {
        if (RUNNING_ON_VALGRIND)
            CALLGRIND_ZERO_STATS;
    }
};

void setRate(benchmark::State &state, qint64 bytesPerIteration, const LoopInstructions &) {
    const double ir = BenchCallgrindIr("codec loop");
    const qint64 bytes = qint64(state.iterations()) * bytesPerIteration;
    state.SetBytesProcessed(bytes);
    state.counters["MB/s"] = benchmark::Counter(double(bytes) / 1e6, benchmark::Counter::kIsRate);
    if (ir >= 0 && bytes > 0)
        state.counters["Ir_per_byte"] = ir / double(bytes);
}

void BM_Memcpy(benchmark::State &state) {
    const QByteArray body = sampleBody();
    QByteArray copy(body.size(), '\0');
    const LoopInstructions counted;
    for (auto _ : state) {
        std::memcpy(copy.data(), body.constData(), size_t(body.size()));
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    setRate(state, body.size(), counted);
}
TARV_BENCHMARK(BM_Memcpy)->UseRealTime();

void BM_SeansChecksum(benchmark::State &state) {
    const QByteArray body = sampleBody();
    const LoopInstructions counted;
    for (auto _ : state)
        benchmark::DoNotOptimize(SeansChecksum(body));
    setRate(state, body.size(), counted);
}
TARV_BENCHMARK(BM_SeansChecksum)->UseRealTime();

// The writers put the records' code-page-866 bytes straight into a byte buffer.
void BM_CodecWrite(benchmark::State &state) {
    const std::vector<Values> values = sampleValues();
    QByteArray bytes;
    qsizetype written = 0;
    const LoopInstructions counted;
    for (auto _ : state) {
        written = writeBody(bytes, values);
        benchmark::DoNotOptimize(bytes.data());
    }
    setRate(state, written, counted);
}
TARV_BENCHMARK(BM_CodecWrite)->UseRealTime();

// The same records built as text and converted to code page 866 at the end.
void BM_CodecWriteText(benchmark::State &state) {
    const std::vector<Values> values = sampleValues();
    QString text;
    qsizetype written = 0;
    const LoopInstructions counted;
    for (auto _ : state) {
        written = writeBody(text, values);
        benchmark::DoNotOptimize(TextToOem(text));
    }
    setRate(state, written, counted);
}
TARV_BENCHMARK(BM_CodecWriteText)->UseRealTime();

// Reads the records back as the session reader does: numbers, dates and times as plain values,
// texts decoded into reused strings.
void BM_CodecRead(benchmark::State &state) {
    QByteArray body;
    writeBody(body, sampleValues());
    const QByteArray check = [&] {
        QByteArray again;
        writeBody(again, sampleValues());
        return again;
    }();
    if (body != check)
        state.SkipWithError("the writers are not repeatable");
    const LoopInstructions counted;
    for (auto _ : state) {
        FieldCursor cursor(body);
        int digit;
        qint32 i9a, i9b, i5;
        double num, real;
        QDate date, day;
        QTime time, clock;
        QString text, account;
        qint64 sum = 0;
        while (cursor.remaining() > 0) {
            const bool ok = GetDigit(cursor, digit) && GetInt9(cursor, i9a) &&
                            GetInt9(cursor, i9b) && GetInt5(cursor, i5) && GetNum20(cursor, num) &&
                            GetFloat20(cursor, real) && GetDate(cursor, date) &&
                            GetTime(cursor, time) && GetDate(cursor, day) &&
                            GetTime(cursor, clock) && GetLenString(cursor, text) &&
                            GetOemString(cursor, 25, account);
            if (!ok) {
                state.SkipWithError("record not read");
                break;
            }
            sum += digit + i9a + i9b + i5 + qint64(num) + qint64(real) + date.toJulianDay() +
                   time.msecsSinceStartOfDay() + day.toJulianDay() + clock.msecsSinceStartOfDay() +
                   text.size() + account.size();
        }
        benchmark::DoNotOptimize(sum);
    }
    setRate(state, body.size(), counted);
}
TARV_BENCHMARK(BM_CodecRead)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
