#pragma once

#include "sipstack/BaseException.h"

namespace sipstack {

// A header value, URI, name-addr or Via that cannot be read.
class ParseError : public BaseException {
public:
    using BaseException::BaseException;
};

} // namespace sipstack
