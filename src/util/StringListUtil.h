/*
 * Declares splitting, joining and searching for lists of strings, with results returned by value.
 */
#pragma once

#include <string>
#include <vector>

// Static helpers over lists of strings.
class StringListUtil {
public:
    static std::vector<std::string> split(const std::string& s, const std::string& sep, bool keepEmpty);
    static std::string join(const std::vector<std::string>& list, const std::string& sep);
    static bool contains(const std::vector<std::string>& list, const std::string& s);
    // Empty when nothing matches; an empty sub matches the first element.
    static std::string getFirstElementContaining(const std::vector<std::string>& list, const std::string& sub);
};
