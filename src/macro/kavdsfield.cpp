// The field object TKavDsField over a detached value, and the conversions between engine values
// and Variants that the query, record view and field objects share.
#include "kavclasses.h"
#include "vclkav.h"

#include "core/core.h"
#include "db/query.h"

#include <QDateTime>
#include <QVarLengthArray>
#include <cstddef>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

QVariant KavValueToVariant(const KavValue *v) {
    if (!v)
        return {};
    switch (v->type) {
    case KAV_INTEGER:
        return QVariant(int(v->u.i));
    case KAV_DOUBLE:
        return QVariant(v->u.d);
    case KAV_STRING:
        return QVariant(AnsiToText(OemToAnsi(QByteArray(v->u.s ? v->u.s : ""))));
    case KAV_BOOL:
        return QVariant(int(v->u.b));
    case KAV_DATE:
        return QVariant(QDateTime(PackedToDate(v->u.date), QTime(0, 0)));
    case KAV_TIME:
        return QVariant(PackedToTime(v->u.time));
    case KAV_TIMESTAMP:
        return QVariant(QDateTime(PackedToDate(v->u.ts.date), PackedToTime(v->u.ts.time)));
    default:
        return {};
    }
}

int KavTypeToOracleType(const KavValue *v) {
    const int type = v ? int(v->type) : int(KAV_UNDEFINED);
    switch (type) {
    case KAV_INTEGER:
    case KAV_BOOL:
        return 3;
    case KAV_DOUBLE:
        return 4;
    case KAV_STRING:
        return 5;
    case KAV_DATE:
    case KAV_TIME:
    case KAV_TIMESTAMP:
        return 12;
    default:
        throw std::runtime_error(QStringLiteral("Переменная KAV имеет не поддерживаемый тип - %1")
                                     .arg(type)
                                     .toStdString());
    }
}

void KavVariantToValue(const QVariant &v, KavValue *out) {
    kav().ValueClear(out);
    if (!v.isValid() || v.isNull())
        return;
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::UInt: {
        const int32_t i = v.toInt();
        kav().ValueSet(out, KAV_INTEGER, &i);
        return;
    }
    case QMetaType::LongLong:
    case QMetaType::ULongLong: {
        const qint64 n = v.toLongLong();
        if (n >= INT32_MIN && n <= INT32_MAX) {
            const int32_t i = int32_t(n);
            kav().ValueSet(out, KAV_INTEGER, &i);
        } else {
            const double d = double(n);
            kav().ValueSet(out, KAV_DOUBLE, &d);
        }
        return;
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = v.toDouble();
        kav().ValueSet(out, KAV_DOUBLE, &d);
        return;
    }
    case QMetaType::QString:
        KavSetText(out, *static_cast<const QString *>(v.constData()));
        return;
    case QMetaType::QByteArray:
        KavSetText(out, v.toString());
        return;
    case QMetaType::QDate: {
        const KavPackedDate d = DateToPacked(v.toDate());
        kav().ValueSet(out, KAV_DATE, &d);
        return;
    }
    case QMetaType::QTime: {
        const KavPackedTime t = TimeToPacked(v.toTime());
        kav().ValueSet(out, KAV_TIME, &t);
        return;
    }
    case QMetaType::QDateTime: {
        const QDateTime dt = v.toDateTime();
        if (dt.time() == QTime(0, 0)) {
            const KavPackedDate d = DateToPacked(dt.date());
            kav().ValueSet(out, KAV_DATE, &d);
        } else {
            const KavTimestamp ts{DateToPacked(dt.date()), TimeToPacked(dt.time())};
            kav().ValueSet(out, KAV_TIMESTAMP, &ts);
        }
        return;
    }
    default:
        return;
    }
}

void KavSetText(KavValue *out, QStringView text) {
    QVarLengthArray<char, 256> bytes(text.size() + 1);
    bytes[WriteTextToOemThroughAnsi(text, bytes.data())] = '\0';
    kav().ValueSet(out, KAV_STRING, bytes.constData());
}

QByteArray KavValueText(const KavValue *v) {
    if (!v)
        return {};
    if (v->type == KAV_STRING)
        return QByteArray(v->u.s ? v->u.s : "");
    KavValue copy;
    kav().ValueMake(&copy);
    kav().ValueCopy(v, &copy);
    QByteArray text;
    if (kav().CnvType(&copy, KAV_STRING) && copy.type == KAV_STRING && copy.u.s)
        text = copy.u.s;
    else if (copy.type == KAV_STRING && copy.u.s)
        text = copy.u.s;
    kav().ValueClear(&copy);
    return text;
}

QByteArray ErrorBytes(const std::exception &e) {
    return TextToAnsi(QString::fromUtf8(e.what()));
}

namespace {

using namespace vclkav;

// The instance: a detached value as plain data, so that the engine copies it freely (a value
// class: a macro holds its field without a finalizer). A text, and every kind of value the
// field reads as a text, stands in the leading engine value, which the engine owns, and so does
// a whole number as AsInteger reads it (the engine answers AsString and AsInteger from it); the
// rest of the value in the numbers behind it, from which the Variant is made again for the
// getters.
enum class Kind : int32_t { Invalid, Null, Whole, Real, Bool, Date, Time, DateTime, Text };

struct TKavDsField {
    // Kind::Text: the text in the engine's code page; Kind::Whole of an int or a long long: the
    // number cut to 32 bits, as AsInteger answers it
    KavValue leading;
    int32_t dataType = 3; // what DataType answers
    Kind kind = Kind::Whole;
    int32_t typeId = QMetaType::Int; // the Variant's type
    int32_t offset = 0;              // DateTime: the offset from UTC in seconds
    qint64 whole = 0;                // Whole, Bool; Date, DateTime: the Julian day
    double real = 0;                 // Real
    int32_t msecs = -1;              // Time, DateTime: the time of day, -1 none
    int32_t spec = 0;                // DateTime: its Qt::TimeSpec
};
static_assert(std::is_trivially_copyable_v<TKavDsField> && offsetof(TKavDsField, leading) == 0);

TKavDsField *self(void *instance) {
    return static_cast<TKavDsField *>(instance);
}

// The Variant's type code as the field answers it (3 integer, 5 double, 7 date ...).
int variantTypeCode(const QVariant &v) {
    if (!v.isValid())
        return 0;
    if (v.isNull())
        return 1;
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::UInt:
        return 3;
    case QMetaType::LongLong:
    case QMetaType::ULongLong: {
        const qint64 n = v.toLongLong();
        return n >= INT32_MIN && n <= INT32_MAX ? 3 : 20;
    }
    case QMetaType::Float:
        return 4;
    case QMetaType::Double:
        return 5;
    case QMetaType::QDate:
    case QMetaType::QTime:
    case QMetaType::QDateTime:
        return 7;
    case QMetaType::Bool:
        return 11;
    default:
        return 8;
    }
}

// The field's leading value: a text lent from the buffer, of at most room bytes that write writes
// there.
template <class Write>
void lendText(TKavDsField *f, QByteArray &lend, qsizetype room, Write write) {
    if (lend.size() <= room)
        lend.resize(room + 1);
    char *bytes = lend.data();
    bytes[write(bytes)] = '\0';
    f->leading.type = KAV_STRING;
    f->leading.lent = 1;
    f->leading.u.s = bytes;
}

// The field's leading value: the text in the engine's code page, the engine's own or, with lend,
// lent from that buffer.
void setText(TKavDsField *f, QStringView text, QByteArray *lend) {
    if (!lend) {
        KavSetText(&f->leading, text);
        return;
    }
    lendText(f, *lend, text.size(),
             [text](char *bytes) { return WriteTextToOemThroughAnsi(text, bytes); });
}

// A whole number of an int or a long long (typeId) in a new field.
void setWholeField(TKavDsField *f, qint64 n) {
    f->kind = Kind::Whole;
    f->whole = n;
    f->dataType = n >= INT32_MIN && n <= INT32_MAX ? 3 : 20;
    // the leading value of a new field holds nothing yet: a whole number needs no engine call
    f->leading.type = KAV_INTEGER;
    f->leading.lent = 0;
    f->leading.u.i = int32_t(n);
}

void setTextField(TKavDsField *f, QStringView text, QByteArray *lend) {
    f->dataType = 8;
    f->kind = Kind::Text;
    setText(f, text, lend);
}

void setField(TKavDsField *f, const QVariant &v, QByteArray *lend = nullptr) {
    const int typeId = v.typeId();
    f->typeId = typeId;
    // whole numbers and texts, what rows mostly hold, without the general look at the Variant
    const bool common =
        typeId == QMetaType::Int || typeId == QMetaType::LongLong || typeId == QMetaType::QString;
    if (common && v.isNull()) {
        f->dataType = 1;
        f->kind = Kind::Null;
        return;
    }
    if (typeId == QMetaType::QString)
        return setTextField(f, *static_cast<const QString *>(v.constData()), lend);
    if (common)
        return setWholeField(f, typeId == QMetaType::Int
                                    ? *static_cast<const int *>(v.constData())
                                    : *static_cast<const qlonglong *>(v.constData()));
    f->dataType = variantTypeCode(v);
    if (!v.isValid()) {
        f->kind = Kind::Invalid;
        return;
    }
    if (v.isNull()) {
        f->kind = Kind::Null;
        return;
    }
    switch (typeId) {
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        f->kind = Kind::Whole;
        f->whole = v.toLongLong();
        return;
    case QMetaType::Double:
    case QMetaType::Float:
        f->kind = Kind::Real;
        f->real = v.toDouble();
        return;
    case QMetaType::Bool:
        f->kind = Kind::Bool;
        f->whole = v.toBool() ? 1 : 0;
        return;
    case QMetaType::QDate:
        f->kind = Kind::Date;
        f->whole = v.toDate().toJulianDay();
        return;
    case QMetaType::QTime: {
        const QTime t = v.toTime();
        f->kind = Kind::Time;
        f->msecs = t.isValid() ? t.msecsSinceStartOfDay() : -1;
        return;
    }
    case QMetaType::QDateTime: {
        const QDateTime dt = v.toDateTime();
        f->kind = Kind::DateTime;
        f->whole = dt.date().toJulianDay();
        f->msecs = dt.time().isValid() ? dt.time().msecsSinceStartOfDay() : -1;
        f->spec = dt.timeSpec() == Qt::TimeZone ? int(Qt::OffsetFromUTC) : int(dt.timeSpec());
        f->offset = dt.offsetFromUtc();
        return;
    }
    case QMetaType::QString:
        f->kind = Kind::Text;
        setText(f, *static_cast<const QString *>(v.constData()), lend);
        return;
    default:
        f->kind = Kind::Text;
        setText(f, v.toString(), lend);
        return;
    }
}

const char *textOf(const TKavDsField *f) {
    return f->leading.type == KAV_STRING && f->leading.u.s ? f->leading.u.s : "";
}

// The field's value as the Variant it was made from.
QVariant valueOf(void *instance) {
    const TKavDsField *f = self(instance);
    switch (f->kind) {
    case Kind::Invalid:
        return {};
    case Kind::Null:
        return QVariant(QMetaType(f->typeId));
    case Kind::Whole: {
        if (f->typeId == QMetaType::Int)
            return QVariant(int(f->whole));
        QVariant v(qlonglong(f->whole));
        if (f->typeId != QMetaType::LongLong)
            v.convert(QMetaType(f->typeId));
        return v;
    }
    case Kind::Real:
        return f->typeId == QMetaType::Float ? QVariant(float(f->real)) : QVariant(f->real);
    case Kind::Bool:
        return QVariant(f->whole != 0);
    case Kind::Date:
        return QVariant(QDate::fromJulianDay(f->whole));
    case Kind::Time:
        return QVariant(f->msecs < 0 ? QTime() : QTime::fromMSecsSinceStartOfDay(f->msecs));
    case Kind::DateTime:
        return QVariant(
            QDateTime(QDate::fromJulianDay(f->whole),
                      f->msecs < 0 ? QTime() : QTime::fromMSecsSinceStartOfDay(f->msecs),
                      Qt::TimeSpec(f->spec), f->offset));
    case Kind::Text: {
        const QString text = AnsiToText(OemToAnsi(QByteArray(textOf(f))));
        return f->typeId == QMetaType::QByteArray ? QVariant(text.toUtf8()) : QVariant(text);
    }
    }
    return {};
}

QString variantText(const QVariant &v) {
    switch (v.typeId()) {
    case QMetaType::QDate:
        return v.toDate().toString(QStringLiteral("dd.MM.yyyy"));
    case QMetaType::QDateTime: {
        const QDateTime dt = v.toDateTime();
        return dt.time() == QTime(0, 0) ? dt.toString(QStringLiteral("dd.MM.yyyy"))
                                        : dt.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
    }
    case QMetaType::Double:
        return QString::number(v.toDouble(), 'g', 15);
    default:
        return v.toString();
    }
}

int32_t Clear(void *, int32_t) {
    return 0;
}

int32_t Name(void *, KavValue *result) {
    kav().ValueSet(result, KAV_STRING, "");
    return 0;
}

int32_t DataType(void *instance, KavValue *result) {
    const int32_t code = self(instance)->dataType;
    kav().ValueSet(result, KAV_INTEGER, &code);
    return 0;
}

int32_t AsStringGet(void *instance, KavValue *result) {
    const TKavDsField *f = self(instance);
    if (f->kind == Kind::Text)
        kav().ValueSet(result, KAV_STRING, textOf(f));
    else
        KavSetText(result, variantText(valueOf(instance)));
    return 0;
}

int32_t AsIntegerGet(void *instance, KavValue *result) {
    // a whole number, the common value, is cut to 32 bits as the Variant's own conversion does
    const TKavDsField *f = self(instance);
    const int32_t i =
        f->kind == Kind::Whole && (f->typeId == QMetaType::LongLong || f->typeId == QMetaType::Int)
            ? int32_t(f->whole)
            : valueOf(instance).toInt();
    kav().ValueSet(result, KAV_INTEGER, &i);
    return 0;
}

int32_t AsFloatGet(void *instance, KavValue *result) {
    const double d = valueOf(instance).toDouble();
    kav().ValueSet(result, KAV_DOUBLE, &d);
    return 0;
}

QDateTime dateTimeOf(const QVariant &v) {
    if (v.typeId() == QMetaType::QDate)
        return QDateTime(v.toDate(), QTime(0, 0));
    if (v.typeId() == QMetaType::QTime)
        return QDateTime(QDate(), v.toTime());
    return v.toDateTime();
}

int32_t AsDateGet(void *instance, KavValue *result) {
    const KavPackedDate d = DateToPacked(dateTimeOf(valueOf(instance)).date());
    kav().ValueSet(result, KAV_DATE, &d);
    return 0;
}

int32_t AsTimeGet(void *instance, KavValue *result) {
    const QDateTime dt = dateTimeOf(valueOf(instance));
    const KavPackedTime t = dt.time().isValid() ? TimeToPacked(dt.time()) : 0;
    kav().ValueSet(result, KAV_TIME, &t);
    return 0;
}

int32_t AsCurrencyGet(void *, KavValue *result) {
    kav().ValueClear(result);
    return 0;
}

// A detached value is not written back anywhere.
int32_t IgnoreSet(void *, KavValue *) {
    return 0;
}

int32_t Constructor(void *memory) {
    new (memory) TKavDsField{};
    return 0;
}

void *Constructor2(void *memory, int32_t) {
    Constructor(memory);
    return memory;
}

const KavClassMember Members[] = {
    kavMethod("Clear", Clear),
    kavProperty("Name", Name, nullptr),
    kavProperty("DataType", DataType, nullptr),
    kavProperty("AsString", AsStringGet, IgnoreSet, KAV_MEMBER_LEADING_TEXT),
    kavProperty("AsInteger", AsIntegerGet, IgnoreSet, KAV_MEMBER_LEADING_WHOLE),
    kavProperty("AsFloat", AsFloatGet, IgnoreSet),
    kavProperty("AsDate", AsDateGet, IgnoreSet),
    kavProperty("AsTime", AsTimeGet, IgnoreSet),
    kavProperty("AsCurrency", AsCurrencyGet, IgnoreSet),
    kavSpecial(KAV_MEMBER_CONSTRUCTOR2, kavEntry(Constructor2)),
    kavSpecial(KAV_MEMBER_CONSTRUCTOR, kavEntry(Constructor)),
    kavEnd(),
};

const KavClassDesc Descriptor = {
    "TKavDsField", sizeof(TKavDsField), Members, {1, 1, 1, KAV_CLASS_VALUE}};

// The text a field made for the engine lends it until it is copied into the engine's object.
QByteArray LentText;

} // namespace

const KavClassDesc *KavFillField(KavValueRoom *room, const QVariant &value) {
    TKavDsField field;
    setField(&field, value, &LentText);
    const bool text = field.leading.type == KAV_STRING;
    const size_t length = text ? std::strlen(field.leading.u.s) : 0;
    void *instance = room->make(room, &Descriptor, length);
    if (!instance)
        return nullptr;
    auto *f = new (instance) TKavDsField(field);
    if (text) {
        std::memcpy(room->text, field.leading.u.s, length + 1);
        f->leading.u.s = room->text;
        room->textLength = length;
    }
    return &Descriptor;
}

const KavClassDesc *KavFillPlainField(KavValueRoom *room, const db::PlainValue &value) {
    if (value.kind == db::PlainValue::Other)
        return nullptr;
    const bool text = value.kind != db::PlainValue::Whole;
    // UTF-8 never gives more characters than bytes
    void *instance = room->make(room, &Descriptor, text ? size_t(value.bytes) : 0);
    if (!instance)
        return nullptr;
    auto *f = new (instance) TKavDsField{};
    if (!text) {
        f->typeId = QMetaType::LongLong;
        setWholeField(f, value.whole);
        return &Descriptor;
    }
    f->typeId = QMetaType::QString;
    f->dataType = 8;
    f->kind = Kind::Text;
    const size_t length = size_t(WriteUtf8ToOemThroughAnsi(value.utf8, value.bytes, room->text));
    room->text[length] = '\0';
    room->textLength = length;
    f->leading.type = KAV_STRING;
    f->leading.lent = 1;
    f->leading.u.s = room->text;
    return &Descriptor;
}

void KavReturnNewField(QVariant &&value) {
    void *instance = KavReturnNewObject("TKavDsField");
    if (instance)
        setField(self(instance), value);
}

void RegisterDsFieldClass() {
    kav().KavAddUniClass(&Descriptor, 0);
}
