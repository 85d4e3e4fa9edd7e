#pragma once

#include "util/NextPass.h"

class MediaSession;
class Reactor;

// Deletes a finished session on a later reactor pass, never inside the callback that finished
// it. The session owns its terminator: a session deleted otherwise withdraws it with itself.
class Terminator {
public:
    static const char* const CLASSNAME;

    // Null reactor: the process default.
    explicit Terminator(MediaSession* session, Reactor* reactor = nullptr);
    Terminator(const Terminator&) = delete;
    Terminator& operator=(const Terminator&) = delete;

    // A second call before the pass does nothing more.
    void arm() { pass_.schedule(); }
    bool armed() const { return pass_.pending(); }

private:
    void terminate();

    MediaSession* session_;
    NextPass pass_;
};
