/*
 * Makes the keep-alive handler and hands it out by its interface, so callers never see the
 * implementing class.
 */
#include "tunnel/KeepAlive.h"

#include "tunnel/KeepAliveHandlerImpl.h"

std::unique_ptr<KeepAliveHandler> KeepAlive::create(KeepAliveListener* listener, int intervalMs, std::string payload)
{
    return std::make_unique<KeepAliveHandlerImpl>(listener, intervalMs, std::move(payload));
}
