/*
 * Runs a periodic timer that checks, on each tick, whether an answer came in since the last one.
 * If so, the flag is cleared and the next request goes out through the listener; if not, the
 * listener is told instead and nothing is sent. start() must come first, since only the timer it
 * makes drives the ticks.
 */
#include "tunnel/KeepAliveHandlerImpl.h"

#include "tunnel/KeepAliveListener.h"
#include "tunnel/MsgType.h"
#include "tunnel/TunnelMsgUtil.h"
#include "util/NumberFormat.h"
#include "util/Timer.h"
#include "util/TraceFunctor.h"

const char* const KeepAliveHandlerImpl::CLASSNAME = "KeepAliveHandlerImpl";

KeepAliveHandlerImpl::KeepAliveHandlerImpl(KeepAliveListener* listener, int intervalMs, std::string payload)
    : listener_(listener),
      intervalMs_(intervalMs),
      payload_(std::move(payload))
{
    VDC_TRACE(TGroup::ALIVE, TLevel::INFO, "ctor", "Interval = " + n2s(intervalMs_));
}

KeepAliveHandlerImpl::~KeepAliveHandlerImpl()
{
    stop();
    VDC_TRACE(TGroup::ALIVE, TLevel::INFO, "dtor", "Deleting");
}

void KeepAliveHandlerImpl::start()
{
    VDC_TRACE(TGroup::ALIVE, TLevel::INFO, "start", "Start timer, send keep-alive");
    // The timer takes seconds; dividing by 1000.0 keeps the fraction, so 2500 ms becomes 2.5 and
    // not 2.
    timer_ = std::make_unique<Timer>(this, intervalMs_ / 1000.0, Timer::PERIODIC);
    sendKeepAlive();
}

void KeepAliveHandlerImpl::stop()
{
    // The timer exists only between start() and stop(), so this covers a handler never started and
    // the destructor's call after an earlier stop().
    if (!timer_)
        return;
    VDC_TRACE(TGroup::ALIVE, TLevel::INFO, "stop", "Stop and delete timer");
    timer_.reset();
}

void KeepAliveHandlerImpl::receive(std::string payload)
{
    VDC_TRACE(TGroup::ALIVE, TLevel::INFO, "receive", "Keep-alive response received, payload = " + payload);
    keepAliveIsReceived_ = true;
}

void KeepAliveHandlerImpl::onTimeout(const void*)
{
    VDC_TRACE(TGroup::ALIVE, TLevel::INFO, "onTimeout",
              std::string("Keep-alive timer expired, keepAliveIsReceived = ") +
                  (keepAliveIsReceived_ ? "true" : "false"));
    if (keepAliveIsReceived_) {
        // Cleared before sending, so that only an answer arriving from here on counts for the new
        // interval.
        keepAliveIsReceived_ = false;
        sendKeepAlive();
    } else {
        // The listener may stop or delete us here; nothing follows the call.
        listener_->keepAliveMissing();
    }
}

void KeepAliveHandlerImpl::sendKeepAlive()
{
    const int msgNo = TunnelMsgUtil::getNextMsgNo();
    VDC_TRACE(
        TGroup::ALIVE, TLevel::INFO, "sendKeepAlive",
        TunnelMsgUtil::toLog(MsgType::KEEP_ALIVE_REQUEST, true, msgNo, true, "", "", "\n\t Payload = " + payload_));
    // An unsent request simply finds no answer on the next tick.
    listener_->send(MsgType::KEEP_ALIVE_REQUEST, msgNo, payload_);
    VDC_TRACE(TGroup::ALIVE, TLevel::INFO, "sendKeepAlive", "Keep-alive request is sent to zrv");
}
