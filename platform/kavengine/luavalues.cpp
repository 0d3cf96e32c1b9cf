// The Lua side of engine values: the opened libraries, conversions between Lua values and
// engine values, the boxes for dates, times, money and other typed values, Ref boxes for
// by-reference arguments, and the global table that reads registered symbols live.
#include "engine.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kav {

namespace {

// Registry names of the two metatables; a value is recognised as a box or a Ref by its metatable,
// so these strings must match between creation and test.
const char *const BoxMeta = "kav.Box";
const char *const RefMeta = "kav.Ref";
// Registry slot that holds the one shared Null box, so pushValue can hand out that box without
// making a new one.
const char *const NullKey = "kav.Null";

// A typed value that Lua has no own type for.
struct Box {
    // Owned by the userdata: pushBox fills it and boxGc clears it.
    KavValue v;
};

// Yields null for a value that is not a box, which lets callers use it as a type test without
// raising an error.
Box *testBox(lua_State *L, int idx) {
    return static_cast<Box *>(luaL_testudata(L, idx, BoxMeta));
}

// The userdata gets its own copy of v, so the caller keeps ownership of what it passed. The
// metatable goes on last: until then __gc cannot run, so boxGc does not meet a value that
// valueMake has not yet initialised.
void pushBox(lua_State *L, const KavValue *v) {
    auto *b = static_cast<Box *>(lua_newuserdatauv(L, sizeof(Box), 0));
    valueMake(&b->v);
    valueCopy(v, &b->v);
    luaL_setmetatable(L, BoxMeta);
}

// Builds a temporary value from the raw payload, lets pushBox copy it, then clears the temporary.
// The payload must have the layout valueSet expects for the type.
void pushTypedBox(lua_State *L, int32_t type, const void *payload) {
    KavValue v;
    valueMake(&v);
    valueSet(&v, type, payload);
    pushBox(L, &v);
    valueClear(&v);
}

// Gate for box arithmetic and the numeric "value" key. Decimals and rates are not in it, so adding
// to one raises an error; their numbers are reached through boxIndex instead.
bool isTypedNumber(const KavValue &v) {
    return v.type == KAV_MONEY || v.type == KAV_EXTENDED;
}

// Call it only after isTypedNumber has accepted v: whatever is not extended is read as a double
// from the union.
double boxNumber(const KavValue &v) {
    return v.type == KAV_EXTENDED ? extendedToDouble(v.u.ext) : v.u.d;
}

// A decimal's 96-bit integer (bytes 4-7 high, 8-11 middle, 12-15 low) and its scale (bytes 2-3).
__int128 decimalInteger(const KavValue &v, int &scale) {
    int16_t sc = 0;
    uint32_t part[3];
    std::memcpy(&sc, v.u.raw + 2, 2);
    std::memcpy(part, v.u.raw + 4, 12);
    scale = sc;
    // The three 32-bit parts are stored most significant first, so part[0] lands on bits 64-95.
    unsigned __int128 u =
        (unsigned __int128)part[0] << 64 | (unsigned __int128)part[1] << 32 | part[2];
    // Bit 95 is the sign. Setting the upper 32 bits extends it to the full 128, so a stored
    // pattern of FFFFFFFF FFFFFFFF FFFFFF83 reads back as -125.
    if (part[0] & 0x80000000u) // two's complement over 96 bits
        u |= ~(((unsigned __int128)1 << 96) - 1);
    return (__int128)u;
}

// Exact text of a decimal, made from integer digits without passing through a double. An integer
// of -125 with scale 1 gives "-12.5".
std::string decimalText(const KavValue &v) {
    int scale = 0;
    __int128 n = decimalInteger(v, scale);
    const bool negative = n < 0;
    unsigned __int128 u = negative ? (unsigned __int128)(-n) : (unsigned __int128)n;
    std::string digits;
    // A do loop, so that zero still yields one digit.
    do {
        digits.insert(digits.begin(), char('0' + int(u % 10)));
        u /= 10;
    } while (u);
    if (scale > 0) {
        // Pads with zeros until one digit stands before the point: digits "5" with scale 3 become
        // "0005" and then "0.005".
        if (int(digits.size()) <= scale)
            digits.insert(0, size_t(scale + 1 - int(digits.size())), '0');
        digits.insert(digits.size() - size_t(scale), ".");
    }
    return (negative ? "-" : "") + digits;
}

// Goes through the text so that strtod rounds once from the exact digits, instead of a division by
// a power of ten adding its own rounding.
double decimalNumber(const KavValue &v) {
    return std::strtod(decimalText(v).c_str(), nullptr);
}

// Number of an operand of box arithmetic: a typed number or a Lua number.
bool operandNumber(lua_State *L, int idx, double &d, int32_t &type) {
    if (Box *b = testBox(L, idx)) {
        if (!isTypedNumber(b->v))
            return false;
        d = boxNumber(b->v);
        type = b->v.type;
        return true;
    }
    // Tests the actual Lua type, so a numeric string is refused here. The type argument stays
    // untouched for a plain number, and the caller's initial 0 then marks an operand without a
    // type.
    if (lua_type(L, idx) == LUA_TNUMBER) {
        d = lua_tonumber(L, idx);
        return true;
    }
    return false;
}

// Counterpart of boxNumber: extended is converted to its ten-byte form, and any other type given
// here becomes money.
void pushTypedNumber(lua_State *L, int32_t type, double d) {
    if (type == KAV_EXTENDED) {
        uint8_t ext[10];
        doubleToExtended(d, ext);
        pushTypedBox(L, KAV_EXTENDED, ext);
    } else {
        pushTypedBox(L, KAV_MONEY, &d);
    }
}

// Shared body of the four binary operators. Lua calls it when either operand is a box, so the box
// may stand on the left or on the right and both sides are checked.
int boxArith(lua_State *L, int op) {
    double a = 0, b = 0;
    int32_t ta = 0, tb = 0;
    if (!operandNumber(L, 1, a, ta) || !operandNumber(L, 2, b, tb))
        return raiseOwnError(L, "арифметика над значением, которое не является числом");
    // The result takes the type of whichever operand has one, and extended wins over money:
    // Money(10) + 5 is money 15, while Money(2) * Extended(1.5) is extended 3.
    int32_t type = ta ? ta : tb;
    if (ta == KAV_EXTENDED || tb == KAV_EXTENDED)
        type = KAV_EXTENDED;
    double r = op == '+' ? a + b : op == '-' ? a - b : op == '*' ? a * b : a / b;
    pushTypedNumber(L, type, r);
    return 1;
}

int boxAdd(lua_State *L) {
    return boxArith(L, '+');
}
int boxSub(lua_State *L) {
    return boxArith(L, '-');
}
int boxMul(lua_State *L) {
    return boxArith(L, '*');
}
int boxDiv(lua_State *L) {
    return boxArith(L, '/');
}

int boxUnm(lua_State *L) {
    Box *b = testBox(L, 1);
    if (!b || !isTypedNumber(b->v))
        return raiseOwnError(L, "арифметика над значением, которое не является числом");
    pushTypedNumber(L, b->v.type, -boxNumber(b->v));
    return 1;
}

// Ordering key of a box or a number; false when the operands do not compare.
bool orderKey(lua_State *L, int idx, int &cls, double &key) {
    if (Box *b = testBox(L, idx)) {
        switch (b->v.type) {
        case KAV_MONEY:
        case KAV_EXTENDED:
            cls = 0;
            key = boxNumber(b->v);
            return true;
        case KAV_DATE:
            cls = 1;
            // The year sits in the highest bits, then the month, then the day, so packed dates
            // sort in calendar order as plain integers.
            key = b->v.u.date;
            return true;
        case KAV_TIME:
            cls = 2;
            key = b->v.u.time;
            return true;
        case KAV_TIMESTAMP:
            cls = 3;
            key = double(b->v.u.ts.date) * 4294967296.0 + b->v.u.ts.time;
            return true;
        default:
            return false;
        }
    }
    if (lua_type(L, idx) == LUA_TNUMBER) {
        cls = 0;
        key = lua_tonumber(L, idx);
        return true;
    }
    return false;
}

// Unlike boxEq, a mismatch raises an error here, because there is no meaningful order between,
// say, a date and a time. Types without an ordering key, such as records or decimals, end in the
// same error.
int boxCompare(lua_State *L, int op) {
    int ca = 0, cb = 0;
    double a = 0, b = 0;
    if (!orderKey(L, 1, ca, a) || !orderKey(L, 2, cb, b) || ca != cb)
        return raiseOwnError(L, "сравнение значений разных типов");
    lua_pushboolean(L, op == '<' ? a < b : op == 'l' ? a <= b : a == b);
    return 1;
}

int boxLt(lua_State *L) {
    return boxCompare(L, '<');
}
int boxLe(lua_State *L) {
    return boxCompare(L, 'l');
}

// Lua calls __eq only when both operands are userdata, so Money(5) == 5 is false without coming
// here. Different box types are unequal as well: Money(5) == Extended(5) is false, although both
// can be ordered by boxCompare.
int boxEq(lua_State *L) {
    Box *a = testBox(L, 1), *b = testBox(L, 2);
    if (!a || !b || a->v.type != b->v.type) {
        lua_pushboolean(L, 0);
        return 1;
    }
    bool eq = false;
    switch (a->v.type) {
    case KAV_MONEY:
        eq = a->v.u.d == b->v.u.d;
        break;
    // Records and pointers are equal by identity, not by content.
    case KAV_RECORD:
    case KAV_POINTER:
        eq = a->v.u.ptr == b->v.u.ptr;
        break;
    case KAV_NULL:
        eq = true;
        break;
    default:
        eq = std::memcmp(a->v.u.raw, b->v.u.raw, 10) == 0;
        break;
    }
    lua_pushboolean(L, eq);
    return 1;
}

// Backs tostring() on boxes, and also the text inside Ref(...), since refToString goes through
// luaL_tolstring. Money shows two decimals, so Money(1.5) gives "1.50"; types without a case of
// their own show just their type code.
int boxToString(lua_State *L) {
    Box *b = testBox(L, 1);
    const KavValue &v = b->v;
    char buf[64];
    switch (v.type) {
    case KAV_MONEY:
        std::snprintf(buf, sizeof buf, "%.2f", v.u.d);
        lua_pushstring(L, buf);
        break;
    case KAV_EXTENDED:
        std::snprintf(buf, sizeof buf, "%.15g", boxNumber(v));
        lua_pushstring(L, buf);
        break;
    case KAV_DATE:
        lua_pushstring(L, dateText(v.u.date).c_str());
        break;
    case KAV_TIME:
        lua_pushstring(L, timeText(v.u.time).c_str());
        break;
    case KAV_TIMESTAMP:
        lua_pushstring(L, (dateText(v.u.ts.date) + " " + timeText(v.u.ts.time)).c_str());
        break;
    case KAV_NULL:
        lua_pushliteral(L, "Null");
        break;
    case KAV_RATE:
        std::snprintf(buf, sizeof buf, "%.15g", extendedToDouble(v.u.raw));
        lua_pushstring(L, buf);
        break;
    case KAV_DECIMAL:
        lua_pushstring(L, decimalText(v).c_str());
        break;
    case KAV_RECORD:
        lua_pushfstring(L, "Record: %p", static_cast<void *>(v.u.rec));
        break;
    default:
        lua_pushfstring(L, "Value(%d)", int(v.type));
        break;
    }
    return 1;
}

// Boxes have no stored fields: each read computes its result from the value, and a key that does
// not apply to the type gives nil instead of an error. "type" works on every box.
int boxIndex(lua_State *L) {
    Box *b = testBox(L, 1);
    const char *key = lua_tostring(L, 2);
    const KavValue &v = b->v;
    if (!key)
        return 0;
    // Date and time are picked out once for both the single types and the timestamp, so the field
    // branches below serve either. hasDate and hasTime keep the placeholder 0 from being read as a
    // real date or time.
    KavPackedDate date = v.type == KAV_DATE ? v.u.date : v.type == KAV_TIMESTAMP ? v.u.ts.date : 0;
    KavPackedTime time = v.type == KAV_TIME ? v.u.time : v.type == KAV_TIMESTAMP ? v.u.ts.time : 0;
    bool hasDate = v.type == KAV_DATE || v.type == KAV_TIMESTAMP;
    bool hasTime = v.type == KAV_TIME || v.type == KAV_TIMESTAMP;
    std::string k = key;
    if (k == "type")
        lua_pushinteger(L, v.type);
    else if (k == "value" && isTypedNumber(v))
        lua_pushnumber(L, boxNumber(v));
    else if (k == "value" && v.type == KAV_RATE)
        lua_pushnumber(L, extendedToDouble(v.u.raw));
    else if (k == "value" && v.type == KAV_DECIMAL)
        lua_pushnumber(L, decimalNumber(v));
    else if (k == "scale" && v.type == KAV_DECIMAL) {
        int scale = 0;
        decimalInteger(v, scale);
        lua_pushinteger(L, scale);
    } else if (k == "packed" && (v.type == KAV_DATE || v.type == KAV_TIME))
        lua_pushinteger(L, v.type == KAV_DATE ? v.u.date : v.u.time);
    else if (k == "size" && v.type == KAV_RECORD)
        lua_pushinteger(L, v.u.rec ? v.u.rec->size : 0);
    else if (hasDate && k == "year")
        lua_pushinteger(L, date >> 16);
    else if (hasDate && k == "month")
        lua_pushinteger(L, (date >> 8) & 0xFF);
    else if (hasDate && k == "day")
        lua_pushinteger(L, date & 0xFF);
    else if (hasTime && k == "hour")
        lua_pushinteger(L, time >> 24);
    else if (hasTime && k == "minute")
        lua_pushinteger(L, (time >> 16) & 0xFF);
    else if (hasTime && k == "second")
        lua_pushinteger(L, (time >> 8) & 0xFF);
    else if (hasTime && k == "hundredths")
        lua_pushinteger(L, time & 0xFF);
    else if (v.type == KAV_TIMESTAMP && k == "date")
        pushTypedBox(L, KAV_DATE, &v.u.ts.date);
    else if (v.type == KAV_TIMESTAMP && k == "time")
        pushTypedBox(L, KAV_TIME, &v.u.ts.time);
    else
        lua_pushnil(L);
    return 1;
}

// Runs when Lua collects the box and releases the copy that pushBox made.
int boxGc(lua_State *L) {
    if (Box *b = testBox(L, 1))
        valueClear(&b->v);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Constructors offered to macros.

int fieldInt(lua_State *L, int idx, lua_Integer def) {
    return int(luaL_optinteger(L, idx, def));
}

// A date of the three integer arguments from idx; raises a run error for no calendar date.
KavPackedDate checkedDate(lua_State *L, int idx) {
    const int y = fieldInt(L, idx, 0), m = fieldInt(L, idx + 1, 0), d = fieldInt(L, idx + 2, 0);
    // Checked before packing, since the packed form gives month and day one byte each.
    // raiseOwnError leaves the function, so packDate sees valid parts only.
    if (!validDate(y, m, d))
        raiseOwnError(L, "недопустимая дата: " + std::to_string(d) + "." + std::to_string(m) + "." +
                             std::to_string(y));
    return packDate(y, m, d);
}

// Reads hour, minute, second and hundredths from idx on. Missing trailing parts count as 0, so
// Time(9) is 09:00:00.00; a combination refused by validTime raises a run error.
KavPackedTime checkedTime(lua_State *L, int idx) {
    const int h = fieldInt(L, idx, 0), mi = fieldInt(L, idx + 1, 0), s = fieldInt(L, idx + 2, 0),
              hs = fieldInt(L, idx + 3, 0);
    if (!validTime(h, mi, s, hs))
        raiseOwnError(L, "недопустимое время: " + std::to_string(h) + ":" + std::to_string(mi) +
                             ":" + std::to_string(s) + "." + std::to_string(hs));
    return packTime(h, mi, s, hs);
}

// With fewer than three arguments the result is the zero date, and the arguments given are not
// looked at.
int l_Date(lua_State *L) {
    KavPackedDate d = 0;
    if (lua_gettop(L) >= 3)
        d = checkedDate(L, 1);
    pushTypedBox(L, KAV_DATE, &d);
    return 1;
}

int l_Time(lua_State *L) {
    KavPackedTime t = checkedTime(L, 1);
    pushTypedBox(L, KAV_TIME, &t);
    return 1;
}

// Accepts either a Date box with an optional Time box, or up to seven integers from year to
// hundredths. Without a Time box the time stays 0; called with no arguments it gives a zero
// timestamp.
int l_Timestamp(lua_State *L) {
    KavTimestamp ts{0, 0};
    Box *d = testBox(L, 1);
    if (d && d->v.type == KAV_DATE) {
        ts.date = d->v.u.date;
        if (Box *t = testBox(L, 2); t && t->v.type == KAV_TIME)
            ts.time = t->v.u.time;
    } else if (lua_gettop(L) >= 3) {
        ts.date = checkedDate(L, 1);
        ts.time = checkedTime(L, 4);
    }
    pushTypedBox(L, KAV_TIMESTAMP, &ts);
    return 1;
}

// Money(x) and Extended(x): a number, or another typed number, as that type.
int typedNumber(lua_State *L, int32_t type) {
    double d = 0;
    if (Box *b = testBox(L, 1); b && isTypedNumber(b->v))
        d = boxNumber(b->v);
    else
        d = luaL_checknumber(L, 1);
    pushTypedNumber(L, type, d);
    return 1;
}

int l_Money(lua_State *L) {
    return typedNumber(L, KAV_MONEY);
}

int l_Extended(lua_State *L) {
    return typedNumber(L, KAV_EXTENDED);
}

// Decimal("-12.5"): a decimal value of the text's digits and scale.
int l_Decimal(lua_State *L) {
    const char *text = luaL_checkstring(L, 1);
    const char *p = text;
    bool negative = false;
    // Steps over the sign and remembers it; the digits are gathered as a positive number and
    // negated at the end.
    if (*p == '-' || *p == '+')
        negative = *p++ == '-';
    unsigned __int128 n = 0;
    int scale = 0, digits = 0;
    bool point = false;
    for (; *p; ++p) {
        // Both point and comma separate the fraction. A second separator leaves the loop with text
        // remaining, which the check after the loop turns into an error.
        if (*p == '.' || *p == ',') {
            if (point)
                break;
            point = true;
        } else if (*p >= '0' && *p <= '9') {
            // With at most 28 counted digits the integer stays below 10^28, which is less than
            // 2^95, so the sign bit of the 96-bit form remains free.
            if (digits >= 28)
                return luaL_error(L, "слишком много цифр в числе '%s'", text);
            n = n * 10 + unsigned(*p - '0');
            // Leading zeros do not count towards the limit, because n is still 0 while they are
            // read.
            digits += n != 0;
            // Adds 1 for each digit after the separator: "12.5" ends with n = 125 and scale = 1.
            scale += point;
        } else {
            break;
        }
    }
    if (*p || p == text)
        return luaL_error(L, "'%s' не является числом", text);
    // Negated as two's complement over 128 bits; storing the low 96 bits keeps the sign that
    // decimalInteger later extends.
    if (negative)
        n = (unsigned __int128)(-(__int128)n);
    // Same layout as decimalInteger reads: scale in bytes 2-3, then the three parts from high to
    // low. The two must be changed together.
    uint8_t raw[16] = {};
    const int16_t sc = int16_t(scale);
    const uint32_t part[3] = {uint32_t(n >> 64), uint32_t(n >> 32), uint32_t(n)};
    std::memcpy(raw + 2, &sc, 2);
    std::memcpy(raw + 4, part, 12);
    pushTypedBox(L, KAV_DECIMAL, raw);
    return 1;
}

int l_Ref(lua_State *L) {
    lua_settop(L, 1);
    lua_createtable(L, 0, 1);
    lua_pushvalue(L, 1);
    lua_setfield(L, -2, "value");
    luaL_setmetatable(L, RefMeta);
    return 1;
}

int refToString(lua_State *L) {
    lua_getfield(L, 1, "value");
    // Converts as tostring() does, so a box held in the Ref shows its own text and nil shows as
    // "nil".
    luaL_tolstring(L, -1, nullptr);
    lua_pushfstring(L, "Ref(%s)", lua_tostring(L, -1));
    return 1;
}

int l_TArray(lua_State *L) {
    lua_Integer n = luaL_optinteger(L, 1, 0);
    pushObject(L, newTArray(int32_t(n)));
    return 1;
}

// load() of text chunks only, never of precompiled ones.
int l_load(lua_State *L) {
    // Lua's load treats a fourth argument that is present, even nil, as the chunk's environment.
    // Passing four every time would therefore leave ordinary chunks without globals.
    int given = lua_gettop(L) >= 4 ? 4 : 3; // an environment only when the macro gave one
    lua_settop(L, given);
    // Puts "t" over whatever mode the macro passed as the third argument, so Lua itself refuses a
    // binary chunk.
    lua_pushliteral(L, "t");
    lua_replace(L, 3);
    // Upvalue 1 is the original load, captured in openLuaLibraries. It is moved below the
    // arguments because lua_call expects the function there.
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, given, LUA_MULTRET);
    // The call consumed the function and its arguments, so what is left on the stack is exactly
    // the results, including nil and the message after a syntax error.
    return lua_gettop(L);
}

// ---------------------------------------------------------------------------------------
// The global table: registered symbols are read through it at every use.

const GlobalSymbol *findGlobal(Instance *inst, const char *name) {
    if (!inst || !name)
        return nullptr;
    auto it = inst->globals.find(name);
    if (it == inst->globals.end())
        it = inst->globals.find(std::string("{") + name + "}");
    return it == inst->globals.end() ? nullptr : it->second.get();
}

// Lua comes here only for names absent from the global table itself, so a function or variable
// stored there hides a symbol of the same name. The symbol is converted afresh on each read and
// not stored in the table; storing it would freeze its value.
int globalsIndex(lua_State *L) {
    const GlobalSymbol *g = findGlobal(instanceOf(L), lua_tostring(L, 2));
    if (!g || !g->payload) {
        lua_pushnil(L);
        return 1;
    }
    KavValue v;
    valueMake(&v);
    valueSet(&v, g->type, g->payload);
    pushValue(L, &v);
    valueClear(&v);
    return 1;
}

int globalsNewIndex(lua_State *L) {
    // The type is tested first because lua_tostring changes a numeric key to a string in place,
    // and the raw set below would then store under the wrong key.
    if (lua_type(L, 2) == LUA_TSTRING && findGlobal(instanceOf(L), lua_tostring(L, 2)))
        return raiseOwnError(L, std::string("глобальная переменная ") + lua_tostring(L, 2) +
                                    " только для чтения");
    // A raw set, since an ordinary one would call this handler again. From then on the name exists
    // in the table and later reads and writes bypass both handlers.
    lua_rawset(L, 1);
    return 0;
}

void setGlobalFunction(lua_State *L, const char *name, lua_CFunction f) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushcfunction(L, f);
    lua_setfield(L, -2, name);
    lua_pop(L, 1);
}

// Appends a Lua value to a table-based conversion; false on a value that cannot cross.
bool tableToValue(lua_State *L, int idx, KavValue *out, std::string &err, int depth);

// Recursive core of toValue. The target must already be initialised, as it is cleared first; nil
// and an absent argument simply leave it cleared. On failure err holds the message.
bool toValueDepth(lua_State *L, int idx, KavValue *out, std::string &err, int depth) {
    valueClear(out);
    switch (lua_type(L, idx)) {
    case LUA_TNIL:
    case LUA_TNONE:
        return true;
    case LUA_TBOOLEAN: {
        uint8_t b = lua_toboolean(L, idx) ? 1 : 0;
        valueSet(out, KAV_BOOL, &b);
        return true;
    }
    case LUA_TNUMBER:
        if (lua_isinteger(L, idx)) {
            lua_Integer n = lua_tointeger(L, idx);
            // Engine integers have 32 bits. A larger one, such as 2147483648, falls through and is
            // passed as a double, as is any Lua float, even 3.0.
            if (n >= INT32_MIN && n <= INT32_MAX) {
                int32_t i = int32_t(n);
                valueSet(out, KAV_INTEGER, &i);
                return true;
            }
        }
        {
            double d = lua_tonumber(L, idx);
            valueSet(out, KAV_DOUBLE, &d);
        }
        return true;
    case LUA_TSTRING: {
        size_t len = 0;
        const char *s = lua_tolstring(L, idx, &len);
        valueSet(out, KAV_STRING, s);
        return true;
    }
    case LUA_TTABLE:
        // A Ref has to be recognised before the general table case, or it would cross as a
        // structure with one field named "value". Its content is converted in its place.
        if (isRef(L, idx)) {
            lua_getfield(L, idx, "value");
            bool ok = toValueDepth(L, -1, out, err, depth + 1);
            lua_pop(L, 1);
            return ok;
        }
        return tableToValue(L, idx, out, err, depth);
    case LUA_TUSERDATA:
        if (Box *b = testBox(L, idx)) {
            valueCopy(&b->v, out);
            return true;
        }
        if (KavObject *obj = testObject(L, idx)) {
            // The value needs a reference of its own, because Lua may collect the userdata while
            // the program still holds the object.
            obj->table->AddRef(obj);
            valueSet(out, KAV_OBJECT, obj);
            return true;
        }
        if (KavObject *copy = valueObjectCopy(L, idx)) {
            valueSet(out, KAV_OBJECT, copy);
            return true;
        }
        break;
    case LUA_TLIGHTUSERDATA:
        valueSet(out, KAV_POINTER, lua_touserdata(L, idx));
        return true;
    default:
        break;
    }
    err =
        std::string("значение типа ") + luaL_typename(L, idx) + " не может быть передано программе";
    return false;
}

bool tableToValue(lua_State *L, int idx, KavValue *out, std::string &err, int depth) {
    // The outermost table has depth 0. The limit also ends the conversion of a table that contains
    // itself, which would otherwise recurse without end.
    if (depth > 32) {
        err = "слишком глубокая вложенность таблиц";
        return false;
    }
    // The code below pushes keys and values, which would shift a relative index.
    idx = lua_absindex(L, idx);
    lua_Integer n = lua_Integer(lua_rawlen(L, idx));
    size_t keys = 0;
    bool stringKeys = true;
    lua_pushnil(L);
    // First pass: counts the keys and notes whether all are strings. Popping just the value leaves
    // the key for the next lua_next.
    while (lua_next(L, idx)) {
        ++keys;
        if (lua_type(L, -2) != LUA_TSTRING)
            stringKeys = false;
        lua_pop(L, 1);
    }
    // As many keys as the raw length means an array: {10, 20} has 2 and 2. An empty table has 0
    // and 0 and becomes an empty array, not an empty structure. {x=1} has 1 and 0 and goes on to
    // the structure branch.
    if (lua_Integer(keys) == n) {
        KavArrayDesc *a = newArray(int32_t(n));
        bool ok = true;
        for (lua_Integer i = 0; ok && i < n; ++i) {
            lua_rawgeti(L, idx, i + 1);
            ok = toValueDepth(L, -1, &a->items[i], err, depth + 1);
            lua_pop(L, 1);
        }
        // The array is handed to out even when an element failed, so the caller still owns what
        // was built.
        out->type = KAV_ARRAY;
        out->u.arr = a;
        return ok;
    }
    // Something like {1, 2, x=3} arrives here with three keys against length 2 and fits neither
    // form.
    if (!stringKeys) {
        err = "таблица со смешанными ключами не может быть передана программе";
        return false;
    }
    auto *st = new KavStructDesc{};
    st->count = int32_t(keys);
    st->names = new char *[keys];
    st->values = new KavValue[keys];
    out->type = KAV_STRUCTURE;
    out->u.st = st;
    int32_t i = 0;
    bool ok = true;
    lua_pushnil(L);
    while (lua_next(L, idx)) {
        size_t len = 0;
        // Safe for the traversal only because the keys are known to be strings: lua_tolstring
        // would convert a number in place and confuse lua_next.
        const char *k = lua_tolstring(L, -2, &len);
        st->names[i] = static_cast<char *>(std::malloc(len + 1));
        std::memcpy(st->names[i], k, len + 1);
        valueMake(&st->values[i]);
        // After a failure the loop still goes on to give each remaining entry a name and an
        // initialised value, since out already owns the structure with its full count.
        if (ok)
            ok = toValueDepth(L, -1, &st->values[i], err, depth + 1);
        ++i;
        lua_pop(L, 1);
    }
    return ok;
}

} // namespace

// Leaves the stack as it was on each path. The usual path compares the metatable's address with
// the one cached in the instance; without an instance or a cached address it looks the metatable
// up in the registry.
bool isRef(lua_State *L, int idx) {
    if (lua_type(L, idx) != LUA_TTABLE || !lua_getmetatable(L, idx))
        return false;
    const Instance *inst = instanceOf(L);
    if (inst && inst->refMeta) {
        const bool same = lua_topointer(L, -1) == inst->refMeta;
        lua_pop(L, 1);
        return same;
    }
    luaL_getmetatable(L, RefMeta);
    bool same = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    return same;
}

// Entry point of the conversion; the index is made absolute and the depth starts at 0.
bool toValue(lua_State *L, int idx, KavValue *out, std::string &err) {
    return toValueDepth(L, lua_absindex(L, idx), out, err, 0);
}

// Pushes exactly one Lua value. Scalars become native Lua values, arrays and structures become new
// tables filled recursively, and a type without a case of its own is copied into a box. Changes a
// macro makes to such a table do not reach the engine value.
void pushValue(lua_State *L, const KavValue *v) {
    if (!v) {
        lua_pushnil(L);
        return;
    }
    switch (v->type) {
    case KAV_INTEGER:
        lua_pushinteger(L, v->u.i);
        break;
    case KAV_DOUBLE:
        lua_pushnumber(L, v->u.d);
        break;
    case KAV_STRING:
        lua_pushstring(L, v->u.s ? v->u.s : "");
        break;
    case KAV_BOOL:
        lua_pushboolean(L, v->u.b != 0);
        break;
    case KAV_ARRAY: {
        int32_t n = v->u.arr ? v->u.arr->count : 0;
        lua_createtable(L, n, 0);
        for (int32_t i = 0; i < n; ++i) {
            pushValue(L, &v->u.arr->items[i]);
            // Engine items count from 0 and Lua indexes from 1. An undefined item is pushed as nil
            // and leaves a gap in the table.
            lua_rawseti(L, -2, i + 1);
        }
        break;
    }
    case KAV_STRUCTURE: {
        int32_t n = v->u.st ? v->u.st->count : 0;
        lua_createtable(L, 0, n);
        for (int32_t i = 0; i < n; ++i) {
            pushValue(L, &v->u.st->values[i]);
            lua_setfield(L, -2, v->u.st->names[i]);
        }
        break;
    }
    case KAV_OBJECT:
        if (v->u.obj) {
            // The Lua side gets its own reference, as v keeps the one it holds.
            v->u.obj->table->AddRef(v->u.obj);
            pushObject(L, v->u.obj);
        } else {
            lua_pushnil(L);
        }
        break;
    case KAV_NULL:
        // Null is a box and not nil, so a macro can tell it from an undefined value and it can be
        // kept as a table element.
        lua_getfield(L, LUA_REGISTRYINDEX, NullKey);
        break;
    case KAV_UNDEFINED:
        lua_pushnil(L);
        break;
    default:
        pushBox(L, v);
        break;
    }
}

// luaL_requiref leaves the module on the stack, hence the pop after each call.
void openLuaLibraries(lua_State *L) {
    luaL_requiref(L, LUA_GNAME, luaopen_base, 1);
    lua_pop(L, 1);
    luaL_requiref(L, LUA_STRLIBNAME, luaopen_string, 1);
    lua_pop(L, 1);
    luaL_requiref(L, LUA_TABLIBNAME, luaopen_table, 1);
    lua_pop(L, 1);
    luaL_requiref(L, LUA_MATHLIBNAME, luaopen_math, 1);
    lua_pop(L, 1);
    luaL_requiref(L, LUA_UTF8LIBNAME, luaopen_utf8, 1);
    lua_pop(L, 1);
    // os: only the clock, the date and the time
    luaL_requiref(L, LUA_OSLIBNAME, luaopen_os, 0);
    lua_createtable(L, 0, 3);
    // With the new table on top, -2 is the full os table; once the function is pushed, -2 is the
    // new table, so the same index serves both lines.
    for (const char *name : {"clock", "date", "time"}) {
        lua_getfield(L, -2, name);
        lua_setfield(L, -2, name);
    }
    lua_setglobal(L, LUA_OSLIBNAME);
    lua_pop(L, 1);
    // no file access from the base library, and no binary chunks
    lua_pushnil(L);
    lua_setglobal(L, "dofile");
    lua_pushnil(L);
    lua_setglobal(L, "loadfile");
    // The original load must be fetched before the global is replaced; it lives on as the upvalue
    // of l_load.
    lua_getglobal(L, "load");
    lua_pushcclosure(L, l_load, 1);
    lua_setglobal(L, "load");
}

// Run order matters: the Box metatable has to exist before the Null box is made, and the global
// table gets its handlers last.
void installEngineGlobals(lua_State *L) {
    luaL_newmetatable(L, BoxMeta);
    const luaL_Reg boxMethods[] = {
        {"__index", boxIndex}, {"__tostring", boxToString}, {"__eq", boxEq},   {"__lt", boxLt},
        {"__le", boxLe},       {"__add", boxAdd},           {"__sub", boxSub}, {"__mul", boxMul},
        {"__div", boxDiv},     {"__unm", boxUnm},           {"__gc", boxGc},   {nullptr, nullptr}};
    luaL_setfuncs(L, boxMethods, 0);
    lua_pushliteral(L, "Value");
    lua_setfield(L, -2, "__name");
    lua_pop(L, 1);

    luaL_newmetatable(L, RefMeta);
    // Cached so that isRef can compare addresses. The registry keeps the metatable alive, so the
    // address stays valid for the life of the state.
    if (Instance *inst = instanceOf(L))
        inst->refMeta = lua_topointer(L, -1);
    lua_pushcfunction(L, refToString);
    lua_setfield(L, -2, "__tostring");
    lua_pushliteral(L, "Ref");
    lua_setfield(L, -2, "__name");
    lua_pop(L, 1);

    setGlobalFunction(L, "Ref", l_Ref);
    setGlobalFunction(L, "Date", l_Date);
    setGlobalFunction(L, "Time", l_Time);
    setGlobalFunction(L, "Timestamp", l_Timestamp);
    setGlobalFunction(L, "Money", l_Money);
    setGlobalFunction(L, "Extended", l_Extended);
    setGlobalFunction(L, "Decimal", l_Decimal);
    setGlobalFunction(L, "TArray", l_TArray);
    // The same box goes into the registry and into the global Null, so values pushed by pushValue
    // are the very object macros compare with.
    pushTypedBox(L, KAV_NULL, nullptr);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, NullKey);
    lua_setglobal(L, "Null");

    // Declared inside the function, these still name functions of namespace kav, not of the
    // unnamed namespace above.
    void installObjectSupport(lua_State * L);
    void installEngineProcedures(lua_State * L);
    installObjectSupport(L);
    installEngineProcedures(L);

    // Attached after the built-in names are set: with __newindex in place, setting a name that
    // matches a registered symbol would raise the read-only error.
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_createtable(L, 0, 2);
    lua_pushcfunction(L, globalsIndex);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, globalsNewIndex);
    lua_setfield(L, -2, "__newindex");
    lua_setmetatable(L, -2);
    lua_pop(L, 1);
}

} // namespace kav
