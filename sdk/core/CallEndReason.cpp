/*
 * Builds the fixed table of end reasons as heap objects and turns a reason into one line of text.
 * The constructor stores the four parts as given, and toString joins three of them, leaving the
 * code out. The pointers are filled by dynamic initialisation in the order written here, with
 * codes rising by one from 0 to 58. Until that has run they are null, so a static initialiser in
 * another source file must not count on them.
 */
#include "sdk/core/CallEndReason.h"

#include <utility>

// The strings come in by value and are moved into the members, which saves a second copy. In the
// initialiser list the name inside the brackets is the parameter and the one outside is the
// member. Nothing is checked here: a code that another row already uses would be accepted.
CallEndReason::CallEndReason(std::string name, int code, bool ok, std::string description)
    : name(std::move(name)),
      code(code),
      ok(ok),
      description(std::move(description))
{
}

// The result is meant for reading, for example "NORMAL(ok) Call terminated normally". The number
// is not part of it, so code that needs the number has to take it from the field.
std::string CallEndReason::toString() const
{
    // The inner brackets are needed because + binds tighter than ?:, so without them the condition
    // would be the joined string and not the flag.
    return name + "(" + (ok ? "ok" : "failed") + ") " + description;
}

// Made once when the library loads and never freed: every pointer stays valid for the
// life of the process. ZRQ is the service's call-side server, ZRV its tunnel server and
// ME the media engine on the server side.
CallEndReason* const CallEndReason::UNKNOWN = new CallEndReason("UNKNOWN", 0, false, "Unknown reason");
// The first row with the flag set. Row 0 above prints as "UNKNOWN(failed) Unknown reason".
CallEndReason* const CallEndReason::NORMAL = new CallEndReason("NORMAL", 1, true, "Call terminated normally");
// The number is written out in the row and not counted from its position, so moving a row leaves
// its code alone, while inserting one needs an unused number.
CallEndReason* const CallEndReason::PORT_REST_CONE =
    new CallEndReason("PORT_REST_CONE", 2, false, "Port restricted cone network");
CallEndReason* const CallEndReason::USERS_DISCONN =
    new CallEndReason("USERS_DISCONN", 3, false, "The users where disconnected by ZRQ");
CallEndReason* const CallEndReason::USER_UNREG =
    new CallEndReason("USER_UNREG", 4, false, "The user was unregistered by ZRQ");
CallEndReason* const CallEndReason::USER_FORCED_UNREG = new CallEndReason(
    "USER_FORCED_UNREG", 5, false, "The user was forced unregistered (signed in from another location)");
// The flag is chosen row by row and does not follow from the wording: this lost connection carries
// true and prints as "ZRQ_CONN_LOST(ok) The connection to the ZRQ was lost". Read the field
// instead of judging by the name.
CallEndReason* const CallEndReason::ZRQ_CONN_LOST =
    new CallEndReason("ZRQ_CONN_LOST", 6, true, "The connection to the ZRQ was lost");
CallEndReason* const CallEndReason::ZERO_BALANCE =
    new CallEndReason("ZERO_BALANCE", 7, true, "The user has zeroed out his balance (or not paid)");
CallEndReason* const CallEndReason::MSNP_DECODE_TROUBLE =
    new CallEndReason("MSNP_DECODE_TROUBLE", 8, true, "Trouble parsing/decoding MSNP protocol");
CallEndReason* const CallEndReason::NO_INVITE = new CallEndReason("NO_INVITE", 9, true, "Never got no Invite");
// Name and description are the same text here, so toString shows it twice, once on each side of
// "(ok)".
CallEndReason* const CallEndReason::SIP_DECODE_TROUBLE =
    new CallEndReason("SIP_DECODE_TROUBLE", 10, true, "SIP_DECODE_TROUBLE");
CallEndReason* const CallEndReason::MESSAGE_IN_BAD_STATE =
    new CallEndReason("MESSAGE_IN_BAD_STATE", 11, true, "Got a message in bad state");
CallEndReason* const CallEndReason::CLIENT_CONNECT_FAILED =
    new CallEndReason("CLIENT_CONNECT_FAILED", 12, false, "Couldn't connect to remote user");
// Reserving media and joining it are reported apart, as 13 and 14, so the code tells which of the
// two steps failed.
CallEndReason* const CallEndReason::RESERVE_MEDIA_FAILED =
    new CallEndReason("RESERVE_MEDIA_FAILED", 13, false, "Failed reserving media");
CallEndReason* const CallEndReason::JOIN_MEDIA_FAILED =
    new CallEndReason("JOIN_MEDIA_FAILED", 14, false, "Failed joining media");
CallEndReason* const CallEndReason::IO_FAIL_SENDING_MSG =
    new CallEndReason("IO_FAIL_SENDING_MSG", 15, true, "IO failure sending a message");
CallEndReason* const CallEndReason::NO_RESPONSE_TO_INVITE =
    new CallEndReason("NO_RESPONSE_TO_INVITE", 16, true, "Got no response to Invite");
CallEndReason* const CallEndReason::INVITE_REJECTED =
    new CallEndReason("INVITE_REJECTED", 17, true, "Invite was rejected!");
CallEndReason* const CallEndReason::RTP_PROXY_TROUBLE =
    new CallEndReason("RTP_PROXY_TROUBLE", 18, true, "Trouble proxying RTP to/from tunnel");
// Differs from ME_TUN_CONN_LOST further down: here the connection did not come up, there an
// existing one went away. The flags differ too, false here and true there.
CallEndReason* const CallEndReason::ME_TUN_CONN_FAIL =
    new CallEndReason("ME_TUN_CONN_FAIL", 19, false, "Connection failed towards media tunnel");
// In SIP the caller confirms a 200 OK with an ACK, so this belongs to a later stage than
// NO_RESPONSE_TO_INVITE, where the INVITE itself got no answer.
CallEndReason* const CallEndReason::NO_RESPONSE_TO_OK =
    new CallEndReason("NO_RESPONSE_TO_OK", 20, true, "No response to 200 ok");
// For SDP that is bad in itself. SDP without a codec in common has its own row,
// INCOMPATIBLE_MEDIA.
CallEndReason* const CallEndReason::BAD_SDP = new CallEndReason("BAD_SDP", 21, true, "Bad SDP in message");
CallEndReason* const CallEndReason::BROKEN_CHANNEL =
    new CallEndReason("BROKEN_CHANNEL", 22, true, "Got error message on channel to other user");
CallEndReason* const CallEndReason::FORCED_DOWN_UNREGD =
    new CallEndReason("FORCED_DOWN_UNREGD", 23, false, "Call forced down as user unregistered");
CallEndReason* const CallEndReason::TUNNEL_DOWN = new CallEndReason("TUNNEL_DOWN", 24, true, "Tunnel went down");
CallEndReason* const CallEndReason::TERM_BY_ZRV =
    new CallEndReason("TERM_BY_ZRV", 25, true, "Terminated by the Tessaron-server");
CallEndReason* const CallEndReason::EX_USER_BEHIND_FW = new CallEndReason(
    "EX_USER_BEHIND_FW", 26, true, "The peer in call is behind a firewall, but does not have Tessaron installed.");
CallEndReason* const CallEndReason::VIDEO_REJECTED =
    new CallEndReason("VIDEO_REJECTED", 27, false, "Video was rejected by one of the parties");
CallEndReason* const CallEndReason::MEDIA_CLOSED =
    new CallEndReason("MEDIA_CLOSED", 28, false, "The media was closed by one of the parties");
CallEndReason* const CallEndReason::CONN_FAILED_IN_ZRV =
    new CallEndReason("CONN_FAILED_IN_ZRV", 29, true, "Failed to connect two users in ZRV");
CallEndReason* const CallEndReason::CALL_ENDED_BY_ME =
    new CallEndReason("CALL_ENDED_BY_ME", 30, true, "The call was ended by ME");
CallEndReason* const CallEndReason::ZRV_LOST_CONN_TO_ME =
    new CallEndReason("ZRV_LOST_CONN_TO_ME", 31, true, "The ZRV lost connection to ME");
CallEndReason* const CallEndReason::CALL_REL_TIMEOUT =
    new CallEndReason("CALL_REL_TIMEOUT", 32, true, "The call was realeased on timout");
CallEndReason* const CallEndReason::BAD_SIP_MESSAGE =
    new CallEndReason("BAD_SIP_MESSAGE", 33, true, "Some sip user didn't like the request");
CallEndReason* const CallEndReason::AUTHENTICATION_FAILURE =
    new CallEndReason("AUTHENTICATION_FAILURE", 34, true, "A request/transaction failed authentication");
CallEndReason* const CallEndReason::USER_NOT_FOUND =
    new CallEndReason("USER_NOT_FOUND", 35, false, "The (external) user wasn't found");
CallEndReason* const CallEndReason::EXTERNAL_SERVER_UNAVAILABLE =
    new CallEndReason("EXTERNAL_SERVER_UNAVAILABLE", 36, true, "The external server was temporary unavailable");
CallEndReason* const CallEndReason::USER_BUSY =
    new CallEndReason("USER_BUSY", 37, false, "The user is busy and can't accept more calls");
CallEndReason* const CallEndReason::EXTERNAL_TIMEOUT =
    new CallEndReason("EXTERNAL_TIMEOUT", 38, true, "The external server timed out");
// A refusal by the person called. USER_BUSY covers a user who cannot take more calls, and
// CALLER_CANCELLED a call given up by the other side before an answer.
CallEndReason* const CallEndReason::USER_REJECTED =
    new CallEndReason("USER_REJECTED", 39, false, "The user declined the call.");
CallEndReason* const CallEndReason::HANGING_CALL =
    new CallEndReason("HANGING_CALL", 40, true, "BW usage is null multiple times.");
// By its text this closes the media channels because media goes direct between the users. The flag
// is false, so it prints "(failed)", which should not be taken to mean that the call itself broke
// down.
CallEndReason* const CallEndReason::SAME_LAN = new CallEndReason(
    "SAME_LAN", 41, false, "Media channels was closed because the users have UDP connectivity. Media goes direct.");
CallEndReason* const CallEndReason::CLIENT_CONNECTION_LOST =
    new CallEndReason("CLIENT_CONNECTION_LOST", 42, false, "Connection to client lost");
CallEndReason* const CallEndReason::USER_TEMPORARY_UNAVAILABLE = new CallEndReason(
    "USER_TEMPORARY_UNAVAILABLE", 43, false, "The user was temporary unavailable, perhaps not logged on");
CallEndReason* const CallEndReason::NOT_END_TO_END_MEDIA = new CallEndReason(
    "NOT_END_TO_END_MEDIA", 44, true, "All signalling was okay, but we didn't get media end-to-end both ways.");
CallEndReason* const CallEndReason::INCOMPATIBLE_MEDIA =
    new CallEndReason("INCOMPATIBLE_MEDIA", 45, true, "We couldn't find a single compatible codec in SDP.");
CallEndReason* const CallEndReason::OAM_CLOSED =
    new CallEndReason("OAM_CLOSED", 46, false, "Call was forced down by operator.");
CallEndReason* const CallEndReason::REFERRED_OUT =
    new CallEndReason("REFERRED_OUT", 47, false, "Call was reffered out by another user.");
CallEndReason* const CallEndReason::CONFERENCE_OWNER_LEFT =
    new CallEndReason("CONFERENCE_OWNER_LEFT", 48, false, "The conference owner left an ad-hoc conference.");
CallEndReason* const CallEndReason::ME_LOST_CONN_TO_CLIENT =
    new CallEndReason("ME_LOST_CONN_TO_CLIENT", 49, false, "The media-engine lost conenction to the client.");
// Another reason about a stream and not a whole call: the port is closed in order to be opened
// again.
CallEndReason* const CallEndReason::REOPENED_FROM_TUNNEL =
    new CallEndReason("REOPENED_FROM_TUNNEL", 50, false, "An RTP port is closed to be reopened from ZRQ.");
CallEndReason* const CallEndReason::FAILED_TO_SET_ME_FORMATS =
    new CallEndReason("FAILED_TO_SET_ME_FORMATS", 51, true, "Failed to set media-formats in ME.");
CallEndReason* const CallEndReason::ME_TUN_CONN_LOST =
    new CallEndReason("ME_TUN_CONN_LOST", 52, true, "Connection to media-engine lost");
CallEndReason* const CallEndReason::FAILED_TO_CONN_USERS =
    new CallEndReason("FAILED_TO_CONN_USERS", 53, true, "Failed to connect uses");
// Separate from the other media failures because the invite had already been accepted when the
// media connection failed.
CallEndReason* const CallEndReason::MEDIA_FAILED_SIP_OK = new CallEndReason(
    "MEDIA_FAILED_SIP_OK", 54, true, "Failed to create connection to media-engine (invite was accepted)");
CallEndReason* const CallEndReason::CALLER_CANCELLED =
    new CallEndReason("CALLER_CANCELLED", 55, false, "The caller cancelled the call before anyone answered");
CallEndReason* const CallEndReason::MAX_CALL_CAP_REACHED =
    new CallEndReason("MAX_CALL_CAP_REACHED", 56, true, "The max-call capacity in the ZRV has been reached");
CallEndReason* const CallEndReason::SOCKET_FAILURE =
    new CallEndReason("SOCKET_FAILURE", 57, false, "The call failed due a local socket/network failure");
// The last row and the highest code, so a further reason would take 59 and also needs its
// declaration in the class.
CallEndReason* const CallEndReason::STUN_INCOMPATIBLE =
    new CallEndReason("STUN_INCOMPATIBLE", 58, false, "The local and remote STUN entity are not compatible.");
