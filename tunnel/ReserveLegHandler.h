/*
 * Answer side of reserving a leg: success delivers the media engine's host, both ports, and the
 * leg id and challenge.
 */
#pragma once

#include "tunnel/ResponseHandler.h"

#include <string>

class ReserveLegHandler : public ResponseHandler {
public:
    bool isReserveLegRequest() const override { return true; }
    virtual void reserveLegFailed(std::string error) = 0;
    virtual void reserveLegOk(std::string meHostName, std::string meHostAddress, int tcpPort, int udpPort, int legId,
                              int challenge) = 0;
};
