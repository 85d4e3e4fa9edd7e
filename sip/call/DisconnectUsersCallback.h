#pragma once

#include "tunnel/DisconnectUsersHandler.h"

#include <string>

// The answer to a tunnelled call's disconnect-users request. It knows no call, which may be gone
// by then, and deletes itself with the answer.
class DisconnectUsersCallback : public DisconnectUsersHandler {
public:
    static const char* const CLASSNAME;

    void disconnectUsersOk() override;
    void disconnectUsersFailed(std::string error) override;
};
