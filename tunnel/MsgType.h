#pragma once

#include <string>

// One control-tunnel message type. The types exist once per process, are reached through the
// static members below and are compared by pointer; they are constant-initialised, so they are
// usable from any static initialiser and never freed.
class MsgType {
public:
    constexpr MsgType(const char* name, int code) : name_(name), code_(code) {}
    MsgType(const MsgType&) = delete;
    MsgType& operator=(const MsgType&) = delete;

    int getCode() const { return code_; }
    std::string toString() const { return name_; }

    // UNKNOWN for a code that is not in the table.
    static MsgType* convert(int code);

    static MsgType* const UNKNOWN;
    static MsgType* const REQUEST_TIMEOUT;
    static MsgType* const REQUEST_FAILED;
    static MsgType* const GET_CLIENT_CONFIG;
    static MsgType* const GET_CLIENT_CONFIG_RESP;
    static MsgType* const REGISTER_USER;
    static MsgType* const REGISTER_USER_RESP;
    static MsgType* const UNREGISTER_USER;
    static MsgType* const UNREGISTER_USER_RESP;
    static MsgType* const CONNECT_USERS;
    static MsgType* const CONNECT_USERS_RESP;
    static MsgType* const DISCONNECT_USERS;
    static MsgType* const DISCONNECT_USERS_RESP;
    static MsgType* const RESERVE_LEG;
    static MsgType* const RESERVE_LEG_RESP;
    static MsgType* const JOIN_LEG;
    static MsgType* const JOIN_LEG_RESP;
    static MsgType* const RELEASE_LEG;
    static MsgType* const RELEASE_LEG_RESP;
    static MsgType* const REG_RES_LISTENER;
    static MsgType* const REG_RES_LISTENER_RESP;
    static MsgType* const LEG_RESERVED;
    static MsgType* const UNREG_RES_LISTENER;
    static MsgType* const UNREG_RES_LISTENER_RESP;
    static MsgType* const CLIENT_MSG;
    static MsgType* const SIP_REQUEST;
    static MsgType* const SIP_RESPONSE;
    static MsgType* const KEEP_ALIVE_REQUEST;
    static MsgType* const KEEP_ALIVE_RESPONSE;
    static MsgType* const EXTERNAL_CONN_REQUEST;
    static MsgType* const EXTERNAL_CONN_RESPONSE;
    static MsgType* const SIP_MSG;

private:
    const char* name_;
    int code_;
};
