#pragma once

#include "util/NextPass.h"

#include <functional>

class SslConnection;

// Starts the client handshake of a TLS connection whose listener may delete its owner when the
// handshake ends. A step of the handshake may end it, or fail, inside the call that starts it;
// such an end is held back and reported from the next pass, once that call has returned. A
// start the network layer refuses without a loss report of its own ends as a loss too.
//
//   void onHandshakeReady(SslConnection*) override { if (!handshake_.holdsDone()) reportUp(); }
class HandshakeStart {
public:
    // `done` and `lost` report the end; either may delete the owner.
    HandshakeStart(std::function<void()> done, std::function<void()> lost, const char* name);
    HandshakeStart(const HandshakeStart&) = delete;
    HandshakeStart& operator=(const HandshakeStart&) = delete;

    // Resumes reading and starts the handshake.
    void run(SslConnection& connection);
    // From the connection's handshake and loss callbacks: true when the end is held for the
    // next pass (the caller reports nothing now), false when the caller reports it itself.
    bool holdsDone() { return hold(Outcome::DONE); }
    bool holdsLoss() { return hold(Outcome::LOST); }
    // A held end is dropped.
    void cancel();

private:
    enum class Outcome { NONE, DONE, LOST };

    bool hold(Outcome outcome);
    void reportHeld();

    std::function<void()> done_;
    std::function<void()> lost_;
    bool starting_ = false;
    Outcome held_ = Outcome::NONE;
    NextPass heldReport_;
};
