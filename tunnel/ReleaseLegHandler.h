/*
 * Answer side of giving a leg back: either success or an error text arrives.
 */
#pragma once

#include "tunnel/ResponseHandler.h"

#include <string>

class ReleaseLegHandler : public ResponseHandler {
public:
    bool isReleaseLegRequest() const override { return true; }
    virtual void releaseLegFailed(std::string error) = 0;
    virtual void releaseLegOk() = 0;
};
