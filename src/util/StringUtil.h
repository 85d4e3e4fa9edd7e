/*
 * Declares the byte-string toolbox: comparison, trimming, conversion between text, numbers and
 * hex, and splitting. Most results are new strings; the in-place trims change their argument, and
 * a few functions return raw arrays that the caller owns.
 */
#pragma once

#include "util/NumberFormat.h"

#include <string>
#include <vector>

// Static byte-string helpers shared by every subsystem; no state, no locks.
class StringUtil {
public:
    // An empty prefix matches every string.
    static bool startsWith(const std::string& s, const std::string& prefix, bool ignoreCase = false);
    static bool endsWith(const std::string& s, const std::string& suffix, bool ignoreCase = false);
    static bool contains(const std::string& s, const std::string& sub);

    static bool isEqual(const std::string& a, const std::string& b);
    // Lengths are in bytes, and embedded NULs are compared like other bytes.
    static bool isEqual(const char* a, int aLen, const char* b, int bLen);
    // True when a begins with b, not the other way round.
    static bool isEqualStart(const std::string& a, const std::string& b);
    static bool isEqualStart(const char* a, int aLen, const char* b, int bLen);
    static bool equalsIgnoreCase(const std::string& a, const std::string& b);
    static int stricmp(const char* a, const char* b);
    static int strnicmp(const char* a, const char* b, size_t n);

    static void trim(std::string& s);
    static void trimAll(std::string& s);
    static std::string ltrim(const std::string& s, const std::string& chars);
    // Cuts at the end only; ltrim cuts at the start.
    static std::string ttrim(const std::string& s, const std::string& chars);

    static std::string toUpperCase(const std::string& s);
    static std::string toUpper(const std::string& s);
    static std::string toLower(const std::string& s);
    static std::string remove(const std::string& s, const std::string& sub);
    static std::string truncString(const std::string& s, size_t n, bool printable);
    // Bytes outside 32 to 126 become dots, one for one, so the length stays the same.
    static std::string toPrintString(const char* data, size_t len);
    static std::string toPrintString(const std::string& bytes) { return toPrintString(bytes.data(), bytes.size()); }

    static std::string toStringBool(bool b);
    // Only the exact lower-case "true" is true; "TRUE" and "1" are false.
    static bool stringToBool(const std::string& s);
    static int stringToInt(const std::string& s);
    static double stringToDouble(const std::string& s);
    static int toInt(const std::string& s);
    static double power(double base, int exp);

    static std::string toHexChar(const unsigned char* p);
    // Lower-case digits, unlike intToHex.
    static std::string toHexString(const unsigned char* data, size_t len, bool commas = false);
    // The last argument has no effect.
    static std::string toHexString(const unsigned char* data, size_t len, bool commas, bool unused);
    // Caller frees with delete[]; null on empty, odd-length or non-hex input.
    static unsigned char* fromHexString(const std::string& s);
    // Always eight upper-case digits, padded with zeros.
    static std::string intToHex(unsigned int v);
    static unsigned int hexToInt(const std::string& s);
    // Big-endian; n = 0 gives 0.
    static unsigned long long bytesToInt(const unsigned char* data, int n);
    // Caller frees with delete[]; throws std::string when v does not fit in n bytes.
    static unsigned char* intToBytes(unsigned long long v, int n);

    static std::string toBinString(unsigned char ch);
    // sep follows every byte, the last one included.
    static std::string toBinString(const unsigned char* data, size_t n, const std::string& sep);
    static std::string toHexDump(const unsigned char* data, size_t len);
    // Hashes only the text before the first NUL; the result has 2 * n characters for n from 0 to
    // 16.
    static std::string getHexHash(const std::string& s, int n = 16);

    // Replaces the contents of out. Unlike StringListUtil::split, it has no switch for empty
    // pieces: inner ones stay, a trailing one is dropped.
    static void split(const std::string& s, const std::string& sep, std::vector<std::string>* out);
    static std::string toString(const std::vector<std::string>& items, const std::string& sep);
    // Accepts null pointers as items.
    static std::string toString(const std::vector<const char*>& items, const std::string& sep);

    // Caller frees with delete[].
    static char* createCharArray(size_t n);
    // A null src leaves the array zeroed.
    static char* createCharArray(size_t n, const char* src);

private:
    static const char HEX_DIGITS[];
};
