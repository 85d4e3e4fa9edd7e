#pragma once

#include <string>

// The trace line of bytes a raw tunnel connection received. Its length and first bytes only:
// proxy challenges, NTLM messages and login exchanges pass through here, and their content
// must not reach a log.
class InputTrace {
public:
    static std::string describe(const char* data, int length);

    static constexpr int SHOWN_BYTES = 7;
};
