#pragma once

#include "sdk/base/TessaronClientMonitor.h"
#include "sdk/base/vdcSdk.h"
#include "sdk/core/EventListener.h"
#include "thread/Runnable.h"

#include <atomic>
#include <memory>
#include <string>

class Commands;
class Thread;
class VdcSdkTask;

// The exported API layer's own callbacks, called on the engine thread.
struct VdcControllerCallback {
    void (*started)();
    void (*failed)(const char* text);
    void (*event)(void* userData, VdcEventState state, VdcEventSubState subState, const char* text);
};

// The one object behind the exported API. It initialises the engine's top object, owns the
// engine thread, reports the start and every status event to the API layer, and carries each
// configuration and status operation to the engine as an SDK task: handed to the engine thread
// when that runs and the caller is another thread, else run at once on the calling thread.
//
// Text values come back as std::string, whole; the API layer does the bounded copy.
class VdcController : public Runnable, public TessaronClientMonitor, public EventListener {
public:
    VdcController();
    ~VdcController() override;
    VdcController(const VdcController&) = delete;
    VdcController& operator=(const VdcController&) = delete;

    bool init(VdcInitParams* params);
    void setUserdata(void* data);
    int start(VdcControllerCallback* apiCallbacks);
    void close();
    void debug(const std::string& component, const std::string& method, const std::string& text);
    // Whether the caller is the running engine thread (for instance inside the event callback).
    bool calledOnEngineThread() const;

    // Engine side.
    void run(Thread* thread) override;
    void clientConfigReady(Config* config) override;
    void clientStarted() override;
    void clientStopped() override;
    void onEvent(const Event* event) override;

    int getUser(std::string& text);
    int setUser(const char* userId, const char* password);
    int getProxyServerAddresses(std::string& text);
    int setProxyServerAddresses(const char* servers);
    int getLocalIPAddress(std::string& text);
    int setLocalIPAddress(const char* address);
    int findActiveLocalIPAddress(std::string& text);
    int getLocalMediaAddress(std::string& text);
    int setLocalMediaAddress(const char* address);
    int getSipPort(int* port);
    int setSipPort(int port);
    int getHttpProxySettings(int* autoDetect, int* direct, std::string& address, std::string& pacUrl,
                             std::string& user);
    int setHttpProxyDirect();
    int setHttpProxyAutoDetect();
    int setHttpProxyAddress(const char* proxyUrl);
    int setHttpProxyPAC(const char* pacUrl);
    int setHttpProxyCredentials(const char* user, const char* password);
    int getAlwaysTunnelMedia(int* on);
    int setAlwaysTunnelMedia(int on);
    int getSignalingMode(VdcSignalingMode* mode);
    int setSignalingMode(VdcSignalingMode mode);
    int getLocalTunnelPort(int* port);
    int getFirewallType(std::string& text);
    int setSignalHandlerMask(VdcSignalMask mask);
    int setLogLevel(int level);
    int setLogGroups(const char* groups);
    int getVersion(std::string& text);
    int getIceEnabled(int* on);
    int setIceEnabled(int on);
    int getStunEnabled(int* on);
    int setStunEnabled(int on);
    int getTurnEnabled(int* on);
    int setTurnEnabled(int on);
    int getStunServerAddresses(std::string& text);
    int setStunServerAddresses(const char* servers);
    int getTurnServerAddresses(std::string& text);
    int setTurnServerAddresses(const char* servers);
    int getEnableMultiTcpOnAudio(int* on);
    int setEnableMultiTcpOnAudio(int on);
    int getEnableMultiTcpOnVideo(int* on);
    int setEnableMultiTcpOnVideo(int on);
    int getMultiTcpConfigMode(VdcMultiTcpConfigMode* mode);
    int setMultiTcpConfigMode(VdcMultiTcpConfigMode mode);
    int getStatus(VdcEventState* state);
    int setServiceMode(bool lock);
    int isServiceModeLocked(int* locked);

    static const char* const APP_NAME;
    static const char* const CLASSNAME;

private:
    // Hands the task over to the engine thread, or runs it here when the engine thread does
    // not run or is the caller; logs a failure at failGroup. Answers the operation's result
    // and its reply.
    int perform(const char* operation, int failGroup, std::unique_ptr<VdcSdkTask> task, std::string& reply);
    int perform(const char* operation, int failGroup, std::unique_ptr<VdcSdkTask> task);
    bool handsOver() const;
    void firstLine(int group, const char* operation, const std::string& text);

    VdcControllerCallback* callbacks = nullptr;
    std::unique_ptr<Thread> thread;
    bool initDone = false;
    std::atomic<bool> running{false};
    std::string errorText;
    std::atomic<void*> userData{nullptr};
    VdcInitParams* params = nullptr;

    // How the engine thread's run ended: it reported the start, it failed before that (the
    // operations then run directly again), or it has shut the engine down (they answer 0).
    std::atomic<bool> startReported{false};
    std::atomic<bool> engineFailed{false};
    std::atomic<bool> engineDone{false};
};
