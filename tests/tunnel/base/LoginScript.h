#pragma once

// The tunnel server's side of the login and of the tunnel frames, as the layer tests and the
// attempt's loopback tests play it.

#include "sdk/core/Config.h"
#include "support/ScriptedTcpPeer.h"

#include <string>
#include <vector>

namespace tunneltest {

const std::string USER_ID = "ann";
// Any 32 lower-case hex digits will do: the scripted server does not check the response.
const std::string PASSWORD_HASH = "0123456789abcdef0123456789abcdef";

inline void setAccount(Config& config)
{
    config.setUserId(USER_ID);
    config.setUserPasswordHash(PASSWORD_HASH);
}

inline std::string bigEndian(unsigned value, int bytes)
{
    std::string out;
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        out += static_cast<char>((value >> shift) & 0xFF);
    return out;
}

inline std::string byteFrame(const std::string& payload)
{
    return "BYTES&&&" + bigEndian(static_cast<unsigned>(payload.size()), 4) + payload;
}

inline std::string simpleFrame(const std::string& payload)
{
    return bigEndian(static_cast<unsigned>(payload.size()), 2) + payload;
}

// A challenge in the configured service realm.
inline std::string challenge(const std::string& realm)
{
    return "c1\r\n" + realm + "\r\nx\r\nx\r\nauth\r\n0a1b2c3d\r\n";
}

// The server's half of a login that succeeds.
inline std::vector<testsupport::ScriptedTcpPeer::Step> loginSteps(const std::string& realm)
{
    using Peer = testsupport::ScriptedTcpPeer;
    return {Peer::expectUntil("VD-im2\r\n"),
            Peer::expectUntil("\r\n"), // the client id
            Peer::reply(byteFrame(challenge(realm))),
            Peer::expectUntil("\r\nauth\r\n"),
            Peer::reply(byteFrame("VD-im-99")),
            Peer::expect(byteFrame("pn\r\n2\r\n")),
            Peer::reply(byteFrame("VD-pn-99"))};
}

} // namespace tunneltest
