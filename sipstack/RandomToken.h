#pragma once

#include <string>

namespace sipstack {

// Random lower-case hex text for tags, Call-IDs and branches.
class RandomToken {
public:
    static std::string hex(std::size_t length);
};

} // namespace sipstack
