// The slow path of the receive for odd input, in one place: records the plain form of the byte
// parser does not take, read by the full XML reader; numbers that are no plain digits; dates with
// white space beyond ASCII at their ends.
#include "recvcopy.h"

#include "db/amountroom.h"
#include "db/dictionary.h"

#include <QXmlStreamReader>

namespace server::recv {

bool parseFullXml(Utf8 t, XTree &tree) {
    const QString text = fromUtf8(t);
    qsizetype elements = 0;
    for (QXmlStreamReader r(text); !r.atEnd();)
        elements += r.readNext() == QXmlStreamReader::StartElement;
    tree.nodes_.reserve(size_t(elements));
    QXmlStreamReader r(text);
    struct Open {
        XNode *node, *last;
    };
    QList<Open> open;
    bool done = false;
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement()) {
            if (done)
                return false;
            XNode *none = nullptr;
            const Utf8 name = tree.hold(r.name().toUtf8());
            XNode *node = open.isEmpty() ? tree.add(nullptr, none, name)
                                         : tree.add(open.last().node, open.last().last, name);
            if (!node)
                return false;
            open.append({node, nullptr});
        } else if (r.isCharacters()) {
            if (!open.isEmpty())
                tree.addText(*open.last().node, tree.hold(r.text().toUtf8()));
        } else if (r.isEndElement()) {
            open.removeLast();
            done = open.isEmpty();
        }
    }
    return done && !r.hasError();
}

Utf8 unicodeTrimmed(Utf8 text, QByteArray &copy) {
    const Utf8 t = asciiTrimmed(text);
    if (t.empty() || (uchar(t.front()) < 0x80 && uchar(t.back()) < 0x80))
        return t;
    copy = fromUtf8(text).trimmed().toUtf8();
    return Utf8(copy.constData(), size_t(copy.size()));
}

db::RowValue oddNumber(const db::ColumnInfo &c, Utf8 text, bool hundredths) {
    using db::RowValue;
    const QString all = fromUtf8(text);
    const QStringView t = QStringView(all).trimmed();
    if (t.isEmpty())
        return RowValue::null();
    bool ok = false;
    const double v = t.toDouble(&ok);
    if (!ok)
        throw Refused{QStringLiteral("недопустимое число '%1' для %2").arg(t, c.name)};
    if (hundredths) {
        if (const QString r = db::tooLargeHundredths(c.name, v); !r.isEmpty())
            throw Refused{r};
        return RowValue::of(v / 100.0);
    }
    if (c.scale == 0 && !t.contains(u'.'))
        return RowValue::of(qint64(v));
    return RowValue::of(v);
}

} // namespace server::recv
