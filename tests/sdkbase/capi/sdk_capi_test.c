/*
 * The exported API driven the way a C application drives it: load libvdcSdk.so with dlopen,
 * resolve do_VdcInitialize and vdcStart by name and reach everything else through the two
 * tables. Usage: test_sdk_capi /path/to/libvdcSdk.so
 */

#include "sdk/base/vdcSdk.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* dlsym returns an untyped pointer, so the compiler cannot compare these typedefs with the
   library's exports. A signature changed in the library has to be changed here by hand, or the
   call passes its arguments wrongly at run time. */
typedef VdcConfigTable* (*InitializeFunction)(int major, int minor, VdcInitParams* params);
typedef VdcStackTable* (*StartFunction)(VdcCallbacks* callbacks, void* userData, char* errorBuffer,
                                        int errorBufferSize);
typedef void (*ConvertFunction)(char* buffer, int value);

static int failures;
/* Set once in main, before the engine and the application thread start, and only read after that,
   so the threads share it without a lock. */
static VdcConfigTable* config;
static ConvertFunction convertState;

/* A failed check is counted and reported but does not stop the run, so one run can show several
   failures. Code that cannot go on after a failure, such as a NULL table, has to test for that
   again and return. */
static void check(int ok, const char* what, const char* where, int line)
{
    if (!ok) {
        ++failures;
        fprintf(stderr, "FAILED (%s, line %d): %s\n", where, line, what);
    }
}

/* A macro, so that the failure message carries the text of the condition and the line of the use
   rather than a line inside check. The comparison with 0 reduces the condition to an int. */
#define CHECK(where, condition) check((condition) != 0, #condition, (where), __LINE__)

/* The values every thread sets after the start. The event callback sets the same ones, so a
 * callback that runs between another thread's set and get cannot change what that thread reads. */
#define SIP_PORT 5070
#define SERVERS "127.0.0.1,127.0.0.2" /* numeric: the STUN manager looks nothing up */
#define STUN_SERVERS "127.0.0.1:3478"
#define TURN_SERVERS "127.0.0.1:3560"

/* Passes only if the getter returns exactly 1 and the text matches in full. The buffer is cleared
   first, so a getter that writes nothing leaves an empty string rather than stray bytes. */
static int textIs(int (*getter)(char*, int), const char* expected)
{
    char buffer[256];
    memset(buffer, 0, sizeof buffer);
    return getter(buffer, (int)sizeof buffer) == 1 && strcmp(buffer, expected) == 0;
}

/* Every getter and setter of the configuration table. engineRunning: the engine thread is up,
 * so the signal handler exists and the mask can be set. */
static void exerciseConfigTable(const char* where, int sipPort, int engineRunning)
{
    char buffer[256];
    char address[128];
    char pac[128];
    char user[64];
    /* The outputs start at -1, which no check below accepts, so a getter that reports success
       without writing its result is caught. */
    int value = -1;
    int autoDetect = -1;
    int direct = -1;
    VdcSignalingMode mode = VDC_SIGNALING_UDP;

    CHECK(where, config->vdcSetUser("capi-user", "capi-secret") == 1); /* 1 */
    CHECK(where, textIs(config->vdcGetUser, "capi-user"));             /* 0 */
    CHECK(where, config->vdcSetProxyServerAddresses(SERVERS) == 1);    /* 3 */
    CHECK(where, textIs(config->vdcGetProxyServerAddresses, SERVERS)); /* 2 */
    CHECK(where, config->vdcSetLocalIPAddress("127.0.0.1") == 1);      /* 5 */
    CHECK(where, textIs(config->vdcGetLocalIPAddress, "127.0.0.1"));   /* 4 */
    memset(buffer, 0, sizeof buffer);
    CHECK(where, config->vdcFindActiveLocalIPAddress(buffer, (int)sizeof buffer) == 1); /* 6 */
    /* Seven characters is the shortest dotted IPv4 address, as in 0.0.0.0. The real address
       depends on the machine, so only its length can be tested. */
    CHECK(where, strlen(buffer) >= 7);
    CHECK(where, config->vdcSetLocalMediaAddress("127.0.0.2") == 1);      /* 8 */
    CHECK(where, textIs(config->vdcGetLocalMediaAddress, "127.0.0.2"));   /* 7 */
    CHECK(where, config->vdcSetSipPort(sipPort) == 1);                    /* 10 */
    CHECK(where, config->vdcGetSipPort(&value) == 1 && value == sipPort); /* 9 */

    /* The order of the proxy setters matters. The direct and auto-detect choices come first so
       that the address set after them has to clear both flags, and the address must then survive
       the "-" given as PAC. */
    CHECK(where, config->vdcSetHttpProxyDirect() == 1);                             /* 12 */
    CHECK(where, config->vdcSetHttpProxyAutoDetect() == 1);                         /* 13 */
    CHECK(where, config->vdcSetHttpProxyAddress("http://proxy.example:3128") == 1); /* 14 */
    CHECK(where, config->vdcSetHttpProxyPAC("-") == 1);                             /* 15 */
    CHECK(where, config->vdcSetHttpProxyCredentials("capi", "proxy-secret") == 1);  /* 16 */
    CHECK(where, config->vdcGetHttpProxySettings(&autoDetect, &direct, address, (int)sizeof address, pac,
                                                 (int)sizeof pac, user, (int)sizeof user) == 1); /* 11 */
    CHECK(where, autoDetect == 0 && direct == 0);
    CHECK(where, strcmp(address, "proxy.example:3128") == 0);
    CHECK(where, strcmp(pac, "-") == 0 && strcmp(user, "capi") == 0);

    CHECK(where, config->vdcSetAlwaysTunnelMedia(1) == 1);                              /* 18 */
    CHECK(where, config->vdcGetAlwaysTunnelMedia(&value) == 1 && value == 1);           /* 17 */
    CHECK(where, config->vdcSetSignalingMode(VDC_SIGNALING_TCP) == 1);                  /* 20 */
    CHECK(where, config->vdcGetSignalingMode(&mode) == 1 && mode == VDC_SIGNALING_TCP); /* 19 */
    /* Reads as (result == engineRunning) && (value == 0). The getter above left value at 1, so the
       call must write 0 even before the start, when it is expected to return 0. */
    CHECK(where, config->vdcGetLocalTunnelPort(&value) == engineRunning && value == 0); /* 21: no control tunnel */
    CHECK(where, config->vdcGetFirewallType(buffer, (int)sizeof buffer) == engineRunning); /* 22 */
    CHECK(where, config->vdcSetSignalHandlerMask(VDC_SIGNAL_SIGPIPE) == engineRunning); /* 23 */
    CHECK(where, config->vdcSetLogLevel(VDC_LOG_INFO) == 1);                            /* 24 */
    CHECK(where, config->vdcSetLogGroups("SDK,CLI,NONE") == 1);                         /* 25 */
    CHECK(where, textIs(config->vdcGetVersion, "3.0.0-0078"));                          /* 26 */
    CHECK(where, config->vdcSetIceEnabled(1) == 1);                                     /* 28 */
    CHECK(where, config->vdcGetIceEnabled(&value) == 1 && value == 1);                  /* 27 */
    CHECK(where, config->vdcSetStunEnabled(1) == 1);                                    /* 30 */
    CHECK(where, config->vdcGetStunEnabled(&value) == 1 && value == 1);                 /* 29 */
    CHECK(where, config->vdcSetTurnEnabled(1) == 1);                                    /* 32 */
    CHECK(where, config->vdcGetTurnEnabled(&value) == 1 && value == 1);                 /* 31 */
    CHECK(where, config->vdcSetStunServerAddresses(STUN_SERVERS) == 1);                 /* 34 */
    CHECK(where, textIs(config->vdcGetStunServerAddresses, STUN_SERVERS));              /* 33 */
    CHECK(where, config->vdcSetTurnServerAddresses(TURN_SERVERS) == 1);                 /* 36 */
    CHECK(where, textIs(config->vdcGetTurnServerAddresses, TURN_SERVERS));              /* 35 */
}

/* ---- The event callback, on the engine thread ------------------------------------------------ */

struct EventCount {
    /* Guards events, which the callback raises on the engine thread and main reads on its own. */
    pthread_mutex_t mutex;
    int events;
};

static void onEvent(void* userData, VdcEventState state, VdcEventSubState subState, const char* text)
{
    /* This is the address of main's local count, handed over at the start, so main must not return
       while the engine can still raise events. */
    struct EventCount* count = (struct EventCount*)userData;
    /* The converter is given no buffer size, so this array has to hold the longest state name and
       its terminator. */
    char name[24];
    convertState(name, (int)state);
    printf("event: %s (%d), sub-state %d, %s\n", name, (int)state, (int)subState, text != NULL ? text : "(null)");
    CHECK("event callback", text != NULL);
    /* Calls the API from inside its own callback. Other threads hand their calls to the engine
       thread, but here the caller is that thread, so a call that queued itself and waited would
       never return. */
    exerciseConfigTable("event callback", SIP_PORT, 1);
    pthread_mutex_lock(&count->mutex);
    ++count->events;
    pthread_mutex_unlock(&count->mutex);
}

static void* applicationThread(void* unused)
{
    (void)unused;
    exerciseConfigTable("application thread", SIP_PORT, 1);
    return NULL;
}

/* ---- The file on disk ------------------------------------------------------------------------ */

static char* readWholeFile(const char* path)
{
    FILE* file = fopen(path, "rb");
    char* text = NULL;
    long size = 0;
    if (file == NULL) {
        return NULL;
    }
    fseek(file, 0, SEEK_END);
    size = ftell(file);
    fseek(file, 0, SEEK_SET);
    /* The extra zeroed byte ends the text for strstr, and an empty file gives an empty string
       rather than NULL. The caller frees the result; NULL means that the open, the allocation or
       the read failed. */
    text = calloc((size_t)size + 1, 1);
    if (text != NULL && fread(text, 1, (size_t)size, file) != (size_t)size) {
        free(text);
        text = NULL;
    }
    fclose(file);
    return text;
}

static void checkSavedSettings(const char* dir, int locked)
{
    char path[512];
    char* text = NULL;
    /* The values left by the last exerciseConfigTable run, so a change to a setter there needs the
       same change here. The port is 5070 from the runs after the start, not the 5080 set before
       it. */
    const char* expectedLines[] = {
        "userId=capi-user",
        "proxyServerAddresses=" SERVERS,
        "localAddress=127.0.0.1",
        "localMediaAddress=127.0.0.2",
        "localSipPort=5070",
        "httpProxyAddress=proxy.example:3128",
        "alwaysTunnelMedia=true",
        "signalingMode=tcp",
        "logLevel=INFO",
        "iceEnabled=true",
        "enableStunMedia=true",
        "enableTurnMedia=true",
        "stunServers=" STUN_SERVERS,
        "turnServers=" TURN_SERVERS,
    };
    size_t i;

    snprintf(path, sizeof path, "%s/vdclient.cfg", dir);
    text = readWholeFile(path);
    CHECK("vdclient.cfg", text != NULL);
    if (text == NULL) {
        return;
    }
    /* Reports by hand instead of through CHECK, which would print the expression and not the entry
       that is missing. */
    for (i = 0; i < sizeof expectedLines / sizeof expectedLines[0]; ++i) {
        if (strstr(text, expectedLines[i]) == NULL) {
            ++failures;
            fprintf(stderr, "FAILED (vdclient.cfg): no line %s\n", expectedLines[i]);
        }
    }
    CHECK("vdclient.cfg", strstr(text, locked ? "locked=true" : "locked=false") != NULL);
    /* Only the hash of the account password is kept, and never the proxy password in clear. */
    CHECK("vdclient.cfg", strstr(text, "capi-secret") == NULL);
    CHECK("vdclient.cfg", strstr(text, "proxy-secret") == NULL);
    free(text);
}

int main(int argc, char** argv)
{
    /* An array and not a pointer to a literal, because mkdtemp writes the final name over the X
       characters. */
    char dir[] = "/tmp/vdc-capi-XXXXXX";
    char home[600];
    char error[1024];
    void* library = NULL;
    InitializeFunction initialize = NULL;
    StartFunction start = NULL;
    VdcInitParams params;
    VdcCallbacks callbacks;
    VdcStackTable* stack = NULL;
    struct EventCount count;
    pthread_t thread;
    VdcEventState state = VDC_NO_STATE_CHANGE;
    int locked = -1;
    char command[700];

    if (argc != 2) {
        fprintf(stderr, "usage: %s /path/to/libvdcSdk.so\n", argv[0]);
        return 2;
    }
    if (mkdtemp(dir) == NULL) {
        perror("mkdtemp");
        return 2;
    }
    /* Auto-detection reads the browser's settings below HOME: keep it away from the machine's. */
    snprintf(home, sizeof home, "%s/home", dir);
    snprintf(command, sizeof command, "mkdir -p '%s'", home);
    /* HOME is changed before the library is loaded, so no code in it can see the old value. */
    if (system(command) != 0 || setenv("HOME", home, 1) != 0) {
        fprintf(stderr, "cannot prepare %s\n", home);
        return 2;
    }

    /* RTLD_NOW resolves the library's undefined functions at once, so a missing one fails here and
       not in the middle of a check. RTLD_LOCAL keeps its symbols out of the global scope; they are
       reached through this handle. */
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    initialize = (InitializeFunction)dlsym(library, "do_VdcInitialize");
    start = (StartFunction)dlsym(library, "vdcStart");
    convertState = (ConvertFunction)dlsym(library, "vdcConvertEventState");
    CHECK("dlsym", initialize != NULL && start != NULL && convertState != NULL);
    if (initialize == NULL || start == NULL || convertState == NULL) {
        return 1;
    }

    /* The saved settings and, with logDir left NULL, the logs directory are both looked for below
       this directory at the end. */
    params.configDir = dir;
    params.logMode = 2;
    params.logDir = NULL;
    params.logCallback = NULL;
    config = initialize(2, 1, &params);
    CHECK("initialise", config != NULL);
    if (config == NULL) {
        return 1;
    }
    CHECK("initialise", config->unused[0] == NULL && config->unused[1] == NULL && config->unused[2] == NULL);

    /* Before the start the calls run on this thread. */
    exerciseConfigTable("before start", 5080, 0);

    /* The mutex and the counter must be ready before the start, since an event may arrive before
       that call returns. */
    pthread_mutex_init(&count.mutex, NULL);
    count.events = 0;
    callbacks.vdcOnEvent = onEvent;
    memset(error, 0, sizeof error);
    stack = start(&callbacks, &count, error, (int)sizeof error);
    CHECK("start", stack != NULL);
    if (stack == NULL) {
        fprintf(stderr, "vdcStart: %s\n", error);
        return 1;
    }

    /* From a thread of the application's own: every call is handed to the engine thread. */
    CHECK("application thread", pthread_create(&thread, NULL, applicationThread, NULL) == 0);
    pthread_join(thread, NULL);
    exerciseConfigTable("main thread", SIP_PORT, 1);

    /* Lock, unlock and lock again, reading the state back after each step. The sequence has to end
       locked: the failed status below and locked=true in the saved file both depend on it. */
    CHECK("service mode", stack->vdcIsLocked(&locked) == 1 && locked == 0);
    CHECK("service mode", stack->vdcLock() == 1);
    CHECK("service mode", stack->vdcIsLocked(&locked) == 1 && locked == 1);
    CHECK("service mode", stack->vdcUnlock() == 1);
    CHECK("service mode", stack->vdcIsLocked(&locked) == 1 && locked == 0);
    CHECK("service mode", stack->vdcLock() == 1);
    CHECK("service mode", stack->vdcIsLocked(&locked) == 1 && locked == 1);
    /* Locked: the tunnel manager answers "failed". */
    CHECK("status", stack->vdcGetStatus(&state) == 1 && state == VDC_STATE_FAILED);

    CHECK("stop", stack->vdcStop() == 1);
    /* Both tables stay callable after the stop, but their calls must now return 0. The library is
       therefore not unloaded before this point. */
    CHECK("after stop", config->vdcSetSipPort(5090) == 0);
    CHECK("after stop", stack->vdcLock() == 0);

    pthread_mutex_lock(&count.mutex);
    /* Receiving no events is only noted, not counted as a failure. */
    if (count.events == 0) {
        printf("note: no status event was raised: no manager of this engine raises one yet\n");
    } else {
        printf("%d status events received\n", count.events);
    }
    pthread_mutex_unlock(&count.mutex);

    /* The 1 stands for the last vdcLock above. The file is read after the stop, so the engine is
       no longer changing it. */
    checkSavedSettings(dir, 1);
    snprintf(command, sizeof command, "test -s '%s/logs/vdclient0.log'", dir);
    /* test -s succeeds only for a file that exists and is not empty. */
    CHECK("log", system(command) == 0);

    snprintf(command, sizeof command, "rm -rf '%s'", dir);
    if (system(command) != 0) {
        fprintf(stderr, "could not remove %s\n", dir);
    }
    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    printf("all checks passed\n");
    return 0;
}
