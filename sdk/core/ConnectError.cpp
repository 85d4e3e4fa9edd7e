/*
 * Builds the fixed set of reasons for a failed connection and looks them up by number. Each row
 * joins a code to a reconnect flag and a text, and convert() returns the shared row itself, so a
 * result can be compared by pointer with the named constants. The rows are created while the
 * library loads, and convert() copies their pointers on its first call, so that call must not come
 * before they exist.
 */
#include "sdk/core/ConnectError.h"

#include <array>
#include <utility>

ConnectError::ConnectError(std::string name, int code, bool reconnect, std::string description)
    : name(std::move(name)),
      code(code),
      reconnect(reconnect),
      description(std::move(description))
{
}

// The code is left out of the text: TCP_LOST gives "TCP_LOST(reconnecting) Lost TCP-connection to
// the remote server".
std::string ConnectError::toString() const
{
    return name + "(" + (reconnect ? "reconnecting" : "disabled") + ") " + description;
}

// Made once when the library loads and never freed.
ConnectError* const ConnectError::UNKNOWN = new ConnectError("UNKNOWN", 0, false, "Unknown reason");
ConnectError* const ConnectError::TCP_LOST =
    new ConnectError("TCP_LOST", 1, true, "Lost TCP-connection to the remote server");
ConnectError* const ConnectError::TCP_CONN_FAILED =
    new ConnectError("TCP_CONN_FAILED", 2, true, "Failed to create tcp-connection to the remote server");
// These codes are not the EventSubState numbers: a missing keep-alive is 4 here and 3 there, so
// one must not be cast to the other.
ConnectError* const ConnectError::KEEP_ALIVE_MISSING =
    new ConnectError("KEEP_ALIVE_MISSING", 4, true, "Keep-alive is missing");
ConnectError* const ConnectError::VD_AUTH_DATA_MISS =
    new ConnectError("VD_AUTH_DATA_MISS", 5, false, "Tessaron authorization data missing");
ConnectError* const ConnectError::VD_AUTH_REJECT =
    new ConnectError("VD_AUTH_REJECT", 6, false, "The authorization-request was rejected by the Tessaron-server");
ConnectError* const ConnectError::VD_AUTH_UNKNOWN_INPUT = new ConnectError(
    "VD_AUTH_UNKNOWN_INPUT", 7, false, "The authenticator received unknown input from the Tessaron-server");
// Unexpected input from the proxy keeps the reconnect flag set, while unknown input from the
// server, code 7, clears it.
ConnectError* const ConnectError::HTTP_UNKNOWN_INPUT =
    new ConnectError("HTTP_UNKNOWN_INPUT", 8, true, "The authenticator received unexpected input from the http-proxy");
ConnectError* const ConnectError::HTTP_UNSUPP_AUTH =
    new ConnectError("HTTP_UNSUPP_AUTH", 9, false, "The http-proxy requires unsupported authentication-method");
ConnectError* const ConnectError::CTRL_TNL_NOT_CONN =
    new ConnectError("CTRL_TNL_NOT_CONN", 10, false, "The control-tunnel is not connected");
ConnectError* const ConnectError::SSL_CONN_FAILED =
    new ConnectError("SSL_CONN_FAILED", 11, false, "Failed to establish ssl-connection");
ConnectError* const ConnectError::HTTP_NO_AUTH_CRED =
    new ConnectError("HTTP_NO_AUTH_CRED", 13, false,
                     "The http-proxy requires authentication, but no authentication-credential are available");
ConnectError* const ConnectError::CONFIG_UPDATED =
    new ConnectError("CONFIG_UPDATED", 17, false, "The tunnel-configuration was updated");
ConnectError* const ConnectError::DISABLED_BY_ZRV =
    new ConnectError("DISABLED_BY_ZRV", 18, false, "The signalling-server disabled the client");
ConnectError* const ConnectError::BAD_SIP_PORT =
    new ConnectError("BAD_SIP_PORT", 19, false, "Failed binding to SIP port");
ConnectError* const ConnectError::BAD_SERVER_ADDR =
    new ConnectError("BAD_SERVER_ADDR", 20, false, "Illegal signalling-server address or port");

ConnectError* ConnectError::convert(int code)
{
    // A new constant must be listed here as well, with the size raised to match, or convert()
    // answers UNKNOWN for its code. A size larger than the list would leave null pointers that the
    // loop dereferences.
    static const std::array<ConnectError*, 15> rows = {TCP_LOST,           TCP_CONN_FAILED,   KEEP_ALIVE_MISSING,
                                                       VD_AUTH_DATA_MISS,  VD_AUTH_REJECT,    VD_AUTH_UNKNOWN_INPUT,
                                                       HTTP_UNKNOWN_INPUT, HTTP_UNSUPP_AUTH,  CTRL_TNL_NOT_CONN,
                                                       SSL_CONN_FAILED,    HTTP_NO_AUTH_CRED, CONFIG_UPDATED,
                                                       DISABLED_BY_ZRV,    BAD_SIP_PORT,      BAD_SERVER_ADDR};
    // Codes have gaps, so the code is compared and not used as an index: 13 matches the eleventh
    // row, while 12 matches none and falls through to UNKNOWN.
    for (ConnectError* row : rows) {
        if (row->code == code) {
            return row;
        }
    }
    return UNKNOWN;
}
