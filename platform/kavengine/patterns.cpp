// The pattern functions of the string library (find, match, gmatch, gsub) with Lua's pattern
// rules, matching in steps that ask the program now and then whether the run goes on: a
// backtracking pattern runs inside one library call, where the instruction hook never comes.
#include "engine.h"

#include <cctype>
#include <cstring>

namespace kav {

namespace {

// Pattern text comes from Lua strings, which carry a zero byte behind their last character. The
// look-ahead reads below, such as p[1] after an opening parenthesis or the suffix behind the last
// item, rely on that byte when they reach patEnd.
constexpr char Esc = '%';
// The closing bracket is not listed because on its own it is an ordinary character; it has a
// meaning only after an opening one.
constexpr const char *Specials = "^$*+?.([%-";
constexpr int MaxCaptures = 32;
constexpr int MaxDepth = 200;
// Both marks are negative so that they can share the len field with real lengths, which are zero
// or more.
constexpr int CapUnfinished = -1;
constexpr int CapPosition = -2;
// Matching steps between two questions to the program.
constexpr unsigned PollSteps = 1u << 16;

// State of one matching job. The pointers refer to text owned by Lua, so the strings must stay
// alive for as long as the state is used. Only capture entries below level hold meaningful data;
// the rest of the array is never initialised.
struct MatchState {
    const char *srcInit;
    const char *srcEnd;
    const char *patEnd;
    lua_State *L;
    // Remaining nested calls of match, counted down from MaxDepth, which bounds the use of the C
    // stack.
    int depth;
    int level;
    unsigned steps;
    struct {
        const char *init;
        ptrdiff_t len;
    } capture[MaxCaptures];
};

// Sets what stays fixed for a whole job. It leaves level and depth unset, so restart must run
// before each call of match from outside the matcher.
void prepare(MatchState &ms, lua_State *L, const char *s, size_t ls, const char *p, size_t lp) {
    ms.L = L;
    ms.srcInit = s;
    ms.srcEnd = s + ls;
    ms.patEnd = p + lp;
    ms.steps = 0;
}

// Resets what one attempt at one start position changes. The step count is kept on purpose: many
// short attempts over a long text add up and still reach the next poll.
void restart(MatchState &ms) {
    ms.level = 0;
    ms.depth = MaxDepth;
}

// Unsigned wrap-around does no harm to the rhythm, as PollSteps is a power of two and divides the
// range of the counter.
void step(MatchState &ms) {
    if (++ms.steps % PollSteps == 0)
        checkStop(ms.L);
}

// Turns the digit of a back-reference into an index: '1' gives 0. The digit '0' gives -1 and is
// refused, as is a capture that is still open, because its length is not known yet.
int checkCapture(MatchState &ms, int l) {
    l -= '1';
    if (l < 0 || l >= ms.level || ms.capture[l].len == CapUnfinished)
        return luaL_error(ms.L, "invalid capture index %%%d", l + 1);
    return l;
}

// Searches from the newest capture down, so that parentheses nest: in "(a(b))" the first closing
// one ends capture 1 and the second ends capture 0.
int captureToClose(MatchState &ms) {
    for (int level = ms.level - 1; level >= 0; --level)
        if (ms.capture[level].len == CapUnfinished)
            return level;
    return luaL_error(ms.L, "invalid pattern capture");
}

// Returns the position just behind one single-character item, which is where a suffix such as * or
// ? would stand. It only measures the item and matches nothing.
const char *classEnd(MatchState &ms, const char *p) {
    switch (*p++) {
    case Esc:
        if (p == ms.patEnd)
            luaL_error(ms.L, "malformed pattern (ends with '%%')");
        return p + 1;
    case '[':
        if (*p == '^')
            ++p;
        // The body runs before the first test for the closing bracket, so a bracket directly after
        // the opening is a member of the set: "[]]" is the set holding only ']'. An escaped
        // character is skipped as a pair, so "%]" does not end the set either.
        do {
            if (p == ms.patEnd)
                luaL_error(ms.L, "malformed pattern (missing ']')");
            if (*(p++) == Esc && p < ms.patEnd)
                ++p;
        } while (*p != ']');
        return p + 1;
    default:
        return p;
    }
}

// Tests c against the class letter cl. An upper-case letter inverts the answer, so %D accepts
// whatever %d refuses. A character that is no class letter stands for itself, which is how "%."
// matches a dot.
bool matchClass(int c, int cl) {
    bool res;
    switch (std::tolower(cl)) {
    case 'a':
        res = std::isalpha(c);
        break;
    case 'c':
        res = std::iscntrl(c);
        break;
    case 'd':
        res = std::isdigit(c);
        break;
    case 'g':
        res = std::isgraph(c);
        break;
    case 'l':
        res = std::islower(c);
        break;
    case 'p':
        res = std::ispunct(c);
        break;
    case 's':
        res = std::isspace(c);
        break;
    case 'u':
        res = std::isupper(c);
        break;
    case 'w':
        res = std::isalnum(c);
        break;
    case 'x':
        res = std::isxdigit(c);
        break;
    default:
        return cl == c;
    }
    return std::isupper(cl) ? !res : res;
}

// Here p stands on the opening bracket and ec on the closing one, not behind it. The value sig is
// the answer for a hit: true for a plain set, false for one that starts with '^'.
bool matchBracketClass(int c, const char *p, const char *ec) {
    bool sig = true;
    if (*(p + 1) == '^') {
        sig = false;
        ++p;
    }
    while (++p < ec) {
        if (*p == Esc) {
            ++p;
            if (matchClass(c, static_cast<unsigned char>(*p)))
                return sig;
        } else if (*(p + 1) == '-' && p + 2 < ec) {
            // A range needs a character on both sides of the hyphen. In "[a-]" the position p + 2
            // equals ec, so 'a' and '-' are taken as two separate members.
            p += 2;
            if (static_cast<unsigned char>(*(p - 2)) <= c && c <= static_cast<unsigned char>(*p))
                return sig;
        } else if (static_cast<unsigned char>(*p) == c) {
            return sig;
        }
    }
    return !sig;
}

bool singleMatch(MatchState &ms, const char *s, const char *p, const char *ep) {
    if (s >= ms.srcEnd)
        return false;
    // The conversion to unsigned char keeps bytes above 127 from turning negative, which the ctype
    // functions do not accept, and makes ranges compare by byte value.
    const int c = static_cast<unsigned char>(*s);
    switch (*p) {
    case '.':
        return true;
    case Esc:
        return matchClass(c, static_cast<unsigned char>(*(p + 1)));
    case '[':
        return matchBracketClass(c, p, ep - 1);
    default:
        return static_cast<unsigned char>(*p) == c;
    }
}

const char *match(MatchState &ms, const char *s, const char *p);

// p points at the two delimiter characters behind "%b". On "(a(b))c" with "()" the count goes 1,
// 2, 1, 0 and the result points at the 'c'.
const char *matchBalance(MatchState &ms, const char *s, const char *p) {
    if (p >= ms.patEnd - 1)
        luaL_error(ms.L, "malformed pattern (missing arguments to '%%b')");
    if (s >= ms.srcEnd || *s != *p)
        return nullptr;
    const char b = *p, e = *(p + 1);
    int open = 1;
    while (++s < ms.srcEnd) {
        // The closing character is tested first, so when both delimiters are the same the next
        // occurrence closes the pair instead of opening another.
        if (*s == e) {
            if (--open == 0)
                return s + 1;
        } else if (*s == b) {
            ++open;
        }
    }
    return nullptr;
}

// First takes as many characters as the item accepts, then gives them back one at a time until the
// rest of the pattern fits. For "a*ab" on "aaab" it takes 3, fails at 'b', goes back to 2 and
// succeeds. Reaching i = 0 means trying the rest with no repetition at all.
const char *maxExpand(MatchState &ms, const char *s, const char *p, const char *ep) {
    ptrdiff_t i = 0;
    while (singleMatch(ms, s + i, p, ep))
        ++i;
    for (; i >= 0; --i) {
        if (const char *res = match(ms, s + i, ep + 1))
            return res;
    }
    return nullptr;
}

// Tries the rest of the pattern before taking another character, so the shortest repetition that
// lets the whole pattern match wins.
const char *minExpand(MatchState &ms, const char *s, const char *p, const char *ep) {
    for (;;) {
        if (const char *res = match(ms, s, ep + 1))
            return res;
        if (!singleMatch(ms, s, p, ep))
            return nullptr;
        ++s;
    }
}

// Opens a capture and matches the entire rest of the pattern from here. On failure the level is
// taken back, so that the caller can try another way with the captures as they were.
const char *startCapture(MatchState &ms, const char *s, const char *p, int what) {
    if (ms.level >= MaxCaptures)
        luaL_error(ms.L, "too many captures");
    ms.capture[ms.level].init = s;
    ms.capture[ms.level].len = what;
    ++ms.level;
    const char *res = match(ms, s, p);
    if (!res)
        --ms.level;
    return res;
}

const char *endCapture(MatchState &ms, const char *s, const char *p) {
    const int l = captureToClose(ms);
    // The length is written before the rest is matched because a back-reference further on may
    // need it. If the rest fails, the capture is marked open again for the next try.
    ms.capture[l].len = s - ms.capture[l].init;
    const char *res = match(ms, s, p);
    if (!res)
        ms.capture[l].len = CapUnfinished;
    return res;
}

const char *matchCapture(MatchState &ms, const char *s, int l) {
    l = checkCapture(ms, l);
    // A position capture has the length -2, which becomes a huge size_t here. The comparison below
    // then fails, so a back-reference to such a capture never matches.
    const size_t len = size_t(ms.capture[l].len);
    if (size_t(ms.srcEnd - s) >= len && std::memcmp(ms.capture[l].init, s, len) == 0)
        return s + len;
    return nullptr;
}

// Matches the pattern from p on at s and returns the end of the match, or null. Simple items
// advance in the loop with continue and cost no depth; captures and repetitions recurse for the
// rest of the pattern. Their result is therefore final, and the break after the switch leaves the
// loop with it.
const char *match(MatchState &ms, const char *s, const char *p) {
    if (ms.depth-- == 0)
        luaL_error(ms.L, "pattern too complex");
    step(ms);
    while (p != ms.patEnd) {
        switch (*p) {
        case '(':
            s = *(p + 1) == ')' ? startCapture(ms, s, p + 2, CapPosition)
                                : startCapture(ms, s, p + 1, CapUnfinished);
            break;
        case ')':
            s = endCapture(ms, s, p + 1);
            break;
        // Only as the last character of the pattern is '$' an anchor; elsewhere it is matched as
        // itself.
        case '$':
            if (p + 1 != ms.patEnd)
                goto plain;
            s = s == ms.srcEnd ? s : nullptr;
            break;
        case Esc:
            switch (*(p + 1)) {
            case 'b':
                s = matchBalance(ms, s, p + 2);
                if (s) {
                    // Skips the whole item: the escape, the 'b' and the two delimiters.
                    p += 4;
                    continue;
                }
                break;
            case 'f': {
                p += 2;
                if (*p != '[')
                    luaL_error(ms.L, "missing '[' after '%%f' in pattern");
                const char *ep = classEnd(ms, p);
                // The places before the first and after the last character count as a zero byte.
                // With "%f[%w]" on "ab c", offset 0 has previous 0 and current 'a', so the
                // frontier lies there. No character is consumed.
                const int previous = s == ms.srcInit ? '\0' : static_cast<unsigned char>(*(s - 1));
                const int current = s < ms.srcEnd ? static_cast<unsigned char>(*s) : '\0';
                if (!matchBracketClass(previous, p, ep - 1) &&
                    matchBracketClass(current, p, ep - 1)) {
                    p = ep;
                    continue;
                }
                s = nullptr;
                break;
            }
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                s = matchCapture(ms, s, static_cast<unsigned char>(*(p + 1)));
                if (s) {
                    p += 2;
                    continue;
                }
                break;
            default:
                goto plain;
            }
            break;
        default:
        plain : {
            const char *ep = classEnd(ms, p);
            if (!singleMatch(ms, s, p, ep)) {
                // These suffixes allow zero repetitions, so a failed item is passed over and
                // matching goes on behind the suffix.
                if (*ep == '*' || *ep == '?' || *ep == '-') {
                    p = ep + 1;
                    continue;
                }
                s = nullptr;
            } else {
                switch (*ep) {
                case '?':
                    // The character is taken first; only if the rest then fails is the item tried
                    // as absent.
                    if (const char *res = match(ms, s + 1, ep + 1)) {
                        s = res;
                    } else {
                        p = ep + 1;
                        continue;
                    }
                    break;
                case '+':
                    // The first character has already matched above, so expansion starts one
                    // further on, which guarantees the one repetition '+' asks for.
                    s = maxExpand(ms, s + 1, p, ep);
                    break;
                case '*':
                    s = maxExpand(ms, s, p, ep);
                    break;
                case '-':
                    s = minExpand(ms, s, p, ep);
                    break;
                default:
                    ++s;
                    p = ep;
                    continue;
                }
            }
            break;
        }
        }
        break;
    }
    // Gives back the level taken on entry. An error leaves without doing so, which is harmless
    // because restart sets the depth anew.
    ++ms.depth;
    return s;
}

// Capture i of a match from s to e; the whole match stands for capture 0 when there is none.
void pushCapture(MatchState &ms, int i, const char *s, const char *e) {
    if (i >= ms.level) {
        if (i != 0)
            luaL_error(ms.L, "invalid capture index %%%d", i + 1);
        lua_pushlstring(ms.L, s, size_t(e - s));
        return;
    }
    const ptrdiff_t len = ms.capture[i].len;
    if (len == CapUnfinished)
        luaL_error(ms.L, "unfinished capture");
    if (len == CapPosition)
        lua_pushinteger(ms.L, (ms.capture[i].init - ms.srcInit) + 1);
    else
        lua_pushlstring(ms.L, ms.capture[i].init, size_t(len));
}

int pushCaptures(MatchState &ms, const char *s, const char *e) {
    const int n = ms.level == 0 && s ? 1 : ms.level;
    // Lua promises a C function only a limited number of free stack slots, and a pattern may have
    // up to MaxCaptures captures.
    luaL_checkstack(ms.L, n, "too many captures");
    for (int i = 0; i < n; ++i)
        pushCapture(ms, i, s, e);
    return n;
}

// Start position from a Lua index: 1 for 0 and for positions before the start.
size_t startOf(lua_Integer pos, size_t len) {
    if (pos > 0)
        return size_t(pos);
    if (pos == 0 || pos < -lua_Integer(len))
        return 1;
    // Counts from the end: with length 5, -1 gives 5 and -5 gives 1.
    return size_t(lua_Integer(len) + pos + 1);
}

// Tells whether a pattern can be searched as plain text. strpbrk stops at a zero byte, so the loop
// goes on behind each one: for the three bytes 'a', 0, '%' the first pass sees only "a" and the
// second finds the '%'.
bool noSpecials(const char *p, size_t lp) {
    size_t upto = 0;
    do {
        if (std::strpbrk(p + upto, Specials))
            return false;
        upto += std::strlen(p + upto) + 1;
    } while (upto <= lp);
    return true;
}

// An empty pattern is found at once at the start. The last place tried is ls - lp, so memcmp does
// not read past the subject.
const char *findPlain(const char *s, size_t ls, const char *p, size_t lp) {
    if (lp == 0)
        return s;
    if (lp > ls)
        return nullptr;
    for (const char *end = s + (ls - lp); s <= end; ++s)
        if (std::memcmp(s, p, lp) == 0)
            return s;
    return nullptr;
}

int findOrMatch(lua_State *L, bool find) {
    size_t ls = 0, lp = 0;
    const char *s = luaL_checklstring(L, 1, &ls);
    const char *p = luaL_checklstring(L, 2, &lp);
    const size_t init = startOf(luaL_optinteger(L, 3, 1), ls) - 1;
    // A start one behind the last character is still allowed, since an empty match can lie there;
    // anything further gives nil.
    if (init > ls) {
        lua_pushnil(L);
        return 1;
    }
    if (find && (lua_toboolean(L, 4) || noSpecials(p, lp))) {
        if (const char *at = findPlain(s + init, ls - init, p, lp)) {
            lua_pushinteger(L, at - s + 1);
            // Lua positions are inclusive and start at 1, so the offset behind the match is also
            // the position of its last character. An empty match at the start gives 1 and 0.
            lua_pushinteger(L, lua_Integer(at - s + lp));
            return 2;
        }
    } else {
        MatchState ms;
        const char *from = s + init;
        const bool anchor = *p == '^';
        if (anchor) {
            ++p;
            --lp;
        }
        prepare(ms, L, s, ls, p, lp);
        do {
            restart(ms);
            if (const char *e = match(ms, from, p)) {
                if (find) {
                    lua_pushinteger(L, from - s + 1);
                    lua_pushinteger(L, e - s);
                    return pushCaptures(ms, nullptr, nullptr) + 2;
                }
                return pushCaptures(ms, from, e);
            }
        } while (from++ < ms.srcEnd && !anchor);
    }
    lua_pushnil(L);
    return 1;
}

int strFind(lua_State *L) {
    return findOrMatch(L, true);
}

int strMatch(lua_State *L) {
    return findOrMatch(L, false);
}

// Lives in a Lua userdata between the calls of the iterator. lastMatch is the end of the previous
// match and keeps an empty match from being reported again at the same place.
struct GMatchState {
    const char *src;
    const char *p;
    const char *lastMatch;
    MatchState ms;
};

int gmatchNext(lua_State *L) {
    auto *gm = static_cast<GMatchState *>(lua_touserdata(L, lua_upvalueindex(3)));
    // The iterator may be called from another coroutine than the one that made it, so errors,
    // pushes and polls must use the current Lua thread.
    gm->ms.L = L;
    for (const char *src = gm->src; src <= gm->ms.srcEnd; ++src) {
        restart(gm->ms);
        const char *e = match(gm->ms, src, gm->p);
        if (e && e != gm->lastMatch) {
            // The next search starts at the end of this match, so matches do not overlap.
            gm->src = gm->lastMatch = e;
            return pushCaptures(gm->ms, src, e);
        }
    }
    return 0;
}

int strGmatch(lua_State *L) {
    size_t ls = 0, lp = 0;
    const char *s = luaL_checklstring(L, 1, &ls);
    const char *p = luaL_checklstring(L, 2, &lp);
    size_t init = startOf(luaL_optinteger(L, 3, 1), ls) - 1;
    // Leaves exactly subject and pattern on the stack. With the userdata they become the three
    // upvalues of the closure, which keeps both strings alive for the raw pointers stored in the
    // state.
    lua_settop(L, 2);
    auto *gm = static_cast<GMatchState *>(lua_newuserdatauv(L, sizeof(GMatchState), 0));
    if (init > ls)
        init = ls + 1;
    prepare(gm->ms, L, s, ls, p, lp);
    gm->src = s + init;
    // A leading '^' is not stripped here as find, match and gsub do, so in gmatch it matches a
    // literal caret.
    gm->p = p;
    gm->lastMatch = nullptr;
    lua_pushcclosure(L, gmatchNext, 3);
    return 1;
}

// Copies the replacement string in pieces, from one escape to the next. A number given as
// replacement is converted to text by lua_tolstring.
void addReplacementText(MatchState &ms, luaL_Buffer &b, const char *s, const char *e) {
    lua_State *L = ms.L;
    size_t l = 0;
    const char *news = lua_tolstring(L, 3, &l);
    const char *p;
    while ((p = static_cast<const char *>(std::memchr(news, Esc, l))) != nullptr) {
        luaL_addlstring(&b, news, size_t(p - news));
        ++p;
        if (*p == Esc) {
            luaL_addchar(&b, *p);
        } else if (*p == '0') {
            luaL_addlstring(&b, s, size_t(e - s));
        } else if (std::isdigit(static_cast<unsigned char>(*p))) {
            // The digit 1 means capture 0. Without captures in the pattern, pushCapture supplies
            // the whole match for it, so "%1" then equals "%0".
            pushCapture(ms, *p - '1', s, e);
            luaL_tolstring(L, -1, nullptr);
            // Removes the raw capture below its text form, since luaL_addvalue takes exactly one
            // value from the top and the buffer expects the stack otherwise unchanged.
            lua_remove(L, -2);
            luaL_addvalue(&b);
        } else {
            luaL_error(L, "invalid use of '%c' in replacement string", Esc);
        }
        l -= size_t(p + 1 - news);
        news = p + 1;
    }
    luaL_addlstring(&b, news, l);
}

// Adds the replacement of the match from s to e; false when the match stays as it was.
bool addReplacement(MatchState &ms, luaL_Buffer &b, const char *s, const char *e, int kind) {
    lua_State *L = ms.L;
    switch (kind) {
    case LUA_TFUNCTION: {
        lua_pushvalue(L, 3);
        const int n = pushCaptures(ms, s, e);
        lua_call(L, n, 1);
        break;
    }
    case LUA_TTABLE:
        // A table is looked up by the first capture only, or by the whole match when the pattern
        // has none.
        pushCapture(ms, 0, s, e);
        lua_gettable(L, 3);
        break;
    default:
        addReplacementText(ms, b, s, e);
        return true;
    }
    // A nil or false result keeps the matched text, which still has to go into the buffer because
    // other matches may be replaced.
    if (!lua_toboolean(L, -1)) {
        lua_pop(L, 1);
        luaL_addlstring(&b, s, size_t(e - s));
        return false;
    }
    if (!lua_isstring(L, -1))
        return luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    luaL_addvalue(&b);
    return true;
}

// Walks the subject once, writing replacements and unmatched characters to the buffer in order.
// With "abc", an empty pattern and "-" it matches at offsets 0 to 3 and gives "-a-b-c-" and 4.
int strGsub(lua_State *L) {
    size_t srcl = 0, lp = 0;
    const char *src = luaL_checklstring(L, 1, &srcl);
    const char *p = luaL_checklstring(L, 2, &lp);
    const char *lastMatch = nullptr;
    const int kind = lua_type(L, 3);
    // The default limit is the most matches possible: one at each character and one at the end.
    const lua_Integer maxN = luaL_optinteger(L, 4, lua_Integer(srcl) + 1);
    const bool anchor = *p == '^';
    lua_Integer n = 0;
    bool changed = false;
    luaL_argexpected(L,
                     kind == LUA_TNUMBER || kind == LUA_TSTRING || kind == LUA_TFUNCTION ||
                         kind == LUA_TTABLE,
                     3, "string/function/table");
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    if (anchor) {
        ++p;
        --lp;
    }
    MatchState ms;
    prepare(ms, L, src, srcl, p, lp);
    while (n < maxN) {
        restart(ms);
        const char *e = match(ms, src, p);
        // An empty match right where the last one ended is not counted. For "%w*" on "abc" the
        // first match takes all, the second is empty at the same end, and the count stays 1.
        if (e && e != lastMatch) {
            ++n;
            changed = addReplacement(ms, b, src, e, kind) || changed;
            src = lastMatch = e;
        } else if (src < ms.srcEnd) {
            step(ms);
            luaL_addchar(&b, *src++);
        } else {
            break;
        }
        if (anchor)
            break;
    }
    // When no match altered anything, the original string is returned and the buffer is dropped.
    if (!changed) {
        lua_pushvalue(L, 1);
    } else {
        luaL_addlstring(&b, src, size_t(ms.srcEnd - src));
        luaL_pushresult(&b);
    }
    lua_pushinteger(L, n);
    return 2;
}

} // namespace

// Replaces four fields in the existing string table and leaves the others alone. The string
// library must already be open, because luaL_setfuncs writes into the table that lua_getglobal
// finds.
void openGuardedPatterns(lua_State *L) {
    lua_getglobal(L, LUA_STRLIBNAME);
    const luaL_Reg functions[] = {{"find", strFind},
                                  {"match", strMatch},
                                  {"gmatch", strGmatch},
                                  {"gsub", strGsub},
                                  {nullptr, nullptr}};
    luaL_setfuncs(L, functions, 0);
    lua_pop(L, 1);
}

} // namespace kav
