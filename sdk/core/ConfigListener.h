#pragma once

// The groups of settings a change announcement can name, one bit each.
enum ConfigParam : unsigned {
    CP_USER_ID = 0x1,
    CP_USER_PASSWORD = 0x2,
    CP_USER_PASSWORD_HASH = 0x4,
    CP_PROXY_SERVER_ADDRESSES = 0x8,
    CP_LOCAL_ADDRESS = 0x10,
    CP_LOCAL_SIP_PORT = 0x20,
    CP_HTTP_PROXY_ADDRESS = 0x40,
    CP_PROXY_AUTO_CONFIG_URL = 0x80,
    CP_HTTP_PROXY_CREDENTIALS = 0x100,
    CP_ALWAYS_TUNNEL_MEDIA = 0x200,
    CP_MAX_LOG_FILE_SIZE = 0x400,
    CP_LOG_LEVEL = 0x800,
    CP_LOG_GROUPS_EXCLUDE = 0x1000,
    CP_SIGNALING_MODE = 0x2000,
    CP_CLIENT_LOCKED = 0x4000,
    CP_AUTO_DETECT = 0x8000,
    CP_STUN_SERVERS = 0x10000,
    CP_TURN_SERVERS = 0x20000,
    CP_MULTI_CONFIG_MODE = 0x40000,
    CP_LOCAL_H323_PORT = 0x80000,
    CP_LOCAL_RAS_PORT = 0x100000,
    CP_IS_H323_ZRQB = 0x200000,
    CP_H323_REG_TTL = 0x400000,
    CP_H46018_SERVERS = 0x800000,
    CP_NOF_RAS_SERVERS = 0x1000000,
    CP_RAS_SERVER_APP_ID = 0x2000000,
    CP_LOCAL_H245_PORT = 0x4000000,
    CP_LOCAL_H46019_RTP_PORT = 0x8000000,
};

// Told about changed settings by the code that changed them, with the mask of the changed
// groups. A listener must be removed from the Config before it is destroyed.
class ConfigListener {
public:
    virtual ~ConfigListener() = default;
    // Called with the whole announced mask, not only the bits this listener cares about.
    virtual void onConfigChanged(unsigned mask) = 0;
    // The groups this listener cares about.
    virtual unsigned getConfigParamMask() = 0;

    bool matches(unsigned mask) { return mask != 0 && (mask & getConfigParamMask()) != 0; }
};
