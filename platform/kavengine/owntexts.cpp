// The engine's own messages in the engine's code page: its texts are written in UTF-8 and
// recoded into code page 1251 or 866 before they reach the program.
#include "engine.h"

#include <cstring>
#include <map>

namespace kav {

namespace {

// One Unicode character in the engine's code page; '?' when it has no place there.
char toCodePage(uint32_t cp, int32_t codePage) {
    if (cp < 0x80)
        return char(cp);
    const bool oem = codePage == 866;
    if (cp >= 0x0410 && cp <= 0x044F) {
        const uint32_t i = cp - 0x0410;
        if (!oem)
            return char(0xC0 + i);
        return char(i < 48 ? 0x80 + i : 0xE0 + (i - 48));
    }
    switch (cp) {
    case 0x0401: // Ё
        return char(oem ? 0xF0 : 0xA8);
    case 0x0451: // ё
        return char(oem ? 0xF1 : 0xB8);
    case 0x2116: // №
        return char(oem ? 0xFC : 0xB9);
    case 0x00AB: // «
    case 0x00BB: // »
        return oem ? '"' : char(cp == 0x00AB ? 0xAB : 0xBB);
    case 0x2013: // –
    case 0x2014: // —
        return oem ? '-' : char(cp == 0x2013 ? 0x96 : 0x97);
    default:
        return '?';
    }
}

// The length of the UTF-8 sequence at s (at most n bytes) and its character; 0 when the bytes
// are no valid sequence.
size_t decodeUtf8(const unsigned char *s, size_t n, uint32_t &cp) {
    if (s[0] < 0xC2 || s[0] > 0xF4)
        return 0;
    const size_t len = s[0] < 0xE0 ? 2 : s[0] < 0xF0 ? 3 : 4;
    if (len > n)
        return 0;
    cp = s[0] & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    return len;
}

} // namespace

int32_t engineCodePage() {
    return engine().codePage == 866 ? 866 : 1251;
}

std::string ownText(const std::string &utf8) {
    std::string out;
    out.reserve(utf8.size());
    const auto *s = reinterpret_cast<const unsigned char *>(utf8.data());
    const size_t n = utf8.size();
    for (size_t i = 0; i < n;) {
        uint32_t cp = 0;
        const size_t len = s[i] < 0x80 ? 0 : decodeUtf8(s + i, n - i, cp);
        if (len == 0) {
            // ASCII, and bytes that are no UTF-8 (a macro's own text inside the message), as
            // they are
            out += char(s[i]);
            ++i;
            continue;
        }
        out += toCodePage(cp, engineCodePage());
        i += len;
    }
    return out;
}

const char *ownTextStable(const char *utf8) {
    static std::map<std::pair<int32_t, const char *>, std::string> texts;
    auto [it, added] = texts.try_emplace({engineCodePage(), utf8});
    if (added)
        it->second = ownText(utf8);
    return it->second.c_str();
}

int raiseOwnError(lua_State *L, const std::string &utf8) {
    luaL_where(L, 1);
    const std::string text = ownText(utf8);
    lua_pushlstring(L, text.data(), text.size());
    lua_concat(L, 2);
    return lua_error(L);
}

} // namespace kav
