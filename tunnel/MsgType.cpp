/*
 * Keeps one table row per message type, made of a name and a numeric code, and publishes the
 * address of each row as a static member. A numeric code is turned into a type by convert(), which
 * returns the address of the matching row. That is the same pointer the static member holds, so a
 * converted type can be compared with == against the members.
 */
#include "tunnel/MsgType.h"

namespace {

// Non-const objects behind constant initialisation: the members hand out MsgType*.
constinit MsgType types[] = {
    {"UNKNOWN", 0},
    {"REQUEST_TIMEOUT", 1},
    {"REQUEST_FAILED", 2},
    {"GET_CLIENT_CONFIG", 10},
    {"GET_CLIENT_CONFIG_RESP", 11},
    {"REGISTER_USER", 12},
    {"REGISTER_USER_RESP", 13},
    {"UNREGISTER_USER", 14},
    {"UNREGISTER_USER_RESP", 15},
    {"CONNECT_USERS", 16},
    {"CONNECT_USERS_RESP", 17},
    {"DISCONNECT_USERS", 18},
    {"DISCONNECT_USERS_RESP", 19},
    {"RESERVE_LEG", 20},
    {"RESERVE_LEG_RESP", 21},
    {"JOIN_LEG", 22},
    {"JOIN_LEG_RESP", 23},
    {"RELEASE_LEG", 24},
    {"RELEASE_LEG_RESP", 25},
    {"REG_RES_LISTENER", 44},
    {"REG_RES_LISTENER_RESP", 45},
    {"LEG_RESERVED", 46},
    {"UNREG_RES_LISTENER", 55},
    {"UNREG_RES_LISTENER_RESP", 56},
    {"CLIENT_MSG", 61},
    {"SIP_REQUEST", 62},
    {"SIP_RESPONSE", 63},
    {"KEEP_ALIVE_REQUEST", 64},
    {"KEEP_ALIVE_RESPONSE", 65},
    {"EXTERNAL_CONN_REQUEST", 66},
    {"EXTERNAL_CONN_RESPONSE", 67},
    {"SIP_MSG", 72},
};

} // namespace

// The index is the row's position in the table, not its code: JOIN_LEG is row 15 but has code 22.
// A row put in the middle shifts the later ones, so their indexes here must move with it; a row
// added at the end leaves the others alone.
MsgType* const MsgType::UNKNOWN = &types[0];
MsgType* const MsgType::REQUEST_TIMEOUT = &types[1];
MsgType* const MsgType::REQUEST_FAILED = &types[2];
MsgType* const MsgType::GET_CLIENT_CONFIG = &types[3];
MsgType* const MsgType::GET_CLIENT_CONFIG_RESP = &types[4];
MsgType* const MsgType::REGISTER_USER = &types[5];
MsgType* const MsgType::REGISTER_USER_RESP = &types[6];
MsgType* const MsgType::UNREGISTER_USER = &types[7];
MsgType* const MsgType::UNREGISTER_USER_RESP = &types[8];
MsgType* const MsgType::CONNECT_USERS = &types[9];
MsgType* const MsgType::CONNECT_USERS_RESP = &types[10];
MsgType* const MsgType::DISCONNECT_USERS = &types[11];
MsgType* const MsgType::DISCONNECT_USERS_RESP = &types[12];
MsgType* const MsgType::RESERVE_LEG = &types[13];
MsgType* const MsgType::RESERVE_LEG_RESP = &types[14];
MsgType* const MsgType::JOIN_LEG = &types[15];
MsgType* const MsgType::JOIN_LEG_RESP = &types[16];
MsgType* const MsgType::RELEASE_LEG = &types[17];
MsgType* const MsgType::RELEASE_LEG_RESP = &types[18];
MsgType* const MsgType::REG_RES_LISTENER = &types[19];
MsgType* const MsgType::REG_RES_LISTENER_RESP = &types[20];
MsgType* const MsgType::LEG_RESERVED = &types[21];
MsgType* const MsgType::UNREG_RES_LISTENER = &types[22];
MsgType* const MsgType::UNREG_RES_LISTENER_RESP = &types[23];
MsgType* const MsgType::CLIENT_MSG = &types[24];
MsgType* const MsgType::SIP_REQUEST = &types[25];
MsgType* const MsgType::SIP_RESPONSE = &types[26];
MsgType* const MsgType::KEEP_ALIVE_REQUEST = &types[27];
MsgType* const MsgType::KEEP_ALIVE_RESPONSE = &types[28];
MsgType* const MsgType::EXTERNAL_CONN_REQUEST = &types[29];
MsgType* const MsgType::EXTERNAL_CONN_RESPONSE = &types[30];
MsgType* const MsgType::SIP_MSG = &types[31];

// Scans the table from the top, so the first row with the code wins and codes must stay unique.
// For example, 22 gives JOIN_LEG.
MsgType* MsgType::convert(int code)
{
    for (MsgType& type : types) {
        if (type.getCode() == code)
            return &type;
    }
    // The given code is lost here: for 30, getCode() on the result returns 0.
    return UNKNOWN;
}
