// The XML text helpers with which received records and macro values are written.
#include "exchange.h"

#include <algorithm>
#include <cstring>

namespace {

bool special(QChar c) {
    return c == u'"' || c == u'&' || c == u'<' || c == u'>' || c == u'/';
}

} // namespace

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
