// The XML text helpers with which received records and macro values are written.
#include "exchange.h"

QString XmlEscape(const QString &text) {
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
    return u'<' + name + u'>' + inner + QLatin1String("</") + name + u'>';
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
