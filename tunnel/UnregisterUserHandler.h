/*
 * Carries the outcome of an unregistration request back to its requester, with an error text on
 * failure.
 */
#pragma once

#include "tunnel/ResponseHandler.h"

#include <string>

class UnregisterUserHandler : public ResponseHandler {
public:
    bool isUnregistrationRequest() const override { return true; }
    virtual void unregisterUserFailed(std::string error) = 0;
    virtual void unregisterUserOk() = 0;
};
