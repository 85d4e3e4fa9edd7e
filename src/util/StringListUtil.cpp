/*
 * Splits text into lists, joins lists back and searches them by whole element or by substring;
 * nothing is kept between calls.
 */
#include "util/StringListUtil.h"

#include <algorithm>

// With keepEmpty, "a,,b" split at "," gives "a", "" and "b"; without it, "a" and "b". An empty
// separator yields the text as a single piece.
std::vector<std::string> StringListUtil::split(const std::string& s, const std::string& sep, bool keepEmpty)
{
    std::vector<std::string> pieces;
    auto add = [&](std::string piece) {
        if (keepEmpty || !piece.empty()) {
            pieces.push_back(std::move(piece));
        }
    };
    if (sep.empty()) {
        add(s);
        return pieces;
    }
    size_t from = 0;
    for (size_t pos = s.find(sep); pos != std::string::npos; pos = s.find(sep, from)) {
        add(s.substr(from, pos - from));
        from = pos + 1;
    }
    // The rest counts as a piece even when empty, so "a," ends in "" if keepEmpty is set.
    add(from <= s.size() ? s.substr(from) : std::string());
    return pieces;
}

std::string StringListUtil::join(const std::vector<std::string>& list, const std::string& sep)
{
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) {
            out += sep;
        }
        out += list[i];
    }
    return out;
}

bool StringListUtil::contains(const std::vector<std::string>& list, const std::string& s)
{
    return std::find(list.begin(), list.end(), s) != list.end();
}

std::string StringListUtil::getFirstElementContaining(const std::vector<std::string>& list, const std::string& sub)
{
    for (const std::string& element : list) {
        if (element.find(sub) != std::string::npos) {
            return element;
        }
    }
    return {};
}
