/*
 * Gathers stateless helpers for files, random text, hashing, byte order, dates and versions. File
 * and directory calls are handed to QOXFile and QOXDir and their results turned into plain
 * answers. Random text and MD5 digests both end as lowercase hex through the same digit table.
 * Several helpers write into buffers of the caller, who must provide the size they need.
 */
#include "util/Utils.h"

#include "thread/DateTime.h"
#include "thread/TimeValue.h"
#include "util/MD5.h"
#include "util/QOXDir.h"
#include "util/QOXFile.h"
#include "util/StringUtil.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sys/random.h>

namespace {

const char HEX_DIGITS[] = "0123456789abcdef";
const std::string LOG_SUFFIX = ".log";

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
// from what is filled. Any other error leaves the remainder to random_device, one byte per draw.
void fillRandom(unsigned char* buf, size_t n)
{
    size_t filled = 0;
    while (filled < n) {
        const ssize_t got = ::getrandom(buf + filled, n - filled, 0);
        if (got > 0) {
            filled += static_cast<size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            break;
        }
    }
    if (filled < n) {
        std::random_device device; // the kernel's pool through another door
        for (; filled < n; ++filled) {
            buf[filled] = static_cast<unsigned char>(device());
        }
    }
}

bool isLogFileName(const std::string& name, const std::string& prefix)
{
    // The first ".log" must be the ending, so "app.1.log" matches while "app.log.1" and
    // "app.log.log" do not. The length test is needed because for a three-letter name the
    // subtraction wraps to npos, which is also what find answers when nothing is found.
    return StringUtil::startsWith(name, prefix) && name.size() >= LOG_SUFFIX.size() &&
           name.find(LOG_SUFFIX) == name.size() - LOG_SUFFIX.size();
}

std::string twoDigits(long v)
{
    // Holds any 64-bit value: 20 characters with the sign, plus the terminator.
    char text[24];
    std::snprintf(text, sizeof text, "%02ld", v);
    return text;
}

} // namespace

char Utils::getDirSeparator()
{
    return '/';
}

bool Utils::fileExists(const std::string& path)
{
    return QOXFile(path.c_str()).exists(nullptr);
}

bool Utils::removeFile(const std::string& path)
{
    return QOXFile(path.c_str()).remove(nullptr) == 0;
}

bool Utils::renameFile(const std::string& from, const std::string& to)
{
    return QOXFile(from.c_str()).rename(to.c_str()) == 0;
}

bool Utils::dirExists(const std::string& path)
{
    return QOXDir(path.c_str()).exists();
}

bool Utils::createDir(const std::string& path)
{
    return QOXDir(path.c_str()).create();
}

bool Utils::removeDir(const std::string& path)
{
    return QOXDir(path.c_str()).remove();
}

// The names keep the sorted order of dirEntries.
std::vector<std::string> Utils::logFileEntries(const std::string& dir, const std::string& prefix)
{
    std::vector<std::string> names;
    for (const std::string& name : dirEntries(dir)) {
        if (isLogFileName(name, prefix)) {
            names.push_back(name);
        }
    }
    return names;
}

std::vector<std::string> Utils::dirEntries(const std::string& dir)
{
    std::vector<std::string> names;
    if (dir.empty()) {
        return names;
    }
    QOXDir directory(dir.c_str());
    for (const char* name = directory.read(); name != nullptr; name = directory.read()) {
        names.emplace_back(name);
    }
    // Directories are read in no particular order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

char* Utils::getcwd(char* buf, int size)
{
    return QOXDir::getcwd(buf, size);
}

// The buffer needs n + 1 bytes, for n digits and the terminator. Each random byte gives one digit
// from its low four bits, 0xA7 becoming '7', so 32 digits carry 128 random bits.
void Utils::generateRandom(char** buf, int n)
{
    if (buf == nullptr || *buf == nullptr || n < 0) {
        return;
    }
    auto* out = reinterpret_cast<unsigned char*>(*buf);
    fillRandom(out, static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        out[i] = static_cast<unsigned char>(HEX_DIGITS[out[i] & 0x0F]);
    }
    out[n] = '\0';
}

std::string Utils::generateRandom(unsigned n)
{
    // The extra character takes the terminator written by the other overload and is dropped again
    // below.
    std::string out(n + 1, '\0');
    char* data = out.data();
    generateRandom(&data, static_cast<int>(n));
    out.resize(n);
    return out;
}

int Utils::rand()
{
    return std::rand();
}

// Affects rand alone; generateRandom does not draw from this sequence.
void Utils::srand(unsigned seed)
{
    std::srand(seed);
}

// The text must end in NUL, which is not hashed; digest receives 16 bytes.
void Utils::hashPlain(char* text, unsigned char* digest)
{
    MD5Context ctx;
    MD5::MD5Init(&ctx);
    MD5::MD5Update(&ctx, reinterpret_cast<const unsigned char*>(text), static_cast<unsigned>(std::strlen(text)));
    MD5::MD5Final(digest, &ctx);
}

void Utils::hash(char* text, unsigned char** out)
{
    unsigned char digest[16];
    hash(text, out, digest);
}

// Answers both forms: 16 raw bytes in digest and 32 hex digits plus terminator in *out, which must
// already point to 33 bytes.
void Utils::hash(char* text, unsigned char** out, unsigned char* digest)
{
    hashPlain(text, digest);
    unsigned char* hex = *out;
    for (int i = 0; i < 16; ++i) {
        // High half first, so 0x3F is written as "3f".
        hex[2 * i] = static_cast<unsigned char>(nibble2hex(digest[i] >> 4));
        hex[2 * i + 1] = static_cast<unsigned char>(nibble2hex(digest[i] & 0x0F));
    }
    hex[32] = '\0';
}

char Utils::nibble2hex(unsigned n)
{
    return HEX_DIGITS[n & 0x0F];
}

// Writes the low 16 bits, high byte first, and drops the rest: 8080 is 0x1F90 and becomes 0x1F,
// 0x90. ntoh reads it back as 31 * 256 + 144.
void Utils::hton(char* buf, int v)
{
    buf[0] = static_cast<char>((v >> 8) & 0xFF);
    buf[1] = static_cast<char>(v & 0xFF);
}

int Utils::ntoh(const char* buf)
{
    return ctoi(buf[0]) * 256 + ctoi(buf[1]);
}

int Utils::ctoi(char c)
{
    // Without the cast a byte such as 0x90 would be negative where char is signed, and ntoh would
    // give a wrong sum.
    return static_cast<unsigned char>(c);
}

// Gives texts such as "2024_03_07-09.05.02"; the zero padding makes text order follow time order.
std::string Utils::getDateTimeAsString()
{
    const DateTime now;
    return std::to_string(now.year()) + "_" + twoDigits(now.month()) + "_" + twoDigits(now.day()) + "-" +
           twoDigits(now.hour()) + "." + twoDigits(now.minute()) + "." + twoDigits(now.second());
}

void Utils::dump(DateTime& t)
{
    std::printf("%ld-%ld-%ld %ld:%ld:%ld.%ld\n", t.year(), t.month(), t.day(), t.hour(), t.minute(), t.second(),
                t.microsec());
}

void Utils::logTimestamp(TimeValue& t)
{
    std::printf("%ld-%ld-%ld\n", t.sec(), t.msec(), t.usec());
}

// "1.2.3-4" fills nums with 1, 2, 3, 4. Parts that are absent leave their entries untouched, so
// the caller passes four entries already set; numbers after the third dot-separated one are
// ignored.
void Utils::getVersionNumbers(const std::string& version, unsigned* nums)
{
    std::string numbers = version;
    const size_t dash = version.find('-');
    if (dash != std::string::npos) {
        nums[3] = static_cast<unsigned>(std::atoi(version.c_str() + dash + 1));
        numbers = version.substr(0, dash);
    }
    std::vector<std::string> pieces;
    StringUtil::split(numbers, ".", &pieces);
    for (size_t i = 0; i < pieces.size() && i < 3; ++i) {
        nums[i] = static_cast<unsigned>(std::atoi(pieces[i].c_str()));
    }
}

// Asks whether b comes before a, so equal versions answer false. Absent parts count as 0, which
// makes "1.2.3-4" newer than "1.2.3".
bool Utils::isVersionNewer(const std::string& a, const std::string& b)
{
    unsigned left[4] = {0, 0, 0, 0};
    unsigned right[4] = {0, 0, 0, 0};
    getVersionNumbers(a, left);
    getVersionNumbers(b, right);
    // Most significant number first: 1.9 is older than 2.0.
    return std::lexicographical_compare(right, right + 4, left, left + 4);
}

// dst must have room for both texts and the terminator.
char* Utils::strcat(char* dst, char* src)
{
    return std::strcat(dst, src);
}

// Runs the atexit handlers and static destructors before the process ends.
void Utils::exit(int status)
{
    std::exit(status);
}
