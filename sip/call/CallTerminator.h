#pragma once

#include "util/NextPass.h"

#include <memory>

class Call;

// Deletes an ended call on the reactor's next pass, once the handler that ended it has returned:
// a call must not be deleted inside its own handlers. It deletes itself with the call.
class CallTerminator {
public:
    // Takes the call over and schedules its deletion.
    static void start(Call* call);

    CallTerminator(const CallTerminator&) = delete;
    CallTerminator& operator=(const CallTerminator&) = delete;

private:
    explicit CallTerminator(Call* call);
    ~CallTerminator();

    std::unique_ptr<Call> call;
    NextPass pass;
};
