// Code-page conversions between 866 and 1251, fixed-width text fields and packed dates and times.
#include "toolsbtr.h"

#include "apperror.h"
#include "settings.h"

#include <QStringDecoder>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <vector>

namespace {

using ByteTable = std::array<uchar, 128>;

// The program's own 866 -> 1251 table: the Russian letters where both code pages put them,
// the Ukrainian letters from their places in code page 1125, and №; a blank for the rest.
constexpr ByteTable makeOwnOemToAnsi() {
    ByteTable t{};
    for (int b = 128; b < 256; ++b) {
        int a = 32;
        if (b <= 175)
            a = b + 64; // А..п
        else if (b >= 224 && b <= 239)
            a = b + 16; // р..я
        t[b - 128] = uchar(a);
    }
    constexpr int extra[][2] = {{240, 168}, {241, 184}, {242, 165}, {243, 180},
                                {244, 170}, {245, 186}, {246, 178}, {247, 179},
                                {248, 175}, {249, 191}, {252, 185}};
    for (const auto &pair : extra)
        t[pair[0] - 128] = uchar(pair[1]);
    return t;
}

// The exact reverse of the table above.
constexpr ByteTable makeOwnAnsiToOem(const ByteTable &oemToAnsi) {
    ByteTable t{};
    for (auto &b : t)
        b = 32;
    for (int b = 128; b < 256; ++b) {
        const int a = oemToAnsi[b - 128];
        if (a != 32)
            t[a - 128] = uchar(b);
    }
    return t;
}

constexpr ByteTable OwnOemToAnsi = makeOwnOemToAnsi();
constexpr ByteTable OwnAnsiToOem = makeOwnAnsiToOem(OwnOemToAnsi);

#if defined(__SSE2__)
// A letter run as the vectors its test and its arithmetic take: its first byte, its size - 128,
// and the low byte of its characters' distance from their bytes.
struct LetterRunVector {
    __m128i first, limit, offset;
};
// The runs, and the high byte all their characters share.
struct LetterRunVectors {
    std::array<LetterRunVector, 2> runs;
    __m128i high;
};
#endif

// The full mapping of one code page, taken once from the system's codec.
class CodePage {
public:
    explicit CodePage(const char *name) : fromUnicode_(0x10000, 0) {
        QStringDecoder decoder(name);
        QByteArray high(128, '\0');
        for (int i = 0; i < 128; ++i)
            high[i] = char(128 + i);
        const QString decoded = decoder.isValid() ? decoder.decode(high) : QString();
        if (decoded.size() != 128)
            throw AppError(QStringLiteral("Кодовая страница %1 не поддерживается")
                               .arg(QString::fromLatin1(name)));
        for (int i = 0; i < 128; ++i) {
            const char16_t u = decoded.at(i).unicode();
            toUnicode_[i] = u;
            if (u >= 128 && u != 0xFFFD && !fromUnicode_[u])
                fromUnicode_[u] = uchar(128 + i);
        }
        for (int b = 0; b < 256; ++b)
            full_[size_t(b)] = toUnicode(uchar(b));
        findLetterRuns();
    }
    char16_t toUnicode(uchar b) const { return b < 128 ? b : toUnicode_[b - 128]; }
    // All 256 bytes' characters, for decoding without a test a byte.
    const char16_t *fullTable() const { return full_.data(); }
    // 0 when the code page has no place for the character.
    uchar fromUnicode(char32_t u) const {
        if (u < 128)
            return uchar(u);
        return u < 0x10000 ? fromUnicode_[u] : 0;
    }
    // Two runs of upper bytes whose characters follow one another with the same high byte (the
    // letters of the alphabet in both code pages here): the longest, and the longest of those
    // whose characters have its high byte. A byte of a run decodes by adding the run's offset,
    // and so by adding its low byte to the byte and putting the high byte above.
    struct Run {
        int first = 0, size = 0;
        char16_t offset = 0;
    };
#if defined(__SSE2__)
    const LetterRunVectors &letterRunVectors() const {
        return runVectors_;
    }
#endif

private:
    void findLetterRuns() {
        const auto highByte = [this](int b) { return full_[size_t(b)] >> 8; };
        std::vector<Run> all;
        for (int b = 128; b < 256;) {
            int e = b + 1;
            while (e < 256 && full_[size_t(e)] == full_[size_t(e - 1)] + 1 &&
                   highByte(e) == highByte(b))
                ++e;
            all.push_back({b, e - b, char16_t(full_[size_t(b)] - b)});
            b = e;
        }
        for (const Run &run : all) {
            if (run.size > runs_[0].size)
                runs_[0] = run;
        }
        for (const Run &run : all) {
            if (run.first != runs_[0].first && highByte(run.first) == highByte(runs_[0].first) &&
                run.size > runs_[1].size)
                runs_[1] = run;
        }
#if defined(__SSE2__)
        for (size_t r = 0; r < runs_.size(); ++r)
            runVectors_.runs[r] = {_mm_set1_epi8(char(runs_[r].first)),
                                   _mm_set1_epi8(char(runs_[r].size - 128)),
                                   _mm_set1_epi8(char(runs_[r].offset & 0xFF))};
        runVectors_.high = _mm_set1_epi8(char(highByte(runs_[0].first)));
#endif
    }

    std::array<char16_t, 128> toUnicode_{};
    std::array<char16_t, 256> full_{};
    std::vector<uchar> fromUnicode_;
    std::array<Run, 2> runs_{};
#if defined(__SSE2__)
    LetterRunVectors runVectors_{};
#endif
};

inline const CodePage &Cp866() {
    static const CodePage cp("IBM866");
    return cp;
}

const CodePage &Cp1251() {
    static const CodePage cp("windows-1251");
    return cp;
}

QByteArray upToZero(const QByteArray &text) {
    const qsizetype zero = text.indexOf('\0');
    return zero < 0 ? text : text.left(zero);
}

QByteArray recodeOwn(const QByteArray &text, const ByteTable &table) {
    QByteArray out = upToZero(text);
    for (char &c : out) {
        const uchar b = uchar(c);
        if (b >= 128)
            c = char(table[b - 128]);
    }
    return out;
}

QByteArray recodeFull(const QByteArray &text, const CodePage &from, const CodePage &to) {
    QByteArray out = upToZero(text);
    for (char &c : out) {
        const uchar b = uchar(c);
        if (b < 128)
            continue;
        const uchar mapped = to.fromUnicode(from.toUnicode(b));
        c = mapped ? char(mapped) : '?';
    }
    return out;
}

// One byte of the target code page for every UTF-16 unit, the blank or "?" already in place
// of what the code page lacks: encoding a text is then one table look-up a character.
class TableEncoder {
public:
    // Only the 255 characters the code page holds have bytes of their own: the table is the
    // missing byte with those put in.
    TableEncoder(const CodePage &cp, char missing, const ByteTable *ansiToOem)
        : bytes_(0x10000, uchar(missing)) {
        for (char16_t u = 0; u < 128; ++u)
            bytes_[u] = uchar(u);
        for (int b = 128; b < 256; ++b) {
            const char16_t u = cp.toUnicode(uchar(b));
            if (!QChar::isSurrogate(u) && cp.fromUnicode(u) == b)
                bytes_[u] = ansiToOem ? (*ansiToOem)[b - 128] : uchar(b);
        }
        findWindows();
    }
    // Writes the text's bytes at out and answers their count; a surrogate pair is one
    // character that no code page holds.
    qsizetype write(QStringView text, char *out) const {
        const qsizetype n = text.size();
        const char16_t *src = text.utf16();
        qsizetype i = 0, k = 0;
#if defined(__SSE2__)
        // Blocks of sixteen, or of eight for a shorter text; the last units in a block of the
        // same size that ends with the text, over units already written, when the block before
        // went whole.
        bool lastWhole = false;
        if (n >= 16) {
            while (i + 16 <= n)
                lastWhole = encodeStep<16>(src, n, i, out, k);
            if (i < n && lastWhole &&
                encodeBlock<16>(src + n - 16, out + k - (i - (n - 16)), windows_))
                return k + (n - i);
        } else if (n >= 8) {
            lastWhole = encodeStep<8>(src, n, i, out, k);
            if (i < n && lastWhole &&
                encodeBlock<8>(src + n - 8, out + k - (i - (n - 8)), windows_))
                return k + (n - i);
        }
#endif
        encodeUnits(src, n, i, n, out, k);
        return k;
    }
    // The same for UTF-8 of ASCII and two-byte sequences (the letters of the alphabets), a
    // look-up each; -1, with bytes written at out, for anything else.
    qsizetype writeUtf8(const char *utf8, qsizetype bytes, char *out) const {
        const uchar *table = bytes_.data(); // read once, not again after each write at out
        const auto *b = reinterpret_cast<const unsigned char *>(utf8);
        const auto *e = b + bytes;
        char *o = out;
        while (b < e) {
            const unsigned c = *b;
            if (c < 0x80) {
                *o++ = char(table[c]);
                ++b;
                continue;
            }
            if (e - b < 2)
                return -1;
            const unsigned low = b[1] ^ 0x80u;
            if (c - 0xc2 > 0xdf - 0xc2 || low > 0x3f)
                return -1;
            *o++ = char(table[((c & 0x1f) << 6) | low]);
            b += 2;
        }
        return o - out;
    }
    void append(QStringView text, QByteArray &out) const {
        const qsizetype start = out.size();
        out.resize(start + text.size());
        out.truncate(start + write(text, out.data() + start));
    }

private:
    // Units from i up to stop (a pair begun before stop taken whole), a look-up each.
    void encodeUnits(const char16_t *src, qsizetype n, qsizetype &i, qsizetype stop, char *out,
                     qsizetype &k) const {
        for (; i < stop; ++i) {
            const char16_t u = src[i];
            if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(src[i + 1]))
                ++i;
            out[k++] = char(bytes_[u]);
        }
    }

    // Runs of units whose bytes follow one another (ASCII, the letters of the alphabet): a unit
    // of a run encodes by subtracting the run's offset. Two windows are encoded so: the longest
    // run, and the next longest joined with a run that follows it directly (the two halves of
    // the alphabet in code page 866), each part with its own offset.
    struct Run {
        char32_t first = 0, size = 0;
        char16_t offset = 0;
    };
    void findWindows() {
        std::array<Run, 3> runs{};
        for (char32_t u = 0; u < 0x10000;) {
            char32_t e = u + 1;
            while (e < 0x10000 && bytes_[e] == bytes_[e - 1] + 1)
                ++e;
            // The kept runs go from the longest down: one no longer than the last is not kept.
            if (e - u <= runs[2].size) {
                u = e;
                continue;
            }
            Run run{u, e - u, char16_t(u - bytes_[u])};
            if (QChar::isSurrogate(u) || QChar::isSurrogate(e - 1))
                run.size = 0; // surrogates are never encoded by a window
            for (Run &kept : runs) {
                if (run.size > kept.size)
                    std::swap(run, kept);
            }
            u = e;
        }
        // The second window: the second longest run, and the third when the two touch.
        Run low = runs[1], high = runs[1];
        if (runs[2].first == runs[1].first + runs[1].size)
            high = runs[2];
        else if (runs[2].first + runs[2].size == runs[1].first)
            low = runs[2];
        const char32_t size = low.first == high.first ? low.size : low.size + high.size;
#if defined(__SSE2__)
        // The first window only when it is the units that are their own bytes from 0 on.
        const bool own = runs[0].first == 0 && runs[0].offset == 0;
        windows_ = {_mm_set1_epi16(short((own ? runs[0].size : 0) - 0x8000)),
                    _mm_set1_epi16(short(low.first)),
                    _mm_set1_epi16(short(size - 0x8000)),
                    _mm_set1_epi16(short(low.offset)),
                    _mm_set1_epi16(short(low.size - 1)),
                    _mm_set1_epi16(short(char16_t(high.offset - low.offset)))};
#else
        Q_UNUSED(size);
#endif
    }

#if defined(__SSE2__)
    // The block of Units at i by the windows, or unit by unit when it holds a surrogate: true
    // when it went whole.
    template <int Units>
    bool encodeStep(const char16_t *src, qsizetype n, qsizetype &i, char *out, qsizetype &k) const {
        if (encodeBlock<Units>(src + i, out + k, windows_)) {
            i += Units;
            k += Units;
            return true;
        }
        encodeUnits(src, n, i, i + Units, out, k);
        return false;
    }

    struct Windows {
        __m128i ownLimit;             // the first window: size - 0x8000
        __m128i first, limit, offset; // the second: its first unit, size - 0x8000, unit - byte
        __m128i split, delta;         // its second part: distance above split, offset + delta
    };

    // The bytes of eight units as 16-bit values, right for the units of the windows (the
    // others are left for the table), and which units those are.
    static Q_ALWAYS_INLINE __m128i windowBytes(__m128i units, const Windows &w, __m128i &covered) {
        // first <= unit < first + size, as a signed comparison of the distance from first
        const __m128i flip = _mm_set1_epi16(-0x8000);
        const __m128i own = _mm_cmplt_epi16(_mm_xor_si128(units, flip), w.ownLimit);
        const __m128i distance = _mm_sub_epi16(units, w.first);
        const __m128i in = _mm_cmplt_epi16(_mm_xor_si128(distance, flip), w.limit);
        const __m128i upper = _mm_and_si128(_mm_cmpgt_epi16(distance, w.split), w.delta);
        covered = _mm_or_si128(own, in);
        return _mm_sub_epi16(units, _mm_and_si128(in, _mm_add_epi16(w.offset, upper)));
    }

    // The units that are halves of surrogate pairs.
    static Q_ALWAYS_INLINE __m128i surrogates(__m128i units) {
        return _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(-0x800)),
                               _mm_set1_epi16(-0x2800)); // 0xF800, 0xD800
    }

    // Units (eight or sixteen) without surrogates at out: the units of the windows by
    // arithmetic, the rest by the table. False, nothing written, when a surrogate is among
    // them.
    template <int Units>
    Q_ALWAYS_INLINE bool encodeBlock(const char16_t *src, char *out, const Windows &w) const {
        static_assert(Units == 8 || Units == 16);
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
        const __m128i b = Units == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 8))
                                      : _mm_setzero_si128();
        __m128i inA, inB = _mm_set1_epi16(-1), bytesB = _mm_setzero_si128();
        const __m128i bytesA = windowBytes(a, w, inA);
        if constexpr (Units == 16)
            bytesB = windowBytes(b, w, inB);
        const unsigned uncovered =
            ~unsigned(_mm_movemask_epi8(_mm_packs_epi16(inA, inB))) & ((1u << Units) - 1);
        const __m128i bytes = _mm_packus_epi16(bytesA, bytesB);
        if (Q_UNLIKELY(uncovered != 0) &&
            _mm_movemask_epi8(_mm_or_si128(surrogates(a), surrogates(b))) != 0)
            return false;
        if constexpr (Units == 16)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), bytes);
        else
            _mm_storel_epi64(reinterpret_cast<__m128i *>(out), bytes);
        for (unsigned rest = uncovered; rest; rest &= rest - 1) {
            const int j = std::countr_zero(rest);
            out[j] = char(bytes_[src[j]]);
        }
        return true;
    }

    Windows windows_{};
#endif

    std::vector<uchar> bytes_;
};

const TableEncoder &AnsiEncoder() {
    static const TableEncoder e(Cp1251(), '?', nullptr);
    return e;
}

inline const TableEncoder &OwnOemEncoder() {
    static const TableEncoder e(Cp1251(), ' ', &OwnAnsiToOem);
    return e;
}

// Code page 1251 to 866 by the full mappings, "?" for what 866 lacks: recodeFull's bytes.
ByteTable fullAnsiToOem() {
    ByteTable t{};
    for (int b = 128; b < 256; ++b) {
        const uchar mapped = Cp866().fromUnicode(Cp1251().toUnicode(uchar(b)));
        t[size_t(b - 128)] = mapped ? mapped : uchar('?');
    }
    return t;
}

// Text to 1251 ("?" for what it lacks) and on to 866 in one look-up a character.
const TableEncoder &OwnAnsiOemEncoder() {
    static const TableEncoder e(Cp1251(), '?', &OwnAnsiToOem);
    return e;
}

const TableEncoder &FullAnsiOemEncoder() {
    static const ByteTable table = fullAnsiToOem();
    static const TableEncoder e(Cp1251(), '?', &table);
    return e;
}

inline const TableEncoder &StandardOemEncoder() {
    static const TableEncoder e(Cp866(), '?', nullptr);
    return e;
}

#if defined(__SSE2__)
// Sixteen bytes decoded at dst without a branch a byte: ASCII as it is, the bytes of the
// letter runs by their offsets; answers the mask of the other upper bytes, left for the table.
Q_ALWAYS_INLINE unsigned decodeBlock(__m128i bytes, char16_t *dst, const LetterRunVectors &runs) {
    const __m128i zero = _mm_setzero_si128();
    const unsigned upper = unsigned(_mm_movemask_epi8(bytes));
    if (upper == 0) { // ASCII only
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 8), _mm_unpackhi_epi8(bytes, zero));
        return 0;
    }
    __m128i in = zero, offsets = zero;
#pragma GCC unroll 2
    for (const LetterRunVector &run : runs.runs) {
        // first <= byte < first + size, as a signed comparison of the byte's distance from first
        const __m128i distance = _mm_xor_si128(_mm_sub_epi8(bytes, run.first), _mm_set1_epi8(-128));
        const __m128i inRun = _mm_cmplt_epi8(distance, run.limit);
        in = _mm_or_si128(in, inRun);
        offsets = _mm_or_si128(offsets, _mm_and_si128(inRun, run.offset));
    }
    // The characters' low bytes (the byte plus the offset's low byte, wrapping) and high bytes.
    const __m128i low = _mm_add_epi8(bytes, offsets), high = _mm_and_si128(in, runs.high);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm_unpacklo_epi8(low, high));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 8), _mm_unpackhi_epi8(low, high));
    return upper & ~unsigned(_mm_movemask_epi8(in));
}

// Of sixteen bytes of a fixed-width field: the zero bytes, and the bytes that are neither blank
// nor tab, as masks.
Q_ALWAYS_INLINE unsigned zeroBytes(__m128i bytes) {
    return unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
}
Q_ALWAYS_INLINE unsigned keptBytes(__m128i bytes) {
    const __m128i blank = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')),
                                       _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t')));
    return ~unsigned(_mm_movemask_epi8(blank)) & 0xFFFFu;
}

// Of a field of 16 bytes or more without a zero byte: the end of its last byte that is neither
// blank nor tab, sixteen bytes a step back from its end (the last step from its start), mostly
// found in the first.
qsizetype keptEnd(const char *data, qsizetype width) {
    for (qsizetype at = width - 16;; at = qMax<qsizetype>(at - 16, 0)) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + at));
        if (const unsigned other = keptBytes(block))
            return at + std::bit_width(other);
        if (at == 0)
            return 0;
    }
}
#endif

// out with room for size characters, in its own storage when it is unshared and large enough
// (as QString::resize does it, without the call).
Q_ALWAYS_INLINE char16_t *resizeForDecoding(QString &out, qsizetype size) {
    QString::DataPointer &d = out.data_ptr();
    if (!d.needsDetach() && size <= d.size + d.freeSpaceAtEnd()) {
        d.size = size;
        d.data()[size] = u'\0';
    } else {
        out.resize(size);
    }
    return out.data_ptr().data(); // unshared either way: no second check for a detach
}

// out with room for size characters in its own unshared storage, its size left as it was: for a
// decoding whose every end sets the size by cutDecoded.
Q_ALWAYS_INLINE char16_t *roomForDecoding(QString &out, qsizetype size) {
    QString::DataPointer &d = out.data_ptr();
    if (d.needsDetach() || size > d.size + d.freeSpaceAtEnd())
        out.resize(size);
    return out.data_ptr().data();
}

// Cuts a text resized for decoding to its first size characters.
void cutDecoded(QString &out, qsizetype size) {
    out.data_ptr().size = size;
    out.data_ptr().data()[size] = u'\0';
}

// Decodes the size bytes at data into out. With Field they are a fixed-width field, and out
// ends as TrimmedFixedFieldSize says, found in the same pass over the bytes.
template <bool Field = false>
void decodeInto(const char *data, qsizetype size, const CodePage &cp, QString &out) {
    const char16_t *table = cp.fullTable();
#if defined(__SSE2__)
    if (size >= 16) {
        // A field's every end below sets the size.
        char16_t *dst = Field ? roomForDecoding(out, size) : resizeForDecoding(out, size);
        // Read where they are, by the blocks that are not ASCII only: a field of ASCII text
        // (numbers, account codes) does not load them at all.
        const LetterRunVectors &runs = cp.letterRunVectors();
        // Blocks of sixteen, the last one ending at the end (it may cover bytes already done).
        for (qsizetype i = 0;; i += 16) {
            const qsizetype at = qMin(i, size - 16);
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + at));
            for (unsigned rest = decodeBlock(bytes, dst + at, runs); rest; rest &= rest - 1) {
                const int j = std::countr_zero(rest);
                dst[at + j] = table[uchar(data[at + j])];
            }
            if constexpr (Field) {
                if (const unsigned zeros = zeroBytes(bytes)) { // the first zero byte ends it
                    cutDecoded(out, at + std::countr_zero(zeros));
                    return;
                }
            }
            if (at == size - 16) {
                if constexpr (Field) { // no zero byte: the trailing blanks and tabs go
                    const unsigned kept = keptBytes(bytes); // mostly found in this last block
                    cutDecoded(out, kept ? at + std::bit_width(kept) : keptEnd(data, size));
                }
                return;
            }
        }
    }
#endif
    if constexpr (Field)
        size = TrimmedFixedFieldSize(data, size);
    char16_t *dst = resizeForDecoding(out, size);
    for (qsizetype i = 0; i < size; ++i)
        dst[i] = table[uchar(data[i])];
}

QString decode(const char *data, qsizetype size, const CodePage &cp) {
    QString out;
    decodeInto(data, size, cp, out);
    return out;
}

} // namespace

QByteArray OemToAnsi(const QByteArray &oem) {
    if (NOINTERNALRECODING)
        return recodeFull(oem, Cp866(), Cp1251());
    return recodeOwn(oem, OwnOemToAnsi);
}

QByteArray AnsiToOem(const QByteArray &ansi) {
    if (NOINTERNALRECODING)
        return recodeFull(ansi, Cp1251(), Cp866());
    return recodeOwn(ansi, OwnAnsiToOem);
}

QByteArray ScriptToAnsi(const QByteArray &text) {
    return KAVCODEPAGE ? OemToAnsi(text) : text;
}

QByteArray AnsiToScript(const QByteArray &text) {
    return KAVCODEPAGE ? AnsiToOem(text) : text;
}

QByteArray TextToOem(QStringView text) {
    QByteArray out;
    AppendTextToOem(out, text);
    return out;
}

void AppendTextToOem(QByteArray &out, QStringView text) {
    (NOINTERNALRECODING ? StandardOemEncoder() : OwnOemEncoder()).append(text, out);
}

namespace {

// WriteTextToOem's encoders (own tables, then the standard mapping), each set at its first use
// by a look-up out of the writer's way, so that a write does no more than pick one.
std::atomic<const TableEncoder *> OemEncoders[2];

// The first write by an encoder: sets it, then writes. Both ways end in a call of their own, so
// that the common one keeps no frame.
Q_NEVER_INLINE qsizetype writeByFirstOemEncoder(bool standard, QStringView text, char *out) {
    const TableEncoder *e = standard ? &StandardOemEncoder() : &OwnOemEncoder();
    OemEncoders[standard ? 1 : 0].store(e, std::memory_order_release);
    return e->write(text, out);
}

} // namespace

qsizetype WriteTextToOem(QStringView text, char *out) {
    const bool standard = NOINTERNALRECODING;
    const TableEncoder *e = OemEncoders[standard ? 1 : 0].load(std::memory_order_acquire);
    if (Q_UNLIKELY(!e))
        return writeByFirstOemEncoder(standard, text, out);
    return e->write(text, out);
}

qsizetype WriteTextToOemThroughAnsi(QStringView text, char *out) {
    return (NOINTERNALRECODING ? FullAnsiOemEncoder() : OwnAnsiOemEncoder()).write(text, out);
}

namespace {

// WriteUtf8ToOemThroughAnsi's encoders (own tables, then the full mappings), kept as
// WriteTextToOem keeps its own.
std::atomic<const TableEncoder *> Utf8OemEncoders[2];

Q_NEVER_INLINE const TableEncoder *firstUtf8OemEncoder(bool full) {
    const TableEncoder *e = full ? &FullAnsiOemEncoder() : &OwnAnsiOemEncoder();
    Utf8OemEncoders[full ? 1 : 0].store(e, std::memory_order_release);
    return e;
}

// UTF-8 that is not all ASCII and two-byte sequences: decoded, then written.
Q_NEVER_INLINE qsizetype writeDecodedUtf8(const TableEncoder *e, const char *utf8, qsizetype bytes,
                                          char *out) {
    return e->write(QString::fromUtf8(utf8, bytes), out);
}

} // namespace

qsizetype WriteUtf8ToOemThroughAnsi(const char *utf8, qsizetype bytes, char *out) {
    const bool full = NOINTERNALRECODING;
    const TableEncoder *e = Utf8OemEncoders[full ? 1 : 0].load(std::memory_order_acquire);
    if (Q_UNLIKELY(!e))
        e = firstUtf8OemEncoder(full);
    const qsizetype n = e->writeUtf8(utf8, bytes, out);
    return n >= 0 ? n : writeDecodedUtf8(e, utf8, bytes, out);
}

QString OemToText(const QByteArray &oem) {
    if (NOINTERNALRECODING)
        return decode(oem.constData(), oem.size(), Cp866());
    QByteArray ansi = oem;
    for (char &c : ansi) {
        const uchar b = uchar(c);
        if (b >= 128)
            c = char(OwnOemToAnsi[b - 128]);
    }
    return decode(ansi.constData(), ansi.size(), Cp1251());
}

QByteArray TextToAnsi(QStringView text) {
    QByteArray out;
    AnsiEncoder().append(text, out);
    return out;
}

QString AnsiToText(const QByteArray &ansi) {
    return decode(ansi.constData(), ansi.size(), Cp1251());
}

QString StandardOemToText(const char *data, qsizetype size) {
    return decode(data, size, Cp866());
}

void StandardOemToText(const char *data, qsizetype size, QString &out) {
    decodeInto(data, size, Cp866(), out);
}

void StandardOemFieldToText(const char *data, qsizetype width, QString &out) {
    decodeInto<true>(data, qMax<qsizetype>(width, 0), Cp866(), out);
}

qsizetype TrimmedFixedFieldSize(const char *data, qsizetype width) {
    if (width <= 0)
        return 0;
#if defined(__SSE2__)
    // Sixteen bytes a step, the last step ending at the field's end (over bytes already seen):
    // the first zero byte from the start, else the last byte that is neither blank nor tab from
    // the end.
    if (width >= 16) {
        const auto block = [data](qsizetype at) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + at));
        };
        for (qsizetype i = 0;; i += 16) {
            const qsizetype at = qMin(i, width - 16);
            if (const unsigned zeros = zeroBytes(block(at)))
                return at + std::countr_zero(zeros); // a zero byte stops the trimming
            if (at == width - 16)
                break;
        }
        return keptEnd(data, width);
    }
#endif
    if (const void *zero = std::memchr(data, '\0', size_t(width)))
        return static_cast<const char *>(zero) - data; // a zero byte stops the trimming
    qsizetype n = width;
    static constexpr char blanks[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    while (n >= 8 && std::memcmp(data + n - 8, blanks, 8) == 0)
        n -= 8;
    while (n > 0 && (data[n - 1] == ' ' || data[n - 1] == '\t'))
        --n;
    return n;
}

QByteArray TrimmedFixedField(const char *data, qsizetype width) {
    return QByteArray(data, TrimmedFixedFieldSize(data, width));
}

quint32 DateToPacked(const QDate &date) {
    if (!date.isValid() || date.year() == 1899 || date.year() < 1 || date.year() > 9999)
        return 0;
    return quint32(date.year()) << 16 | quint32(date.month()) << 8 | quint32(date.day());
}

quint32 TimeToPacked(const QTime &time) {
    if (!time.isValid())
        return 0;
    return quint32(time.hour()) << 24 | quint32(time.minute()) << 16 | quint32(time.second()) << 8;
}

QDate PackedToDate(quint32 packed) {
    const int year = int(packed >> 16);
    const int month = int(packed >> 8 & 0xFF);
    const int day = int(packed & 0xFF);
    if (year == 0 || month == 0 || day == 0 || year > 9999)
        return {};
    return QDate::isValid(year, month, day) ? QDate(year, month, day) : QDate();
}

QTime PackedToTime(quint32 packed) {
    if (packed == 0)
        return {};
    const int hour = int(packed >> 24);
    const int minute = int(packed >> 16 & 0xFF);
    const int second = int(packed >> 8 & 0xFF);
    return QTime::isValid(hour, minute, second) ? QTime(hour, minute, second) : QTime();
}
