/*
 * Exercises the Utils helpers against real files, directories and process state, one test for each
 * group of helpers. A test that touches the disk makes its own TempDir, so the tests leave nothing
 * for one another and can run in any order. The file and directory tests depend on their inner
 * order: a helper is tried on a missing path, then on a real one, then again after removal.
 * Permission checks run inside asUnprivilegedUser, because root can open a file whatever its mode
 * says.
 */
#include "util/Utils.h"

#include "AsUnprivileged.h"
#include "support/TempDir.h"
#include "thread/DateTime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <sys/stat.h>

namespace {

using testsupport::asUnprivilegedUser;
using testsupport::TempDir;
using List = std::vector<std::string>;

TEST(UtilsTest, FileHelpersOnARealDirectory)
{
    TempDir dir;
    const std::string a = dir.file("a.txt");
    const std::string b = dir.file("b.txt");

    EXPECT_FALSE(Utils::fileExists(a));
    EXPECT_FALSE(Utils::removeFile(a));
    EXPECT_FALSE(Utils::renameFile(a, b));
    // A rename that fails must not leave an empty target behind.
    EXPECT_FALSE(std::filesystem::exists(b));

    dir.write("a.txt", "content");
    EXPECT_TRUE(Utils::fileExists(a));
    EXPECT_TRUE(Utils::renameFile(a, b));
    EXPECT_FALSE(Utils::fileExists(a));
    EXPECT_EQ(dir.read("b.txt"), "content");
    EXPECT_TRUE(Utils::removeFile(b));
    EXPECT_FALSE(Utils::fileExists(b));

    EXPECT_TRUE(Utils::fileExists(dir.str())); // a directory opens for reading too
}

TEST(UtilsTest, UnreadableFileCountsAsMissing)
{
    TempDir dir;
    dir.write("secret", "x");
    dir.write("public", "x");
    ::chmod(dir.file("secret").c_str(), 0);
    ::chmod(dir.file("public").c_str(), 0644);
    const std::string secret = dir.file("secret");
    const std::string visible = dir.file("public");
    // The readable file is the control: without it, a child that could open nothing at all would
    // pass too.
    EXPECT_TRUE(asUnprivilegedUser([&] { return Utils::fileExists(visible) && !Utils::fileExists(secret); }));
}

// The child reaches what the test made also below directories only their owner may enter, as
// a TMPDIR inside a home directory is.
TEST(UtilsTest, TheUnprivilegedChildReachesAPrivateDirectory)
{
    TempDir dir;
    const std::filesystem::path inner = dir.path() / "private" / "inner";
    // The directories get their mode from the umask here, so the private modes are set explicitly
    // afterwards.
    std::filesystem::create_directories(inner);
    ::chmod((dir.path() / "private").c_str(), 0700);
    ::chmod(dir.str().c_str(), 0700);
    const std::string file = (inner / "data").string();
    dir.write("private/inner/data", "x");
    ::chmod(file.c_str(), 0600);
    EXPECT_TRUE(asUnprivilegedUser([&] { return Utils::fileExists(file); }));
}

TEST(UtilsTest, DirectoryHelpers)
{
    TempDir dir;
    const std::string sub = dir.file("logs");
    EXPECT_FALSE(Utils::dirExists(sub));
    EXPECT_TRUE(Utils::createDir(sub));
    EXPECT_TRUE(Utils::dirExists(sub));
    // An existing directory is reported as a failure, not as success.
    EXPECT_FALSE(Utils::createDir(sub));
    struct stat info {};
    ASSERT_EQ(::stat(sub.c_str(), &info), 0);
    // The umask can only be read by setting it, so it is set to 0 and put back at once. The
    // expected mode is 0755 without the masked bits: a mask of 027 gives 0750.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0755u & ~mask);
    // With the parent missing the call must fail, so it creates one level and no chain of
    // directories.
    EXPECT_FALSE(Utils::createDir(dir.file("missing/child")));
    EXPECT_TRUE(Utils::removeDir(sub));
    EXPECT_FALSE(Utils::dirExists(sub));
    EXPECT_FALSE(Utils::removeDir(sub));
}

TEST(UtilsTest, LogFileEntriesFiltersAndSortsByByteValue)
{
    TempDir dir;
    // The names probe the filter's edges: vdcgui1.log.bak has .log in the middle, and
    // vdcgui.log.log starts and ends as a match would, yet is expected in neither list below.
    for (const char* name : {"vdcgui1.log", "vdcgui10.log", "vdcgui0.log", "vdcgui1.log.bak", "other.log",
                             "vdcgui.log.log", "vdcgui2.txt"}) {
        dir.write(name, "");
    }
    std::filesystem::create_directory(dir.path() / "vdcgui");
    // Byte order puts '.' (0x2e) before '0' (0x30), so vdcgui1.log comes ahead of vdcgui10.log.
    EXPECT_EQ(Utils::logFileEntries(dir.str(), "vdcgui"), (List{"vdcgui0.log", "vdcgui1.log", "vdcgui10.log"}));
    EXPECT_EQ(Utils::logFileEntries(dir.str(), ""), (List{"other.log", "vdcgui0.log", "vdcgui1.log", "vdcgui10.log"}));
    EXPECT_EQ(Utils::logFileEntries("", "vdcgui"), List{});
    EXPECT_EQ(Utils::logFileEntries(dir.file("missing"), "vdcgui"), List{});
}

TEST(UtilsTest, DirEntriesIncludeDotEntriesSorted)
{
    TempDir dir;
    dir.write("b", "");
    dir.write("a", "");
    EXPECT_EQ(Utils::dirEntries(dir.str()), (List{".", "..", "a", "b"}));
    EXPECT_EQ(Utils::dirEntries(""), List{});
}

TEST(UtilsTest, RandomDigitsAreLowerCaseHex)
{
    const std::string first = Utils::generateRandom(32u);
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}"))) << first;
    EXPECT_NE(first, Utils::generateRandom(32u));

    // Eight digits and the terminator fill the nine bytes. The 'Z' fill makes a digit left
    // unwritten fail the match.
    char storage[9];
    std::memset(storage, 'Z', sizeof storage);
    char* buffer = storage;
    Utils::generateRandom(&buffer, 8);
    EXPECT_TRUE(std::regex_match(std::string(storage), std::regex("[0-9a-f]{8}")));
    EXPECT_EQ(Utils::generateRandom(0u), "");
}

TEST(UtilsTest, HashesAreMd5Hex)
{
    char text[] = "message digest";
    // 32 hex digits and a terminator; digest takes the same hash as 16 raw bytes.
    unsigned char storage[33];
    unsigned char* out = storage;
    unsigned char digest[16];
    Utils::hash(text, &out, digest);
    EXPECT_STREQ(reinterpret_cast<char*>(storage), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(digest[0], 0xf9);
    EXPECT_EQ(digest[15], 0xd0);
    EXPECT_EQ(Utils::nibble2hex(11), 'b');
}

TEST(UtilsTest, ByteOrderHelpers)
{
    char buf[2];
    Utils::hton(buf, 0x1234);
    EXPECT_EQ(buf[0], 0x12);
    EXPECT_EQ(buf[1], 0x34);
    // 0xff * 256 + 1 is 65281. A signed char widened without a cast to unsigned would give -255
    // instead.
    const char high[] = {'\xff', '\x01'};
    EXPECT_EQ(Utils::ntoh(high), 65281);
    EXPECT_EQ(Utils::ctoi('\xff'), 255);
}

TEST(UtilsTest, DateTimeStringPadsEveryFieldAfterTheYear)
{
    const DateTime before;
    const std::string text = Utils::getDateTimeAsString();
    std::smatch m;
    // regex_match demands the whole text, so 2024_3_07-09.05.02 fails for its one-digit month.
    ASSERT_TRUE(std::regex_match(text, m, std::regex(R"((\d{4})_(\d\d)_(\d\d)-(\d\d)\.(\d\d)\.(\d\d))"))) << text;
    EXPECT_EQ(std::stol(m[1]), before.year());
    EXPECT_EQ(std::stol(m[2]), before.month());
    EXPECT_EQ(std::stol(m[4]), before.hour());
}

TEST(UtilsTest, VersionNumbers)
{
    struct Case {
        const char* text;
        unsigned expected[4];
    } cases[] = {
        {"2.0.0-0041", {2, 0, 0, 41}},
        {"1.2", {1, 2, 0, 0}},
        {"3.0.0.7-12", {3, 0, 0, 12}},
        {"", {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        unsigned nums[4] = {0, 0, 0, 0};
        Utils::getVersionNumbers(c.text, nums);
        EXPECT_EQ(std::vector<unsigned>(nums, nums + 4), std::vector<unsigned>(c.expected, c.expected + 4)) << c.text;
    }
}

TEST(UtilsTest, VersionComparisonOrdersFromTheMostSignificantNumber)
{
    // Equal versions are not newer, and 3.0.0-0078 beats 2.9.9-9999 although its later numbers are
    // all smaller.
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    } cases[] = {
        {"2.0.1-0001", "2.0.0-0041", true},
        {"2.0.0-0041", "2.0.0-0041", false},
        {"2.0.0-0042", "2.0.0-0041", true},
        {"1.3.0-0001", "2.0.0-0041", false},
        {"1.9", "2.0", false},
        {"3.0.0-0078", "2.9.9-9999", true},
        {"2.9.9-9999", "3.0.0-0078", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utils::isVersionNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
    }
}

TEST(UtilsTest, WorkingDirectory)
{
    char buf[4096];
    ASSERT_NE(Utils::getcwd(buf, sizeof buf), nullptr);
    EXPECT_EQ(std::string(buf), std::filesystem::current_path().string());
    // Two bytes hold at most "/" and its terminator, so a longer path must be refused rather than
    // cut.
    char tiny[2];
    EXPECT_EQ(Utils::getcwd(tiny, sizeof tiny), nullptr);
    EXPECT_EQ(Utils::getDirSeparator(), '/');
}

} // namespace
