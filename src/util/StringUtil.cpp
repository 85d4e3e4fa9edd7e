/*
 * Treats strings and raw buffers as plain bytes, for comparing, trimming, case mapping, number
 * parsing, hex and binary formatting, and splitting. The public functions share a few pieces: the
 * comparisons by length, trimChar, mapChars, hexValue and the digit tables. Overloads for
 * std::string hand over to those for raw buffers, and a multi-byte form repeats the single-byte
 * one. Raw pointers that are returned come from new[] and belong to the caller.
 */
#include "util/StringUtil.h"

#include "util/Utils.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <strings.h>

const char StringUtil::HEX_DIGITS[] = "0123456789ABCDEF";

namespace {

const char LOWER_HEX[] = "0123456789abcdef";

bool isPrintableByte(unsigned char c)
{
    return c >= 32 && c <= 126;
}

// Gives -1 for a character that is no hex digit, which lets fromHexString use it as a validity
// test too.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Strips one character from both ends: for "  ab " and a blank, first is 2 and last is 3, so two
// characters stay. Text made only of c has no first position and becomes empty.
void trimChar(std::string& s, char c)
{
    const size_t first = s.find_first_not_of(c);
    if (first == std::string::npos) {
        s.clear();
        return;
    }
    const size_t last = s.find_last_not_of(c);
    s = s.substr(first, last - first + 1);
}

std::string mapChars(const std::string& s, int (*convert)(int))
{
    std::string out(s);
    for (char& c : out) {
        // The C conversion functions take an unsigned char value or EOF; a negative char passed
        // directly would be undefined behaviour.
        c = static_cast<char>(convert(static_cast<unsigned char>(c)));
    }
    return out;
}

} // namespace

bool StringUtil::startsWith(const std::string& s, const std::string& prefix, bool ignoreCase)
{
    if (s.size() < prefix.size()) {
        return false;
    }
    if (ignoreCase) {
        return strnicmp(s.c_str(), prefix.c_str(), prefix.size()) == 0;
    }
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool StringUtil::endsWith(const std::string& s, const std::string& suffix, bool ignoreCase)
{
    // Also keeps the subtraction below from wrapping around when the suffix is the longer one.
    if (s.size() < suffix.size()) {
        return false;
    }
    const size_t from = s.size() - suffix.size();
    if (ignoreCase) {
        return strnicmp(s.c_str() + from, suffix.c_str(), suffix.size()) == 0;
    }
    return s.compare(from, suffix.size(), suffix) == 0;
}

bool StringUtil::contains(const std::string& s, const std::string& sub)
{
    return s.find(sub) != std::string::npos;
}

bool StringUtil::isEqual(const std::string& a, const std::string& b)
{
    return a == b;
}

bool StringUtil::isEqual(const char* a, int aLen, const char* b, int bLen)
{
    // memcmp is skipped for empty ranges, so their pointers may be null.
    return aLen == bLen && (aLen <= 0 || std::memcmp(a, b, aLen) == 0);
}

bool StringUtil::isEqualStart(const std::string& a, const std::string& b)
{
    return isEqualStart(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()));
}

bool StringUtil::isEqualStart(const char* a, int aLen, const char* b, int bLen)
{
    // Here a may be longer than b, and an empty b matches the start of any a.
    return aLen >= bLen && (bLen <= 0 || std::memcmp(a, b, bLen) == 0);
}

bool StringUtil::equalsIgnoreCase(const std::string& a, const std::string& b)
{
    // Comparing whole upper-cased copies also covers bytes after an embedded NUL, where stricmp
    // would stop.
    return toUpper(a) == toUpper(b);
}

int StringUtil::stricmp(const char* a, const char* b)
{
    return strcasecmp(a, b);
}

int StringUtil::strnicmp(const char* a, const char* b, size_t n)
{
    return strncasecmp(a, b, n);
}

void StringUtil::trim(std::string& s)
{
    trimChar(s, ' ');
}

void StringUtil::trimAll(std::string& s)
{
    trimChar(s, ' ');
    trimChar(s, '\r');
    trimChar(s, '\n');
}

std::string StringUtil::ltrim(const std::string& s, const std::string& chars)
{
    // chars is a set, not a prefix: any mix of its characters is skipped.
    const size_t first = s.find_first_not_of(chars);
    return first == std::string::npos ? std::string() : s.substr(first);
}

std::string StringUtil::ttrim(const std::string& s, const std::string& chars)
{
    const size_t last = s.find_last_not_of(chars);
    return last == std::string::npos ? std::string() : s.substr(0, last + 1);
}

std::string StringUtil::toUpperCase(const std::string& s)
{
    return toUpper(s);
}

std::string StringUtil::toUpper(const std::string& s)
{
    return mapChars(s, ::toupper);
}

std::string StringUtil::toLower(const std::string& s)
{
    return mapChars(s, ::tolower);
}

std::string StringUtil::remove(const std::string& s, const std::string& sub)
{
    std::string out(s);
    // An empty sub is found at position 0 forever, so the loop below would not end.
    if (sub.empty()) {
        return out;
    }
    // Each search restarts at the beginning, so matches formed by an erasure go too: removing "ab"
    // from "aabb" leaves "ab" and then nothing.
    for (size_t pos = out.find(sub); pos != std::string::npos; pos = out.find(sub)) {
        out.erase(pos, sub.size());
    }
    return out;
}

std::string StringUtil::truncString(const std::string& s, size_t n, bool printable)
{
    // The cut comes first and each byte maps to one character, so the result has at most n bytes
    // in both modes.
    const std::string head = s.substr(0, n);
    return printable ? toPrintString(head.data(), head.size()) : head;
}

std::string StringUtil::toPrintString(const char* data, size_t len)
{
    std::string out(data, len);
    for (char& c : out) {
        if (!isPrintableByte(static_cast<unsigned char>(c))) {
            c = '.';
        }
    }
    return out;
}

std::string StringUtil::toStringBool(bool b)
{
    return b ? "true" : "false";
}

bool StringUtil::stringToBool(const std::string& s)
{
    return s == "true";
}

int StringUtil::stringToInt(const std::string& s)
{
    // atoi skips leading white space, stops at the first character that is no digit and gives 0
    // when there is no number.
    return std::atoi(s.c_str());
}

double StringUtil::stringToDouble(const std::string& s)
{
    return std::atof(s.c_str());
}

int StringUtil::toInt(const std::string& s)
{
    std::istringstream in(s);
    int value = 0;
    // Trailing text is ignored, so "12ab" gives 12. Text without a number fails the extraction, as
    // does a value outside the range of int, and both give 0.
    if (!(in >> value)) {
        return 0;
    }
    return value;
}

double StringUtil::power(double base, int exp)
{
    if (exp <= 0) {
        return 0;
    }
    double result = 1;
    for (int i = 0; i < exp; ++i) {
        result *= base;
    }
    return result;
}

std::string StringUtil::toHexChar(const unsigned char* p)
{
    // High half first: 0x2F becomes "2f".
    return {LOWER_HEX[*p >> 4], LOWER_HEX[*p & 0x0F]};
}

std::string StringUtil::toHexString(const unsigned char* data, size_t len, bool commas)
{
    std::string out;
    out.reserve(len * (commas ? 3 : 2));
    for (size_t i = 0; i < len; ++i) {
        out += toHexChar(data + i);
        // The comma follows the last byte as well, which makes three characters per byte: 0x0A,
        // 0xFF gives "0a,ff,".
        if (commas) {
            out += ',';
        }
    }
    return out;
}

std::string StringUtil::toHexString(const unsigned char* data, size_t len, bool commas, bool /*unused*/)
{
    return toHexString(data, len, commas);
}

unsigned char* StringUtil::fromHexString(const std::string& s)
{
    if (s.empty() || s.size() % 2 != 0) {
        return nullptr;
    }
    // All digits are checked before the allocation, so a rejected input leaves nothing to free.
    for (char c : s) {
        if (hexValue(c) < 0) {
            return nullptr;
        }
    }
    auto* out = new unsigned char[s.size() / 2];
    for (size_t i = 0; i < s.size() / 2; ++i) {
        // Two digits make one byte: "4f" gives 4 << 4 | 15 = 79.
        out[i] = static_cast<unsigned char>(hexValue(s[2 * i]) << 4 | hexValue(s[2 * i + 1]));
    }
    return out;
}

std::string StringUtil::intToHex(unsigned int v)
{
    std::string out(8, '0');
    for (int i = 7; i >= 0; --i) {
        // The lowest four bits go to the rightmost free place, and unused places keep their zero:
        // 47 becomes "0000002F".
        out[i] = HEX_DIGITS[v & 0x0F];
        v >>= 4;
    }
    return out;
}

unsigned int StringUtil::hexToInt(const std::string& s)
{
    unsigned int value = 0;
    // At most four characters are read, so "12345" gives 0x1234 = 4660.
    for (size_t i = 0; i < s.size() && i < 4; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        unsigned int digit;
        if (c >= 42 && c <= 63) {
            digit = c & 0x0F;
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            break;
        }
        value = value * 16 + digit;
    }
    return value;
}

unsigned long long StringUtil::bytesToInt(const unsigned char* data, int n)
{
    unsigned long long value = 0;
    for (int i = 0; i < n; ++i) {
        // The first byte is the most significant: 0x01, 0x02 gives 258. Beyond eight bytes the
        // earliest ones are shifted out.
        value = value << 8 | data[i];
    }
    return value;
}

unsigned char* StringUtil::intToBytes(unsigned long long v, int n)
{
    // Testing n >= 8 first avoids a shift by 64 bits or more, which is undefined. For n = 2 the
    // value must be below 65536.
    const bool fits = n >= 8 || (n >= 0 && v < (1ULL << (8 * n)));
    if (!fits) {
        throw std::string("Input value " + n2s(v) + " is to big for " + n2s(n) + " bytes");
    }
    // The extra byte holds a closing NUL and is not part of the number.
    auto* out = new unsigned char[n + 1];
    // Filled from the end, so the most significant byte comes first, as bytesToInt reads it.
    for (int i = n - 1; i >= 0; --i) {
        out[i] = static_cast<unsigned char>(v & 0xFF);
        v >>= 8;
    }
    out[n] = 0;
    return out;
}

std::string StringUtil::toBinString(unsigned char ch)
{
    std::string out(8, '0');
    for (int bit = 0; bit < 8; ++bit) {
        // The leftmost character stands for the highest bit: 5 gives "00000101".
        if (ch & (0x80 >> bit)) {
            out[bit] = '1';
        }
    }
    return out;
}

std::string StringUtil::toBinString(const unsigned char* data, size_t n, const std::string& sep)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += toBinString(data[i]);
        out += sep;
    }
    return out;
}

// Writes up to 16 bytes a row, in hex and then as text. The leading line break keeps the first row
// apart from whatever text precedes the dump.
std::string StringUtil::toHexDump(const unsigned char* data, size_t len)
{
    std::string out = "\n";
    char cell[16];
    for (size_t group = 0; group * 16 < len; ++group) {
        const size_t begin = group * 16;
        const size_t count = std::min<size_t>(16, len - begin);
        // The number is the row index, not a byte offset: byte 32 opens row 2.
        std::snprintf(cell, sizeof cell, "%5u ", static_cast<unsigned>(group));
        out += cell;
        for (size_t i = 0; i < count; ++i) {
            if (i == 8) {
                out += ' ';
            }
            std::snprintf(cell, sizeof cell, "%02x ", data[begin + i]);
            out += cell;
        }
        if (count <= 8) {
            out += ' ';
        }
        if (count < 16) {
            out.append((16 - count) * 3 - 1, ' ');
        }
        for (size_t i = 0; i < count; ++i) {
            const unsigned char c = data[begin + i];
            // Bytes that cannot be printed, line breaks among them, become dots so that they don't
            // disturb the rows.
            out += std::isprint(c) ? static_cast<char>(c) : '.';
        }
        out += '\n';
    }
    return out;
}

std::string StringUtil::getHexHash(const std::string& s, int n)
{
    unsigned char digest[16];
    std::string text(s.c_str()); // the digest covers the bytes up to the first NUL
    Utils::hashPlain(text.data(), digest);
    // n counts digest bytes, two characters each, so 4 gives eight characters. The clamp keeps the
    // read inside the 16-byte digest.
    return toHexString(digest, static_cast<size_t>(std::clamp(n, 0, 16)));
}

void StringUtil::split(const std::string& s, const std::string& sep, std::vector<std::string>* out)
{
    // Old contents go before s is read, so s must not be an element of *out.
    out->clear();
    if (sep.empty()) {
        if (!s.empty()) {
            out->push_back(s);
        }
        return;
    }
    size_t from = 0;
    for (size_t pos = s.find(sep); pos != std::string::npos; pos = s.find(sep, from)) {
        out->push_back(s.substr(from, pos - from));
        from = pos + sep.size();
    }
    // Nothing is added after a closing separator: "a,,b," gives "a", "" and "b".
    if (from < s.size()) {
        out->push_back(s.substr(from));
    }
}

std::string StringUtil::toString(const std::vector<std::string>& items, const std::string& sep)
{
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += sep;
        }
        out += items[i];
    }
    return out;
}

std::string StringUtil::toString(const std::vector<const char*>& items, const std::string& sep)
{
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += sep;
        }
        // A null item counts as empty text but keeps its separator.
        out += items[i] ? items[i] : "";
    }
    return out;
}

char* StringUtil::createCharArray(size_t n)
{
    // The parentheses zero the whole array.
    return new char[n]();
}

char* StringUtil::createCharArray(size_t n, const char* src)
{
    char* out = createCharArray(n);
    if (src != nullptr) {
        // Copies no more than n characters; a closing NUL remains only if src is shorter than n.
        std::memcpy(out, src, std::min(std::strlen(src), n));
    }
    return out;
}
