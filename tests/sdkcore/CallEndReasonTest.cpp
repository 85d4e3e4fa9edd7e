#include "sdk/core/CallEndReason.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

struct ReasonRow {
    CallEndReason* row;
    int code;
    const char* name;
    bool ok;
    const char* description;
};

// The whole table as the tunnel server and the logs know it.
const std::vector<ReasonRow>& expectedReasons()
{
    static const std::vector<ReasonRow> rows = {
        {CallEndReason::UNKNOWN, 0, "UNKNOWN", false, "Unknown reason"},
        {CallEndReason::NORMAL, 1, "NORMAL", true, "Call terminated normally"},
        {CallEndReason::PORT_REST_CONE, 2, "PORT_REST_CONE", false, "Port restricted cone network"},
        {CallEndReason::USERS_DISCONN, 3, "USERS_DISCONN", false, "The users where disconnected by ZRQ"},
        {CallEndReason::USER_UNREG, 4, "USER_UNREG", false, "The user was unregistered by ZRQ"},
        {CallEndReason::USER_FORCED_UNREG, 5, "USER_FORCED_UNREG", false,
         "The user was forced unregistered (signed in from another location)"},
        {CallEndReason::ZRQ_CONN_LOST, 6, "ZRQ_CONN_LOST", true, "The connection to the ZRQ was lost"},
        {CallEndReason::ZERO_BALANCE, 7, "ZERO_BALANCE", true, "The user has zeroed out his balance (or not paid)"},
        {CallEndReason::MSNP_DECODE_TROUBLE, 8, "MSNP_DECODE_TROUBLE", true, "Trouble parsing/decoding MSNP protocol"},
        {CallEndReason::NO_INVITE, 9, "NO_INVITE", true, "Never got no Invite"},
        {CallEndReason::SIP_DECODE_TROUBLE, 10, "SIP_DECODE_TROUBLE", true, "SIP_DECODE_TROUBLE"},
        {CallEndReason::MESSAGE_IN_BAD_STATE, 11, "MESSAGE_IN_BAD_STATE", true, "Got a message in bad state"},
        {CallEndReason::CLIENT_CONNECT_FAILED, 12, "CLIENT_CONNECT_FAILED", false, "Couldn't connect to remote user"},
        {CallEndReason::RESERVE_MEDIA_FAILED, 13, "RESERVE_MEDIA_FAILED", false, "Failed reserving media"},
        {CallEndReason::JOIN_MEDIA_FAILED, 14, "JOIN_MEDIA_FAILED", false, "Failed joining media"},
        {CallEndReason::IO_FAIL_SENDING_MSG, 15, "IO_FAIL_SENDING_MSG", true, "IO failure sending a message"},
        {CallEndReason::NO_RESPONSE_TO_INVITE, 16, "NO_RESPONSE_TO_INVITE", true, "Got no response to Invite"},
        {CallEndReason::INVITE_REJECTED, 17, "INVITE_REJECTED", true, "Invite was rejected!"},
        {CallEndReason::RTP_PROXY_TROUBLE, 18, "RTP_PROXY_TROUBLE", true, "Trouble proxying RTP to/from tunnel"},
        {CallEndReason::ME_TUN_CONN_FAIL, 19, "ME_TUN_CONN_FAIL", false, "Connection failed towards media tunnel"},
        {CallEndReason::NO_RESPONSE_TO_OK, 20, "NO_RESPONSE_TO_OK", true, "No response to 200 ok"},
        {CallEndReason::BAD_SDP, 21, "BAD_SDP", true, "Bad SDP in message"},
        {CallEndReason::BROKEN_CHANNEL, 22, "BROKEN_CHANNEL", true, "Got error message on channel to other user"},
        {CallEndReason::FORCED_DOWN_UNREGD, 23, "FORCED_DOWN_UNREGD", false, "Call forced down as user unregistered"},
        {CallEndReason::TUNNEL_DOWN, 24, "TUNNEL_DOWN", true, "Tunnel went down"},
        {CallEndReason::TERM_BY_ZRV, 25, "TERM_BY_ZRV", true, "Terminated by the Tessaron-server"},
        {CallEndReason::EX_USER_BEHIND_FW, 26, "EX_USER_BEHIND_FW", true,
         "The peer in call is behind a firewall, but does not have Tessaron installed."},
        {CallEndReason::VIDEO_REJECTED, 27, "VIDEO_REJECTED", false, "Video was rejected by one of the parties"},
        {CallEndReason::MEDIA_CLOSED, 28, "MEDIA_CLOSED", false, "The media was closed by one of the parties"},
        {CallEndReason::CONN_FAILED_IN_ZRV, 29, "CONN_FAILED_IN_ZRV", true, "Failed to connect two users in ZRV"},
        {CallEndReason::CALL_ENDED_BY_ME, 30, "CALL_ENDED_BY_ME", true, "The call was ended by ME"},
        {CallEndReason::ZRV_LOST_CONN_TO_ME, 31, "ZRV_LOST_CONN_TO_ME", true, "The ZRV lost connection to ME"},
        {CallEndReason::CALL_REL_TIMEOUT, 32, "CALL_REL_TIMEOUT", true, "The call was realeased on timout"},
        {CallEndReason::BAD_SIP_MESSAGE, 33, "BAD_SIP_MESSAGE", true, "Some sip user didn't like the request"},
        {CallEndReason::AUTHENTICATION_FAILURE, 34, "AUTHENTICATION_FAILURE", true,
         "A request/transaction failed authentication"},
        {CallEndReason::USER_NOT_FOUND, 35, "USER_NOT_FOUND", false, "The (external) user wasn't found"},
        {CallEndReason::EXTERNAL_SERVER_UNAVAILABLE, 36, "EXTERNAL_SERVER_UNAVAILABLE", true,
         "The external server was temporary unavailable"},
        {CallEndReason::USER_BUSY, 37, "USER_BUSY", false, "The user is busy and can't accept more calls"},
        {CallEndReason::EXTERNAL_TIMEOUT, 38, "EXTERNAL_TIMEOUT", true, "The external server timed out"},
        {CallEndReason::USER_REJECTED, 39, "USER_REJECTED", false, "The user declined the call."},
        {CallEndReason::HANGING_CALL, 40, "HANGING_CALL", true, "BW usage is null multiple times."},
        {CallEndReason::SAME_LAN, 41, "SAME_LAN", false,
         "Media channels was closed because the users have UDP connectivity. Media goes direct."},
        {CallEndReason::CLIENT_CONNECTION_LOST, 42, "CLIENT_CONNECTION_LOST", false, "Connection to client lost"},
        {CallEndReason::USER_TEMPORARY_UNAVAILABLE, 43, "USER_TEMPORARY_UNAVAILABLE", false,
         "The user was temporary unavailable, perhaps not logged on"},
        {CallEndReason::NOT_END_TO_END_MEDIA, 44, "NOT_END_TO_END_MEDIA", true,
         "All signalling was okay, but we didn't get media end-to-end both ways."},
        {CallEndReason::INCOMPATIBLE_MEDIA, 45, "INCOMPATIBLE_MEDIA", true,
         "We couldn't find a single compatible codec in SDP."},
        {CallEndReason::OAM_CLOSED, 46, "OAM_CLOSED", false, "Call was forced down by operator."},
        {CallEndReason::REFERRED_OUT, 47, "REFERRED_OUT", false, "Call was reffered out by another user."},
        {CallEndReason::CONFERENCE_OWNER_LEFT, 48, "CONFERENCE_OWNER_LEFT", false,
         "The conference owner left an ad-hoc conference."},
        {CallEndReason::ME_LOST_CONN_TO_CLIENT, 49, "ME_LOST_CONN_TO_CLIENT", false,
         "The media-engine lost conenction to the client."},
        {CallEndReason::REOPENED_FROM_TUNNEL, 50, "REOPENED_FROM_TUNNEL", false,
         "An RTP port is closed to be reopened from ZRQ."},
        {CallEndReason::FAILED_TO_SET_ME_FORMATS, 51, "FAILED_TO_SET_ME_FORMATS", true,
         "Failed to set media-formats in ME."},
        {CallEndReason::ME_TUN_CONN_LOST, 52, "ME_TUN_CONN_LOST", true, "Connection to media-engine lost"},
        {CallEndReason::FAILED_TO_CONN_USERS, 53, "FAILED_TO_CONN_USERS", true, "Failed to connect uses"},
        {CallEndReason::MEDIA_FAILED_SIP_OK, 54, "MEDIA_FAILED_SIP_OK", true,
         "Failed to create connection to media-engine (invite was accepted)"},
        {CallEndReason::CALLER_CANCELLED, 55, "CALLER_CANCELLED", false,
         "The caller cancelled the call before anyone answered"},
        {CallEndReason::MAX_CALL_CAP_REACHED, 56, "MAX_CALL_CAP_REACHED", true,
         "The max-call capacity in the ZRV has been reached"},
        {CallEndReason::SOCKET_FAILURE, 57, "SOCKET_FAILURE", false,
         "The call failed due a local socket/network failure"},
        {CallEndReason::STUN_INCOMPATIBLE, 58, "STUN_INCOMPATIBLE", false,
         "The local and remote STUN entity are not compatible."}};
    return rows;
}

} // namespace

TEST(CallEndReason, EveryRowMatchesTheTable)
{
    std::set<int> codes;
    for (const ReasonRow& expected : expectedReasons()) {
        SCOPED_TRACE(expected.name);
        ASSERT_NE(expected.row, nullptr);
        EXPECT_EQ(expected.row->code, expected.code);
        EXPECT_EQ(expected.row->name, expected.name);
        EXPECT_EQ(expected.row->ok, expected.ok);
        EXPECT_EQ(expected.row->description, expected.description);
        EXPECT_TRUE(codes.insert(expected.code).second) << "duplicate code";
    }
    EXPECT_EQ(codes.size(), 59u);
}

TEST(CallEndReason, ToStringShowsTheFlagAsOkOrFailed)
{
    EXPECT_EQ(CallEndReason::NORMAL->toString(), "NORMAL(ok) Call terminated normally");
    EXPECT_EQ(CallEndReason::SIP_DECODE_TROUBLE->toString(), "SIP_DECODE_TROUBLE(ok) SIP_DECODE_TROUBLE");
    EXPECT_EQ(CallEndReason::USER_BUSY->toString(), "USER_BUSY(failed) The user is busy and can't accept more calls");
}
