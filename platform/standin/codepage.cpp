// Code pages 1251 and 866 for the stand-ins' texts: the Cyrillic letters and a few signs.
#include "standin.h"

#include <cstdint>
#include <vector>

namespace standin {
namespace {

// One byte of a code page and the Unicode code point it stands for. encode() searches a table of
// these by code, decode() by byte; bytes below 0x80 are handled outside the tables.
struct Mapping {
    unsigned char byte;
    char32_t code;
};

std::vector<Mapping> cp1251Table() {
    std::vector<Mapping> t;
    // The 64 letters from U+0410 to U+044F lie in one unbroken run from 0xC0 to 0xFF. The letters
    // outside that run, such as U+0401, are listed one by one below.
    for (int i = 0; i < 64; ++i)
        t.push_back({static_cast<unsigned char>(0xC0 + i), static_cast<char32_t>(0x410 + i)});
    t.insert(t.end(), {{0xA8, 0x401},
                       {0xB8, 0x451},
                       {0xB9, 0x2116},
                       {0xAA, 0x404},
                       {0xBA, 0x454},
                       {0xB2, 0x406},
                       {0xB3, 0x456},
                       {0xAF, 0x407},
                       {0xBF, 0x457},
                       {0xA5, 0x490},
                       {0xB4, 0x491},
                       {0xAB, 0xAB},
                       {0xBB, 0xBB},
                       {0xA0, 0xA0},
                       {0x96, 0x2013},
                       {0x97, 0x2014}});
    return t;
}

std::vector<Mapping> cp866Table() {
    std::vector<Mapping> t;
    // In this code page the alphabet is split in two: 0x80 to 0xAF hold U+0410 to U+043F, and the
    // rest continues at 0xE0 with U+0440. The bytes between the two runs have no entry.
    for (int i = 0; i < 48; ++i)
        t.push_back({static_cast<unsigned char>(0x80 + i), static_cast<char32_t>(0x410 + i)});
    for (int i = 0; i < 16; ++i)
        t.push_back({static_cast<unsigned char>(0xE0 + i), static_cast<char32_t>(0x440 + i)});
    t.insert(t.end(), {{0xF0, 0x401},
                       {0xF1, 0x451},
                       {0xF2, 0x404},
                       {0xF3, 0x454},
                       {0xF4, 0x407},
                       {0xF5, 0x457},
                       {0xF6, 0x40E},
                       {0xF7, 0x45E},
                       {0xFC, 0x2116},
                       {0xFF, 0xA0}});
    return t;
}

// The table is built at the first call and kept. C++ makes the initialisation of a local static
// safe when several threads arrive at once.
const std::vector<Mapping> &table1251() {
    static const std::vector<Mapping> t = cp1251Table();
    return t;
}

const std::vector<Mapping> &table866() {
    static const std::vector<Mapping> t = cp866Table();
    return t;
}

// Next code point of a UTF-8 text; malformed bytes come out as U+FFFD one at a time.
char32_t nextCodePoint(std::string_view s, size_t &i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    // The leading bits tell how many bytes follow: 110 one, 1110 two, 11110 three. A stray
    // continuation byte fits none of these and gives 0, as does a sequence cut off by the end of
    // the text.
    const int extra = (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : 0;
    if (extra == 0 || i + extra >= s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t c = b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        const auto cont = static_cast<unsigned char>(s[i + k]);
        if ((cont & 0xC0) != 0x80) {
            // Skips the lead byte alone, so the byte that broke the sequence is read afresh and a
            // valid character there isn't lost.
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (cont & 0x3F);
    }
    i += extra + 1;
    return c;
}

// Writes one to four bytes depending on the size of the code point: U+0401 becomes D0 81, and
// U+2116 becomes E2 84 96.
void appendUtf8(std::string &out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string encode(std::string_view utf8, const std::vector<Mapping> &table) {
    std::string out;
    // Enough for the whole result, since a code point takes at least one byte of input and gives
    // one byte of output.
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        const char32_t c = nextCodePoint(utf8, i);
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        // A character missing from the table becomes a question mark, and so does the U+FFFD that
        // stands for a malformed byte.
        char byte = '?';
        for (const Mapping &m : table) {
            if (m.code == c) {
                byte = static_cast<char>(m.byte);
                break;
            }
        }
        out += byte;
    }
    return out;
}

std::string decode(std::string_view text, const std::vector<Mapping> &table) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        // A high byte without a table entry stays U+FFFD, so decoding goes on and the gap remains
        // visible in the text.
        char32_t c = b < 0x80 ? b : 0xFFFD;
        for (const Mapping &m : table) {
            if (b >= 0x80 && m.byte == b) {
                c = m.code;
                break;
            }
        }
        appendUtf8(out, c);
    }
    return out;
}

} // namespace

std::string toCp1251(std::string_view utf8) {
    return encode(utf8, table1251());
}
std::string toCp866(std::string_view utf8) {
    return encode(utf8, table866());
}
std::string fromCp1251(std::string_view text) {
    return decode(text, table1251());
}
std::string fromCp866(std::string_view text) {
    return decode(text, table866());
}

// Reads up to the terminating zero; a null pointer gives an empty text.
std::string fromUtf16(const char16_t *text) {
    std::string out;
    if (!text)
        return out;
    for (const char16_t *p = text; *p; ++p) {
        char32_t c = *p;
        // Looking at p[1] stays inside the text, because *p is not zero and at worst the
        // terminator follows. The pair D83D DE00 joins to U+1F600, and the extra step skips its
        // second half.
        if (c >= 0xD800 && c < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        }
        appendUtf8(out, c);
    }
    return out;
}

} // namespace standin
