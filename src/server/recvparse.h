// The byte parser of a received record: its XML read into a tree that views the record's bytes,
// its numbers and the dates of the record masks read from the same bytes.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringView>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace server::recv {

// A received record's text as UTF-8, as the gate buffer holds it.
using Utf8 = std::string_view;

inline QString fromUtf8(Utf8 v) {
    return QString::fromUtf8(v.data(), qsizetype(v.size()));
}

// One element of a received record's XML: its text, or its child elements, in UTF-8. Names and
// texts view the record's own bytes where they stand there whole, else a copy its tree holds.
struct XNode {
    Utf8 name;
    Utf8 text;
    const XNode *first = nullptr; // the first child
    const XNode *next = nullptr;  // the next sibling

    // The children in order.
    struct Children {
        const XNode *from;
        struct Iterator {
            const XNode *at;
            const XNode &operator*() const { return *at; }
            Iterator &operator++() {
                at = at->next;
                return *this;
            }
            bool operator!=(const Iterator &o) const { return at != o.at; }
        };
        Iterator begin() const { return {from}; }
        Iterator end() const { return {nullptr}; }
    };
    Children children() const { return {first}; }
    const XNode *child(Utf8 n) const {
        for (const XNode *c = first; c; c = c->next)
            if (c->name == n)
                return c;
        return nullptr;
    }
    Utf8 view(Utf8 n) const {
        const XNode *c = child(n);
        return c ? c->text : Utf8();
    }
    QString value(Utf8 n) const { return fromUtf8(view(n)); }
};

// A record's elements, the first its root; empty when the record did not parse. The nodes never
// move once made (their number is known before the first is made), so that they point at each
// other; the bytes they view must outlive the tree, unless the tree holds them (a text parsed
// from a QString).
class XTree {
public:
    const XNode &root() const {
        static const XNode none;
        return nodes_.empty() ? none : nodes_.front();
    }
    void clear() {
        nodes_.clear();
        held_.clear();
    }

private:
    friend bool parsePlainXml(Utf8 t, XTree &tree);
    friend bool parseFullXml(Utf8 t, XTree &tree);
    friend struct Layout;
    friend bool parseXml(const QString &text, XTree &tree);
    // A new child of the parent (the root when null) after its last child; null when the nodes
    // reserved are used up.
    XNode *add(XNode *parent, XNode *&lastChild, Utf8 name) {
        if (nodes_.size() == nodes_.capacity())
            return nullptr;
        XNode &n = nodes_.emplace_back();
        n.name = name;
        if (parent) {
            if (lastChild)
                lastChild->next = &n;
            else
                parent->first = &n;
            lastChild = &n;
        }
        return &n;
    }
    // More text of the element: the first piece as a view, more pieces joined in a copy.
    void addText(XNode &n, Utf8 more) {
        if (more.empty())
            return;
        if (n.text.empty()) {
            n.text = more;
            return;
        }
        QByteArray joined;
        joined.reserve(qsizetype(n.text.size() + more.size()));
        joined.append(n.text.data(), qsizetype(n.text.size()))
            .append(more.data(), qsizetype(more.size()));
        n.text = hold(std::move(joined));
    }
    Utf8 hold(QByteArray s) {
        held_.push_back(std::move(s)); // a QByteArray's bytes stay where they are as it moves
        return {held_.back().constData(), size_t(held_.back().size())};
    }

    std::vector<XNode> nodes_;
    std::vector<QByteArray> held_;
    QByteArray source_; // the bytes of a text parsed from a QString
};

// The markup of a record the plain form read, its leaf elements' texts cut out: a record whose
// bytes are the same markup around texts that stand as they are (no reference, no carriage return)
// has the same tree with those texts, and is read by the layout without one. The texts are those
// of the tree's leaves in the order of the record.
struct Layout {
    // The layout of the record, which the plain form read into the tree: none when a leaf's text is
    // no view of the record's bytes where it stands; leaves gets the tree's leaves in order.
    static std::optional<Layout> of(Utf8 record, const XTree &tree,
                                    std::vector<const XNode *> &leaves);
    // The texts of a record of this markup; false when the record's markup is other or a text does
    // not stand as it is.
    bool read(Utf8 record, std::vector<Utf8> &texts) const;
    size_t texts() const { return ends.size() - 1; }

    std::string markup;       // the pieces around the texts one after another
    std::vector<size_t> ends; // where each piece ends in markup: one more than the texts
};

// Maps keyed by UTF-8 text, looked up by a view of it.
struct TextHash {
    using is_transparent = void;
    size_t operator()(Utf8 v) const { return std::hash<Utf8>{}(v); }
};
template <typename T> using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

// A row refused for what it holds: it is set aside (IO 3) with the reason in the report.
struct Refused {
    QString reason;
    // The row waits at IO 2 for a later pass instead of being set aside: what it needs is not
    // there yet (its reception rule, its document loaded after the pass read the documents).
    bool waits = false;
    // The numbers of a document the sender is told it is refused (a refusal receipt goes back to
    // the node the row came from once the row is set aside); 0 when it is not told.
    qint32 answerNode = 0, answerPayment = 0;
};

// The record's bytes (which must outlive the tree) into the tree; false when they do not parse.
bool parseXml(const QByteArray &bytes, XTree &tree);
// The same for a text, whose bytes the tree holds.
bool parseXml(const QString &text, XTree &tree);
// The plain form the gate writes, from the record's bytes; false for anything else.
bool parsePlainXml(Utf8 t, XTree &tree);
// Any well-formed record, by the full reader: the slow path for what the plain form does not take.
bool parseFullXml(Utf8 t, XTree &tree);
// The text trimmed of every white space at its ends, as QString::trimmed() trims it: a copy the
// caller holds where an end is not ASCII, else the text without ASCII white space at its ends.
Utf8 unicodeTrimmed(Utf8 text, QByteArray &copy);

// A whole number of at most 18 digits with an optional minus sign, read without the locale.
template <typename Char> bool plainInteger(const Char *t, qsizetype n, qint64 &out) {
    const bool minus = n > 0 && t[0] == Char('-');
    const qsizetype from = minus ? 1 : 0;
    if (n == from || n - from > 18)
        return false;
    qint64 v = 0;
    for (qsizetype i = from; i < n; ++i) {
        const auto ch = t[i];
        if (ch < Char('0') || ch > Char('9'))
            return false;
        v = v * 10 + (ch - Char('0'));
    }
    out = minus ? -v : v;
    return true;
}
inline bool plainInteger(QStringView t, qint64 &out) {
    return plainInteger(t.utf16(), t.size(), out);
}
inline bool plainInteger(Utf8 t, qint64 &out) {
    return plainInteger(t.data(), qsizetype(t.size()), out);
}

// The text without the white space of ASCII at its ends. Where what is left begins and ends with
// ASCII, it is what trimmed() leaves of the text.
inline Utf8 asciiTrimmed(Utf8 t) {
    const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!t.empty() && space(t.front()))
        t.remove_prefix(1);
    while (!t.empty() && space(t.back()))
        t.remove_suffix(1);
    return t;
}

// A sender's number as its text reads (0 when it is none).
qint64 senderNumber(QStringView text);
qint64 senderNumber(Utf8 text);
// A whole number as the trimmed text's toLongLong() reads it; none when it is no number.
std::optional<qint64> wholeNumber(Utf8 text);

// A date "yyyy.mm.dd", a date-time "yyyy.mm.ddhh-nn-ss" or a time "hh-nn-ss" (on the empty
// date) of a received record; invalid for anything else.
QDateTime recordDateTime(QStringView t);

// The dates of the record masks already read during a call: a local date-time costs a look at
// the time zone each time it is made, and the rows of a session mostly share their dates.
class Dates {
public:
    using Read = std::pair<const std::string, QDateTime>;
    // The date of the text; last is the one its caller read last (a column's dates mostly
    // repeat), null at first, looked at before the map.
    const QDateTime &of(Utf8 text, const Read *&last) {
        if (last && last->first == text)
            return last->second;
        auto it = read_.find(text);
        if (it == read_.end())
            it = read_.emplace(std::string(text), recordDateTime(fromUtf8(text))).first;
        last = &*it;
        return it->second;
    }

private:
    TextMap<QDateTime> read_;
};

} // namespace server::recv
