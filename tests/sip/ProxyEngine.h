#pragma once

#include "sdk/core/Event.h"
#include "sdk/core/EventListener.h"
#include "sdk/core/EventManager.h"
#include "support/ConfigEngine.h"
#include "support/LoopbackSocket.h"
#include "support/PortBlock.h"
#include "tunnel/TunnelMgr.h"
#include "tunnel/base/TunnelConfig.h"
#include "util/Reactor.h"

#include <memory>
#include <string>
#include <vector>

namespace siptest {

// The status events the engine raised, in order.
class EventRecorder : public EventListener {
public:
    struct Seen {
        int state;
        int subState;
        std::string text;
    };
    void onEvent(const Event* event) override { seen.push_back({event->state, event->subState, event->info}); }
    std::vector<Seen> seen;
};

// What the proxy reaches of the engine: its settings, the event manager and, when asked for,
// a tunnel manager (which then tries a control tunnel to no server). The proxy binds to
// loopback, and its server is a loopback address that answers nothing.
class ProxyEngine : public testsupport::ConfigEngine {
public:
    explicit ProxyEngine(bool withTunnelMgr = false)
    {
        (void)config.setLocalAddr("127.0.0.1");
        (void)config.setProxyServersSipAddress("127.0.0.1:9");
        (void)config.setLocalSipPort(freePort());
        events.addListener(&recorder);
        if (withTunnelMgr)
            tunnels = std::make_unique<TunnelMgr>();
    }
    ~ProxyEngine()
    {
        if (tunnels) {
            tunnels->stop();
            tunnels.reset();
            TunnelConfig::cleanup();
        }
        events.removeListener(&recorder);
    }
    EventManager* getEventMgr() const override { return &events; }
    TunnelMgr* getTunnelMgr() const override { return tunnels.get(); }

    // A loopback port free for both UDP and TCP, kept from other test programs for the rest of
    // this one's life (see PortBlock).
    static int freePort() { return testsupport::reservedPort(); }

    Reactor reactor;
    mutable EventManager events{&config};
    EventRecorder recorder;
    std::unique_ptr<TunnelMgr> tunnels;
};

} // namespace siptest
