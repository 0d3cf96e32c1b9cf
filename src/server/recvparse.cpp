// The byte parser of a received record: the plain form of its XML read straight from its UTF-8,
// its numbers and the dates of the record masks.
#include "recvparse.h"

#include "exchange/exchange.h"

#include <array>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace server::recv {

namespace {

// The bytes of a name: 1 may start one, 2 only follow (none from 0x80 up).
constexpr std::array<char, 256> NameChars = [] {
    std::array<char, 256> a{};
    for (int c = 'A'; c <= 'Z'; ++c)
        a[c] = a[c + 32] = 1;
    a['_'] = 1;
    for (int c = '0'; c <= '9'; ++c)
        a[c] = 2;
    a['-'] = a['.'] = 2;
    return a;
}();

// The bytes of the UTF-8 character at p (left bytes there) when it is one of two or three bytes
// below the surrogates (U+0080 to U+D7FF); 0 for anything else: a character from U+D800 up, or
// bytes that are no UTF-8.
int plainCharacterBytes(const unsigned char *p, qsizetype left) {
    const unsigned char lead = p[0];
    if (lead >= 0xC2 && lead <= 0xDF)
        return left >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
    if (lead < 0xE0 || lead > 0xED || left < 3)
        return 0;
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
    return p[1] >= low && p[1] <= high && (p[2] & 0xC0) == 0x80 ? 3 : 0;
}

// The end of the text of an element that starts at i: the next '<', or n. Characters from space up
// but '&' and ']' are taken as they are, line feed and tab too, characters of two or three bytes
// below the surrogates as well; a reference or a carriage return clears asIs (the text needs a
// copy). -1 for anything else: a control character, "]]>", a character from U+D800 up, bytes that
// are no UTF-8.
qsizetype textEnd(const unsigned char *s, qsizetype i, qsizetype n, bool &asIs) {
    while (i < n && s[i] != '<') {
#ifdef __SSE2__
        // Sixteen bytes at a time while none needs a look: none below space or from 0x80 up (as
        // signed bytes, both below space), no '<', '&' or ']'. The byte that needs one is looked
        // at below.
        const __m128i space = _mm_set1_epi8(0x20), lt = _mm_set1_epi8('<'),
                      amp = _mm_set1_epi8('&'), bracket = _mm_set1_epi8(']');
        while (n - i >= 16) {
            const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
            const __m128i stop =
                _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(u, space), _mm_cmpeq_epi8(u, lt)),
                             _mm_or_si128(_mm_cmpeq_epi8(u, amp), _mm_cmpeq_epi8(u, bracket)));
            if (const int m = _mm_movemask_epi8(stop)) {
                i += __builtin_ctz(unsigned(m));
                break;
            }
            i += 16;
        }
        if (i == n || s[i] == '<')
            break;
#endif
        const unsigned char x = s[i];
        if (x >= 0x80) {
            const int bytes = plainCharacterBytes(s + i, n - i);
            if (bytes == 0)
                return -1;
            i += bytes;
            continue;
        }
        if (x < 0x20 || x == '&' || x == ']') {
            if (x == '&' || x == '\r')
                asIs = false;
            else if (x == ']') {
                if (i + 2 < n && s[i + 1] == ']' && s[i + 2] == '>')
                    return -1;
            } else if (x != '\n' && x != '\t') {
                return -1;
            }
        }
        ++i;
    }
    return i;
}

// The bytes a text takes as they are without a further look: from space up to 0x7F but '<', '&'
// and ']', and tab and line feed.
constexpr auto PlainTextBytes = [] {
    std::array<bool, 256> a{};
    for (int c = 0x20; c < 0x80; ++c)
        a[size_t(c)] = c != '<' && c != '&' && c != ']';
    a['\t'] = a['\n'] = true;
    return a;
}();

// textEnd() for the short texts of a record: plain bytes are taken one by one without the setup
// of the sixteen-byte loop, which takes the rest.
inline qsizetype shortTextEnd(const unsigned char *s, qsizetype i, qsizetype n, bool &asIs) {
    while (i < n && PlainTextBytes[s[i]])
        ++i;
    if (i < n && s[i] == '<')
        return i;
    return textEnd(s, i, n, asIs);
}

// Whether the n bytes at a are those at b, eight at a time, the last eight (or four) over those
// before them.
inline bool sameBytes(const unsigned char *a, const char *b, size_t n) {
    const auto same = [](const void *x, const void *y, auto word) {
        decltype(word) u, v;
        std::memcpy(&u, x, sizeof u);
        std::memcpy(&v, y, sizeof v);
        return u == v;
    };
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8)
            if (!same(a + i, b + i, quint64()))
                return false;
        return same(a + n - 8, b + n - 8, quint64());
    }
    if (n >= 4)
        return same(a, b, quint32()) && same(a + n - 4, b + n - 4, quint32());
    for (; n > 0; --n)
        if (*a++ != static_cast<unsigned char>(*b++))
            return false;
    return true;
}

} // namespace

// The plain form the gate writes, read from its UTF-8: elements without attributes holding text
// or elements, the text with its references (a control character's too, which the full reader
// refuses). False for anything else (a declaration, comments, attributes, a character from
// U+D800 up, bytes that are no UTF-8, a fault), which the full reader then takes.
bool parsePlainXml(Utf8 t, XTree &tree) {
    const unsigned char *const s = reinterpret_cast<const unsigned char *>(t.data());
    const qsizetype n = qsizetype(t.size());
    // An element takes seven bytes at least: "<A></A>".
    tree.nodes_.reserve(size_t(n / 7 + 1));
    // The end of the name that starts at at (at itself when none does).
    auto nameAt = [&](qsizetype at) {
        qsizetype e = at;
        if (e >= n || NameChars[s[e]] != 1)
            return e;
        ++e;
        for (; e < n && NameChars[s[e]]; ++e) {
        }
        return e;
    };
    // The elements open and the last child of each; a record nested deeper goes to the full
    // reader.
    struct Open {
        XNode *node, *last;
    };
    struct {
        std::array<Open, 32> at;
        int depth = 0;
        bool isEmpty() const { return depth == 0; }
        Open &last() { return at[size_t(depth - 1)]; }
        void removeLast() { --depth; }
        bool append(Open o) {
            if (depth == int(at.size()))
                return false;
            at[size_t(depth++)] = o;
            return true;
        }
    } open;
    qsizetype i = 0;
    bool done = false;
    while (i < n) {
        if (s[i] != '<') {
            const qsizetype start = i;
            if (open.isEmpty()) {
                // Outside the root only white space.
                for (; i < n && s[i] != '<'; ++i)
                    if (s[i] != ' ' && s[i] != '\n' && s[i] != '\t' && s[i] != '\r')
                        return false;
                continue;
            }
            bool asIs = true; // no reference and no carriage return
            i = textEnd(s, i, n, asIs);
            if (i < 0)
                return false;
            const Utf8 run = t.substr(size_t(start), size_t(i - start));
            if (asIs) {
                tree.addText(*open.last().node, run);
            } else {
                QString text;
                if (!XmlAppendContent(text, fromUtf8(run)))
                    return false;
                tree.addText(*open.last().node, tree.hold(text.toUtf8()));
            }
            continue;
        }
        const bool closing = i + 1 < n && s[i + 1] == '/';
        const qsizetype from = i + (closing ? 2 : 1);
        if (closing) {
            // The name of the element open, then '>'.
            if (open.isEmpty())
                return false;
            const Utf8 name = open.last().node->name;
            const qsizetype end = from + qsizetype(name.size());
            if (end >= n || s[end] != '>' || std::memcmp(s + from, name.data(), name.size()) != 0)
                return false;
            i = end + 1;
            open.removeLast();
            done = open.isEmpty();
            continue;
        }
        const qsizetype end = nameAt(from);
        if (end == from || end >= n || s[end] != '>')
            return false;
        const Utf8 name = t.substr(size_t(from), size_t(end - from));
        i = end + 1;
        if (done)
            return false;
        XNode *none = nullptr;
        XNode *node = open.isEmpty() ? tree.add(nullptr, none, name)
                                     : tree.add(open.last().node, open.last().last, name);
        if (!node || !open.append({node, nullptr}))
            return false;
    }
    return done;
}

std::optional<Layout> Layout::of(Utf8 record, const XTree &tree,
                                 std::vector<const XNode *> &leaves) {
    leaves.clear();
    Layout l;
    const char *const begin = record.data(), *const end = begin + record.size();
    const char *from = begin; // the end of the text before
    for (const XNode &node : tree.nodes_) {
        if (node.first)
            continue;
        // A leaf's text starts after its name and '>', and ends at the '<' of its closing tag.
        const char *const at = node.name.data() + node.name.size() + 1;
        if (node.name.data() < from || at > end || at[-1] != '>')
            return std::nullopt;
        if (!node.text.empty() && node.text.data() != at)
            return std::nullopt;
        const char *const after = at + node.text.size();
        if (after >= end || *after != '<')
            return std::nullopt;
        l.markup.append(from, size_t(at - from));
        l.ends.push_back(l.markup.size());
        leaves.push_back(&node);
        from = after;
    }
    if (leaves.empty())
        return std::nullopt;
    l.markup.append(from, size_t(end - from));
    l.ends.push_back(l.markup.size());
    return l;
}

bool Layout::read(Utf8 record, std::vector<Utf8> &texts) const {
    const unsigned char *const s = reinterpret_cast<const unsigned char *>(record.data());
    const qsizetype n = qsizetype(record.size());
    texts.resize(this->texts());
    qsizetype at = 0;
    size_t piece = 0;
    for (size_t i = 0; i < ends.size(); ++i) {
        const size_t bytes = ends[i] - piece;
        if (size_t(n - at) < bytes || !sameBytes(s + at, markup.data() + piece, bytes))
            return false;
        at += qsizetype(bytes);
        piece = ends[i];
        if (i + 1 == ends.size())
            return at == n;
        bool asIs = true;
        const qsizetype textEnds = shortTextEnd(s, at, n, asIs);
        if (textEnds < 0 || !asIs)
            return false;
        texts[i] = record.substr(size_t(at), size_t(textEnds - at));
        at = textEnds;
    }
    return false;
}

namespace {

// The record's bytes into the tree, which views them: the plain form, else the full reader.
bool parseInto(Utf8 t, XTree &tree) {
    if (parsePlainXml(t, tree))
        return true;
    tree.clear();
    return parseFullXml(t, tree);
}

// The digits of the text from the position, or -1 when one is not a digit.
int digitsAt(QStringView t, int pos, int count) {
    int v = 0;
    for (int i = pos; i < pos + count; ++i) {
        const char16_t ch = t.at(i).unicode();
        if (ch < u'0' || ch > u'9')
            return -1;
        v = v * 10 + (ch - u'0');
    }
    return v;
}

} // namespace

bool parseXml(const QByteArray &bytes, XTree &tree) {
    tree.clear();
    return parseInto(Utf8(bytes.constData(), size_t(bytes.size())), tree);
}

bool parseXml(const QString &text, XTree &tree) {
    tree.clear();
    tree.source_ = text.toUtf8();
    return parseInto(Utf8(tree.source_.constData(), size_t(tree.source_.size())), tree);
}

// A sender's number as its text reads (0 when it is none).
qint64 senderNumber(QStringView text) {
    const QStringView t = text.trimmed();
    qint64 v = 0;
    return plainInteger(t, v) ? v : t.toLongLong();
}
qint64 senderNumber(Utf8 text) {
    qint64 v = 0;
    return plainInteger(asciiTrimmed(text), v) ? v : senderNumber(QStringView(fromUtf8(text)));
}

// A whole number as the trimmed text's toLongLong() reads it; none when it is no number.
std::optional<qint64> wholeNumber(Utf8 text) {
    qint64 v = 0;
    if (plainInteger(asciiTrimmed(text), v))
        return v;
    bool number = false;
    v = fromUtf8(text).trimmed().toLongLong(&number);
    return number ? std::optional<qint64>(v) : std::nullopt;
}

QDateTime recordDateTime(QStringView t) {
    QDate date(1899, 12, 30);
    int at = 0;
    if (t.size() == 10 || t.size() == 18) {
        const int year = digitsAt(t, 0, 4);
        if (year < 0 || t.at(4) != u'.' || t.at(7) != u'.')
            return {};
        date = QDate(year, digitsAt(t, 5, 2), digitsAt(t, 8, 2));
        at = 10;
    } else if (t.size() != 8)
        return {};
    if (!date.isValid())
        return {};
    if (at == t.size())
        return QDateTime(date, QTime(0, 0));
    if (t.at(at + 2) != u'-' || t.at(at + 5) != u'-')
        return {};
    const QTime time(digitsAt(t, at, 2), digitsAt(t, at + 3, 2), digitsAt(t, at + 6, 2));
    return time.isValid() ? QDateTime(date, time) : QDateTime();
}

} // namespace server::recv
