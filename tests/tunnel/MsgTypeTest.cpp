/*
 * Holds the message type table to fixed names and codes. One table of expected rows drives the
 * check in both directions, from type to name and code and from code back to the type object,
 * while a second test feeds codes that no row has and expects the UNKNOWN object.
 */
#include "tunnel/MsgType.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>

namespace {

struct TypeRow {
    MsgType* type;
    const char* name;
    int code;
};

// A new message type needs its row here; the codes have gaps, so each is written out instead of
// counted.
const TypeRow ALL_TYPES[] = {
    {MsgType::UNKNOWN, "UNKNOWN", 0},
    {MsgType::REQUEST_TIMEOUT, "REQUEST_TIMEOUT", 1},
    {MsgType::REQUEST_FAILED, "REQUEST_FAILED", 2},
    {MsgType::GET_CLIENT_CONFIG, "GET_CLIENT_CONFIG", 10},
    {MsgType::GET_CLIENT_CONFIG_RESP, "GET_CLIENT_CONFIG_RESP", 11},
    {MsgType::REGISTER_USER, "REGISTER_USER", 12},
    {MsgType::REGISTER_USER_RESP, "REGISTER_USER_RESP", 13},
    {MsgType::UNREGISTER_USER, "UNREGISTER_USER", 14},
    {MsgType::UNREGISTER_USER_RESP, "UNREGISTER_USER_RESP", 15},
    {MsgType::CONNECT_USERS, "CONNECT_USERS", 16},
    {MsgType::CONNECT_USERS_RESP, "CONNECT_USERS_RESP", 17},
    {MsgType::DISCONNECT_USERS, "DISCONNECT_USERS", 18},
    {MsgType::DISCONNECT_USERS_RESP, "DISCONNECT_USERS_RESP", 19},
    {MsgType::RESERVE_LEG, "RESERVE_LEG", 20},
    {MsgType::RESERVE_LEG_RESP, "RESERVE_LEG_RESP", 21},
    {MsgType::JOIN_LEG, "JOIN_LEG", 22},
    {MsgType::JOIN_LEG_RESP, "JOIN_LEG_RESP", 23},
    {MsgType::RELEASE_LEG, "RELEASE_LEG", 24},
    {MsgType::RELEASE_LEG_RESP, "RELEASE_LEG_RESP", 25},
    {MsgType::REG_RES_LISTENER, "REG_RES_LISTENER", 44},
    {MsgType::REG_RES_LISTENER_RESP, "REG_RES_LISTENER_RESP", 45},
    {MsgType::LEG_RESERVED, "LEG_RESERVED", 46},
    {MsgType::UNREG_RES_LISTENER, "UNREG_RES_LISTENER", 55},
    {MsgType::UNREG_RES_LISTENER_RESP, "UNREG_RES_LISTENER_RESP", 56},
    {MsgType::CLIENT_MSG, "CLIENT_MSG", 61},
    {MsgType::SIP_REQUEST, "SIP_REQUEST", 62},
    {MsgType::SIP_RESPONSE, "SIP_RESPONSE", 63},
    {MsgType::KEEP_ALIVE_REQUEST, "KEEP_ALIVE_REQUEST", 64},
    {MsgType::KEEP_ALIVE_RESPONSE, "KEEP_ALIVE_RESPONSE", 65},
    {MsgType::EXTERNAL_CONN_REQUEST, "EXTERNAL_CONN_REQUEST", 66},
    {MsgType::EXTERNAL_CONN_RESPONSE, "EXTERNAL_CONN_RESPONSE", 67},
    {MsgType::SIP_MSG, "SIP_MSG", 72},
};

TEST(MsgTypeTest, EachCodeConvertsToItsOneNamedType)
{
    // Types are compared by address, so two names sharing one object would leave this set smaller
    // than the table.
    std::set<const MsgType*> distinct;
    for (const TypeRow& row : ALL_TYPES) {
        SCOPED_TRACE(row.name);
        // Stops the test before a null type is dereferenced below.
        ASSERT_NE(row.type, nullptr);
        EXPECT_EQ(row.type->toString(), row.name);
        EXPECT_EQ(row.type->getCode(), row.code);
        EXPECT_EQ(MsgType::convert(row.code), row.type);
        distinct.insert(row.type);
    }
    EXPECT_EQ(distinct.size(), std::size(ALL_TYPES));
}

TEST(MsgTypeTest, CodesOutsideTheTableAreUnknown)
{
    // The values sit at the edges: -1 is below the table, 26 and 43 bound the gap between 25 and
    // 44, 68 and 71 the one between 67 and 72, and 73 follows the last code.
    for (int code : {-1, 3, 5, 9, 26, 43, 47, 57, 68, 71, 73, 65535, 65536}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(MsgType::convert(code), MsgType::UNKNOWN);
    }
}

} // namespace
