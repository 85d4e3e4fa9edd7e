/*
 * Feeds reads to a CliLineFramer and checks which commands each one completes. A line feed in the
 * first read selects line mode, where an unfinished tail is kept for the next read; without one,
 * each read is a whole command from then on. take() returns false once a command passes
 * MAX_COMMAND, and the second test probes that limit from both sides.
 */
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
            // A new list for each read, so the comparison covers what this read completed and
            // nothing from earlier ones.
            Commands taken;
            EXPECT_TRUE(framer.take(c.reads[i], taken)) << c.name;
            EXPECT_EQ(taken, c.commands[i]) << c.name << ", read " << i;
        }
        EXPECT_EQ(framer.inLineMode(), c.reads[0].find('\n') != std::string::npos) << c.name;
    }
}

TEST(CliLineFramer, ACommandWithoutEndPastTheLimitIsRefused)
{
    const std::size_t limit = CliLineFramer::MAX_COMMAND;
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        bool taken;
    };
    // The limit counts the command without its line end, so a full line ended by CRLF still
    // passes. The growing tail holds 3000 characters, then limit - 2999 more, which makes limit +
    // 1: one too many, though neither read is too long by itself.
    const Case cases[] = {
        {"a read of the limit is one command", {std::string(limit, 'x')}, true},
        {"a read past the limit", {std::string(limit + 1, 'x')}, false},
        {"a tail of the limit waits for its end", {"a\n" + std::string(limit, 'y')}, true},
        {"a tail that grows past the limit", {"a\n" + std::string(3000, 'y'), std::string(limit - 2999, 'y')}, false},
        {"a line of the limit", {"a\n" + std::string(limit, 'x') + "\n"}, true},
        {"a line of the limit ended by CRLF", {"a\n" + std::string(limit, 'x') + "\r\n"}, true},
        {"a line past the limit", {"a\n" + std::string(limit + 1, 'x') + "\n"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CliLineFramer framer;
        Commands taken;
        bool open = true;
        // After a refusal the framer is not called again, as open stays false.
        for (const std::string& read : c.reads)
            open = open && framer.take(read, taken);
        EXPECT_EQ(open, c.taken);
    }
}

} // namespace
