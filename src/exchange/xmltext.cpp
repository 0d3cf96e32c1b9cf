// The XML text helpers with which received records and macro values are written.
#include "exchange.h"

#include <algorithm>

namespace {

bool special(QChar c) {
    return c == u'"' || c == u'&' || c == u'<' || c == u'>' || c == u'/';
}

} // namespace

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

void XmlAppendParts(QString &out, std::initializer_list<QStringView> parts) {
    qsizetype size = 0;
    for (QStringView p : parts)
        size += p.size();
    const qsizetype at = out.size();
    out.resize(at + size);
    char16_t *to = reinterpret_cast<char16_t *>(out.data()) + at;
    for (QStringView p : parts) {
        std::copy(p.utf16(), p.utf16() + p.size(), to);
        to += p.size();
    }
}

void XmlAppendElement(QString &out, QStringView name, QStringView value) {
    if (value.isEmpty())
        return;
    if (std::none_of(value.cbegin(), value.cend(), special))
        return XmlAppendParts(out, {u"<", name, u">", value, u"</", name, u">"});
    XmlAppendParts(out, {u"<", name, u">"});
    XmlAppendEscaped(out, value);
    XmlAppendParts(out, {u"</", name, u">"});
}

QString XmlEscape(const QString &text) {
    if (std::none_of(text.cbegin(), text.cend(), special))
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
