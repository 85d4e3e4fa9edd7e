#include "cli/CliLineFramer.h"

#include <gtest/gtest.h>

namespace {

using Commands = std::vector<std::string>;

struct FramingCase {
    const char* name;
    std::vector<std::string> reads;
    std::vector<Commands> commands; // what each read completes
};

TEST(CliLineFramer, TheFirstReadChoosesChunksOrLinesForGood)
{
    const std::string big(CliLineFramer::MAX_COMMAND, 'x');
    const std::vector<FramingCase> cases{
        {"one read, one command", {"display version"}, {{"display version"}}},
        {"split without line ends: two commands", {"display ver", "sion"}, {{"display ver"}, {"sion"}}},
        {"a carriage return stays in a chunk", {"stop\r"}, {{"stop\r"}}},
        {"a line feed after a chunk stays part of its command",
         {"display user", "display user\n", "a\nb"},
         {{"display user"}, {"display user\n"}, {"a\nb"}}},
        {"a line feed ends the command", {"display user\n"}, {{"display user"}}},
        {"several lines in one read, LF and CRLF", {"a\r\nb\nc\n"}, {{"a", "b", "c"}}},
        {"a tail waits for its end", {"a\nb", "c", "d\n"}, {{"a"}, {}, {"bcd"}}},
        {"lines stay once seen", {"a\n", "no end yet"}, {{"a"}, {}}},
        {"an empty line is a command", {"\n\r\n"}, {{"", ""}}},
        {"the longest command is taken", {big + "\n"}, {{big}}},
        {"the longest chunk is taken", {big}, {{big}}},
    };
    for (const FramingCase& c : cases) {
        CliLineFramer framer;
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            Commands taken;
            EXPECT_TRUE(framer.take(c.reads[i], taken)) << c.name;
            EXPECT_EQ(taken, c.commands[i]) << c.name << ", read " << i;
        }
        EXPECT_EQ(framer.inLineMode(), c.reads[0].find('\n') != std::string::npos) << c.name;
    }
}

TEST(CliLineFramer, ACommandWithoutEndPastTheLimitIsRefused)
{
    const std::string big(CliLineFramer::MAX_COMMAND + 1, 'x');
    Commands taken;
    EXPECT_FALSE(CliLineFramer().take(big, taken));

    CliLineFramer lines;
    EXPECT_TRUE(lines.take("a\n" + std::string(3000, 'y'), taken));
    EXPECT_FALSE(lines.take(std::string(1097, 'y'), taken));

    CliLineFramer longLine;
    EXPECT_FALSE(longLine.take("a\n" + big + "\n", taken));
}

} // namespace
