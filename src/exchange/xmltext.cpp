// The XML text helpers with which received records and macro values are written.
#include "exchange.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// The characters written as references: " & < > / and the control characters but tab, line feed
// and carriage return, which an XML text cannot hold as they are.
constexpr std::array<bool, 64> Special = [] {
    std::array<bool, 64> a{};
    for (int c = 0; c < 0x20; ++c)
        a[c] = c != '\t' && c != '\n' && c != '\r';
    for (char c : {'"', '&', '<', '>', '/'})
        a[size_t(c)] = true;
    return a;
}();

bool special(QChar c) {
    return c.unicode() < Special.size() && Special[c.unicode()];
}

// The character of the reference that starts at text[at] ('&'), its end past ';' in end; 0 when
// it is none this system writes or takes.
char32_t reference(QStringView text, qsizetype at, qsizetype &end) {
    const qsizetype semicolon = text.indexOf(u';', at);
    if (semicolon < 0 || semicolon - at > 10)
        return 0;
    end = semicolon + 1;
    const QStringView name = text.sliced(at + 1, semicolon - at - 1);
    if (name.startsWith(u'#')) {
        const bool hex = name.size() > 1 && name[1] == u'x';
        const QStringView digits = name.sliced(hex ? 2 : 1);
        if (digits.isEmpty() || digits.startsWith(u'+') || digits.startsWith(u'-'))
            return 0;
        bool ok = false;
        const uint code = digits.toUInt(&ok, hex ? 16 : 10);
        return ok && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF) ? char32_t(code) : 0;
    }
    static const std::pair<QStringView, char32_t> named[] = {
        {u"lt", U'<'}, {u"gt", U'>'}, {u"amp", U'&'}, {u"quot", U'"'}, {u"apos", U'\''}};
    for (const auto &[n, c] : named)
        if (name == n)
            return c;
    return 0;
}

} // namespace

bool XmlAppendContent(QString &out, QStringView text) {
    out.reserve(out.size() + text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'&') {
            qsizetype end = 0;
            const char32_t code = reference(text, i, end);
            if (code == 0)
                return false;
            if (QChar::requiresSurrogates(code))
                out.append(QChar(QChar::highSurrogate(code)))
                    .append(QChar(QChar::lowSurrogate(code)));
            else
                out.append(QChar(char16_t(code)));
            i = end - 1;
        } else if (c == u'\r') {
            // An end of line is a line feed, as an XML reader takes it.
            if (i + 1 == text.size() || text[i + 1] != u'\n')
                out.append(u'\n');
        } else if (c == u'<') {
            return false;
        } else {
            out.append(c);
        }
    }
    return true;
}

char16_t *XmlAppendRoom(QString &out, qsizetype n) {
    // While out is its own and has the room (and one more unit for the closing zero), it grows
    // without a call into Qt.
    QString::DataPointer &d = out.data_ptr();
    if (Q_UNLIKELY(d.needsDetach() || d.freeSpaceAtEnd() <= n)) {
        out.resize(out.size() + n);
        return reinterpret_cast<char16_t *>(out.data()) + out.size() - n;
    }
    char16_t *room = d.data() + d.size;
    d.size += n;
    room[n] = u'\0';
    return room;
}

bool XmlNeedsEscape(QStringView text) {
    return std::any_of(text.cbegin(), text.cend(), special);
}

void XmlAppendEscaped(QString &out, QStringView text) {
    const auto first = std::find_if(text.cbegin(), text.cend(), special);
    if (first == text.cend()) {
        out += text;
        return;
    }
    out += text.first(first - text.cbegin());
    for (auto it = first; it != text.cend(); ++it) {
        if (special(*it)) {
            out += QLatin1String("&#");
            out += QString::number(it->unicode());
            out += u';';
        } else {
            out += *it;
        }
    }
}

void XmlAppendElement(QString &out, QStringView name, QStringView value) {
    if (value.isEmpty())
        return;
    const QStringView open(u"<", 1), close(u">", 1), end(u"</", 2);
    if (!XmlNeedsEscape(value))
        return XmlAppendParts(out, open, name, close, value, end, name, close);
    XmlAppendParts(out, open, name, close);
    XmlAppendEscaped(out, value);
    XmlAppendParts(out, end, name, close);
}

QString XmlEscape(const QString &text) {
    if (!XmlNeedsEscape(text))
        return text;
    QString out;
    out.reserve(text.size() + 8);
    XmlAppendEscaped(out, text);
    return out;
}

QString XmlElement(const QString &name, const QString &value) {
    if (value.isEmpty())
        return {};
    return XmlWrap(name, XmlEscape(value));
}

QString XmlWrap(const QString &name, const QString &inner) {
    QString out;
    out.reserve(2 * name.size() + inner.size() + 5);
    out += u'<';
    out += name;
    out += u'>';
    out += inner;
    out += QLatin1String("</");
    out += name;
    out += u'>';
    return out;
}

QString XmlInsertBeforeClose(const QString &xml, const QString &name, const QString &inner) {
    const qsizetype at = xml.indexOf(QLatin1String("</") + name + u'>');
    if (at < 0)
        return xml;
    QString out = xml;
    return out.insert(at, inner);
}

bool XmlHasElement(const QString &xml, const QString &name) {
    return xml.contains(QLatin1String("</") + name + u'>');
}
