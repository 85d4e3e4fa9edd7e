#pragma once

#include "tunnel/ResponseHandler.h"

#include <string>

class RegResListenerHandler : public ResponseHandler {
public:
    bool isRegResListenerRequest() const override { return true; }
    virtual void regResListenerFailed(std::string error) = 0;
    virtual void regResListenerOk() = 0;
    // The other side reserved a leg of the call this listener was registered for.
    virtual void legIsReserved(std::string remoteUser, std::string mediaName) = 0;
};
