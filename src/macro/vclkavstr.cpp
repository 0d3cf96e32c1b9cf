// Built-in procedures on texts: the program's Substr and Trim in place of the engine's own,
// replacement of every occurrence, and Base64.
#include "vclkav.h"

#include "core/core.h"

#include <stdexcept>

using namespace vclkav;

namespace {

constexpr int Base64LineLength = 76;

// A break follows each full line, the last one included. 57 bytes give 76 characters and a closing
// CRLF; 58 bytes give 80, so 76, a CRLF and 4 with no break after them. Empty input stays empty.
QByteArray encodeBase64(const QByteArray &bytes) {
    const QByteArray plain = bytes.toBase64();
    QByteArray out;
    out.reserve(plain.size() + plain.size() / Base64LineLength * 2 + 2);
    for (qsizetype i = 0; i < plain.size(); i += Base64LineLength) {
        const QByteArray line = plain.mid(i, Base64LineLength);
        out += line;
        if (line.size() == Base64LineLength)
            out += "\r\n";
    }
    return out;
}

bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// Line breaks, spaces and other characters outside the alphabet are dropped first, so wrapped text
// decodes; what remains malformed is refused with an exception. The result ends before its first
// zero byte: AQAC decodes to the bytes 1, 0, 2 and only the 1 is returned.
QByteArray decodeBase64(const QByteArray &text) {
    QByteArray clean;
    clean.reserve(text.size());
    for (char c : text)
        if (isBase64Char(c))
            clean += c;
    auto result = QByteArray::fromBase64Encoding(clean, QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        throw std::runtime_error("Неверный формат данных Base64");
    QByteArray decoded = *result;
    const qsizetype zero = decoded.indexOf('\0');
    if (zero >= 0)
        decoded.truncate(zero);
    return decoded;
}

// Base64 conversions answer an empty text on failure and put the message into argument 1.
template <class F> void base64Builtin(F convert) {
    // A first argument that is not a text gives an empty text and leaves argument 1 alone; only a
    // failed conversion writes a message there.
    if (!isString(0)) {
        returnString(QByteArray());
        return;
    }
    try {
        returnString(convert(bytesOf(0)));
    } catch (const std::exception &e) {
        returnString(QByteArray());
        setString(1, AnsiToScript(TextToAnsi(QString::fromUtf8(e.what()))));
    }
}

} // namespace

// Positions count from 1: position 3 and length 2 in "abcdef" give "cd". A position below 1 or
// past the end gives an empty text.
void KavSubstr() {
    if (!isString(0) || !isInteger(1)) {
        returnString(QByteArray());
        return;
    }
    const QByteArray s = bytesOf(0);
    const int p = intOf(1);
    if (p < 1 || s.size() < p) {
        returnString(QByteArray());
        return;
    }
    // Without an integer length the rest of the text is taken.
    if (!isInteger(2)) {
        returnString(s.mid(p - 1));
        return;
    }
    const int k = intOf(2);
    // QByteArray::mid reads a negative length as "to the end", so zero and negative lengths are
    // answered apart; a length past the end is cut by mid itself.
    returnString(k > 0 ? s.mid(p - 1, k) : QByteArray());
}

void KavTrim() {
    if (!isString(0)) {
        returnString(QByteArray());
        return;
    }
    const QByteArray s = bytesOf(0);
    qsizetype b = 0, e = s.size();
    // The cast matters where char is signed: bytes from 128 up, such as Cyrillic letters, would
    // compare as negative and be trimmed.
    while (b < e && static_cast<unsigned char>(s[b]) <= 32)
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32)
        --e;
    returnString(s.mid(b, e - b));
}

void KavVclStrSubst() {
    const QByteArray s = bytesOf(0);
    if (!isString(0) || s.isEmpty()) {
        returnString(QByteArray());
        return;
    }
    const QByteArray find = bytesOf(1);
    // An empty search text would match everywhere without moving the scan on, so the subject is
    // returned unchanged.
    if (!isString(1) || !isString(2) || find.isEmpty()) {
        returnString(s);
        return;
    }
    const QByteArray replacement = bytesOf(2);
    QByteArray out;
    qsizetype from = 0;
    // The search goes on behind the match in the source, so inserted text is not searched again:
    // "aaa" with "aa" replaced by "a" gives "aa".
    for (qsizetype at = s.indexOf(find); at >= 0; at = s.indexOf(find, from)) {
        out += s.mid(from, at - from);
        out += replacement;
        from = at + find.size();
    }
    out += s.mid(from);
    returnString(out);
}

void KavEncodeToBase64() {
    base64Builtin(encodeBase64);
}

void KavDecodeFromBase64() {
    base64Builtin(decodeBase64);
}

void RegisterTextBuiltins() {
    addProc(KAV_STRING, "VclStrSubst", KavVclStrSubst);
    addProc(KAV_UNDEFINED, "DecodeFromBase64", KavDecodeFromBase64);
    addProc(KAV_UNDEFINED, "EncodeToBase64", KavEncodeToBase64);
}

void ReplaceTextBuiltins() {
    // A false answer from ReplaceBuiltin leads to an ordinary registration under the same name.
    if (!ReplaceBuiltin("Substr", KavSubstr))
        addProc(KAV_STRING, "Substr", KavSubstr);
    if (!ReplaceBuiltin("Trim", KavTrim))
        addProc(KAV_STRING, "Trim", KavTrim);
}
