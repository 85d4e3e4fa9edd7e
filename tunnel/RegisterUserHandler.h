/*
 * Callback interface for a user's registration request, told apart from other handlers by
 * isRegistrationRequest().
 */
#pragma once

#include "tunnel/ResponseHandler.h"

#include <string>

class RegisterUserHandler : public ResponseHandler {
public:
    bool isRegistrationRequest() const override { return true; }
    virtual void registerUserFailed(std::string error) = 0;
    virtual void registerUserOk() = 0;
};
