#pragma once

#include <string>

// Why a tunnel connection failed or went down. The reconnect flag tells the tunnel handler
// whether to try again and the control tunnel whether its status event says CONNECTING
// or FAILED. Rows are made once at load time and compared by pointer.
class ConnectError {
public:
    ConnectError(std::string name, int code, bool reconnect, std::string description);

    // name(reconnecting|disabled) description
    std::string toString() const;

    // The row with that code; UNKNOWN for any code without a row.
    static ConnectError* convert(int code);

    const std::string name;
    const int code;
    const bool reconnect;
    const std::string description;

    static ConnectError* const UNKNOWN;
    static ConnectError* const TCP_LOST;
    static ConnectError* const TCP_CONN_FAILED;
    static ConnectError* const KEEP_ALIVE_MISSING;
    static ConnectError* const VD_AUTH_DATA_MISS;
    static ConnectError* const VD_AUTH_REJECT;
    static ConnectError* const VD_AUTH_UNKNOWN_INPUT;
    static ConnectError* const HTTP_UNKNOWN_INPUT;
    static ConnectError* const HTTP_UNSUPP_AUTH;
    static ConnectError* const CTRL_TNL_NOT_CONN;
    static ConnectError* const SSL_CONN_FAILED;
    static ConnectError* const HTTP_NO_AUTH_CRED;
    static ConnectError* const CONFIG_UPDATED;
    static ConnectError* const DISABLED_BY_ZRV;
    static ConnectError* const BAD_SIP_PORT;
    static ConnectError* const BAD_SERVER_ADDR;
};
