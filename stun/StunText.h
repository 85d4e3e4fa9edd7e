#pragma once

#include "stun/stun.h"

#include <algorithm>
#include <cstdint>
#include <string>

// A user name or key for the codec's text slots. A text longer than a slot keeps its true
// length, so that the encoder refuses it instead of sending a cut-off name or key.
class StunText {
public:
    StunText() = delete;

    static ourstun::StunAtrString of(const std::string& text)
    {
        ourstun::StunAtrString out;
        text.copy(out.value, sizeof out.value - 1);
        out.length = static_cast<std::uint16_t>(std::min<std::size_t>(text.size(), UINT16_MAX));
        return out;
    }
};
