#pragma once

#include <cstddef>
#include <string>

// The local ICE credentials of a session, from the system's random source: a peer who can guess
// them can answer or send checks in the session's name. At least the sizes RFC 8445 asks for;
// peers read them as opaque text.
class IceCredentials {
public:
    static constexpr std::size_t USER_FRAGMENT_LENGTH = 6;
    static constexpr std::size_t PASSWORD_LENGTH = 32;

    static std::string newUserFragment() { return randomHex(USER_FRAGMENT_LENGTH); }
    static std::string newPassword() { return randomHex(PASSWORD_LENGTH); }
    // `count` lower-case hexadecimal digits.
    static std::string randomHex(std::size_t count);
};
