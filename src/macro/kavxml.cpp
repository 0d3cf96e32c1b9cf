// The XML form of macro values: KAV2XML writes an engine value (scalars, arrays, record views,
// query rows, property bags) as text, XML2KAV reads such a text back into an engine value.
#include "kavclasses.h"
#include "kavpaydoc.h"
#include "vclkav.h"

#include "core/core.h"
#include "db/dataset.h"
#include "documents/documents.h"
#include "exchange/exchange.h"

#include <QLocale>
#include <QXmlStreamReader>
#include <stdexcept>

using namespace vclkav;

namespace {

// Two recursive walks do the work, both started from the built-ins at the end. The writer turns a
// value into nested text and hands objects to a chain of class checks, whose arrays, rows and
// properties come back to the same writer. The reader first parses the text into a tree of nodes
// and then builds values from it, descending for arrays and structs. Both leave failure messages
// in one shared variable, valid only right after a false result; malformed structure and bad
// numbers in the reader are thrown instead. The built-ins turn both kinds of failure into text in
// argument 1.
const QString Namespace = QStringLiteral("urn:tarvoltine:kav-value");

// The message of the last failure of the writer or the reader.
QString XmlConvError;

// Returns false so that a caller can set the message and leave in one statement. A later call
// replaces the message, so an outer level that wants to keep the inner text must build it into its
// own, as the array and struct readers do.
bool fail(const QString &message) {
    XmlConvError = message;
    return false;
}

// A null string pointer counts as an empty string.
QString scriptText(const char *s) {
    return AnsiToText(ScriptToAnsi(QByteArray(s ? s : "")));
}

// General format with up to 15 significant digits and the locale's decimal separator; an
// exponent is "E", a minus sign only when negative and no leading zeros (1E20, 1,5E-7).
QString doubleText(double d) {
    QLocale locale = QLocale::system();
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    QString text = locale.toString(d, 'G', 15);
    const qsizetype e = text.indexOf(QLatin1Char('E'));
    if (e < 0)
        return text;
    qsizetype digits = e + 1;
    QString exponent;
    if (digits < text.size() && (text[digits] == u'+' || text[digits] == u'-')) {
        if (text[digits] == u'-')
            exponent += QLatin1Char('-');
        ++digits;
    }
    // Stops before the last character, so an exponent keeps at least one digit.
    while (digits + 1 < text.size() && text[digits] == u'0')
        ++digits;
    return text.left(e + 1) + exponent + text.mid(digits);
}

// The year sits above bit 16, the month in bits 8 to 15 and the day in the low byte: 0x07E8030F
// gives "2024-03-15Z".
QString dateText(KavPackedDate d) {
    return QString::asprintf("%04d-%02d-%02dZ", int(d >> 16), int((d >> 8) & 0xFF), int(d & 0xFF));
}

// Hour, minute and second take the three upper bytes, so 0x0A1E0500 gives "10:30:05Z". The low
// byte is not written, and a fraction held there is lost in the XML.
QString timeText(KavPackedTime t) {
    return QString::asprintf("%02d:%02d:%02dZ", int(t >> 24), int((t >> 16) & 0xFF),
                             int((t >> 8) & 0xFF));
}

// Declared ahead because the object writers below call it for their elements while it calls them
// for objects.
bool WriteValueXml(QString &out, const KavValue *v);

// The fields of a record view as members; false with the message set.
bool writeFields(QString &members, TKavOraDsRec *view, const QString &className) {
    const int n = view->FieldCount();
    for (int i = 0; i < n; ++i) {
        KavValue value;
        kav().ValueMake(&value);
        // Fields are read by zero-based index, and that same index appears in the error text.
        if (!view->GetFieldValue(i, &value)) {
            kav().ValueClear(&value);
            return fail(QStringLiteral("Не найдено поле № %1 в датасете объекта класса %2")
                            .arg(i)
                            .arg(className));
        }
        QString item;
        const bool ok = WriteValueXml(item, &value);
        // Cleared before the result is tested, so that a failed field releases its value too.
        kav().ValueClear(&value);
        if (!ok)
            return fail(QStringLiteral("Ошибка при разборе Record'а"));
        members += XmlWrap(QStringLiteral("member"),
                           XmlWrap(QStringLiteral("name"), view->FieldName(i)) + item);
    }
    return true;
}

// True means the object can be used; false means the message is set. A failed cast is reported
// before a null instance, since the instance says nothing without a successful cast.
bool castFailure(void *instance, bool cast, const QString &className) {
    if (!cast)
        return fail(
            QStringLiteral("Полученный из макрофункции объект не является объектом класса ") +
            className);
    if (!instance)
        return fail(QStringLiteral("Полученный из макрофункции объект не был создан при помощи "
                                   "универсального поставщика объектов "));
    return true;
}

// Properties of an object that describes itself, as members.
bool writeDescribed(QString &members, KavObject *obj, const QString &className) {
    KavDescSummary summary{};
    // Describe and GetPropByName answer 0 for success, unlike the bool functions around them.
    if (obj->table->Describe(obj, KAV_DESCRIBE_SUMMARY, &summary) != 0)
        return fail(QStringLiteral("Возвращаемоый макрофункцией тип '19' не поддерживается."));
    for (int32_t i = 0; i < summary.propertyCount; ++i) {
        KavDescMember m{};
        m.number = i;
        // A property that cannot be described or has no name is left out, and the rest are still
        // written. One that is described but cannot be read or written fails the whole object.
        if (obj->table->Describe(obj, KAV_DESCRIBE_PROPERTY, &m) != 0 || !m.name)
            continue;
        KavValue value;
        kav().ValueMake(&value);
        int32_t id = -1;
        QString item;
        bool ok =
            obj->table->GetPropByName(obj, m.name, &value, &id) == 0 && WriteValueXml(item, &value);
        kav().ValueClear(&value);
        if (!ok)
            return fail(QStringLiteral("Ошибка при разборе возвращенного из макрофункции класса") +
                        className);
        members += XmlWrap(QStringLiteral("member"),
                           XmlWrap(QStringLiteral("name"), AnsiToText(QByteArray(m.name))) + item);
    }
    return true;
}

// Picks the form by class: exact names first, in upper case so that letter case does not matter,
// then the provider checks, and self-description last. The order matters for an object that would
// pass several checks. Output is assigned only on success; a failure leaves it alone.
bool writeObject(QString &out, KavObject *obj) {
    if (!obj || !obj->table || !obj->table->TypeName)
        return fail(QStringLiteral("Возвращаемоый макрофункцией тип '19' не поддерживается."));
    const QString cls = QString::fromLatin1(obj->table->TypeName(obj)).toUpper();
    QString element, content;
    if (cls == u"TKAVXMLSTR") {
        void *instance = nullptr;
        const bool cast = kav().KavUniCast("TKavXmlStr", obj, &instance);
        if (!castFailure(instance, cast, cls))
            return false;
        // This text goes out as it is, without escaping and without a value element around it, and
        // so bypasses the common wrapping at the end.
        out = AnsiToText(ScriptToAnsi(KavXmlStrText(instance)));
        return true;
    }
    if (cls == u"TARRAY") {
        QString items;
        const int32_t n = kav().KavTArraySize(obj);
        for (int32_t i = 0; i < n; ++i) {
            QString item;
            // One element that cannot be written fails the whole array, and the general message
            // here replaces the more exact one of the element.
            if (!WriteValueXml(item, kav().KavTArrayGet(obj, i)))
                return fail(
                    QStringLiteral("Ошибка при разборе возвращенного из макрофункции массива"));
            items += item;
        }
        element = QStringLiteral("array");
        content = XmlWrap(QStringLiteral("data"), items);
    } else if (cls == u"TKAVORAQUERY") {
        void *instance = nullptr;
        const bool cast = kav().KavUniCast("TKavOraQuery", obj, &instance);
        if (!castFailure(instance, cast, cls))
            return false;
        TKavOraDsRec *view = KavQueryView(instance);
        QString rows;
        // Starts at the query's current row and does not rewind, so rows already passed are
        // missing from the XML and the macro's query stands at its end afterwards. A missing view
        // gives an array with no rows.
        while (view && !KavQueryEof(instance)) {
            QString members;
            if (!writeFields(members, view, cls))
                return false;
            rows += XmlWrap(QStringLiteral("value"), XmlWrap(QStringLiteral("struct"), members));
            KavQueryNext(instance);
        }
        element = QStringLiteral("array");
        content = XmlWrap(QStringLiteral("data"), rows);
    } else if (TKavOraDsRec *view = KavProviderOf<TKavOraDsRec>(obj, "TKavOraDsRec")) {
        // Writes the current record only, as one struct, and does not move the view.
        if (!writeFields(content, view, cls))
            return false;
        element = QStringLiteral("struct");
    } else if (TKAVDynamicBean *bean = KavProviderOf<TKAVDynamicBean>(obj, "TDynamicBean")) {
        for (int i = 0; i < bean->count(); ++i) {
            QString item;
            if (!WriteValueXml(item, bean->value(i)))
                return fail(
                    QStringLiteral("Ошибка при разборе возвращенного из макрофункции класса") +
                    cls);
            content += XmlWrap(QStringLiteral("member"),
                               XmlWrap(QStringLiteral("name"), AnsiToText(bean->name(i))) + item);
        }
        element = QStringLiteral("struct");
    } else if (TKavPayDoc *document = TKavPayDoc::Of(obj)) {
        if (!document->GetDoc() || !document->GetDoc()->DataSet)
            return fail(QStringLiteral("Возвращаемоый макрофункцией тип '19' не поддерживается."));
        // A temporary view lets the document's data set go through the same field writer as a
        // record. It is released before the result is checked, so both outcomes give it up.
        auto *view = new TKavOraDsRec;
        view->AttachDataSet(document->GetDoc()->DataSet.get());
        const bool ok = writeFields(content, view, cls);
        view->Release();
        if (!ok)
            return false;
        element = QStringLiteral("struct");
    } else if (obj->table->Describe) {
        // Last resort for classes none of the checks above recognised but which can list their own
        // properties.
        if (!writeDescribed(content, obj, cls))
            return false;
        element = QStringLiteral("struct");
    } else {
        return fail(QStringLiteral("Возвращаемоый макрофункцией тип '19' не поддерживается."));
    }
    out = XmlWrap(QStringLiteral("value"), XmlWrap(element, content));
    return true;
}

// A null pointer is a failure, while an undefined or NULL value is valid and becomes a NULL
// element. After reading back, those two kinds can no longer be told apart.
bool WriteValueXml(QString &out, const KavValue *v) {
    if (!v)
        return fail(QStringLiteral("Возвращаемоый макрофункцией тип '0' не поддерживается."));
    QString element, content;
    switch (v->type) {
    case KAV_UNDEFINED:
    case KAV_NULL:
        element = QStringLiteral("NULL");
        break;
    case KAV_INTEGER:
        element = QStringLiteral("integer");
        content = QString::number(v->u.i);
        break;
    case KAV_BOOL:
        element = QStringLiteral("boolean");
        content = v->u.b ? QStringLiteral("true") : QStringLiteral("false");
        break;
    case KAV_STRING:
        element = QStringLiteral("string");
        content = XmlEscape(scriptText(v->u.s));
        break;
    case KAV_DOUBLE:
        element = QStringLiteral("double");
        content = doubleText(v->u.d);
        break;
    case KAV_MONEY:
        element = QStringLiteral("money");
        content = QString::fromLatin1(KavValueText(v));
        break;
    case KAV_DATE:
        element = QStringLiteral("date");
        content = dateText(v->u.date);
        break;
    case KAV_TIME:
        element = QStringLiteral("time");
        content = timeText(v->u.time);
        break;
    case KAV_TIMESTAMP:
        element = QStringLiteral("timestamp");
        content = dateText(v->u.ts.date);
        // Drops the date's closing Z so that the time's own Z ends the whole text: "2024-03-15Z"
        // and "10:30:05Z" join to "2024-03-15T10:30:05Z".
        content.chop(1);
        content += QLatin1Char('T') + timeText(v->u.ts.time);
        break;
    case KAV_STRUCTURE:
    case KAV_RECORD:
        element = QStringLiteral("string");
        content = QStringLiteral("Разбор структуры не реализован");
        break;
    case KAV_OBJECT:
        // Returns directly because the object writer adds the value element itself; falling
        // through would wrap it twice.
        return writeObject(out, v->u.obj);
    default:
        return fail(
            QStringLiteral("Возвращаемоый макрофункцией тип '%1' не поддерживается.").arg(v->type));
    }
    out = XmlWrap(QStringLiteral("value"), XmlWrap(element, content));
    return true;
}

// ---------------------------------------------------------------------------------------
// Reading: a small tree of the parsed text that keeps white-space text nodes.

struct Node {
    // False marks a text node, and also the document node at the root of the tree.
    bool element = false;
    QString name;
    QString ns;
    QString text; // of a text node
    QList<Node> children;

    // Joins the pieces in document order, so text that a comment or nested elements split into
    // several nodes reads as one string.
    QString allText() const {
        if (!element)
            return text;
        QString t;
        for (const Node &c : children)
            t += c.allText();
        return t;
    }
    // May return a white-space text node. Where a caller needs an element here, a line break
    // between the tags, as in a value element whose integer starts on the next line, counts as bad
    // structure.
    const Node *firstChild() const { return children.isEmpty() ? nullptr : &children.first(); }
    // Skips text nodes and compares the namespace as well as the name, so a child of the right
    // name from another namespace is not found.
    const Node *child(const QString &n) const {
        for (const Node &c : children)
            if (c.element && c.name == n && c.ns == Namespace)
                return &c;
        return nullptr;
    }
};

// Throws where other failures return false, so callers holding an array, a bean or a scratch value
// must release them in a catch block.
[[noreturn]] void badStructure() {
    throw std::runtime_error("Неверная структура XML");
}

// Surrounding blanks are allowed and leading zeros are read as decimal, so "08" is 8. Empty text
// throws, which is how a date that is cut short gets rejected.
int number(const QString &text) {
    bool ok = false;
    const int n = text.trimmed().toInt(&ok);
    if (!ok)
        throw std::runtime_error(
            QStringLiteral("'%1' не является целым числом").arg(text).toStdString());
    return n;
}

bool ReadValueXml(const Node *node, KavValue *target);

// Expects the data element as the very first child, and takes the first child of each item without
// checking the item's own name. These checks on data come before the array is created, so nothing
// needs releasing there.
bool readArray(const Node &node, KavValue *target) {
    const Node *data = node.firstChild();
    if (!data || !data->element)
        badStructure();
    KavObject *array = kav().KavTArrayCreate(int32_t(data->children.size()), 5);
    if (!array)
        return fail(QStringLiteral("Ошибка при создании KAV массива."));
    KavValue scratch;
    kav().ValueMake(&scratch);
    try {
        for (qsizetype i = 0; i < data->children.size(); ++i) {
            const Node &item = data->children[i];
            if (!item.element)
                badStructure();
            if (!ReadValueXml(item.firstChild(), &scratch)) {
                kav().ValueClear(&scratch);
                array->table->Release(array);
                // The inner message is appended before it is overwritten, so nested failures read
                // from the outside in, down to the unsupported type.
                return fail(QStringLiteral("Ошибка при заполнении KAV массива: ") + XmlConvError);
            }
            kav().KavTArrayPut(array, int32_t(i), &scratch);
            // Needed between items: a NULL element sets nothing, so without clearing it would take
            // over the previous item's value.
            kav().ValueClear(&scratch);
        }
    } catch (...) {
        kav().ValueClear(&scratch);
        array->table->Release(array);
        throw;
    }
    kav().ValueSet(target, KAV_OBJECT, array);
    return true;
}

// Text between members is rejected, but inside a member it is passed over and name and value may
// come in either order, because they are looked up by name.
bool readStruct(const Node &node, KavValue *target) {
    auto *bean = new TKAVDynamicBean;
    KavValue scratch;
    kav().ValueMake(&scratch);
    try {
        for (const Node &member : node.children) {
            if (!member.element)
                badStructure();
            const Node *name = member.child(QStringLiteral("name"));
            const Node *value = member.child(QStringLiteral("value"));
            if (!name || !value)
                badStructure();
            if (!ReadValueXml(value->firstChild(), &scratch)) {
                kav().ValueClear(&scratch);
                bean->Release();
                return fail(QStringLiteral("Ошибка при заполнении KAV структуры: ") + XmlConvError);
            }
            bean->SetPropValue(TextToAnsi(name->allText()), &scratch);
            // As with arrays, keeps a NULL member from inheriting the value of the member before
            // it.
            kav().ValueClear(&scratch);
        }
    } catch (...) {
        kav().ValueClear(&scratch);
        bean->Release();
        throw;
    }
    kav().ValueSet(target, KAV_OBJECT, bean->object());
    return true;
}

// Expects the typed element inside a value element, not the value element itself. Type names are
// case-sensitive. An unknown type returns false with a message, while a missing element or a bad
// number throws.
bool ReadValueXml(const Node *node, KavValue *target) {
    if (!node || !node->element)
        badStructure();
    const QString &name = node->name;
    // Both forms pass through the ANSI code page, so characters it lacks are already lost before
    // any type is examined.
    const QByteArray text = TextToAnsi(node->allText());
    const QString wide = AnsiToText(text);
    // Leaves the target untouched, so the caller must pass a freshly made or cleared value.
    if (name == u"NULL")
        return true;
    if (name == u"integer") {
        const int32_t i = number(wide);
        kav().ValueSet(target, KAV_INTEGER, &i);
    } else if (name == u"boolean") {
        // Only the word true, in any letter case and without blanks around it, gives 1. Other
        // text, "1" included, gives 0 without an error.
        const uint8_t b = wide.toUpper() == u"TRUE" ? 1 : 0;
        kav().ValueSet(target, KAV_BOOL, &b);
    } else if (name == u"string") {
        QByteArray s = text;
        // Pairs are reduced first so that the second step cannot double the carriage return:
        // "a\r\nb\nc" ends as "a\r\nb\r\nc".
        s.replace("\r\n", "\n");
        s.replace("\n", "\r\n");
        kav().ValueSet(target, KAV_STRING, AnsiToScript(s).constData());
    } else if (name == u"char") {
        kav().ValueSet(target, KAV_STRING, AnsiToScript(text).constData());
    } else if (name == u"double") {
        QString t = wide.trimmed();
        // Accepts both separators, since the writer uses the one of its locale: "1,5" and "1.5"
        // both give 1.5. Grouped digits fail, because "1,234.5" would then hold two points.
        t.replace(QLatin1Char(','), QLatin1Char('.'));
        bool ok = false;
        const double d = QLocale::c().toDouble(t, &ok);
        if (!ok)
            throw std::runtime_error(
                QStringLiteral("'%1' не является числом").arg(wide).toStdString());
        kav().ValueSet(target, KAV_DOUBLE, &d);
    } else if (name == u"date" || name == u"timestamp") {
        // Reads fixed positions, so the text must start with the year without blanks before it;
        // separators and the closing Z are not looked at. "2024-03-15Z" gives 2024, 3 and 15,
        // packed as 0x07E8030F.
        const KavPackedDate d = KavPackedDate(number(wide.mid(0, 4))) << 16 |
                                KavPackedDate(number(wide.mid(5, 2))) << 8 |
                                KavPackedDate(number(wide.mid(8, 2)));
        if (name == u"date") {
            kav().ValueSet(target, KAV_DATE, &d);
        } else {
            // The time part starts at position 11, after the ten characters of the date and the T.
            // The low byte stays 0.
            const KavTimestamp ts{d, KavPackedTime(number(wide.mid(11, 2))) << 24 |
                                         KavPackedTime(number(wide.mid(14, 2))) << 16 |
                                         KavPackedTime(number(wide.mid(17, 2))) << 8};
            kav().ValueSet(target, KAV_TIMESTAMP, &ts);
        }
    } else if (name == u"time") {
        const KavPackedTime t = KavPackedTime(number(wide.mid(0, 2))) << 24 |
                                KavPackedTime(number(wide.mid(3, 2))) << 16 |
                                KavPackedTime(number(wide.mid(6, 2))) << 8;
        kav().ValueSet(target, KAV_TIME, &t);
    } else if (name == u"row") {
        // Unlike a string, this keeps the ANSI bytes: no recoding for the script and no change of
        // line ends.
        kav().ValueSet(target, KAV_STRING, text.constData());
    } else if (name == u"money") {
        // Set as a string first, then the engine converts the value in place to money.
        kav().ValueSet(target, KAV_STRING, text.constData());
        kav().CnvType(target, KAV_MONEY);
    } else if (name == u"array") {
        return readArray(*node, target);
    } else if (name == u"struct") {
        return readStruct(*node, target);
    } else {
        return fail(QStringLiteral("Тип '%1' не поддерживается.").arg(name));
    }
    return true;
}

// Parses the text into the document node; the error text of the offending line otherwise.
bool parse(const QString &text, Node &document, QString &error) {
    // The stack holds pointers into the children lists. They stay valid because a list grows only
    // while its owner is on top, when no pointer to one of its children remains on the stack.
    QXmlStreamReader reader(text);
    QList<Node *> stack{&document};
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            Node n;
            n.element = true;
            n.name = reader.name().toString();
            n.ns = reader.namespaceUri().toString();
            stack.last()->children.append(n);
            stack.append(&stack.last()->children.last());
            break;
        }
        case QXmlStreamReader::EndElement:
            stack.removeLast();
            break;
        case QXmlStreamReader::Characters:
            // Text outside the root element is dropped, as only the document node is on the stack
            // there.
            if (stack.size() > 1) {
                Node n;
                n.text = reader.text().toString();
                stack.last()->children.append(n);
            }
            break;
        default:
            break;
        }
    }
    if (reader.hasError()) {
        const QStringList lines = text.split(QLatin1Char('\n'));
        const qint64 line = reader.lineNumber();
        // The reader counts lines from 1 and the list from 0. The text searched is the one with
        // the inserted namespace, so an error in the first line shows that attribute too.
        error = line >= 1 && line <= lines.size() ? lines[line - 1] : reader.errorString();
        return false;
    }
    return true;
}

// Argument 1 is written only on failure, and the result is then an empty string. A macro that
// reuses its error variable must empty it before the call.
void KavKAV2XML() {
    QString text;
    try {
        if (!WriteValueXml(text, arg(0))) {
            text.clear();
            setString(1, AnsiToScript(TextToAnsi(XmlConvError)));
        }
    } catch (const std::exception &e) {
        text.clear();
        setString(1, AnsiToScript(ErrorBytes(e)));
    }
    returnString(AnsiToScript(TextToAnsi(text)));
}

void KavXML2KAV() {
    KavValue result;
    kav().ValueMake(&result);
    auto setError = [](const QString &message) { setString(1, AnsiToScript(TextToAnsi(message))); };
    if (!isString(0)) {
        setError(QStringLiteral("Неверный тип параметра 3"));
        kav().ReturnVal(KAV_UNDEFINED, nullptr);
        return;
    }
    try {
        QString text = AnsiToText(ScriptToAnsi(bytesOf(0)));
        // Position 6 is right after "<value", so the default namespace lands in the root tag and
        // its descendants inherit it. The text must therefore begin with that tag, with no blank
        // or XML declaration before it. The minimum keeps the insertion inside a shorter text.
        text.insert(qMin<qsizetype>(6, text.size()),
                    QStringLiteral(" xmlns=\"") + Namespace + QLatin1Char('"'));
        Node document;
        QString parseError;
        const Node *root = nullptr;
        if (!parse(text, document, parseError)) {
            setError(QStringLiteral("Ошибка разбора XML: ") + parseError);
        } else if (!(root = document.child(QStringLiteral("value")))) {
            setError(QStringLiteral("Не найден узел value, для пространства xmlns:n=\"") +
                     Namespace + QLatin1Char('"'));
        } else if (!ReadValueXml(root->firstChild(), &result)) {
            setError(XmlConvError);
        }
    } catch (const std::exception &e) {
        // A throw skips the normal path, so the result is cleared here before it is returned along
        // with the message.
        kav().ValueClear(&result);
        setError(QString::fromUtf8(e.what()));
    }
    // Reached after success and after failure alike. The result must be handed to the engine
    // before it is cleared.
    kav().ReturnVal2(&result);
    kav().ValueClear(&result);
}

} // namespace

// KAV2XML gives a string even when it fails. The kind of XML2KAV's result depends on the element
// read, from integer to object, and it is registered as undefined.
void RegisterXmlBuiltins() {
    addProc(KAV_STRING, "KAV2XML", KavKAV2XML);
    addProc(KAV_UNDEFINED, "XML2KAV", KavXML2KAV);
}
