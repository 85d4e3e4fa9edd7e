/*
 * Tests a configuration file kept as an in-memory model of sections and keys: open or load fills
 * it, typed getters and setters work on it, and save writes it out in a normalized layout. Names
 * match without regard to case, and keys above the first header belong to a section with an empty
 * name. The destructor also saves a changed model unless noFile is set, so tests either set that
 * flag or close the scope of the IniFile before they read the file. Others pin the limits on
 * lines, file size, file type and permissions.
 */
#include "util/IniFile.h"

#include "AsUnprivileged.h"
#include "EndlessDevice.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>

namespace {

using testsupport::TempDir;

// The build defines VDC_SOURCE_DIR; the golden files are read from the source tree and never
// written there.
const std::string DATA_DIR = std::string(VDC_SOURCE_DIR) + "/tests/util/data/ini/";

// Binary mode keeps CR LF as it is, which the byte comparison needs. A file that cannot be opened
// gives an empty string, not an error.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The name is the common stem of the .ini and .expected files; change is applied between loading
// and saving.
struct IniGoldenCase {
    const char* name;
    std::function<void(IniFile&)> change;
};

// Each input file is loaded, changed, saved and compared byte for byte with <name>.expected;
// the saved file must then load and save to the same bytes again.
TEST(IniFileTest, GoldenFiles)
{
    const IniGoldenCase cases[] = {
        {"comments", [](IniFile&) {}},
        {"crlf",
         [](IniFile& ini) {
             EXPECT_TRUE(ini.setInt("localSipPort", "Sip", 5062));
             EXPECT_TRUE(ini.setBool("useProxy", "Net", false));
             EXPECT_TRUE(ini.setString("newKey", "Net", "x"));
             EXPECT_TRUE(ini.setKeyComment("httpProxy", "proxy in use", "Net"));
         }},
        {"repeats",
         [](IniFile& ini) {
             // The text after the bracket belongs to the section name, so a header written as
             // [Net] x is addressed as "Net x".
             EXPECT_TRUE(ini.deleteKey("inside", "Net x"));
             EXPECT_TRUE(ini.setDouble("ratio", "Client", 3.1));
             EXPECT_TRUE(ini.createSection("Extra", "# added"));
             EXPECT_TRUE(ini.setString("k", "Extra", "v"));
         }},
        {"base64",
         [](IniFile& ini) {
             // Values must keep a trailing = or :, although the trim helper strips both; otherwise
             // padded Base64 would be damaged by a load.
             EXPECT_EQ(ini.getString("httpProxyCredentials", "Net", ""), "dXNlcjpwdw==");
             EXPECT_EQ(ini.getString("colon", "Net", ""), "value:");
             EXPECT_TRUE(ini.setString("newCreds", "Net", "Zm9vOmJhcg=="));
         }},
    };
    for (const IniGoldenCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string input = readFile(DATA_DIR + c.name + ".ini");
        dir.write("in.ini", input);
        {
            IniFile ini;
            ASSERT_TRUE(ini.open(dir.file("in.ini"), false));
            c.change(ini);
            ASSERT_TRUE(ini.save());
            // A clean model after save() also means that the destructor at the end of this scope
            // has nothing left to write.
            EXPECT_FALSE(ini.isDirty());
        }
        const std::string saved = dir.read("in.ini");
        EXPECT_EQ(saved, readFile(DATA_DIR + c.name + ".expected"));

        // Second round: loading the normalized output and saving it under another name must
        // reproduce it, or files would keep changing with every save.
        IniFile again;
        ASSERT_TRUE(again.load(dir.file("in.ini")));
        again.setFileName(dir.file("again.ini"));
        ASSERT_TRUE(again.save());
        EXPECT_EQ(dir.read("again.ini"), saved);
    }
}

class LoadedIni : public ::testing::Test {
protected:
    void load(const std::string& text)
    {
        dir_.write("test.ini", text);
        // Set before open so that no later step, the destructor included, can write.
        ini_.noFile = true; // these tests never write back
        ASSERT_TRUE(ini_.open(dir_.file("test.ini"), false));
    }

    TempDir dir_;
    IniFile ini_;
};

TEST_F(LoadedIni, LineFormsAndLookups)
{
    // Five sections result: the nameless one, client, "Net x", " Net " and Broken. The empty
    // header [] goes back to the nameless section, so `back` joins `top` there.
    load("top=1\n[client]\nLOCKED=true\nport = 5061\nflag = true\nk=v ; note\na:b\nk2==x\n[Net] x\nin=2\n[ Net ]\n"
         "sp=3\n[]\nback=4\n[Broken\nopen=5\n");
    EXPECT_EQ(ini_.getValue("top", ""), "1");
    EXPECT_EQ(ini_.getValue("back", ""), "4");
    EXPECT_TRUE(ini_.getBool("locked", "Client", false));
    // The blank after the = stays in the value; the integer getter skips it, while the boolean one
    // below does not.
    EXPECT_EQ(ini_.getInt("port", "Client", 0), 5061);
    // The default is the opposite of the expected answer, which proves that the text " true" was
    // judged and the default not used.
    EXPECT_FALSE(ini_.getBool("flag", "Client", true)); // the value is " true"
    // A semicolon starts a comment only at the beginning of a line, so this one is part of the
    // value.
    EXPECT_EQ(ini_.getValue("k", "Client"), "v ; note");
    EXPECT_EQ(ini_.getValue("a", "Client"), "b");
    // The first = or : ends the key; a second one belongs to the value.
    EXPECT_EQ(ini_.getValue("k2", "Client"), "=x");
    EXPECT_EQ(ini_.getValue("in", "Net x"), "2");
    EXPECT_EQ(ini_.getValue("sp", " Net "), "3");
    EXPECT_EQ(ini_.getSection("Net"), nullptr);
    // A header without its closing bracket still opens a section.
    EXPECT_EQ(ini_.getValue("open", "Broken"), "5");
    // The lookup ignores case but the record keeps the spelling of the file.
    EXPECT_EQ(ini_.getKey("LOCKED", "CLIENT")->key, "LOCKED");
    EXPECT_EQ(ini_.sectionCount(), 5);
    EXPECT_EQ(ini_.keyCount(), 11);
}

TEST_F(LoadedIni, TypedGettersFallBackToDefaults)
{
    load("[T]\none=1\nten=10\nupper=TRUE\nmixed=On\nyes=yes\nzero=0\nno=false\ntwo=2\ny=y\nnum=12abc\nword=abc\n"
         "real=2.5\n");
    // Each list passes the opposite default, so a getter that merely fell back would fail. Note
    // the edges: 10 is true but 2 is false, and yes is true but y is false.
    for (const char* key : {"one", "ten", "upper", "mixed", "yes"}) {
        EXPECT_TRUE(ini_.getBool(key, "T", false)) << key;
    }
    for (const char* key : {"zero", "no", "two", "y"}) {
        EXPECT_FALSE(ini_.getBool(key, "T", true)) << key;
    }
    EXPECT_TRUE(ini_.getBool("missing", "T", true));
    // The leading digits are taken and the rest is ignored; text without digits gives 0. The
    // default is for a missing key, not for one that does not parse.
    EXPECT_EQ(ini_.getInt("num", "T", 7), 12);
    EXPECT_EQ(ini_.getInt("word", "T", 7), 0);
    EXPECT_EQ(ini_.getInt("missing", "Nope", 7), 7);
    EXPECT_DOUBLE_EQ(ini_.getDouble("real", "T", 0), 2.5);
    EXPECT_FLOAT_EQ(ini_.getFloat("missing", "T", 1.5f), 1.5f);
    EXPECT_EQ(ini_.getString("missing", "T", "def"), "def");
}

TEST_F(LoadedIni, LongLineDoesNotSwallowTheFollowingLines)
{
    load("[T]\nlong=" + std::string(20000, 'x') + "\nafter=1\n");
    // The line has 20005 characters and is cut at 16383. The 5 of "long=" leave 16378 for the
    // value, and the remainder is dropped up to the line feed instead of being read as another
    // line.
    EXPECT_EQ(ini_.getValue("long", "T").size(), 16383u - 5u);
    EXPECT_EQ(ini_.getValue("after", "T"), "1");
}

// A file is taken as it is, also a value that a setter refuses because it would not be saved
// whole: dropping the key would lose it at the next save.
TEST_F(LoadedIni, ValuesASetterRefusesAreStillReadFromTheFile)
{
    using namespace std::string_literals;
    // The s suffix takes the length from the literal, so the NUL and what follows it reach the
    // file.
    load("[T]\nnul=a\0b\nafter=1\n"s);
    EXPECT_EQ(ini_.getValue("nul", "T"), "a\0b"s);
    EXPECT_EQ(ini_.getValue("after", "T"), "1");
}

// A key written with an empty value is there, with that value, and stays through a save: a
// missing key and an empty one can mean different things to the owner.
TEST(IniFileTest, AKeyWithAnEmptyValueIsReadAndWrittenBack)
{
    TempDir dir;
    dir.write("t.ini", "[Client]\n; named nothing\nproductName=\n  other =  \nlocked=true\n[Net]\nk=\n");
    {
        IniFile ini;
        ASSERT_TRUE(ini.open(dir.file("t.ini"), false));
        for (const auto& [key, section] : {std::pair{"productName", "Client"}, {"other", "Client"}, {"k", "Net"}}) {
            SCOPED_TRACE(key);
            EXPECT_TRUE(ini.hasKey(key, section));
            EXPECT_EQ(ini.getValue(key, section), "");
            // getValue shows the empty text, while getString treats empty like missing; only
            // hasKey tells an empty key from an absent one.
            EXPECT_EQ(ini.getString(key, section, "def"), "def"); // a typed read still takes its default
        }
        // The stored comment begins with a line feed, which becomes the blank line above it in the
        // saved file.
        EXPECT_EQ(ini.getComment("productName", "Client"), "\n; named nothing");
        EXPECT_FALSE(ini.hasKey("missing", "Client"));
        EXPECT_EQ(ini.keyCount(), 4);
        // The one real change: it makes the model dirty, so the end of this scope writes the file
        // compared below.
        EXPECT_TRUE(ini.setString("locked", "Client", "false"));
    }
    // The save puts a blank line before each section and each commented key, and drops the blanks
    // around `other`.
    EXPECT_EQ(dir.read("t.ini"), "\n[Client]\n\n; named nothing\nproductName=\nother=\nlocked=false\n\n[Net]\nk=\n");
    IniFile again;
    again.noFile = true;
    ASSERT_TRUE(again.load(dir.file("t.ini")));
    EXPECT_TRUE(again.hasKey("productName", "Client"));
    EXPECT_EQ(again.getValue("productName", "Client"), "");
}

TEST(IniFileTest, SettersFollowTheAutoCreateRules)
{
    IniFile ini;
    ini.noFile = true;
    // The calls build on each other: the key does not exist yet here, and an empty value is
    // accepted only once it does.
    EXPECT_FALSE(ini.setString("k", "S", ""));        // no empty new key
    EXPECT_TRUE(ini.setString("k", "S", "v", "; c")); // creates section and key
    EXPECT_TRUE(ini.setString("k", "S", ""));         // an existing key takes the empty value
    EXPECT_TRUE(ini.hasKey("k", "S"));
    EXPECT_EQ(ini.getString("k", "S", "def"), "def");
    EXPECT_EQ(ini.getComment("k", "S"), "; c");

    ini.autoCreateSections(false);
    // Section creation is off and Other does not exist, so the value has nowhere to go.
    EXPECT_FALSE(ini.setValue("k", "v", "", "Other"));
    ini.autoCreateKeys(false);
    EXPECT_FALSE(ini.setValue("new", "v", "", "S"));
    // createKey adds the key although automatic creation is off, by lifting the flag for this one
    // call.
    EXPECT_TRUE(ini.createKey("new", "v", "", "S"));
    EXPECT_FALSE(ini.createKey("new2", "", "", "S"));
    // Checks that the flag was restored, also after the createKey just above that failed on its
    // empty value.
    EXPECT_FALSE(ini.setValue("new3", "v", "", "S")); // the flag is back off

    // Refused as a duplicate, because "s" and "S" are the same section.
    EXPECT_FALSE(ini.createSection("s", ""));
    EXPECT_FALSE(ini.deleteKey("nothing", "S"));
    EXPECT_FALSE(ini.deleteSection("nothing"));
    EXPECT_TRUE(ini.deleteSection("S"));
    // The nameless section remains.
    EXPECT_EQ(ini.sectionCount(), 1);
}

TEST(IniFileTest, ValuesWithLineFeedsAreRefused)
{
    IniFile ini;
    ini.noFile = true;
    // Written as it stands, this value would come back from the next load as a [Client] header and
    // a key of its own.
    EXPECT_FALSE(ini.setString("proxy", "Net", "host\n[Client]\nuserId=evil"));
    EXPECT_FALSE(ini.hasKey("proxy", "Net"));
}

// A key line is written whole up to the line limit; a longer one would be cut in the file.
TEST(IniFileTest, ValuesFillALineAndNoMore)
{
    TempDir dir;
    // Together with "id=" this fills a line of exactly MAX_LINE characters, so one more x is the
    // first length that must be refused.
    const std::string longest(IniFile::MAX_LINE - std::string("id=").size(), 'x');
    {
        IniFile ini;
        ASSERT_TRUE(ini.open(dir.file("t.ini"), true));
        ini.setString("id", "S", "short");
        EXPECT_FALSE(ini.setString("id", "S", longest + "x"));
        // A refused value leaves the old one in place; for a new key, as below, nothing is
        // created.
        EXPECT_EQ(ini.getValue("id", "S"), "short");
        EXPECT_FALSE(ini.setString("other", "S", longest + "x"));
        EXPECT_FALSE(ini.hasKey("other", "S"));
        ini.setKeyComment("id", std::string(IniFile::MAX_LINE, 'c'), "S"); // takes no room from the key line
        // The last change before the scope ends; the destructor writes it and the load below reads
        // it back.
        EXPECT_TRUE(ini.setString("id", "S", longest));
    }
    IniFile again;
    again.noFile = true;
    ASSERT_TRUE(again.load(dir.file("t.ini")));
    EXPECT_EQ(again.getValue("id", "S"), longest);
    EXPECT_TRUE(IniFile::canHold("id", longest));
    EXPECT_FALSE(IniFile::canHold("id", longest + "x"));
    // The key name is checked as well: a line feed in it would split the line just the same.
    EXPECT_FALSE(IniFile::canHold("i\nd", "v"));
}

// canHold answers what a save and a load really give back: each value is put into the model
// past the check, saved and read again; one that comes back changed is one setValue refuses.
TEST(IniFileTest, CanHoldIsWhatASaveAndALoadGiveBack)
{
    using namespace std::string_literals;
    const std::string longest(IniFile::MAX_LINE - "id="s.size(), 'x');
    struct Case {
        const char* name;
        std::string value;
        bool held;
    };
    // Whatever stands at the end of a line as blank, tab or CR is lost on loading, while the same
    // characters at the front or inside survive. That is why only the trailing forms are marked as
    // not held.
    const std::vector<Case> cases = {
        {"plain", "proxy:3128", true},
        {"leading blanks", "  bob", true},
        {"separators at both ends", "=a:b=", true},
        {"comment and header characters", ";[x]#", true},
        {"blanks and a CR inside", "a \t\rb", true},
        {"a full line", longest, true},
        {"trailing space", "bob ", false},
        {"trailing tab", "bob\t", false},
        {"trailing CR", "proxy:3128\r", false},
        {"line feed", "a\nb", false},
        {"NUL", "a\0b"s, false},
        {"longer than a line", longest + "x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        {
            IniFile ini;
            ASSERT_TRUE(ini.open(dir.file("t.ini"), true));
            // Records handed to createSection are not checked as setValue checks them, so even a
            // value that cannot be held gets to the file when this scope ends.
            ASSERT_TRUE(ini.createSection("S", "", {struct_key{"id", c.value, ""}}));
        }
        IniFile again;
        again.noFile = true;
        ASSERT_TRUE(again.load(dir.file("t.ini")));
        // The expected answer is first proved by the real round trip, then canHold and the setter
        // must agree with it.
        EXPECT_EQ(again.getValue("id", "S") == c.value, c.held);

        EXPECT_EQ(IniFile::canHold("id", c.value), c.held);
        // A fresh model, so that hasKey shows whether this setString created the key.
        IniFile model;
        model.noFile = true;
        EXPECT_EQ(model.setString("id", "S", c.value), c.held);
        EXPECT_EQ(model.hasKey("id", "S"), c.held);
    }
}

// Only a regular file of at most MAX_FILE_SIZE bytes is read; anything else is refused without
// blocking, and the model is never written over it.
TEST(IniFileTest, OnlyABoundedRegularFileIsRead)
{
    TempDir dir;
    const std::string head = "[S]\nk=v\n";
    // One long comment line brings limit.ini to exactly MAX_FILE_SIZE bytes; over.ini has one byte
    // more.
    const std::string fill(IniFile::MAX_FILE_SIZE - head.size(), ';');
    dir.write("limit.ini", head + fill);
    dir.write("over.ini", head + fill + ";");
    std::filesystem::create_directory(dir.file("dir.ini"));
    // A FIFO without a writer blocks an ordinary open for reading, so the test would hang if the
    // file were opened that way.
    ASSERT_EQ(::mkfifo(dir.file("fifo.ini").c_str(), 0600), 0);
    // The link itself is harmless; the type that counts is that of its target.
    std::filesystem::create_symlink(testsupport::makeEndlessDevice(dir.file("zero")), dir.file("zero.ini"));

    IniFile fits;
    fits.noFile = true;
    EXPECT_TRUE(fits.open(dir.file("limit.ini"), false));
    EXPECT_EQ(fits.getValue("k", "S"), "v");
    EXPECT_EQ(fits.getLoadError(), "");

    struct Case {
        const char* name;
        int error;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"over.ini", EFBIG, "larger than 1048576 bytes"},     {"dir.ini", EISDIR, "not a regular file"},
        {"fifo.ini", EINVAL, "not a regular file"},           {"zero.ini", EINVAL, "not a regular file"},
        {"missing.ini", ENOENT, "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with text in it so that the check below shows a failed read clearing the caller's
        // string.
        std::string content = "stale";
        std::string reason;
        EXPECT_EQ(IniFile::readRegularFile(dir.file(c.name), content, reason), c.error);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(content, "");
    }
    // missing.ini is left out because open with create accepts a missing file; an existing file
    // that cannot be read must not be mistaken for one.
    for (const char* name : {"over.ini", "dir.ini", "fifo.ini", "zero.ini"}) {
        SCOPED_TRACE(name);
        IniFile ini;
        EXPECT_FALSE(ini.open(dir.file(name), true));
        EXPECT_FALSE(ini.isDirty());
        // Gives the model something worth saving, so that the refusal comes from the unreadable
        // file and not from there being no change.
        ini.setString("k", "S", "w");
        EXPECT_FALSE(ini.save());
        EXPECT_TRUE(ini.isUnreadable());
    } // nor does the destructor write
    // One byte over the limit is the original size: neither save() nor the destructor has replaced
    // or shortened the file.
    EXPECT_EQ(dir.read("over.ini").size(), IniFile::MAX_FILE_SIZE + 1);
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("dir.ini")));
    EXPECT_TRUE(std::filesystem::is_fifo(dir.file("fifo.ini")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("zero.ini")));
}

// A name that has come to point at something other than a regular file since it was opened is
// not saved over.
TEST(IniFileTest, SaveReplacesOnlyARegularFile)
{
    TempDir dir;
    IniFile ini;
    // The name does not exist yet, so the open succeeds with an empty model; only afterwards does
    // a link appear in its place.
    ASSERT_TRUE(ini.open(dir.file("vdclient.cfg"), true));
    ini.setString("k", "S", "v");
    std::filesystem::create_symlink(testsupport::makeEndlessDevice(dir.file("zero")), dir.file("vdclient.cfg"));
    EXPECT_FALSE(ini.save());
    ini.noFile = true; // keep the destructor from trying again
    // The target has not been replaced by a regular file, and the link below is still a link.
    EXPECT_FALSE(std::filesystem::is_regular_file(dir.file("zero")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("vdclient.cfg")));
}

TEST(IniFileTest, AFileWithoutReadPermissionIsNeverWrittenOver)
{
    TempDir dir;
    const std::string original = "[S]\nk=v\n";
    dir.write("vdclient.cfg", original);
    const std::string path = dir.file("vdclient.cfg");
    ::chmod(path.c_str(), 0200);
    // Root may read the file despite its mode, so the check runs in the child. A failed
    // expectation in there would not reach this process, so all findings are folded into the
    // returned bool.
    EXPECT_TRUE(testsupport::asUnprivilegedUser([&] {
        IniFile ini;
        // Passing true for create matters: a file that exists but is denied must not be treated as
        // new.
        const bool refused = !ini.open(path, true) && ini.getLoadError() == "Permission denied";
        ini.setString("k", "S", "w");
        return refused && !ini.save();
    }));
    ::chmod(path.c_str(), 0600);
    // Read only after the mode is restored. It also covers the destructor, which ran in the child
    // when the check returned.
    EXPECT_EQ(dir.read("vdclient.cfg"), original);
}

// Loading fills the model through the setters, but what only mirrors the file is no change:
// neither the destructor nor anyone else has a reason to write it back.
TEST(IniFileTest, LoadingMarksNothingChanged)
{
    TempDir dir;
    // Deliberately not in the form a save produces: CR LF, blanks around the = and a trailing
    // comment. Any rewrite would change the bytes.
    const std::string handWritten = "; mine\r\n[S]\r\nk = v\r\n\r\n[T]\r\nx=1\r\n; trailing\r\n";
    dir.write("hand.ini", handWritten);
    {
        IniFile ini;
        ASSERT_TRUE(ini.open(dir.file("hand.ini"), true));
        EXPECT_FALSE(ini.isDirty());
        EXPECT_EQ(ini.getValue("x", "T"), "1");
    }
    EXPECT_EQ(dir.read("hand.ini"), handWritten);

    IniFile changed;
    changed.noFile = true;
    changed.setString("k", "S", "w");
    // Loading over a changed model must not clear the flag, or the earlier change would be lost
    // without being saved.
    ASSERT_TRUE(changed.load(dir.file("hand.ini")));
    EXPECT_TRUE(changed.isDirty()); // what was changed before stays changed
}

// Time this thread spent on the processor: the machine may be busy with other work.
std::chrono::milliseconds cpuTime()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::milliseconds(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

// Well under a second where the code is optimized (about 0.2 s); unoptimized with sanitizers
// it is several times slower. A load that searched the lists took minutes.
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::milliseconds LOAD_BUDGET{1000};
#else
constexpr std::chrono::milliseconds LOAD_BUDGET{5000};
#endif

// Names are indexed: a large file loads in linear time, in file order.
TEST(IniFileTest, ManySectionsAndKeysLoadFast)
{
    TempDir dir;
    // Large enough for quadratic work to break the budget: searching a list for each of 100000
    // names means about five billion comparisons.
    constexpr int count = 100000;
    std::string sections;
    std::string keys = "[Keys]\n";
    for (int i = 0; i < count; ++i) {
        sections += "[s" + std::to_string(i) + "]\n";
        keys += "k" + std::to_string(i) + "=1\n";
    }
    dir.write("sections.ini", sections);
    dir.write("keys.ini", keys);
    struct Case {
        const char* name;
        int sections;
        int keys;
    };
    // The nameless section counts as well, hence count + 1 in the first file and 2 in the second.
    for (const Case& c : {Case{"sections.ini", count + 1, 0}, Case{"keys.ini", 2, count}}) {
        SCOPED_TRACE(c.name);
        IniFile ini;
        ini.noFile = true;
        // Files are written before the clock is read, so only the load is measured.
        const auto start = cpuTime();
        ASSERT_TRUE(ini.open(dir.file(c.name), false));
        EXPECT_LT(cpuTime() - start, LOAD_BUDGET);
        EXPECT_EQ(ini.sectionCount(), c.sections);
        EXPECT_EQ(ini.keyCount(), c.keys);
    }

    IniFile ini;
    ASSERT_TRUE(ini.open(dir.file("sections.ini"), false));
    // The last section, asked for in the other case: the index must cover the whole file and
    // ignore case.
    EXPECT_NE(ini.getSection("S99999"), nullptr);
    ini.setString("last", "s99999", "1");
    // Redirects the save, so sections.ini stays as written.
    ini.setFileName(dir.file("saved.ini"));
    ASSERT_TRUE(ini.save());
    const std::string saved = dir.read("saved.ini");
    // Position 1, because the save begins with the blank line that precedes each section.
    EXPECT_EQ(saved.find("[s0]"), 1u);
    const std::string end = "[s99999]\nlast=1\n";
    EXPECT_EQ(saved.substr(saved.size() - end.size()), end);
}

// A repeated key (possible through createSection with records) is found by its first record,
// and by the next one once that is deleted.
TEST(IniFileTest, RepeatedKeysAreFoundInListOrder)
{
    IniFile ini;
    ini.noFile = true;
    // "k" and "K" are the same key, so the section starts with two records under one name.
    ASSERT_TRUE(ini.createSection("S", "", {{"k", "first", ""}, {"K", "second", ""}, {"other", "x", ""}}));
    EXPECT_EQ(ini.getValue("k", "s"), "first");
    // Deletes only the first record, whatever its spelling; the index must then point to the
    // second instead of forgetting the name.
    EXPECT_TRUE(ini.deleteKey("K", "S"));
    EXPECT_EQ(ini.getValue("k", "S"), "second");
    EXPECT_TRUE(ini.deleteKey("k", "S"));
    EXPECT_FALSE(ini.hasKey("k", "S"));
    EXPECT_EQ(ini.keyCount(), 1);
    EXPECT_TRUE(ini.deleteSection("s"));
    EXPECT_EQ(ini.getSection("S"), nullptr);
    // Succeeds only if deleting the section also removed its name from the index; a leftover entry
    // would make this a duplicate.
    EXPECT_TRUE(ini.createSection("S", ""));
}

TEST(IniFileTest, TypedSettersFormatting)
{
    TempDir dir;
    IniFile ini;
    ini.setFileName(dir.file("out.ini"));
    ini.setInt("i", "S", -3);
    ini.setDouble("d", "S", 3.1);
    ini.setFloat("f", "S", 0.5f);
    ini.setBool("b", "S", true);
    ini.setKeyComment("b", "plain comment", "S");
    ASSERT_TRUE(ini.save());
    // Keys come out in the order they were set. Floating-point values have six decimals, and the
    // plain comment has gained its semicolon.
    EXPECT_EQ(dir.read("out.ini"), "\n[S]\ni=-3\nd=3.100000\nf=0.500000\n\n; plain comment\nb=true\n");
}

TEST(IniFileTest, EmptyModels)
{
    TempDir dir;
    {
        IniFile ini;
        ini.setFileName(dir.file("empty.ini"));
        // Saving a model without content succeeds and leaves an empty file.
        ASSERT_TRUE(ini.save());
    }
    EXPECT_EQ(dir.read("empty.ini"), "");

    IniFile noName;
    noName.setString("k", "", "v");
    // Without a file name there is nowhere to write, which is a failure; with noFile set the same
    // call has nothing to do and succeeds.
    EXPECT_FALSE(noName.save());
    noName.noFile = true;
    EXPECT_TRUE(noName.save());
}

TEST(IniFileTest, OpenWithCreateWritesTheFileWhenDestroyed)
{
    TempDir dir;
    const std::string path = dir.file("vdclient.cfg");
    {
        IniFile ini;
        EXPECT_FALSE(ini.open(dir.file("missing.cfg"), false));
        // The name is remembered although the open failed.
        EXPECT_EQ(ini.getFileName(), dir.file("missing.cfg"));
    }
    {
        IniFile ini;
        ASSERT_TRUE(ini.open(path, true));
        // A newly created model counts as changed even before a key is set, yet nothing is on disk
        // until it is saved.
        EXPECT_TRUE(ini.isDirty());
        EXPECT_FALSE(std::filesystem::exists(path));
        ini.setString("userId", "Client", "alice");
    }
    EXPECT_EQ(dir.read("vdclient.cfg"), "\n[Client]\nuserId=alice\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // A new file gets this mode; an existing one keeps its own.
    EXPECT_EQ(info.st_mode & 0777, 0600u); // may hold credentials
}

TEST(IniFileTest, NoFileFlagWritesNothing)
{
    TempDir dir;
    {
        IniFile ini;
        ini.noFile = true;
        ASSERT_TRUE(ini.open(dir.file("vdclient.cfg"), true));
        ini.setString("k", "S", "v");
        // Reports success although nothing is written, so callers need not treat such a model
        // specially.
        EXPECT_TRUE(ini.save());
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("vdclient.cfg")));
}

TEST(IniFileTest, SaveKeepsTheModeOfAnExistingFile)
{
    TempDir dir;
    dir.write("shared.ini", "[S]\nk=v\n");
    ::chmod(dir.file("shared.ini").c_str(), 0644);
    IniFile ini;
    ASSERT_TRUE(ini.open(dir.file("shared.ini"), false));
    ini.setString("k", "S", "w");
    ASSERT_TRUE(ini.save());
    struct stat info {};
    ASSERT_EQ(::stat(dir.file("shared.ini").c_str(), &info), 0);
    // The mode is 0644 as before, not the 0600 of a new file.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(dir.read("shared.ini"), "\n[S]\nk=w\n");
}

TEST(IniFileTest, SaveIntoReadOnlyDirectoryReportsFailureAndKeepsTheFile)
{
    TempDir dir;
    const std::string original = "[S]\nk=v\n";
    dir.write("vdclient.cfg", original);
    ::chmod(dir.file("vdclient.cfg").c_str(), 0666);
    ::chmod(dir.str().c_str(), 0555);
    const std::string path = dir.file("vdclient.cfg");
    // Run without root's rights, since root could write into the directory anyway. The file itself
    // is writable for everyone, so it is the directory's mode that makes the save fail.
    EXPECT_TRUE(testsupport::asUnprivilegedUser([&] {
        IniFile ini;
        if (!ini.open(path, false) || !ini.setString("k", "S", "changed")) {
            return false;
        }
        // A failed save keeps the model dirty, so the change can still be saved later.
        const bool failed = !ini.save() && ini.isDirty();
        ini.noFile = true; // keep the destructor from trying again
        return failed;
    }));
    EXPECT_EQ(dir.read("vdclient.cfg"), original);
}

TEST(IniFileTest, SaveThroughASymbolicLinkKeepsTheLink)
{
    TempDir dir;
    dir.write("real.ini", "[S]\nk=v\n");
    std::filesystem::create_symlink(dir.file("real.ini"), dir.file("link.ini"));
    IniFile ini;
    ASSERT_TRUE(ini.open(dir.file("link.ini"), false));
    ini.setString("k", "S", "w");
    ASSERT_TRUE(ini.save());
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.ini")));
    // The new content went to the target, so other names for that file see it too.
    EXPECT_EQ(dir.read("real.ini"), "\n[S]\nk=w\n");
}

TEST(IniFileTest, HelperFunctions)
{
    // Besides blanks and line ends, trim removes = and : from both ends.
    std::string text = " \t=key: \r\n";
    IniFile::trim(text);
    EXPECT_EQ(text, "key");

    std::string line = "name = value=x";
    // Takes the word off the front of its argument together with the first separator. The later =
    // stays, so the value is not split.
    EXPECT_EQ(IniFile::getNextWord(line), "name");
    EXPECT_EQ(line, " value=x");
    std::string plain = "word";
    EXPECT_EQ(IniFile::getNextWord(plain), "word");
    EXPECT_EQ(plain, "");

    std::string comment = "  note ";
    // The argument is changed too: it is left trimmed, while the result has the semicolon added.
    EXPECT_EQ(IniFile::commentStr(comment), "; note");
    EXPECT_EQ(comment, "note");
    std::string hashed = "#x\nsecond";
    // Text that already starts with a comment character is returned as it is, including its second
    // line.
    EXPECT_EQ(IniFile::commentStr(hashed), "#x\nsecond");
    std::string empty = " ";
    EXPECT_EQ(IniFile::commentStr(empty), "");
    EXPECT_EQ(IniFile::compareNoCase("Client", "cLIENT"), 0);
}

TEST(IniFileTest, DirtyFlagRules)
{
    IniFile ini;
    ini.noFile = true;
    EXPECT_FALSE(ini.isDirty());
    ini.setFileName("a.ini");
    // Giving a model its first name changes nothing that would need saving.
    EXPECT_FALSE(ini.isDirty()); // no previous name
    ini.setFileName("A.INI");
    // Names that differ only in case count as the same file.
    EXPECT_FALSE(ini.isDirty());
    ini.setFileName("b.ini");
    // A really different name makes the model dirty, because its content is not in that file yet.
    EXPECT_TRUE(ini.isDirty());
    ini.clear();
    EXPECT_FALSE(ini.isDirty());
    // Even the nameless section is gone after clear().
    EXPECT_EQ(ini.sectionCount(), 0);
}

} // namespace
