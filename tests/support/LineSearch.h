#pragma once

// Searching the lines a test kept (log or trace lines) for a piece of text.

#include <string>
#include <vector>

namespace testsupport {

// Where the first line holding the text stands, or -1.
inline int indexOfLineHolding(const std::vector<std::string>& lines, const std::string& text)
{
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos)
            return static_cast<int>(i);
    }
    return -1;
}

// How many lines hold the text.
inline int countLinesHolding(const std::vector<std::string>& lines, const std::string& text)
{
    int found = 0;
    for (const std::string& line : lines)
        found += line.find(text) != std::string::npos ? 1 : 0;
    return found;
}

} // namespace testsupport
