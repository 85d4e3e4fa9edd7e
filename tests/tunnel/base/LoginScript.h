#pragma once

// The tunnel server's side of the login and of the tunnel frames, as the layer tests and the
// attempt's loopback tests play it.

#include "sdk/core/Config.h"
#include "support/ScriptedTcpPeer.h"
#include "tunnel/base/ParserProbe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tunneltest {

const std::string USER_ID = "ann";
// Any 32 lower-case hex digits will do: the scripted server does not check the response.
const std::string PASSWORD_HASH = "0123456789abcdef0123456789abcdef";

inline void setAccount(Config& config)
{
    EXPECT_TRUE(config.setUserId(USER_ID));
    EXPECT_TRUE(config.setUserPasswordHash(PASSWORD_HASH));
}

// The frames as the parser tests build them.
using parsertest::bigEndian;
using parsertest::byteFrame;
using parsertest::simpleFrame;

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
