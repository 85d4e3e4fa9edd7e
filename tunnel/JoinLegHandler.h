/*
 * Fixes a response handler's request kind as join-leg and splits the answer into success or
 * failure with a text.
 */
#pragma once

#include "tunnel/ResponseHandler.h"

#include <string>

class JoinLegHandler : public ResponseHandler {
public:
    bool isJoinLegRequest() const override { return true; }
    virtual void joinLegFailed(std::string error) = 0;
    virtual void joinLegOk() = 0;
};
