/*
 * Maps a token-list header to its long and compact names, and tells whether a written name belongs
 * to such a list. isTokenList() takes its names from of(), so both agree on the spelling.
 */
#include "sipstack/TokenHeaderName.h"

#include "sipstack/OsipHeaderList.h"

namespace sipstack {

TokenHeaderName TokenHeaderName::of(TokenHeader header)
{
    switch (header) {
    case TokenHeader::Allow:
        return {"Allow", ""};
    case TokenHeader::ProxyRequire:
        return {"Proxy-Require", ""};
    case TokenHeader::Require:
        return {"Require", ""};
    case TokenHeader::Supported:
        return {"Supported", "k"};
    case TokenHeader::Unsupported:
        return {"Unsupported", ""};
    }
    // Reached by a value that no case names, which gets two empty names.
    return {"", ""};
}

bool TokenHeaderName::isTokenList(std::string_view name)
{
    for (TokenHeader header :
         {TokenHeader::ProxyRequire, TokenHeader::Require, TokenHeader::Supported, TokenHeader::Unsupported}) {
        const TokenHeaderName names = of(header);
        if (OsipHeaderList::isNamed(name, names.name, names.compactName)) {
            return true;
        }
    }
    return false;
}

} // namespace sipstack
