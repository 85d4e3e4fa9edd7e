/*
 * Carries the outcome of an unregResListener request back to its requester, success and failure as
 * separate calls.
 */
#pragma once

#include "tunnel/ResponseHandler.h"

#include <string>

class UnregResListenerHandler : public ResponseHandler {
public:
    bool isUnregResListenerRequest() const override { return true; }
    virtual void unregResListenerFailed(std::string error) = 0;
    virtual void unregResListenerOk() = 0;
};
