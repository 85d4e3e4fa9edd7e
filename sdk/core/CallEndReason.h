/*
 * Declares an end reason as an unchangeable record together with one shared instance for each
 * known reason. The fields are public and const, so whoever holds a pointer reads them directly
 * and cannot alter them.
 */
#pragma once

#include <string>

// Why a call, a media stream or a user connection ended. The rows are made once at load time
// and compared by pointer; their codes go to the tunnel server and never change.
class CallEndReason {
public:
    // Being public, it also lets other code make a reason outside the table. Such an object has an
    // address of its own and equals none of the constants by pointer, even with the same name and
    // code.
    CallEndReason(std::string name, int code, bool ok, std::string description);

    // name(ok|failed) description
    std::string toString() const;

    // The const members rule out assignment but not copying. A copy has a new address and would
    // fail a pointer comparison, so hand on the pointer and not the object.
    const std::string name;
    // UNKNOWN holds 0, so a zero here is a real row and not a sign of a missing value.
    const int code;
    // Selects "(ok)" or "(failed)" in toString.
    const bool ok;
    const std::string description;

    // The const after the star fixes the pointer, so a constant cannot be made to point to another
    // row. A name added here also needs its definition in the source file, or code that uses it
    // will not link.
    static CallEndReason* const UNKNOWN;
    static CallEndReason* const NORMAL;
    static CallEndReason* const PORT_REST_CONE;
    static CallEndReason* const USERS_DISCONN;
    static CallEndReason* const USER_UNREG;
    static CallEndReason* const USER_FORCED_UNREG;
    static CallEndReason* const ZRQ_CONN_LOST;
    static CallEndReason* const ZERO_BALANCE;
    static CallEndReason* const MSNP_DECODE_TROUBLE;
    static CallEndReason* const NO_INVITE;
    static CallEndReason* const SIP_DECODE_TROUBLE;
    static CallEndReason* const MESSAGE_IN_BAD_STATE;
    static CallEndReason* const CLIENT_CONNECT_FAILED;
    static CallEndReason* const RESERVE_MEDIA_FAILED;
    static CallEndReason* const JOIN_MEDIA_FAILED;
    static CallEndReason* const IO_FAIL_SENDING_MSG;
    static CallEndReason* const NO_RESPONSE_TO_INVITE;
    static CallEndReason* const INVITE_REJECTED;
    static CallEndReason* const RTP_PROXY_TROUBLE;
    static CallEndReason* const ME_TUN_CONN_FAIL;
    static CallEndReason* const NO_RESPONSE_TO_OK;
    static CallEndReason* const BAD_SDP;
    static CallEndReason* const BROKEN_CHANNEL;
    static CallEndReason* const FORCED_DOWN_UNREGD;
    static CallEndReason* const TUNNEL_DOWN;
    static CallEndReason* const TERM_BY_ZRV;
    static CallEndReason* const EX_USER_BEHIND_FW;
    static CallEndReason* const VIDEO_REJECTED;
    static CallEndReason* const MEDIA_CLOSED;
    static CallEndReason* const CONN_FAILED_IN_ZRV;
    static CallEndReason* const CALL_ENDED_BY_ME;
    static CallEndReason* const ZRV_LOST_CONN_TO_ME;
    static CallEndReason* const CALL_REL_TIMEOUT;
    static CallEndReason* const BAD_SIP_MESSAGE;
    static CallEndReason* const AUTHENTICATION_FAILURE;
    static CallEndReason* const USER_NOT_FOUND;
    static CallEndReason* const EXTERNAL_SERVER_UNAVAILABLE;
    static CallEndReason* const USER_BUSY;
    static CallEndReason* const EXTERNAL_TIMEOUT;
    static CallEndReason* const USER_REJECTED;
    static CallEndReason* const HANGING_CALL;
    static CallEndReason* const SAME_LAN;
    static CallEndReason* const CLIENT_CONNECTION_LOST;
    static CallEndReason* const USER_TEMPORARY_UNAVAILABLE;
    static CallEndReason* const NOT_END_TO_END_MEDIA;
    static CallEndReason* const INCOMPATIBLE_MEDIA;
    static CallEndReason* const OAM_CLOSED;
    static CallEndReason* const REFERRED_OUT;
    static CallEndReason* const CONFERENCE_OWNER_LEFT;
    static CallEndReason* const ME_LOST_CONN_TO_CLIENT;
    static CallEndReason* const REOPENED_FROM_TUNNEL;
    static CallEndReason* const FAILED_TO_SET_ME_FORMATS;
    static CallEndReason* const ME_TUN_CONN_LOST;
    static CallEndReason* const FAILED_TO_CONN_USERS;
    static CallEndReason* const MEDIA_FAILED_SIP_OK;
    static CallEndReason* const CALLER_CANCELLED;
    static CallEndReason* const MAX_CALL_CAP_REACHED;
    static CallEndReason* const SOCKET_FAILURE;
    static CallEndReason* const STUN_INCOMPATIBLE;
};
