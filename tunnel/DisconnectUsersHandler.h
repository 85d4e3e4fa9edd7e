/*
 * Marks a response handler as one for disconnect-users requests and gives it separate success and
 * failure callbacks.
 */
#pragma once

#include "tunnel/ResponseHandler.h"

#include <string>

class DisconnectUsersHandler : public ResponseHandler {
public:
    bool isDisconnectUsersRequest() const override { return true; }
    virtual void disconnectUsersFailed(std::string error) = 0;
    virtual void disconnectUsersOk() = 0;
};
