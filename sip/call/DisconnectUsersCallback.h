#pragma once

#include "tunnel/DisconnectUsersHandler.h"

#include <string>

class DeferredDelete;

// The answer to a tunnelled call's disconnect-users request. It knows no call, which may be gone
// by then. The proxy's deferred deletes hold it, and it gives itself back with the answer; a stop
// that comes first deletes it, and an answer after that is dropped.
class DisconnectUsersCallback : public DisconnectUsersHandler {
public:
    static const char* const CLASSNAME;

    explicit DisconnectUsersCallback(DeferredDelete& holder) : holder(holder) {}

    void disconnectUsersOk() override;
    void disconnectUsersFailed(std::string error) override;

private:
    DeferredDelete& holder;
};
