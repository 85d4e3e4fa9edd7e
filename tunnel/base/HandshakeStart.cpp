/*
 * Brackets the call that starts the handshake with starting_, so an outcome reported inside it is
 * parked in held_ and delivered through heldReport_, while a later one is left to the caller.
 */
#include "tunnel/base/HandshakeStart.h"

#include "net/SslConnection.h"

HandshakeStart::HandshakeStart(std::function<void()> done, std::function<void()> lost, const char* name)
    : done_(std::move(done)),
      lost_(std::move(lost)),
      heldReport_(
          nullptr, [this] { reportHeld(); }, name)
{
}

void HandshakeStart::run(SslConnection& connection)
{
    connection.start();
    starting_ = true;
    const bool started = connection.startHandshake();
    starting_ = false;
    // An outcome held during the call takes precedence over its false result, so a single end is
    // reported.
    if (!started && held_ == Outcome::NONE)
        held_ = Outcome::LOST; // it would never end otherwise
    if (held_ != Outcome::NONE)
        heldReport_.schedule();
}

bool HandshakeStart::hold(Outcome outcome)
{
    if (!starting_)
        return false;
    held_ = outcome;
    return true;
}

void HandshakeStart::cancel()
{
    held_ = Outcome::NONE;
    heldReport_.cancel();
}

void HandshakeStart::reportHeld()
{
    const Outcome outcome = held_;
    // Cleared first, because no member may be touched once done_() or lost_() has run.
    held_ = Outcome::NONE;
    if (outcome == Outcome::DONE)
        done_(); // may delete the owner, and this with it
    else if (outcome == Outcome::LOST)
        lost_();
}
