/*
 * Pins the text helpers of StringUtil and the n2s and num2String conversions to exact results.
 * Each test feeds literal inputs to static functions, so no state passes from one to the next.
 * Helpers that hand back a raw array get it wrapped in a unique_ptr of array type, because the
 * caller has to release it with delete[]. Many cases sit on a boundary: empty text, a text shorter
 * than the pattern, or the last value that still fits.
 */
#include "util/StringUtil.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(StringUtilTest, PrefixAndSuffixHonourCaseFlag)
{
    EXPECT_TRUE(StringUtil::startsWith("Content-Length: 5", "Content-Length"));
    // Case counts unless the third argument is true; this line and the next differ in that
    // argument alone.
    EXPECT_FALSE(StringUtil::startsWith("content-length: 5", "Content-Length"));
    EXPECT_TRUE(StringUtil::startsWith("content-length: 5", "Content-Length", true));
    // The text may be shorter than the prefix or suffix; the answer is then false, and the
    // comparison must not read past the end of the text.
    EXPECT_FALSE(StringUtil::startsWith("Con", "Content"));
    EXPECT_TRUE(StringUtil::endsWith("vdclient0.LOG", ".log", true));
    EXPECT_FALSE(StringUtil::endsWith("vdclient0.LOG", ".log"));
    EXPECT_FALSE(StringUtil::endsWith("log", ".log"));
    EXPECT_TRUE(StringUtil::isEqualStart("abcdef", "abc"));
    EXPECT_FALSE(StringUtil::isEqualStart("ab", "abc"));
    EXPECT_TRUE(StringUtil::equalsIgnoreCase("SiP", "sip"));
}

TEST(StringUtilTest, TrimVariantsRemoveOnlyTheirCharacters)
{
    std::string spaces = "   ";
    StringUtil::trim(spaces);
    EXPECT_EQ(spaces, "");

    std::string tabbed = "\t a b \t";
    StringUtil::trim(tabbed);
    EXPECT_EQ(tabbed, "\t a b \t"); // only the space character counts

    std::string reply = "  OK \n";
    StringUtil::trimAll(reply);
    EXPECT_EQ(reply, "OK "); // spaces go first, so the blank before the LF stays
    std::string framed = "\r\nabc\r";
    StringUtil::trimAll(framed);
    EXPECT_EQ(framed, "abc");

    // The second argument is a set of characters, not a prefix: from the left "x", "x" and "y" go,
    // the scan stops at "a", and the last "x" stays.
    EXPECT_EQ(StringUtil::ltrim("xxyabcx", "xy"), "abcx");
    EXPECT_EQ(StringUtil::ttrim("xxyabcyx", "xy"), "xxyabc");
    // When every character belongs to the set, the result is empty from either side.
    EXPECT_EQ(StringUtil::ltrim("xyx", "xy"), "");
    EXPECT_EQ(StringUtil::ttrim("xyx", "xy"), "");
}

TEST(StringUtilTest, RemoveRepeatsUntilNoOccurrenceIsLeft)
{
    EXPECT_EQ(StringUtil::remove("aabbcc", "ab"), "cc"); // removing "ab" makes a new "ab"
    // An empty pattern can be found in any text, so repeating until none is left would never end;
    // the text has to come back unchanged.
    EXPECT_EQ(StringUtil::remove("hello", ""), "hello");
    EXPECT_EQ(StringUtil::remove("a-b-c", "-"), "abc");
}

TEST(StringUtilTest, PrintableCopiesReplaceEveryNonAsciiByte)
{
    // The blank and the tilde are the two ends of the printable ASCII range, and their outer
    // neighbours 0x1f and 0x7f become dots. The array has a zero byte inside and no terminator,
    // hence the explicit size.
    const char data[] = {'a', '\0', '\x1f', ' ', '~', '\x7f', '\x80', '\xff'};
    EXPECT_EQ(StringUtil::toPrintString(data, sizeof data), "a.. ~...");
    // The length limit is applied to the input, three characters including the LF; the flag then
    // decides whether the LF is shown as a dot or kept.
    EXPECT_EQ(StringUtil::truncString("ab\ncd", 3, true), "ab.");
    EXPECT_EQ(StringUtil::truncString("ab\ncd", 3, false), "ab\n");
    EXPECT_EQ(StringUtil::truncString("ab", 10, false), "ab");
}

TEST(StringUtilTest, NumberConversions)
{
    EXPECT_EQ(StringUtil::toInt("42abc"), 42);
    EXPECT_EQ(StringUtil::toInt("abc"), 0);
    EXPECT_EQ(StringUtil::stringToInt(" 17x"), 17);
    EXPECT_DOUBLE_EQ(StringUtil::stringToDouble("2.5"), 2.5);
    EXPECT_TRUE(StringUtil::stringToBool("true"));
    EXPECT_FALSE(StringUtil::stringToBool("TRUE"));
    EXPECT_EQ(StringUtil::toStringBool(false), "false");
    EXPECT_DOUBLE_EQ(StringUtil::power(2, 10), 1024);
    EXPECT_DOUBLE_EQ(StringUtil::power(2, 0), 0);
}

TEST(StringUtilTest, HexTexts)
{
    const unsigned char bytes[] = {0x00, 0xAB, 0x7F};
    EXPECT_EQ(StringUtil::toHexString(bytes, 3, false), "00ab7f");
    // With the flag set, a comma follows each byte, the last one included.
    EXPECT_EQ(StringUtil::toHexString(bytes, 3, true), "00,ab,7f,");
    EXPECT_EQ(StringUtil::toHexString(bytes, 3, false, true), "00ab7f");
    EXPECT_EQ(StringUtil::toHexChar(bytes + 1), "ab");
    // intToHex pads to eight upper-case digits, whereas toHexString writes lower case.
    EXPECT_EQ(StringUtil::intToHex(0x1A2B), "00001A2B");
    EXPECT_EQ(StringUtil::intToHex(0xFFFFFFFF), "FFFFFFFF");

    std::unique_ptr<unsigned char[]> parsed(StringUtil::fromHexString("00aB7F"));
    // Must stop the test on null, since the next line reads three bytes through the pointer.
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(StringUtil::toHexString(parsed.get(), 3), "00ab7f");
    // Null is the answer to empty text, to an odd number of digits and to a character that is no
    // hex digit, even when only the second of a pair is wrong.
    for (const char* bad : {"", "abc", "zz", "0g"}) {
        EXPECT_EQ(StringUtil::fromHexString(bad), nullptr) << bad;
    }
}

TEST(StringUtilTest, HexToIntReadsAtMostFourDigits)
{
    // Reading stops after four digits, so "12345" gives 0x1234, or at the first character that
    // does not belong, so "7g9" gives 7. Empty text gives 0.
    struct Case {
        const char* text;
        unsigned expected;
    } cases[] = {
        {"1f", 0x1F}, {"FFFF", 0xFFFF}, {"12345", 0x1234}, {"7g9", 7}, {"", 0}, {":", 10},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StringUtil::hexToInt(c.text), c.expected) << c.text;
    }
}

TEST(StringUtilTest, IntToBytesWritesBigEndianOrThrows)
{
    // 65535 is the largest value two bytes can hold. The array has one more byte than requested,
    // set to zero, which is why index 2 may be read here and four bytes are printed from the
    // three-byte result below.
    std::unique_ptr<unsigned char[]> bytes(StringUtil::intToBytes(65535, 2));
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(bytes[2], 0);
    EXPECT_EQ(StringUtil::bytesToInt(bytes.get(), 2), 65535u);

    std::unique_ptr<unsigned char[]> three(StringUtil::intToBytes(0x010203, 3));
    EXPECT_EQ(StringUtil::toHexString(three.get(), 4), "01020300");

    try {
        // One above the limit. The delete[] only matters if the call returns after all; what is
        // thrown is a std::string, so a handler for std::exception would not catch it.
        delete[] StringUtil::intToBytes(65536, 2);
        FAIL() << "no exception";
    } catch (const std::string& error) {
        EXPECT_EQ(error, "Input value 65536 is to big for 2 bytes");
    }
}

TEST(StringUtilTest, BinaryTexts)
{
    // The cast selects the overload for a single byte; 0xA5 is 1010 0101, highest bit first.
    EXPECT_EQ(StringUtil::toBinString(static_cast<unsigned char>(0xA5)), "10100101");
    const unsigned char bytes[] = {1, 0x80};
    EXPECT_EQ(StringUtil::toBinString(bytes, 2, " "), "00000001 10000000 ");
}

TEST(StringUtilTest, HexDumpLinesUpPartialGroups)
{
    // Seventeen bytes, 'A' to 'Q', fill one row of sixteen and leave one byte for a second row.
    // The number in front counts rows, so the second starts with 1 and not 16.
    unsigned char data[17];
    for (int i = 0; i < 17; ++i) {
        data[i] = static_cast<unsigned char>('A' + i);
    }
    // Replaces 'D' by an LF, which must appear as 0a among the hex digits but as a dot in the
    // text, or it would break the row.
    data[3] = '\n';
    const std::string expected = "\n"
                                 "    0 41 42 43 0a 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50 ABC.EFGHIJKLMNOP\n"
                                 "    1 51  " +
                                 std::string(44, ' ') + "Q\n";
    EXPECT_EQ(StringUtil::toHexDump(data, 17), expected);
    EXPECT_EQ(StringUtil::toHexDump(data, 0), "\n");
}

TEST(StringUtilTest, HexHashIsMd5UpToTheFirstNul)
{
    EXPECT_EQ(StringUtil::getHexHash("abc", 16), "900150983cd24fb0d6963f7d28e17f72");
    // The explicit length 7 keeps the zero byte in the string; hashing ends there, so the digest
    // equals that of "abc".
    EXPECT_EQ(StringUtil::getHexHash(std::string("abc\0def", 7), 16), "900150983cd24fb0d6963f7d28e17f72");
    // The second argument counts digest bytes, two digits each: 16 gives 32 digits, 2 gives the
    // first four.
    EXPECT_EQ(StringUtil::getHexHash("abc", 2), "9001");
}

TEST(StringUtilTest, SplitKeepsInnerEmptyPiecesButNoTrailingOne)
{
    struct Case {
        std::string text;
        std::string sep;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a,,b,", ",", {"a", "", "b"}},
        {",a", ",", {"", "a"}},
        {"", ",", {}},
        {"abc", ",", {"abc"}},
        {"a\r\nb\r\n", "\r\n", {"a", "b"}},
        {"1.2.3.4.", ".", {"1", "2", "3", "4"}},
    };
    for (const Case& c : cases) {
        // Starts with an old element to prove that split replaces the contents of the vector
        // instead of appending to them.
        std::vector<std::string> out{"stale"};
        StringUtil::split(c.text, c.sep, &out);
        EXPECT_EQ(out, c.pieces) << c.text;
    }
}

TEST(StringUtilTest, JoinsAndCharArrays)
{
    EXPECT_EQ(StringUtil::toString(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(StringUtil::toString(std::vector<const char*>{"x", "y"}, "|"), "x|y");
    std::unique_ptr<char[]> array(StringUtil::createCharArray(6, "abc"));
    EXPECT_STREQ(array.get(), "abc");
    // Index 5 lies behind the terminator at index 3, so this shows that the rest of the six
    // characters is zeroed too.
    EXPECT_EQ(array[5], '\0');
}

enum class SampleState { First = 3, Second };

TEST(NumberFormatTest, WritesWhatADefaultStreamWrites)
{
    EXPECT_EQ(n2s(true), "1");
    EXPECT_EQ(n2s(-42), "-42");
    EXPECT_EQ(n2s(4000000000u), "4000000000");
    // An unsigned char is written as a character, not as a number, just as a stream does it.
    EXPECT_EQ(n2s(static_cast<unsigned char>(65)), "A");
    EXPECT_EQ(n2s(0.1), "0.1");
    // Six significant digits are the stream default, so 1234567 is rounded and changes to exponent
    // form.
    EXPECT_EQ(n2s(1234567.0), "1.23457e+06");
    // A scoped enum has no stream operator of its own; its underlying number is written, here 3 +
    // 1.
    EXPECT_EQ(n2s(SampleState::Second), "4");
    EXPECT_EQ(n2s(std::string("text")), "text");
    EXPECT_EQ(num2String("literal"), "literal");
    const char* none = nullptr;
    // Streaming a null character pointer is undefined in C++, so this case needs its own answer,
    // the empty text.
    EXPECT_EQ(n2s(none), "");
    const void* nullPointer = nullptr;
    // The text for a null void pointer depends on the standard library, so the expected value is
    // taken from a stream.
    std::ostringstream stream;
    stream << nullPointer;
    EXPECT_EQ(n2s(nullPointer), stream.str());
    int value = 0;
    EXPECT_EQ(n2s(&value).substr(0, 2), "0x");
}

} // namespace
