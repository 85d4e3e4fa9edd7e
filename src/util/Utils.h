#pragma once

#include "util/VdcExport.h"

#include <string>
#include <vector>

class DateTime;
class TimeValue;

// Static helpers over files, directories, random digits, digests, dates, byte order and
// versions. The six file helpers below are also called by the tray program: keep their
// signatures stable.
class Utils {
public:
    static char getDirSeparator();

    VDC_EXPORT static bool fileExists(const std::string& path);
    VDC_EXPORT static bool removeFile(const std::string& path);
    VDC_EXPORT static bool renameFile(const std::string& from, const std::string& to);
    VDC_EXPORT static bool dirExists(const std::string& path);
    VDC_EXPORT static bool createDir(const std::string& path);
    static bool removeDir(const std::string& path);
    VDC_EXPORT static std::vector<std::string> logFileEntries(const std::string& dir, const std::string& prefix);
    static std::vector<std::string> dirEntries(const std::string& dir);
    static char* getcwd(char* buf, int size);

    // Random lower-case hex digits from the kernel's generator: they end up in ICE and STUN
    // credentials, so they must not be predictable. *buf holds at least n + 1 bytes.
    static void generateRandom(char** buf, int n);
    static std::string generateRandom(unsigned n);
    // The C library generator, seeded by qox::init; good enough for port choice, not secrets.
    static int rand();
    static void srand(unsigned seed);

    static void hashPlain(char* text, unsigned char* digest);
    static void hash(char* text, unsigned char** out);
    static void hash(char* text, unsigned char** out, unsigned char* digest);
    static char nibble2hex(unsigned n);

    static void hton(char* buf, int v);
    static int ntoh(const char* buf);
    static int ctoi(char c);

    static std::string getDateTimeAsString();
    static void dump(DateTime& t);
    static void logTimestamp(TimeValue& t);

    static void getVersionNumbers(const std::string& version, unsigned* nums);
    static bool isVersionNewer(const std::string& a, const std::string& b);

    static char* strcat(char* dst, char* src);
    [[noreturn]] static void exit(int status);
};
