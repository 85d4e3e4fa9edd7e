#pragma once

// Internal to the SIP stack layer: the names of the headers that hold a list of tokens.

#include "sipstack/SipMessage.h"

#include <string_view>

namespace sipstack {

struct TokenHeaderName {
    std::string_view name;
    // Empty when the header has no compact form.
    std::string_view compactName;

    static TokenHeaderName of(TokenHeader header);
    // Whether a text header of this name is one of the lists printed as one comma-separated line
    // (Allow is printed from its own structure).
    static bool isTokenList(std::string_view name);
};

} // namespace sipstack
