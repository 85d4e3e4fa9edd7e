/*
 * Takes a signal in two steps: onSignal() turns the mask into a wake-up event, and onEvent() later
 * handles it on the reactor's thread. Events that carry no signal are passed on to
 * TessaronClient::onEvent.
 */
#include "sdk/base/SignalHandler.h"

#include "sdk/base/TessaronClient.h"
#include "util/TraceFunctor.h"

const char* const SignalHandler::CLASSNAME = "SignalHandler";

SignalHandler::SignalHandler(Reactor* reactor) : AsyncHandler(reactor) {}

void SignalHandler::onSignal(int mask)
{
    // Signal context: the tracer takes locks, so only the wake-up datagram is sent here.
    switch (mask) {
    case 1:
        notify(SIGNAL_SIGPIPE);
        break;
    case 2:
        notify(SIGNAL_SIGINT);
        break;
    default:
        notify(SIGNAL_OTHER);
        break;
    }
}

int SignalHandler::onEvent(unsigned int event)
{
    switch (event) {
    case SIGNAL_SIGPIPE:
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "handle_signal", "SIGPIPE received. Ignoring");
        return 0;
    case SIGNAL_SIGINT:
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "handle_signal", "SIGINT received");
        // Only asks for the stop: stopClient sends a further STOP event, and the loop ends when
        // that one is handled.
        TessaronClient::instance()->stopClient(0);
        return 0;
    case SIGNAL_OTHER:
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "handle_signal", "Unknown signal received");
        return 0;
    default:
        return TessaronClient::instance()->onEvent(event);
    }
}
