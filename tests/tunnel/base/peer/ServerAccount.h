#pragma once

namespace tunnelpeer {

// The login's fixed words and the account the test tunnel server is started with. The server
// takes them as arguments, so they come from the tests, never from the engine's headers.
inline constexpr const char* LOGIN_METHOD = "ZLGN";
inline constexpr const char* LOGIN_URL = "zrv2";
inline constexpr const char* USER = "ann";
inline constexpr const char* PASSWORD = "tunnel-secret";

} // namespace tunnelpeer
