#pragma once

/*
 * The exported API of libvdcSdk.
 *
 * An application initialises the engine with do_VdcInitialize, which answers the configuration
 * table, and starts it with vdcStart, which answers the stack table. Both tables belong to the
 * library for the life of the process. Status events reach the application's vdcOnEvent on the
 * engine thread.
 *
 * This header compiles as C and as C++. do_VdcInitialize, vdcStart, vdcGetStackHandle,
 * vdcGetConfigHandle, vdcConvertEventState and vdcConvertEventSubState carry plain symbol
 * names; the other functions have C++ linkage and are reached from C through the tables.
 */

#include "util/VdcExport.h"

#ifdef __cplusplus
#include <string>
/* A fixed underlying type keeps every int value (also the engine's unnamed ones) valid. */
#define VDC_ENUM(name) enum name : int
extern "C" {
#else
#define VDC_ENUM(name) enum name
#endif

#define VDC_API_VERSION_MAJOR 2
#define VDC_API_VERSION_MINOR 1

/* One log line without its newline; called on the thread that writes the line. */
typedef void (*VdcLogCallback)(const char* line);

typedef struct VdcInitParams {
    const char* configDir;      /* null: run on the defaults and save nothing */
    int logMode;                /* 0 silent, 1 lines to logCallback, 2 log files in logDir */
    const char* logDir;         /* mode 2 only; null or empty: the engine chooses */
    VdcLogCallback logCallback; /* mode 1 only */
} VdcInitParams;

typedef VDC_ENUM(VdcEventState){VDC_STATE_NOT_RUNNING = 0, VDC_STATE_UDP_CONNECTED = 10,
                                VDC_STATE_CONNECTING = 20, VDC_STATE_CONNECTED = 30,
                                VDC_STATE_FAILED = 40,     VDC_NO_STATE_CHANGE = 99} VdcEventState;

typedef VDC_ENUM(VdcEventSubState){VDC_SUB_NO_FAILURE = 0,
                                   VDC_SUB_TCP_CONNECTION_LOST = 1,
                                   VDC_SUB_TCP_CONNECT_FAILED = 2,
                                   VDC_SUB_KEEP_ALIVE_MISSING = 3,
                                   VDC_SUB_TESSARON_AUTH_DATA_MISSING = 4,
                                   VDC_SUB_TESSARON_AUTH_REJECT = 5,
                                   VDC_SUB_TESSARON_UNEXPECTED_AUTH_RESP = 6,
                                   VDC_SUB_TESSARON_UNEXPECTED_AUTH_RESP_PROXY = 7,
                                   VDC_SUB_UNSUPPORTED_PROXY_AUTH_REQUESTED = 8,
                                   VDC_SUB_TESSARON_NOT_CONNECTED = 9,
                                   VDC_SUB_TESSARON_HTTPS_FAILED = 10,
                                   VDC_SUB_HTTP_PROXY_CONNECT_FAILED = 11,
                                   VDC_SUB_HTTP_PROXY_AUTH_DATA_MISSING = 12,
                                   VDC_SUB_HTTP_PROXY_SERVICE_UNAVAILABLE = 14,
                                   VDC_SUB_HTTP_PROXY_BAD_REQUEST = 15,
                                   VDC_SUB_HTTP_PROXY_METHOD_NOT_ALLOWED = 16,
                                   VDC_SUB_TESSARON_CONFIG_UPDATED = 17,
                                   VDC_SUB_DISABLED_BY_SIGNALLING_SERVER = 18,
                                   VDC_SUB_BAD_SERVER_ADDRESS = 20,
                                   VDC_SUB_FIREWALL_DETECTION_COMPLETE = 100} VdcEventSubState;

typedef VDC_ENUM(VdcSignalingMode){VDC_SIGNALING_TUNNELED = 0, VDC_SIGNALING_UDP = 1, VDC_SIGNALING_TCP = 2,
                                   VDC_SIGNALING_AUTO = 3} VdcSignalingMode;

/* n selects trace level n + 1; 77 selects DEBUG as well. */
typedef VDC_ENUM(VdcLogLevel){VDC_LOG_DEBUG = 0,   VDC_LOG_INFO = 1,   VDC_LOG_MAIN = 2,
                              VDC_LOG_WARNING = 3, VDC_LOG_SEVERE = 4, VDC_LOG_ALL = 77} VdcLogLevel;

typedef VDC_ENUM(VdcMultiTcpConfigMode){
    VDC_MULTI_TCP_SERVER = 0, /* the tunnel server supplies the multi-connection parameters */
    VDC_MULTI_TCP_CLIENT = 1  /* the engine's own settings apply */
} VdcMultiTcpConfigMode;

typedef VDC_ENUM(VdcSignalMask){VDC_SIGNAL_SIGPIPE = 1, VDC_SIGNAL_SIGINT = 2} VdcSignalMask;

typedef void (*VdcOnEventCallback)(void* userData, VdcEventState state, VdcEventSubState subState, const char* text);

/* The library reads and copies only the first member. */
typedef struct VdcCallbacks {
    VdcOnEventCallback vdcOnEvent;
} VdcCallbacks;

/*
 * The configuration table: 40 function pointers in this slot order; slots 37 to 39 are null.
 * Every function answers non-zero for success and 0 for failure. Text getters copy the value
 * with its NUL only when it fits the buffer, and answer 0 when it does not.
 */
typedef struct VdcConfigTable {
    int (*vdcGetUser)(char* buffer, int size);                   /*  0 */
    int (*vdcSetUser)(const char* userId, const char* password); /*  1 */
    int (*vdcGetProxyServerAddresses)(char* buffer, int size);   /*  2 */
    int (*vdcSetProxyServerAddresses)(const char* servers);      /*  3 */
    int (*vdcGetLocalIPAddress)(char* buffer, int size);         /*  4 */
    int (*vdcSetLocalIPAddress)(const char* address);            /*  5 */
    int (*vdcFindActiveLocalIPAddress)(char* buffer, int size);  /*  6 */
    int (*vdcGetLocalMediaAddress)(char* buffer, int size);      /*  7 */
    int (*vdcSetLocalMediaAddress)(const char* address);         /*  8 */
    int (*vdcGetSipPort)(int* port);                             /*  9 */
    int (*vdcSetSipPort)(int port);                              /* 10 */
    int (*vdcGetHttpProxySettings)(int* autoDetect, int* direct, char* address, int addressSize, char* pacUrl,
                                   int pacUrlSize, char* user, int userSize);  /* 11 */
    int (*vdcSetHttpProxyDirect)(void);                                        /* 12 */
    int (*vdcSetHttpProxyAutoDetect)(void);                                    /* 13 */
    int (*vdcSetHttpProxyAddress)(const char* proxyUrl);                       /* 14 */
    int (*vdcSetHttpProxyPAC)(const char* pacUrl);                             /* 15 */
    int (*vdcSetHttpProxyCredentials)(const char* user, const char* password); /* 16 */
    int (*vdcGetAlwaysTunnelMedia)(int* on);                                   /* 17 */
    int (*vdcSetAlwaysTunnelMedia)(int on);                                    /* 18 */
    int (*vdcGetSignalingMode)(VdcSignalingMode* mode);                        /* 19 */
    int (*vdcSetSignalingMode)(VdcSignalingMode mode);                         /* 20 */
    int (*vdcGetLocalTunnelPort)(int* port);                                   /* 21 */
    int (*vdcGetFirewallType)(char* buffer, int size);                         /* 22 */
    int (*vdcSetSignalHandlerMask)(VdcSignalMask mask);                        /* 23 */
    int (*vdcSetLogLevel)(VdcLogLevel level);                                  /* 24 */
    int (*vdcSetLogGroups)(const char* groups);                                /* 25 */
    int (*vdcGetVersion)(char* buffer, int size);                              /* 26 */
    int (*vdcGetIceEnabled)(int* on);                                          /* 27 */
    int (*vdcSetIceEnabled)(int on);                                           /* 28 */
    int (*vdcGetStunEnabled)(int* on);                                         /* 29 */
    int (*vdcSetStunEnabled)(int on);                                          /* 30 */
    int (*vdcGetTurnEnabled)(int* on);                                         /* 31 */
    int (*vdcSetTurnEnabled)(int on);                                          /* 32 */
    int (*vdcGetStunServerAddresses)(char* buffer, int size);                  /* 33 */
    int (*vdcSetStunServerAddresses)(const char* servers);                     /* 34 */
    int (*vdcGetTurnServerAddresses)(char* buffer, int size);                  /* 35 */
    int (*vdcSetTurnServerAddresses)(const char* servers);                     /* 36 */
    void (*unused[3])(void);                                                   /* 37-39 */
} VdcConfigTable;

/* The stack table: 5 function pointers in this slot order. */
typedef struct VdcStackTable {
    int (*vdcGetStatus)(VdcEventState* state); /* 0 */
    int (*vdcStop)(void);                      /* 1 */
    int (*vdcLock)(void);                      /* 2 */
    int (*vdcUnlock)(void);                    /* 3 */
    int (*vdcIsLocked)(int* locked);           /* 4 */
} VdcStackTable;

/* Accepts API major version 2 only; null when refused, already initialised or failed. */
VDC_EXPORT VdcConfigTable* do_VdcInitialize(int major, int minor, VdcInitParams* params);
/* Blocks until the engine thread has started or failed; on failure null and the reason in
 * errorBuffer (always NUL-terminated, cut to errorBufferSize). */
VDC_EXPORT VdcStackTable* vdcStart(VdcCallbacks* callbacks, void* userData, char* errorBuffer, int errorBufferSize);
VDC_EXPORT VdcStackTable* vdcGetStackHandle(VdcCallbacks* callbacks, void* userData);
VDC_EXPORT VdcConfigTable* vdcGetConfigHandle(void);
/* buffer holds at least 24 bytes. */
VDC_EXPORT void vdcConvertEventState(char* buffer, int state);
/* buffer holds at least 44 bytes. */
VDC_EXPORT void vdcConvertEventSubState(char* buffer, int subState);

#ifdef __cplusplus
} /* extern "C" */

VDC_EXPORT VdcConfigTable* doVdcInitialize(const char* name, VdcInitParams* params);
VDC_EXPORT VdcConfigTable* vdcInitialize(const char* name, VdcInitParams* params);
VDC_EXPORT bool vdcBinaryCompatibleWith(int major, int minor);
VDC_EXPORT std::string getState();

VDC_EXPORT int vdcGetUser(char* buffer, int size);
VDC_EXPORT int vdcSetUser(const char* userId, const char* password);
VDC_EXPORT int vdcGetProxyServerAddresses(char* buffer, int size);
VDC_EXPORT int vdcSetProxyServerAddresses(const char* servers);
VDC_EXPORT int vdcGetLocalIPAddress(char* buffer, int size);
VDC_EXPORT int vdcSetLocalIPAddress(const char* address);
VDC_EXPORT int vdcFindActiveLocalIPAddress(char* buffer, int size);
VDC_EXPORT int vdcGetLocalMediaAddress(char* buffer, int size);
VDC_EXPORT int vdcSetLocalMediaAddress(const char* address);
VDC_EXPORT int vdcGetSipPort(int* port);
VDC_EXPORT int vdcSetSipPort(int port);
VDC_EXPORT int vdcGetHttpProxySettings(int* autoDetect, int* direct, char* address, int addressSize, char* pacUrl,
                                       int pacUrlSize, char* user, int userSize);
VDC_EXPORT int vdcSetHttpProxyDirect();
VDC_EXPORT int vdcSetHttpProxyAutoDetect();
VDC_EXPORT int vdcSetHttpProxyAddress(const char* proxyUrl);
VDC_EXPORT int vdcSetHttpProxyPAC(const char* pacUrl);
VDC_EXPORT int vdcSetHttpProxyCredentials(const char* user, const char* password);
VDC_EXPORT int vdcGetAlwaysTunnelMedia(int* on);
VDC_EXPORT int vdcSetAlwaysTunnelMedia(int on);
VDC_EXPORT int vdcGetSignalingMode(VdcSignalingMode* mode);
VDC_EXPORT int vdcSetSignalingMode(VdcSignalingMode mode);
VDC_EXPORT int vdcGetLocalTunnelPort(int* port);
VDC_EXPORT int vdcGetFirewallType(char* buffer, int size);
VDC_EXPORT int vdcSetSignalHandlerMask(VdcSignalMask mask);
VDC_EXPORT int vdcSetLogLevel(VdcLogLevel level);
VDC_EXPORT int vdcSetLogGroups(const char* groups);
VDC_EXPORT int vdcGetVersion(char* buffer, int size);
VDC_EXPORT int vdcGetIceEnabled(int* on);
VDC_EXPORT int vdcSetIceEnabled(int on);
VDC_EXPORT int vdcGetStunEnabled(int* on);
VDC_EXPORT int vdcSetStunEnabled(int on);
VDC_EXPORT int vdcGetTurnEnabled(int* on);
VDC_EXPORT int vdcSetTurnEnabled(int on);
VDC_EXPORT int vdcGetStunServerAddresses(char* buffer, int size);
VDC_EXPORT int vdcSetStunServerAddresses(const char* servers);
VDC_EXPORT int vdcGetTurnServerAddresses(char* buffer, int size);
VDC_EXPORT int vdcSetTurnServerAddresses(const char* servers);

VDC_EXPORT int vdcGetStatus(VdcEventState* state);
VDC_EXPORT int vdcStop();
VDC_EXPORT int vdcLock();
VDC_EXPORT int vdcUnlock();
VDC_EXPORT int vdcIsLocked(int* locked);

VDC_EXPORT int vdcGetTunnelUser(char* buffer, int size);
VDC_EXPORT int vdcSetTunnelUser(const char* userId, const char* password);
VDC_EXPORT int vdcGetEnableMultiTcpOnAudio(int* on);
VDC_EXPORT int vdcSetEnableMultiTcpOnAudio(int on);
VDC_EXPORT int vdcGetEnableMultiTcpOnVideo(int* on);
VDC_EXPORT int vdcSetEnableMultiTcpOnVideo(int on);
VDC_EXPORT int vdcGetMultiTcpConfigMode(VdcMultiTcpConfigMode* mode);
VDC_EXPORT int vdcSetMultiTcpConfigMode(VdcMultiTcpConfigMode mode);
#endif

#undef VDC_ENUM
