#pragma once

#include <initializer_list>
#include <string>

namespace testsupport {

// A byte string written as numbers, for binary frames and fields.
inline std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out += static_cast<char>(v);
    return out;
}

} // namespace testsupport
