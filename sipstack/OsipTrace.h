#pragma once

// Internal to the SIP stack layer.

namespace sipstack {

// oSIP's own trace lines, routed into the stack's log under the subsystem "OSIP".
class OsipTrace {
public:
    // Hands oSIP's trace to the log; before oSIP's first use.
    static void install();
    // Turns oSIP's per-level trace on for the levels the log takes and off for the rest, so that
    // oSIP does not build lines nobody reads. Called whenever the log's level changes.
    static void followLog();

    OsipTrace() = delete;
};

} // namespace sipstack
