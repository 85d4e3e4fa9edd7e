#pragma once

#include "tunnel/KeepAliveHandler.h"
#include "util/TimeoutListener.h"

#include <memory>
#include <string>

class KeepAliveListener;
class Timer;

// Sends a keep-alive request every interval and reports an interval that ended without any
// answer. Answers are counted, not matched: any answer within the interval satisfies it.
class KeepAliveHandlerImpl : public KeepAliveHandler, public TimeoutListener {
public:
    KeepAliveHandlerImpl(KeepAliveListener* listener, int intervalMs, std::string payload);
    ~KeepAliveHandlerImpl() override;
    KeepAliveHandlerImpl(const KeepAliveHandlerImpl&) = delete;
    KeepAliveHandlerImpl& operator=(const KeepAliveHandlerImpl&) = delete;

    void start() override;
    void stop() override;
    void receive(std::string payload) override;
    void onTimeout(const void* arg) override;

    static const char* const CLASSNAME;

private:
    void sendKeepAlive();

    KeepAliveListener* listener_;
    int intervalMs_;
    std::string payload_;
    std::unique_ptr<Timer> timer_;
    bool keepAliveIsReceived_ = false;
};
