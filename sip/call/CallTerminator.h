#pragma once

class Call;
class DeferredDelete;

// Deletes an ended call on the reactor's next pass, once the handler that ended it has returned:
// a call must not be deleted inside its own handlers.
class CallTerminator {
public:
    CallTerminator() = delete;

    // The proxy's deferred deletes take the call over.
    static void start(Call* call, DeferredDelete& deletes);
};
