#pragma once

#include "tunnel/ResponseHandler.h"
#include "util/NextPass.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

// The failure notices of requests that could not be sent, or whose registration closed before
// their answer came, told from the reactor's next pass and never inside the call that failed. Kept by the tunnel manager rather than by the registration,
// so a registration closed before the pass still has its handlers told; a handler that has gone
// by then is skipped. Engine thread only.
class TunnelRequestFailedCb {
public:
    static const char* const CLASSNAME;

    TunnelRequestFailedCb();
    TunnelRequestFailedCb(const TunnelRequestFailedCb&) = delete;
    TunnelRequestFailedCb& operator=(const TunnelRequestFailedCb&) = delete;

    // Nothing for a null handler.
    void notifyLater(ResponseHandler* handler, std::string error);
    // Runs `work` once every notice queued so far, and every one its handlers queue in turn, has
    // been told: a registration that closed with requests pending is freed only then, since a
    // handler told of the close may still call it (a media session releasing its leg, say).
    // What still waits when this goes is run untold.
    void afterNotices(std::function<void()> work);
    ~TunnelRequestFailedCb();

    // Calls the failure callback of the handler's kind; false when the handler has no kind.
    static bool tellFailure(ResponseHandler* handler, const std::string& error);

private:
    void notify();
    void runAfterwards();

    std::vector<std::pair<ResponseHandler::Handle, std::string>> notices_;
    std::vector<std::function<void()>> afterwards_;
    NextPass notify_;
};
