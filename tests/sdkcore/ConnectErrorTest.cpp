/*
 * Checks the connect errors against a table written out by hand. The first test walks that table,
 * compares the fields of each shared ConnectError object and then looks its code up, expecting the
 * same object back. The other two cover codes that have no row and the text form of a row.
 */
#include "sdk/core/ConnectError.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// row points at the shared object under test; the other fields are the values it must hold.
struct ErrorRow {
    ConnectError* row;
    int code;
    const char* name;
    bool reconnect;
    const char* description;
};

const std::vector<ErrorRow>& expectedErrors()
{
    // Built on the first call, when a test is already running, so the ConnectError pointers are
    // read after static initialisation rather than in the middle of it.
    static const std::vector<ErrorRow> rows = {
        {ConnectError::UNKNOWN, 0, "UNKNOWN", false, "Unknown reason"},
        {ConnectError::TCP_LOST, 1, "TCP_LOST", true, "Lost TCP-connection to the remote server"},
        {ConnectError::TCP_CONN_FAILED, 2, "TCP_CONN_FAILED", true,
         "Failed to create tcp-connection to the remote server"},
        {ConnectError::KEEP_ALIVE_MISSING, 4, "KEEP_ALIVE_MISSING", true, "Keep-alive is missing"},
        {ConnectError::VD_AUTH_DATA_MISS, 5, "VD_AUTH_DATA_MISS", false, "Tessaron authorization data missing"},
        {ConnectError::VD_AUTH_REJECT, 6, "VD_AUTH_REJECT", false,
         "The authorization-request was rejected by the Tessaron-server"},
        {ConnectError::VD_AUTH_UNKNOWN_INPUT, 7, "VD_AUTH_UNKNOWN_INPUT", false,
         "The authenticator received unknown input from the Tessaron-server"},
        {ConnectError::HTTP_UNKNOWN_INPUT, 8, "HTTP_UNKNOWN_INPUT", true,
         "The authenticator received unexpected input from the http-proxy"},
        {ConnectError::HTTP_UNSUPP_AUTH, 9, "HTTP_UNSUPP_AUTH", false,
         "The http-proxy requires unsupported authentication-method"},
        {ConnectError::CTRL_TNL_NOT_CONN, 10, "CTRL_TNL_NOT_CONN", false, "The control-tunnel is not connected"},
        {ConnectError::SSL_CONN_FAILED, 11, "SSL_CONN_FAILED", false, "Failed to establish ssl-connection"},
        {ConnectError::HTTP_NO_AUTH_CRED, 13, "HTTP_NO_AUTH_CRED", false,
         "The http-proxy requires authentication, but no authentication-credential are available"},
        {ConnectError::CONFIG_UPDATED, 17, "CONFIG_UPDATED", false, "The tunnel-configuration was updated"},
        {ConnectError::DISABLED_BY_ZRV, 18, "DISABLED_BY_ZRV", false, "The signalling-server disabled the client"},
        {ConnectError::BAD_SIP_PORT, 19, "BAD_SIP_PORT", false, "Failed binding to SIP port"},
        {ConnectError::BAD_SERVER_ADDR, 20, "BAD_SERVER_ADDR", false, "Illegal signalling-server address or port"}};
    return rows;
}

} // namespace

TEST(ConnectError, EveryRowMatchesTheTableAndConvertsBack)
{
    for (const ErrorRow& expected : expectedErrors()) {
        SCOPED_TRACE(expected.name);
        // Ends the test at a null row, before the lines below read through it.
        ASSERT_NE(expected.row, nullptr);
        EXPECT_EQ(expected.row->code, expected.code);
        EXPECT_EQ(expected.row->name, expected.name);
        EXPECT_EQ(expected.row->reconnect, expected.reconnect);
        EXPECT_EQ(expected.row->description, expected.description);
        // Compares pointers: an equal copy of the row would not pass.
        EXPECT_EQ(ConnectError::convert(expected.code), expected.row);
    }
    // Counts the list above, so adding or removing a row there means changing this number too.
    EXPECT_EQ(expectedErrors().size(), 16u);
}

TEST(ConnectError, CodesWithoutARowConvertToUnknown)
{
    // 3, 12 and 14 to 16 are gaps between listed codes, 21 lies just past the last, 999 far above
    // and -1 below the range.
    for (int code : {3, 12, 14, 15, 16, 21, 999, -1}) {
        EXPECT_EQ(ConnectError::convert(code), ConnectError::UNKNOWN) << code;
    }
}

TEST(ConnectError, ToStringShowsTheFlagAsReconnectingOrDisabled)
{
    EXPECT_EQ(ConnectError::TCP_LOST->toString(), "TCP_LOST(reconnecting) Lost TCP-connection to the remote server");
    EXPECT_EQ(ConnectError::BAD_SERVER_ADDR->toString(),
              "BAD_SERVER_ADDR(disabled) Illegal signalling-server address or port");
}
