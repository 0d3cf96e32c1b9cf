// Typed record buffers of macros: layouts from KAVSTRUCTS/KAVSTRUCTFIELDS in a process-wide
// cache, the buffer with its fields (TKavRec), the macro object over it (class name "TKavRec")
// and the packed-decimal form of decimal fields.
#include "kavrec.h"
#include "vclkav.h"

#include "core/core.h"
#include "db/query.h"

#include <QFile>
#include <QLocale>
#include <QMap>
#include <QTime>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

using namespace vclkav;

namespace {

// Lets macros read and write the fields of a flat byte record by name or number. The first
// TKavRec::Load reads all layouts from the database into one shared cache; each Load then copies
// its layout into the record and allocates a zeroed buffer. GetField and SetField turn the bytes
// at a field's offset into engine values and back, with decimals passing through UnpackDecimal and
// PackDecimal. TExpKavRec wraps a record as a macro object, and its property and method calls end
// in those same functions. A record needs a successful Load before its fields can be used.
struct LayoutField {
    QByteArray name;
    int kind = 0;
    int size = 0;
};

// The size is the plain sum of the field sizes with no padding, so each field starts where the one
// before it ends.
struct KavRecDescr {
    QVector<LayoutField> fields;
    int size = 0;
};

// The layout cache by upper-case name; absent until the first load.
std::unique_ptr<QMap<QString, KavRecDescr>> &layoutCache() {
    // The pointer separates "not loaded yet" (null) from "loaded but empty", which an empty map
    // alone could not show.
    static std::unique_ptr<QMap<QString, KavRecDescr>> cache;
    return cache;
}

// A kind outside the list becomes 0: GetField then returns no value and SetField only zeroes the
// bytes. The field still takes its space, so the offsets after it hold.
int knownKind(int kind) {
    switch (kind) {
    case 1:
    case 3:
    case 6:
    case 9:
    case 10:
    case 28:
        return kind;
    default:
        return 0;
    }
}

// The order by fld_Num fixes the offsets, so it must match the record's real field order. A layout
// without fields, or one whose query throws, is refused.
bool loadDescr(db::Session &s, int id, KavRecDescr &d) {
    try {
        db::Query q(s, QStringLiteral("SELECT rsf.fld_Name, rsf.fld_Type, rsf.fld_Size FROM "
                                      "KavStructFields   rsf where rsf.rec_id = :p1 order by "
                                      "rsf.fld_Num"));
        q.bind("p1", id);
        q.execute();
        while (q.next()) {
            // A negative size is taken as 0, so it cannot pull the following offsets back.
            LayoutField f{TextToAnsi(q.field(0).toString()), knownKind(q.field(1).toInt()),
                          qMax(0, q.field(2).toInt())};
            d.size += f.size;
            d.fields << f;
        }
        return !d.fields.isEmpty();
    } catch (const std::exception &) {
        return false;
    }
}

void loadCache() {
    // The map is created before the database is tried, so after a closed database or a failed
    // query the cache counts as loaded with what it has. It is read again only after
    // FreeKavStructs.
    layoutCache() = std::make_unique<QMap<QString, KavRecDescr>>();
    if (!DM || !DM->OSMain.isOpen())
        return;
    try {
        db::Query q(
            DM->OSMain,
            QStringLiteral("SELECT rec_id, rec_name FROM KavStructs  rss order by rec_Name"));
        q.execute();
        while (q.next()) {
            KavRecDescr d;
            // Keys are upper case to match the lookup in Load; of two names that differ only in
            // case, the later row wins.
            if (loadDescr(DM->OSMain, q.field(0).toInt(), d))
                layoutCache()->insert(q.field(1).toString().toUpper(), d);
        }
    } catch (const std::exception &) {
    }
}

// ---------------------------------------------------------------------------------------
// Packed decimals: 29 digits with 4 implied places and a sign nibble (D negative, F positive).

constexpr int Places = 4;
using int128 = __int128;
using uint128 = unsigned __int128;
// One past the largest unsigned 96-bit number. readDecimal builds its sign mask from it and
// UnpackDecimal uses it as the bound for its sum.
constexpr uint128 Limit96 = (uint128)1 << 96;

// The raw form holds a 16-bit scale at byte 2 and a 96-bit two's complement number at byte 4, as
// three 32-bit words with the most significant first. The value is n divided by 10 to the power of
// scale.
void readDecimal(const uint8_t *raw, int128 &n, int &scale) {
    int16_t sc = 0;
    uint32_t part[3];
    std::memcpy(&sc, raw + 2, 2);
    std::memcpy(part, raw + 4, 12);
    scale = sc;
    uint128 u = (uint128)part[0] << 64 | (uint128)part[1] << 32 | part[2];
    // Bit 95 is the sign; the bits above it are filled so that the 128-bit number is negative as
    // well. Three words of FFFFFFFF thus read as -1.
    if (part[0] & 0x80000000u)
        u |= ~(Limit96 - 1);
    n = (int128)u;
}

// Only the low 96 bits are kept, which is enough for a negative number that readDecimal will
// extend again.
void writeDecimal(uint8_t *raw, int128 n, int scale) {
    std::memset(raw, 0, 16);
    const int16_t sc = int16_t(scale);
    const uint128 u = (uint128)n;
    const uint32_t part[3] = {uint32_t(u >> 64), uint32_t(u >> 32), uint32_t(u)};
    std::memcpy(raw + 2, &sc, 2);
    std::memcpy(raw + 4, part, 12);
}

// Nibble 0 is the high half of byte 0. Digits occupy nibbles 0 to 28 and the sign is nibble 29,
// the low half of byte 14.
void setNibble(uint8_t *packed, int k, int value) {
    if (k % 2 == 0)
        packed[k / 2] = uint8_t((packed[k / 2] & 0x0F) | (value << 4));
    else
        packed[k / 2] = uint8_t((packed[k / 2] & 0xF0) | (value & 0x0F));
}

int nibble(const uint8_t *packed, int k) {
    return k % 2 == 0 ? packed[k / 2] >> 4 : packed[k / 2] & 0x0F;
}

} // namespace

// Brings the number to four decimal places and writes its digits from nibble 28 leftwards. For n =
// 150 with scale 2 it puts two zeros and then 0, 5, 1, which reads 15000, or 1.5000.
QByteArray PackDecimal(const uint8_t *raw) {
    int128 n = 0;
    int s = 0;
    readDecimal(raw, n, s);
    const bool negative = n < 0;
    uint128 u = negative ? (uint128)(-n) : (uint128)n;
    QVector<int> digits; // least significant first
    while (u && digits.size() < 32) {
        digits << int(u % 10);
        u /= 10;
    }
    bool rounded = false;
    // Rounds half away from zero on the first dropped digit, carrying leftwards. For n = 123456
    // with scale 5 the dropped digit is 6, so 5 becomes 6 and the result is 1.2346. A carry past
    // the top digit appends a 1.
    if (s > Places && s - Places - 1 < digits.size() && digits[s - Places - 1] >= 5) {
        rounded = true;
        int pos = s - Places;
        while (true) {
            if (pos >= digits.size()) {
                digits << 1;
                break;
            }
            if (++digits[pos] < 10)
                break;
            digits[pos] = 0;
            ++pos;
        }
    }
    QByteArray packed(15, '\0');
    auto *p = reinterpret_cast<uint8_t *>(packed.data());
    // Every digit lies below the fourth place and nothing rounded up, so the result is zero with
    // the positive sign, even for a negative input.
    if (s > Places && digits.size() <= s - Places && !rounded) {
        setNibble(p, 29, 15);
        return packed;
    }
    setNibble(p, 29, negative ? 13 : 15);
    int k = 28;
    // A scale below four is padded with zeros on the right; this loop does nothing when the scale
    // is four or more.
    for (int z = 0; z < Places - s && k >= 0; ++z)
        setNibble(p, k--, 0);
    for (int pos = qMax(0, s - Places); pos < digits.size() && k >= 0; ++pos)
        setNibble(p, k--, digits[pos]);
    return packed;
}

void UnpackDecimal(const uint8_t *packed, uint8_t *raw) {
    int t = 0;
    for (int k = 28; k >= 0 && nibble(packed, k) == 0; --k)
        ++t;
    // Up to four trailing zeros are dropped and taken off the scale, so digits 15000 give n = 15
    // with scale 1. A value may therefore come back with another scale than it was packed from,
    // but equal in amount.
    const int zeros = qMin(Places, t);
    uint128 n = 0;
    for (int k = 0; k <= 28 - zeros; ++k) {
        const uint128 m = n * 10;
        if (m >= Limit96)
            continue;
        n = m + uint128(nibble(packed, k) % 10);
    }
    int128 v = (int128)n;
    if (nibble(packed, 29) == 13)
        v = -v;
    writeDecimal(raw, v, Places - zeros);
}

// ---------------------------------------------------------------------------------------
// TKavRec

TKavRec::~TKavRec() {
    // After Attach the buffer belongs to the caller and must not be freed here.
    if (owns_)
        delete[] buffer_;
}

// The name is matched without regard to case. An unknown layout returns false before anything is
// changed, so a record loaded earlier keeps its buffer and fields.
bool TKavRec::Load(const QString &layoutName) {
    try {
        if (!layoutCache())
            loadCache();
        const QString key = layoutName.toUpper();
        auto it = layoutCache()->constFind(key);
        if (it == layoutCache()->cend())
            return false;
        if (owns_)
            delete[] buffer_;
        size_ = it->size;
        // The trailing parentheses zero the buffer; a layout of size 0 still gets one byte, so the
        // pointer is valid.
        buffer_ = new uint8_t[size_ > 0 ? size_ : 1]();
        owns_ = true;
        fields_.clear();
        int offset = 0;
        for (const LayoutField &f : it->fields) {
            // Fields are copied out of the cache, so the record outlives FreeKavStructs. Sizes 4,
            // 8 and 15 give offsets 0, 4 and 12.
            fields_ << Field{f.name, f.kind, f.size, offset};
            offset += f.size;
        }
        name_ = key;
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

// Needs a layout from Load, since the offsets come from there. The external memory must hold size_
// bytes and stay alive while the record uses it; a later Load switches back to an owned buffer.
bool TKavRec::Attach(uint8_t *external) {
    if (fields_.isEmpty() || !external)
        return false;
    if (owns_)
        delete[] buffer_;
    owns_ = false;
    buffer_ = external;
    return false;
}

// Copies the smaller of the record size and length; a negative length copies nothing and still
// returns true.
bool TKavRec::CopyOut(void *destination, int length) const {
    if (!destination)
        return false;
    std::memcpy(destination, buffer_, size_t(qMax(0, qMin(size_, length))));
    return true;
}

bool TKavRec::CopyIn(const void *source, int length) {
    if (!source)
        return false;
    std::memcpy(buffer_, source, size_t(qMax(0, qMin(size_, length))));
    return true;
}

void TKavRec::Clear() {
    if (buffer_)
        std::memset(buffer_, 0, size_t(size_));
}

// Case is ignored and the first of duplicate names wins. The -1 for an unknown name can go
// straight to GetField or SetField, which ignore it.
int TKavRec::FieldIndex(const QByteArray &name) const {
    for (int i = 0; i < fields_.size(); ++i)
        if (qstricmp(fields_[i].name.constData(), name.constData()) == 0)
            return i;
    return -1;
}

// Throws on a bad number; CallMethodByName catches this and returns undefined to the macro.
QByteArray TKavRec::FieldName(int i) const {
    if (i < 0 || i >= fields_.size())
        throw std::out_of_range("Неправильный номер поля");
    return fields_[i].name;
}

// The value is cleared first, so a bad index, an unsupported kind or a decimal field under 15
// bytes leaves it empty. Numbers are read with memcpy because unpadded offsets may be unaligned.
void TKavRec::GetField(int i, KavValue *value) const {
    kav().ValueClear(value);
    if (i < 0 || i >= fields_.size())
        return;
    const Field &f = fields_[i];
    const uint8_t *p = buffer_ + f.offset;
    switch (f.kind) {
    case 28: {
        if (f.size < 15)
            return;
        uint8_t raw[16];
        UnpackDecimal(p, raw);
        kav().ValueSet(value, KAV_DECIMAL, raw);
        return;
    }
    case 1: {
        int32_t n = 0;
        // Two bytes are sign-extended and four or more use the first four; a field of any other
        // size reads as 0.
        if (f.size == 2) {
            int16_t s = 0;
            std::memcpy(&s, p, 2);
            n = s;
        } else if (f.size >= 4) {
            std::memcpy(&n, p, 4);
        }
        kav().ValueSet(value, KAV_INTEGER, &n);
        return;
    }
    case 3: {
        double d = 0;
        if (f.size >= 8)
            std::memcpy(&d, p, 8);
        kav().ValueSet(value, KAV_DOUBLE, &d);
        return;
    }
    case 6: {
        // Text may fill the whole field without a terminator, so its length is bounded by the
        // field size and the copy supplies the ending zero.
        const QByteArray text(reinterpret_cast<const char *>(p),
                              qstrnlen(reinterpret_cast<const char *>(p), size_t(f.size)));
        kav().ValueSet(value, KAV_STRING, text.constData());
        return;
    }
    case 9:
    case 10: {
        uint32_t n = 0;
        if (f.size >= 4)
            std::memcpy(&n, p, 4);
        kav().ValueSet(value, f.kind == 9 ? KAV_DATE : KAV_TIME, &n);
        return;
    }
    default:
        return;
    }
}

namespace {

// The text an engine value is written through.
QByteArray fieldText(const KavValue *v) {
    switch (v ? int(v->type) : int(KAV_UNDEFINED)) {
    case KAV_INTEGER:
    case KAV_DATE:
    case KAV_TIME:
    case KAV_TIMESTAMP: {
        int32_t n = 0;
        // These kinds are taken as the first four bytes of the value and written as a signed
        // number.
        std::memcpy(&n, &v->u, 4);
        return QByteArray::number(n);
    }
    case KAV_DOUBLE: {
        // Leaving out group separators matters, because textDouble rejects them when SetField
        // parses this text again.
        QLocale locale = QLocale::system();
        locale.setNumberOptions(QLocale::OmitGroupSeparator);
        return locale.toString(v->u.d, 'g', 15).toLatin1();
    }
    case KAV_STRING:
        return QByteArray(v->u.s ? v->u.s : "");
    case KAV_DECIMAL:
        return PackDecimal(v->u.raw);
    default:
        return {};
    }
}

// A number in the locale's or the C form; a group separator makes it no number ("1,500" is
// 0.0 where the decimal separator is a dot).
double textDouble(const QByteArray &text) {
    bool ok = false;
    const QString t = QString::fromLatin1(text).trimmed();
    QLocale system = QLocale::system();
    system.setNumberOptions(QLocale::RejectGroupSeparator);
    // The system form is tried before the C form. Where a comma is the decimal separator and a dot
    // groups digits, "1,5" is read here and "1.5" by the second attempt. Text that fits neither
    // gives 0.0.
    double d = system.toDouble(t, &ok);
    if (!ok) {
        QLocale c = QLocale::c();
        c.setNumberOptions(QLocale::RejectGroupSeparator);
        d = c.toDouble(t, &ok);
    }
    return ok ? d : 0.0;
}

} // namespace

// Every value passes through text, so its kind need not match the field's: the string "12" or the
// double 12.0 stores 12 in an integer field.
void TKavRec::SetField(int i, const KavValue *value) {
    if (i < 0 || i >= fields_.size())
        return;
    const Field &f = fields_[i];
    const QByteArray text = fieldText(value);
    uint8_t *p = buffer_ + f.offset;
    // Clearing the field first leaves zeros behind a shorter text and in a field too small for its
    // kind.
    std::memset(p, 0, size_t(f.size));
    switch (f.kind) {
    case 1:
    case 9:
    case 10: {
        bool ok = false;
        const int32_t n = text.trimmed().toInt(&ok);
        // Text that is not a whole number within 32 bits, such as "12.5", is stored as 0.
        const int32_t stored = ok ? n : 0;
        if (f.size == 2) {
            if (f.kind == 1) {
                // Only the low 16 bits are kept: 70000 is stored as 4464.
                const int16_t s = int16_t(stored);
                std::memcpy(p, &s, 2);
            }
        } else if (f.size >= 4) {
            std::memcpy(p, &stored, 4);
        }
        return;
    }
    case 3: {
        const double d = textDouble(text);
        if (f.size >= 8)
            std::memcpy(p, &d, 8);
        return;
    }
    case 6:
        // The last byte stays zero as the terminator, so a field of 5 bytes takes "ABCD" from
        // "ABCDEF".
        if (f.size > 0)
            std::memcpy(p, text.constData(), size_t(qMin<qsizetype>(text.size(), f.size - 1)));
        return;
    case 28:
        // A decimal value arrives as the 15 bytes of PackDecimal, which may contain zeros, so the
        // copy goes by size and not by a terminator.
        std::memcpy(p, text.constData(), size_t(qMin<qsizetype>(text.size(), f.size)));
        return;
    default:
        return;
    }
}

void TKavRec::Dump() const {
    if (size_ <= 0)
        return;
    const QTime now = QTime::currentTime();
    // The file goes to the current directory; the low 32 bits of the buffer address keep apart
    // records of one layout dumped in the same second. If it cannot be opened, nothing is
    // reported.
    const QString file = name_ + QString::asprintf("_%02d%02d%02d%d_%08X.dat", now.hour(),
                                                   now.minute(), now.second(), now.second(),
                                                   unsigned(quintptr(buffer_) & 0xFFFFFFFFu));
    if (FILE *f = std::fopen(QFile::encodeName(file).constData(), "wb")) {
        std::fwrite(buffer_, 1, size_t(size_), f);
        std::fclose(f);
    }
}

// The next Load reads the layouts again, which is how changed tables take effect.
void FreeKavStructs() {
    layoutCache().reset();
}

// ---------------------------------------------------------------------------------------
// TExpKavRec

TExpKavRec::TExpKavRec() : KavProviderObject(&table(), "TKavRec") {}

// One table serves all record objects, and its address doubles as the class mark that RecordOf
// checks.
KavObjectTable &TExpKavRec::table() {
    static KavObjectTable t = [] {
        KavObjectTable x{};
        KavProviderObject::fillTable(x);
        return x;
    }();
    return t;
}

TKavRec *TExpKavRec::RecordOf(const KavValue *v) {
    if (!v || v->type != KAV_OBJECT || !v->u.obj)
        return nullptr;
    KavObject *obj = v->u.obj;
    // This comparison is what makes the cast below valid. The returned record lives inside the
    // object and lasts only as long as it.
    if (obj->table != &table())
        return nullptr;
    return &static_cast<TExpKavRec *>(KavProviderObject::from(obj))->rec;
}

namespace {
bool isRecMethod(const char *name) {
    for (const char *m : {"Clear", "FldIndex", "FldName", "FldNumber"})
        if (qstricmp(name, m) == 0)
            return true;
    return false;
}
} // namespace

int32_t TExpKavRec::GetPropByName(const char *name, KavValue *value) {
    kav().ValueClear(value);
    if (!name)
        return -1;
    // Method names come before fields, so a field called "Clear" cannot be read by name, only by
    // index.
    if (isRecMethod(name))
        return 1;
    if (qstricmp(name, "BufferSize") == 0) {
        const int32_t n = rec.size();
        kav().ValueSet(value, KAV_INTEGER, &n);
        return 0;
    }
    // An unknown name still returns 0, with the value left cleared, whereas GetPropByIndex returns
    // -1 for a bad index.
    rec.GetField(rec.FieldIndex(name), value);
    return 0;
}

int32_t TExpKavRec::GetPropByIndex(int32_t index, KavValue *value) {
    kav().ValueClear(value);
    if (index < 0 || index >= rec.FieldCount())
        return -1;
    rec.GetField(index, value);
    return 0;
}

int32_t TExpKavRec::SetPropByName(const char *name, KavValue *value) {
    if (!name)
        return -1;
    // Writing to an unknown name does nothing and returns 0.
    rec.SetField(rec.FieldIndex(name), value);
    return 0;
}

int32_t TExpKavRec::SetPropByIndex(int32_t index, KavValue *value) {
    if (index < 0 || index >= rec.FieldCount())
        return -1;
    rec.SetField(index, value);
    return 0;
}

// Methods run at once during this call, so id is set to -1. Their arguments start at 1. A wrong
// argument type matches no branch and returns -1, like an unknown name.
int32_t TExpKavRec::CallMethodByName(const char *name, int32_t *id) {
    if (id)
        *id = -1;
    if (!name)
        return -1;
    try {
        if (qstricmp(name, "Clear") == 0) {
            rec.Clear();
            returnBool(true);
            return 0;
        }
        if (qstricmp(name, "FldIndex") == 0 && isString(1)) {
            returnInt(rec.FieldIndex(bytesOf(1)));
            return 0;
        }
        if (qstricmp(name, "FldName") == 0 && isInteger(1)) {
            returnString(rec.FieldName(intOf(1)));
            return 0;
        }
        if (qstricmp(name, "FldNumber") == 0) {
            returnInt(rec.FieldCount());
            return 0;
        }
    } catch (const std::exception &) {
        returnUndefined();
    }
    return -1;
}

namespace {

// A new record object loaded with the layout, or null.
TExpKavRec *newLoaded(const QByteArray &name) {
    auto *obj = new TExpKavRec;
    if (obj->rec.Load(scriptToText(name).toUpper()))
        return obj;
    // A failed load gives the new object up through its reference count, so callers receive either
    // a loaded object or null.
    obj->Release();
    return nullptr;
}

int32_t providerInit(int32_t *result) {
    if (result)
        *result = 0;
    return 0;
}

void providerDone() {}

KavObject *providerCreate(int32_t, const char *className) {
    // The layout name is argument 1 here, while the function KavTKavRec takes it from argument 0.
    if (!className || qstricmp(className, "TKavRec") != 0 || !isString(1))
        return nullptr;
    TExpKavRec *obj = newLoaded(bytesOf(1));
    return obj ? obj->object() : nullptr;
}

void KavTKavRec() {
    // Set before the checks, so a missing name or an unknown layout leaves the macro with
    // undefined.
    returnUndefined();
    if (!isString(0))
        return;
    if (TExpKavRec *obj = newLoaded(bytesOf(0)))
        kav().ReturnVal(KAV_OBJECT, obj->object());
}

} // namespace

// Makes records available both as a provider class and as a plain function; both ways create the
// object through newLoaded.
void RegisterRecProvider() {
    kav().AddObjectProviderMod(providerInit, providerDone, providerCreate);
    addProc(KAV_OBJECT, "TKavRec", KavTKavRec);
}
