#pragma once

#include <cstdint>
#include <string>

// A status event: how the engine's connection to the service stands, why, and a free text.
// The numbers are those the exported API hands to the application unchanged. Producers build
// one on their stack; whoever has to keep it makes a copy.
class Event {
public:
    enum EventState : int32_t {
        NOT_RUNNING = 0,
        UDP_CONNECTED = 10,
        CONNECTING = 20,
        CONNECTED = 30,
        FAILED = 40,
        NO_STATE_CHANGE = 99,
    };

    enum EventSubState : int32_t {
        NO_FAILURE = 0,
        TCP_CONNECTION_LOST = 1,
        TCP_CONNECT_FAILED = 2,
        KEEP_ALIVE_MISSING = 3,
        TESSARON_AUTH_DATA_MISSING = 4,
        TESSARON_AUTH_REJECT = 5,
        TESSARON_UNEXPECTED_AUTH_RESP = 6,
        TESSARON_UNEXPECTED_AUTH_RESP_PROXY = 7,
        UNSUPPORTED_PROXY_AUTH_REQUESTED = 8,
        TESSARON_NOT_CONNECTED = 9,
        TESSARON_HTTPS_FAILED = 10,
        HTTP_PROXY_CONNECT_FAILED = 11,
        HTTP_PROXY_AUTH_DATA_MISSING = 12,
        HTTP_PROXY_SERVICE_UNAVAILABLE = 14,
        HTTP_PROXY_BAD_REQUEST = 15,
        HTTP_PROXY_METHOD_NOT_ALLOWED = 16,
        TESSARON_CONFIG_UPDATED = 17,
        DISABLED_BY_SIGNALLING_SERVER = 18,
        BAD_SERVER_ADDRESS = 20,
        FIREWALL_DETECTION_COMPLETE = 100,
    };

    Event(EventState state, EventSubState subState, std::string info);
    virtual ~Event();

    // "Connected on TUNNEL" and the like; "Unknown" for a state outside the table.
    static std::string toStringState(EventState state);
    // The word the event command gets for the state: "Connected", "Idle", "No change", ...
    static std::string toStatusWord(EventState state);

    // state = <display name>, sub-state = <number>, info = <text>
    std::string toString() const;

    EventState state;
    EventSubState subState;
    std::string info;
};
