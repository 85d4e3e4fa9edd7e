#pragma once

#include <array>
#include <string>

// One entry of the command table: the command's fixed description and what the parser took from
// the last request for it. The handlers read the request from here.
struct structCliCommand {
    // Values and option entries one request may store.
    static constexpr int MAX_VALUES = 10;
    // paramCount of a command that takes one or more values.
    static constexpr int ONE_OR_MORE = -1;

    std::string name;
    int paramCount = 1;
    int optionCount = 0;
    std::array<std::string, MAX_VALUES> options;
    std::array<int, MAX_VALUES> optionArgCounts{};
    std::string setUsage;     // empty: set is not allowed
    std::string displayUsage; // empty: display is not allowed
    std::string otherUsage;   // a command that is a mode of its own (start, stop)

    std::string mode = "set";
    std::array<std::string, MAX_VALUES> optionNames;
    std::array<std::string, MAX_VALUES> values;
    int valueCount = 0;
    std::string cmdText; // the request in normal form, for log lines
};
