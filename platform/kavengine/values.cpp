// Engine values: making, setting, copying, moving, clearing and converting them; the
// language's arrays and structures; the engine's TArray object.
#include "engine.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kav {

namespace {

// Gives a copy the value owns, made with malloc; it must go back through std::free, as
// releaseValue and freeStruct do. A null text becomes an empty one, so the result can be read as a
// string.
char *copyText(const char *s) {
    if (!s)
        s = "";
    size_t n = std::strlen(s) + 1;
    char *p = static_cast<char *>(std::malloc(n));
    std::memcpy(p, s, n);
    return p;
}

// Makes a deep copy: names and values of the new structure share nothing with the source, apart
// from objects, which are shared by reference count. A null source gives an empty structure.
KavStructDesc *copyStruct(const KavStructDesc *src) {
    auto *d = new KavStructDesc{};
    d->count = src ? src->count : 0;
    // At least one slot is allocated, so names and values are valid arrays even for an empty
    // structure.
    d->names = new char *[d->count > 0 ? d->count : 1];
    d->values = new KavValue[d->count > 0 ? d->count : 1];
    for (int32_t i = 0; i < d->count; ++i) {
        d->names[i] = copyText(src->names[i]);
        // valueCopy clears its destination before writing, so the fresh slot must first be made a
        // proper value; otherwise the clearing would act on whatever the memory held.
        valueMake(&d->values[i]);
        valueCopy(&src->values[i], &d->values[i]);
    }
    return d;
}

KavArrayDesc *copyArray(const KavArrayDesc *src) {
    // newArray has already made each item and turned a negative count into 0. For a null source
    // the loop has no rounds, so src is not read.
    KavArrayDesc *d = newArray(src ? src->count : 0);
    for (int32_t i = 0; i < d->count; ++i)
        valueCopy(&src->items[i], &d->items[i]);
    return d;
}

// Expects a non-null array. Items that are arrays or structures themselves are cleared in turn, so
// a nested value goes as a whole.
void freeArray(KavArrayDesc *a) {
    for (int32_t i = 0; i < a->count; ++i)
        valueClear(&a->items[i]);
    delete[] a->items;
    delete a;
}

void freeStruct(KavStructDesc *s) {
    for (int32_t i = 0; i < s->count; ++i) {
        // The names come from copyText and need std::free, while the two arrays around them come
        // from new[] and need delete[].
        std::free(s->names[i]);
        valueClear(&s->values[i]);
    }
    delete[] s->names;
    delete[] s->values;
    delete s;
}

// Number of payload bytes for types stored directly in the value. 0 marks the types that valueSet
// must not copy bytewise.
size_t scalarSize(int32_t type) {
    switch (type) {
    case KAV_INTEGER:
    case KAV_DATE:
    case KAV_TIME:
        return 4;
    case KAV_MONEY:
    case KAV_DOUBLE:
    case KAV_TIMESTAMP:
        return 8;
    case KAV_EXTENDED:
    case KAV_RATE:
        return 10;
    case KAV_DECIMAL:
        return 16;
    case KAV_BOOL:
        return 1;
    default:
        return 0;
    }
}

// The value as a double, when it is a number.
bool numberOf(const KavValue *v, double &d) {
    switch (v->type) {
    case KAV_INTEGER:
        d = v->u.i;
        return true;
    case KAV_MONEY:
    case KAV_DOUBLE:
        d = v->u.d;
        return true;
    case KAV_EXTENDED:
        d = extendedToDouble(v->u.ext);
        return true;
    case KAV_BOOL:
        d = v->u.b ? 1 : 0;
        return true;
    case KAV_STRING: {
        // A string counts as a number when it starts with one: "12abc" gives 12. When strtod
        // consumes nothing, as for an empty text, the end pointer stays at the start and the
        // answer is false.
        char *end = nullptr;
        d = std::strtod(v->u.s, &end);
        return end != v->u.s;
    }
    default:
        return false;
    }
}

// Text form by type: money always has two decimals, so 1.5 gives "1.50", while doubles use up to
// 15 significant digits. Types without a text form give an empty string, which is why convertType
// checks the type before calling.
std::string textOf(const KavValue *v) {
    char buf[64];
    switch (v->type) {
    case KAV_INTEGER:
        std::snprintf(buf, sizeof buf, "%d", v->u.i);
        return buf;
    case KAV_MONEY:
        std::snprintf(buf, sizeof buf, "%.2f", v->u.d);
        return buf;
    case KAV_DOUBLE:
        std::snprintf(buf, sizeof buf, "%.15g", v->u.d);
        return buf;
    case KAV_EXTENDED:
        std::snprintf(buf, sizeof buf, "%.15g", extendedToDouble(v->u.ext));
        return buf;
    case KAV_STRING:
        return v->u.s;
    case KAV_BOOL:
        return v->u.b ? "1" : "0";
    case KAV_DATE:
        return dateText(v->u.date);
    case KAV_TIME:
        return timeText(v->u.time);
    case KAV_TIMESTAMP:
        return dateText(v->u.ts.date) + " " + timeText(v->u.ts.time);
    default:
        return {};
    }
}

// "dd.mm.yyyy" to a packed date; 0 when the text is no date.
KavPackedDate parseDate(const char *s) {
    int d = 0, m = 0, y = 0;
    // validDate accepts 0.0.0 as the empty date, so the day is tested separately to refuse that
    // text here. Characters behind the year are not looked at.
    if (std::sscanf(s, "%d.%d.%d", &d, &m, &y) != 3 || d == 0 || !validDate(y, m, d))
        return 0;
    return packDate(y, m, d);
}

} // namespace

// Year, month and day all 0 stand for the empty date and are valid; otherwise the date must exist
// in the calendar with a year from 1 to 9999.
bool validDate(int year, int month, int day) {
    if (year == 0 && month == 0 && day == 0)
        return true;
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1)
        return false;
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
}

bool validTime(int hour, int minute, int second, int hundredths) {
    return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59 &&
           hundredths >= 0 && hundredths <= 99;
}

// The year takes the upper 16 bits, then one byte each for month and day, so packed valid dates
// compare in calendar order. 31.12.2024 becomes 0x07E80C1F.
KavPackedDate packDate(int year, int month, int day) {
    return (uint32_t(year) << 16) | (uint32_t(month & 0xFF) << 8) | uint32_t(day & 0xFF);
}

// One byte per part with the hour on top, so packed times also compare in order. 14:30:05 and 25
// hundredths become 0x0E1E0519.
KavPackedTime packTime(int hour, int minute, int second, int hundredths) {
    return (uint32_t(hour & 0xFF) << 24) | (uint32_t(minute & 0xFF) << 16) |
           (uint32_t(second & 0xFF) << 8) | uint32_t(hundredths & 0xFF);
}

std::string dateText(KavPackedDate d) {
    // A packed 0 is the empty date and gives an empty text instead of "00.00.0000".
    if (d == 0)
        return {};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u.%02u.%04u", d & 0xFF, (d >> 8) & 0xFF, d >> 16);
    return buf;
}

// The hundredths in the lowest byte are not shown. Unlike a date, a packed 0 is a real time here
// and gives "00:00:00".
std::string timeText(KavPackedTime t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", t >> 24, (t >> 16) & 0xFF, (t >> 8) & 0xFF);
    return buf;
}

// Reads the 10-byte extended format: 8 bytes of mantissa with an explicit leading bit, then 15
// bits of exponent and the sign. Where long double has a 64-bit mantissa the bytes are copied
// straight into one; elsewhere the number is computed from its parts.
double extendedToDouble(const uint8_t *ext) {
#if LDBL_MANT_DIG == 64
    long double x = 0;
    std::memcpy(&x, ext, 10);
    return double(x);
#else
    uint64_t mant = 0;
    std::memcpy(&mant, ext, 8);
    int exp = ((ext[9] & 0x7F) << 8) | ext[8];
    if (exp == 0 && mant == 0)
        return 0.0;
    // The mantissa is an integer whose top bit weighs 2 to the 63, so 63 is taken off together
    // with the exponent bias of 16383. For 1.0 the mantissa is 2 to the 63 and the exponent 16383,
    // which gives 1.
    double r = std::ldexp(double(mant), exp - 16383 - 63);
    return (ext[9] & 0x80) ? -r : r;
#endif
}

void doubleToExtended(double d, uint8_t *ext) {
    // Clears all ten bytes first, so zero needs no further work in the branch that builds the
    // number by hand.
    std::memset(ext, 0, 10);
#if LDBL_MANT_DIG == 64
    long double x = d;
    std::memcpy(ext, &x, 10);
#else
    if (d == 0)
        return;
    int exp = 0;
    double frac = std::frexp(std::fabs(d), &exp); // [0.5, 1)
    // Scaling a fraction from [0.5, 1) by 2 to the 64 sets the top bit of the mantissa, as the
    // format wants for normal numbers.
    uint64_t mant = uint64_t(std::ldexp(frac, 64));
    // frexp puts the leading bit just below the point, the format puts it before the point, hence
    // the minus one. For 1.0 frexp gives 0.5 and 1, so the stored exponent is 16383.
    int biased = exp - 1 + 16383;
    std::memcpy(ext, &mant, 8);
    ext[8] = uint8_t(biased & 0xFF);
    ext[9] = uint8_t(((biased >> 8) & 0x7F) | (d < 0 ? 0x80 : 0));
#endif
}

// A negative count gives an empty array. Each item is made at once, so it can be cleared or copied
// into without further preparation; freeArray takes the array down again.
KavArrayDesc *newArray(int32_t count) {
    auto *a = new KavArrayDesc{};
    a->count = count > 0 ? count : 0;
    a->items = new KavValue[a->count > 0 ? a->count : 1];
    for (int32_t i = 0; i < a->count; ++i)
        valueMake(&a->items[i]);
    return a;
}

// Gives back what the value owns according to its type. Records and plain pointers fall to the
// default case: the value only refers to them and does not free them.
void releaseValue(KavValue *v) {
    switch (v->type) {
    case KAV_STRING:
        // A lent text belongs to someone else, so only the pointer is dropped.
        if (!v->lent)
            std::free(v->u.s);
        break;
    case KAV_ARRAY:
        if (v->u.arr)
            freeArray(v->u.arr);
        break;
    case KAV_STRUCTURE:
        if (v->u.st)
            freeStruct(v->u.st);
        break;
    case KAV_OBJECT:
        if (v->u.obj && v->u.obj->table && v->u.obj->table->Release)
            v->u.obj->table->Release(v->u.obj);
        break;
    default:
        break;
    }
    // Starting afresh removes the old pointer, so that a second release does not free the same
    // memory again.
    valueMake(v);
}

// Replaces the content of v. The old content is cleared before the payload is read, so the payload
// must not point into anything v owns. Texts, arrays and structures are copied; records, pointers
// and objects are stored as given.
void valueSet(KavValue *v, int32_t type, const void *payload) {
    if (!v)
        return;
    valueClear(v);
    v->type = uint8_t(type);
    switch (type) {
    case KAV_STRING:
        v->u.s = copyText(static_cast<const char *>(payload));
        return;
    case KAV_RECORD:
        v->u.rec = static_cast<KavRecordDesc *>(const_cast<void *>(payload));
        return;
    case KAV_POINTER:
        v->u.ptr = const_cast<void *>(payload);
        return;
    case KAV_OBJECT:
        // No AddRef is made: the value takes over the reference of the caller, and releaseValue
        // will later call Release for it. To share an object, use valueCopy, which adds a
        // reference.
        v->u.obj = static_cast<KavObject *>(const_cast<void *>(payload));
        if (!v->u.obj)
            v->type = KAV_UNDEFINED;
        return;
    case KAV_ARRAY:
        v->u.arr = copyArray(static_cast<const KavArrayDesc *>(payload));
        return;
    case KAV_STRUCTURE:
        v->u.st = copyStruct(static_cast<const KavStructDesc *>(payload));
        return;
    case KAV_BOOL: // the common results, each copied by its own size
        if (payload)
            std::memcpy(v->u.raw, payload, 1);
        return;
    case KAV_INTEGER:
        if (payload)
            std::memcpy(v->u.raw, payload, 4);
        return;
    default:
        break;
    }
    // The remaining fixed-size types land here. Types of size 0, and a null payload, leave the
    // data bytes as valueClear left them.
    size_t n = scalarSize(type);
    if (n && payload)
        std::memcpy(v->u.raw, payload, n);
}

// Gives dst its own copy of src. A null source clears the destination, and copying a value onto
// itself does nothing.
void valueCopy(const KavValue *src, KavValue *dst) {
    if (!dst || src == dst)
        return;
    if (!src) {
        valueClear(dst);
        return;
    }
    // The copy is completed in tmp before dst is cleared, because src may be an item inside the
    // array or structure that dst holds and would vanish with it.
    KavValue tmp;
    valueMake(&tmp);
    switch (src->type) {
    case KAV_STRING:
        tmp.type = KAV_STRING;
        tmp.u.s = copyText(src->u.s);
        break;
    case KAV_ARRAY:
        tmp.type = KAV_ARRAY;
        tmp.u.arr = copyArray(src->u.arr);
        break;
    case KAV_STRUCTURE:
        tmp.type = KAV_STRUCTURE;
        tmp.u.st = copyStruct(src->u.st);
        break;
    case KAV_OBJECT:
        tmp = *src;
        // The new reference is taken before dst is cleared; if dst held the last reference to the
        // same object, the object would otherwise be destroyed in between.
        if (tmp.u.obj && tmp.u.obj->table->AddRef)
            tmp.u.obj->table->AddRef(tmp.u.obj);
        break;
    default:
        tmp = *src;
        break;
    }
    valueClear(dst);
    *dst = tmp;
}

// Hands the content over without copying. Because dst is cleared first, src must not be part of
// what dst owns.
void valueMove(KavValue *src, KavValue *dst) {
    if (!src || !dst || src == dst)
        return;
    if (src->lent) { // a lent text is not the value's to give: the destination gets a copy
        valueCopy(src, dst);
        valueClear(src);
        return;
    }
    valueClear(dst);
    *dst = *src;
    // valueMake and not valueClear: the content now belongs to dst, and clearing src would release
    // it under the new owner.
    valueMake(src);
}

// Converts v in place. The result is built in out and moved in at the end, so a refused conversion
// returns false with v unchanged, and the old text or number stays readable while it is converted.
bool convertType(KavValue *v, int32_t type) {
    if (!v)
        return false;
    if (v->type == type)
        return true;
    double d = 0;
    KavValue out;
    valueMake(&out);
    switch (type) {
    case KAV_UNDEFINED:
    case KAV_NULL:
        valueClear(v);
        v->type = uint8_t(type);
        return true;
    case KAV_INTEGER: {
        if (!numberOf(v, d))
            return false;
        // Rounds to the nearest whole number with halves away from zero: 2.5 gives 3 and -2.5
        // gives -3.
        int32_t i = int32_t(std::llround(d));
        valueSet(&out, KAV_INTEGER, &i);
        break;
    }
    case KAV_MONEY:
    case KAV_DOUBLE:
        if (!numberOf(v, d))
            return false;
        valueSet(&out, type, &d);
        break;
    case KAV_EXTENDED: {
        if (!numberOf(v, d))
            return false;
        uint8_t ext[10];
        doubleToExtended(d, ext);
        valueSet(&out, KAV_EXTENDED, ext);
        break;
    }
    case KAV_BOOL: {
        uint8_t b = 0;
        // Text is tested before numberOf because the rule differs: a non-empty text is true, so
        // "0" converts to true although the number 0 converts to false.
        if (v->type == KAV_STRING)
            b = v->u.s[0] != 0;
        else if (numberOf(v, d))
            b = d != 0;
        else
            return false;
        valueSet(&out, KAV_BOOL, &b);
        break;
    }
    case KAV_STRING: {
        // Only types that textOf can write are let through; arrays, objects and the like are
        // refused instead of turning into an empty text.
        if (v->type != KAV_INTEGER && v->type != KAV_MONEY && v->type != KAV_DOUBLE &&
            v->type != KAV_EXTENDED && v->type != KAV_BOOL && v->type != KAV_DATE &&
            v->type != KAV_TIME && v->type != KAV_TIMESTAMP)
            return false;
        std::string s = textOf(v);
        valueSet(&out, KAV_STRING, s.c_str());
        break;
    }
    case KAV_DATE: {
        KavPackedDate date = 0;
        if (v->type == KAV_TIMESTAMP)
            date = v->u.ts.date;
        else if (v->type == KAV_STRING)
            date = parseDate(v->u.s);
        else
            return false;
        valueSet(&out, KAV_DATE, &date);
        break;
    }
    case KAV_TIME:
        if (v->type != KAV_TIMESTAMP)
            return false;
        valueSet(&out, KAV_TIME, &v->u.ts.time);
        break;
    case KAV_TIMESTAMP: {
        if (v->type != KAV_DATE)
            return false;
        // A date alone has no time of day, so the timestamp gets 0, which is midnight.
        KavTimestamp ts{v->u.date, 0};
        valueSet(&out, KAV_TIMESTAMP, &ts);
        break;
    }
    default:
        return false;
    }
    valueMove(&out, v);
    return true;
}

// ---------------------------------------------------------------------------------------
// TArray: the engine's array class, travelling as an object.

namespace {

// The base must stay the first member: the functions below cast between KavObject and
// TArrayObject, which needs both to have the same address. The reference count starts at 1 for the
// creator and is a plain integer without locking.
struct TArrayObject {
    KavObject base;
    int32_t refs = 1;
    std::vector<KavValue> items;
};

int32_t tarrayAddRef(KavObject *self) {
    return ++reinterpret_cast<TArrayObject *>(self)->refs;
}

int32_t tarrayRelease(KavObject *self) {
    auto *a = reinterpret_cast<TArrayObject *>(self);
    // The count is kept in a local variable, since the object may be gone by the time it is
    // returned.
    int32_t n = --a->refs;
    if (n == 0) {
        // The items are cleared one by one so that their texts, arrays and object references are
        // given back before the vector goes.
        for (KavValue &v : a->items)
            valueClear(&v);
        delete a;
    }
    return n;
}

// Answers the one property "Size" and returns 0 for success or -1 for refusal. The id is set to -1
// in both cases, and value is written only on success.
int32_t tarrayGetProp(KavObject *self, const char *name, KavValue *value, int32_t *id) {
    if (id)
        *id = -1;
    if (!sameNoCase(name, "Size"))
        return -1;
    int32_t n = tarraySize(self);
    valueSet(value, KAV_INTEGER, &n);
    return 0;
}

// The array has no settable properties and no methods, so these functions answer -1 and, where
// there is an id, set it to -1 as well.
int32_t refuseSet(KavObject *, const char *, KavValue *, int32_t *id) {
    if (id)
        *id = -1;
    return -1;
}
int32_t refuseCall(KavObject *, const char *, int32_t *id) {
    if (id)
        *id = -1;
    return -1;
}
int32_t refuseCallIndex(KavObject *, int32_t) {
    return -1;
}
const char *tarrayName(KavObject *) {
    return "TArray";
}

// The address of this table also serves as the type mark: isTArray compares against it. Each
// TArray must therefore point to this very table and not to a copy.
const KavObjectTable tarrayTable = {sizeof(KavObjectTable),
                                    tarrayAddRef,
                                    tarrayRelease,
                                    refuseSet,
                                    refuseByIndex,
                                    tarrayGetProp,
                                    refuseByIndex,
                                    refuseCall,
                                    refuseCallIndex,
                                    nullptr,
                                    nullptr,
                                    tarrayName,
                                    tarrayName,
                                    tableOf,
                                    answerMinusOne,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr};

} // namespace

// The caller receives the first reference and has to give it back through Release. A zero or
// negative count gives an empty array.
KavObject *newTArray(int32_t count) {
    auto *a = new TArrayObject;
    a->base.table = &tarrayTable;
    a->items.resize(count > 0 ? size_t(count) : 0);
    for (KavValue &v : a->items)
        valueMake(&v);
    return &a->base;
}

bool isTArray(const KavObject *obj) {
    return obj && obj->table == &tarrayTable;
}

// Indexes start at 0; a foreign object or an index outside the array gives null. The pointer leads
// into the vector and is good only until the array grows or is destroyed.
KavValue *tarrayItem(KavObject *obj, int32_t index) {
    if (!isTArray(obj))
        return nullptr;
    auto *a = reinterpret_cast<TArrayObject *>(obj);
    if (index < 0 || size_t(index) >= a->items.size())
        return nullptr;
    return &a->items[size_t(index)];
}

// Stores a copy of v and lets the array grow as needed: putting index 5 into an array of 2 makes
// it 6 long, with freshly made values at 2 to 4. A negative index or a foreign object is ignored,
// and a null v clears the item.
void tarrayPut(KavObject *obj, int32_t index, const KavValue *v) {
    if (!isTArray(obj) || index < 0)
        return;
    auto *a = reinterpret_cast<TArrayObject *>(obj);
    while (a->items.size() <= size_t(index)) {
        a->items.emplace_back();
        valueMake(&a->items.back());
    }
    valueCopy(v, &a->items[size_t(index)]);
}

// Answers 0 for an object of another class too, so a 0 alone does not prove an empty TArray.
int32_t tarraySize(KavObject *obj) {
    if (!isTArray(obj))
        return 0;
    return int32_t(reinterpret_cast<TArrayObject *>(obj)->items.size());
}

} // namespace kav
