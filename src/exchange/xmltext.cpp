// The XML text helpers with which received records and macro values are written.
#include "exchange.h"

#include <algorithm>

QString XmlEscape(const QString &text) {
    const auto special = [](QChar c) {
        return c == u'"' || c == u'&' || c == u'<' || c == u'>' || c == u'/';
    };
    if (std::none_of(text.cbegin(), text.cend(), special))
        return text;
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'"':
        case u'&':
        case u'<':
        case u'>':
        case u'/':
            out += QLatin1String("&#") + QString::number(c.unicode()) + u';';
            break;
        default:
            out += c;
        }
    }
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
