/*
 * Stands in for the engine in GUI tests by filling two tables of function pointers with lambdas
 * that work on one object's memory. Control enters through the entry points: initialize hands out
 * the config table, and start keeps the caller's callbacks and hands out the stack table. Table
 * calls go through answer(), which logs the call and decides whether it succeeds. The lambdas
 * capture nothing and find their object through a static pointer, so an engine must exist whenever
 * a table is used.
 */
#include "FakeEngine.h"

#include <cstring>

namespace guitest {

FakeEngine* FakeEngine::live_ = nullptr;

namespace {

int copyText(const std::string& text, char* buffer, int size)
{
    // The terminating zero needs room too: "9.8.7" has 5 characters, so size 5 gives 0 with the
    // buffer untouched, and size 6 fits.
    if (static_cast<int>(text.size()) >= size)
        return 0;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 1;
}

// Adds no quotation marks. A null pointer becomes the text null, while an empty string stays
// empty, so a test can tell the two apart.
std::string quoted(const char* text)
{
    return text == nullptr ? "null" : std::string(text);
}

FakeEngine& fake()
{
    return FakeEngine::live();
}

} // namespace

FakeEngine::FakeEngine()
{
    live_ = this;
    config_.vdcGetUser = [](char* b, int n) { return fake().answer("getUser") ? copyText(fake().user, b, n) : 0; };
    config_.vdcSetUser = [](const char* u, const char* p) {
        // Logged before the outcome is known, so a refused call still shows in calls while user
        // keeps its old value.
        const int ok = fake().answer("setUser(" + quoted(u) + ", " + quoted(p) + ")");
        if (ok)
            fake().user = u;
        return ok;
    };
    config_.vdcGetProxyServerAddresses = [](char* b, int n) {
        return fake().answer("getServers") ? copyText(fake().servers, b, n) : 0;
    };
    config_.vdcSetProxyServerAddresses = [](const char* s) {
        const int ok = fake().answer("setServers(" + quoted(s) + ")");
        if (ok)
            fake().servers = s;
        return ok;
    };
    config_.vdcGetLocalIPAddress = [](char* b, int n) {
        return fake().answer("getLocalIPAddress") ? copyText(fake().localAddress, b, n) : 0;
    };
    // Only logs the address. localAddress stays as the test set it, so a later get does not return
    // the new one.
    config_.vdcSetLocalIPAddress = [](const char* a) { return fake().answer("setLocalIPAddress(" + quoted(a) + ")"); };
    config_.vdcFindActiveLocalIPAddress = [](char* b, int n) {
        return fake().answer("findActiveLocalIPAddress") ? copyText("192.0.2.7", b, n) : 0;
    };
    config_.vdcGetSipPort = [](int* p) {
        const int ok = fake().answer("getSipPort");
        if (ok)
            *p = fake().sipPort;
        return ok;
    };
    config_.vdcSetSipPort = [](int p) { return fake().answer("setSipPort(" + std::to_string(p) + ")"); };
    config_.vdcGetHttpProxySettings = [](int* a, int* d, char* address, int addressSize, char* pac, int pacSize,
                                         char* account, int accountSize) {
        FakeEngine& e = fake();
        if (!e.answer("getHttpProxySettings"))
            return 0;
        *a = e.autoDetect;
        *d = e.direct;
        // Each copy gives 0 or 1, and & rather than && runs all three even if one does not fit.
        // The result is 1 only when all fit; the two flags are already written by then.
        return copyText(e.proxyAddress, address, addressSize) & copyText(e.pacAddress, pac, pacSize) &
               copyText(e.proxyAccount, account, accountSize);
    };
    config_.vdcSetHttpProxyDirect = [] { return fake().answer("setHttpProxyDirect()"); };
    config_.vdcSetHttpProxyAutoDetect = [] { return fake().answer("setHttpProxyAutoDetect()"); };
    config_.vdcSetHttpProxyAddress = [](const char* a) {
        return fake().answer("setHttpProxyAddress(" + quoted(a) + ")");
    };
    config_.vdcSetHttpProxyPAC = [](const char* a) { return fake().answer("setHttpProxyPAC(" + quoted(a) + ")"); };
    config_.vdcSetHttpProxyCredentials = [](const char* u, const char* p) {
        return fake().answer("setHttpProxyCredentials(" + quoted(u) + ", " + quoted(p) + ")");
    };
    config_.vdcGetAlwaysTunnelMedia = [](int* on) {
        const int ok = fake().answer("getAlwaysTunnelMedia");
        if (ok)
            *on = fake().alwaysTunnelMedia;
        return ok;
    };
    config_.vdcSetAlwaysTunnelMedia = [](int on) {
        return fake().answer("setAlwaysTunnelMedia(" + std::to_string(on) + ")");
    };
    config_.vdcGetSignalingMode = [](VdcSignalingMode* mode) {
        const int ok = fake().answer("getSignalingMode");
        if (ok)
            *mode = static_cast<VdcSignalingMode>(fake().signalingMode);
        return ok;
    };
    config_.vdcSetSignalingMode = [](VdcSignalingMode mode) {
        return fake().answer("setSignalingMode(" + std::to_string(static_cast<int>(mode)) + ")");
    };
    config_.vdcGetVersion = [](char* b, int n) {
        return fake().answer("getVersion") ? copyText(fake().version, b, n) : 0;
    };
    config_.vdcGetIceEnabled = [](int* on) {
        const int ok = fake().answer("getIceEnabled");
        if (ok)
            *on = fake().iceEnabled;
        return ok;
    };
    config_.vdcSetIceEnabled = [](int on) { return fake().answer("setIceEnabled(" + std::to_string(on) + ")"); };
    stack_.vdcGetStatus = [](VdcEventState* state) {
        const int ok = fake().answer("getStatus");
        // A successful poll reports connecting whatever raise() has sent, since raised states are
        // not stored.
        if (ok)
            *state = VDC_STATE_CONNECTING;
        return ok;
    };
    stack_.vdcStop = [] { return fake().answer("stop()"); };
    stack_.vdcLock = [] { return fake().answer("lock()"); };
    stack_.vdcUnlock = [] { return fake().answer("unlock()"); };
}

FakeEngine::~FakeEngine()
{
    // Whatever calls through the tables must be gone by now. The Window struct in the tests
    // declares its engine before its window, so the window is destroyed first and its stop call
    // still finds the engine.
    live_ = nullptr;
}

FakeEngine& FakeEngine::live()
{
    return *live_;
}

int FakeEngine::answer(const std::string& call)
{
    calls.push_back(call);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "setUser" refuses "setUser(bob, x)", and "getS" would refuse getServers, getSipPort,
    // getSignalingMode and getStatus alike.
    for (const std::string& name : refused)
        if (call.rfind(name, 0) == 0)
            return 0;
    return 1;
}

std::vector<std::string> FakeEngine::callsOf(const std::string& prefix) const
{
    std::vector<std::string> found;
    for (const std::string& call : calls)
        if (call.rfind(prefix, 0) == 0)
            found.push_back(call);
    return found;
}

// Runs the callback directly, before returning, with the userData given at start. The numbers are
// cast without a range check.
bool FakeEngine::raise(int state, int subState, const char* text) const
{
    if (callbacks.vdcOnEvent == nullptr)
        return false;
    callbacks.vdcOnEvent(userData, static_cast<VdcEventState>(state), static_cast<VdcEventSubState>(subState), text);
    return true;
}

VdcEntryPoints FakeEngine::entryPoints() const
{
    VdcEntryPoints entry{};
    entry.initialize = [](int major, int minor, VdcInitParams* params) -> VdcConfigTable* {
        FakeEngine& e = fake();
        // Logged directly rather than through answer(), so refused has no effect on initialize or
        // start; initFails and startFails decide those.
        e.calls.push_back("initialize(" + std::to_string(major) + ", " + std::to_string(minor) + ")");
        e.configDir = quoted(params->configDir);
        e.logDir = quoted(params->logDir);
        e.logMode = params->logMode;
        return e.initFails ? nullptr : &e.config_;
    };
    entry.start = [](VdcCallbacks* callbacks, void* userData, char* error, int size) -> VdcStackTable* {
        FakeEngine& e = fake();
        e.calls.push_back("start");
        // Leaves before the callbacks are stored, so after a failed first start raise() still
        // returns false.
        if (e.startFails) {
            copyText("Failed to start Vdc", error, size);
            return nullptr;
        }
        // The table is copied, so the caller's struct may go away after start, but what userData
        // points to must last as long as events are raised.
        e.callbacks = *callbacks;
        e.userData = userData;
        return &e.stack_;
    };
    return entry;
}

} // namespace guitest
