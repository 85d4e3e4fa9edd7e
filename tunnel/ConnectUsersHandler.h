/*
 * Marks a response handler as one for connect-users requests and adds the success and failure
 * callbacks that implementers must supply.
 */
#pragma once

#include "tunnel/ResponseHandler.h"

#include <string>

class ConnectUsersHandler : public ResponseHandler {
public:
    bool isConnectUsersRequest() const override { return true; }
    virtual void connectUsersFailed(std::string error) = 0;
    virtual void connectUsersOk(std::string remotePrivateAddress, int remotePrivatePort, bool forceRelay) = 0;
};
