#pragma once

// Internal to the SIP stack layer: the spelling the sender first gave each header name.

#include "sipstack/SipWireText.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sipstack {

class HeaderSpellings {
public:
    // The lines must outlive this object: the spellings found are views into them.
    explicit HeaderSpellings(const std::vector<SipWireText::HeaderLine>& lines);

    // The first line's spelling of a name, compared without regard to case; none when no line has it.
    std::optional<std::string_view> firstSpelling(std::string_view name);

    // The names compared and indexed so far: what a reader of thousands of names costs, whatever
    // the machine's speed.
    long long namesExamined() const { return namesExamined_; }

private:
    const std::vector<SipWireText::HeaderLine>& lines_;
    std::optional<std::unordered_map<std::string, std::string_view>> index_;
    long long namesExamined_ = 0;
};

} // namespace sipstack
