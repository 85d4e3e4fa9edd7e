#pragma once

class ConnectError;
class TunnelParam;

// What the connect iterator drives: the tunnel handler of a control tunnel. Both calls may end
// with the owner deleting the iterator (its own owner may delete it inside a report), so the
// iterator makes each of them as the last thing it does.
class ConnectIteratorOwner {
public:
    virtual ~ConnectIteratorOwner() = default;
    // One attempt with the entry; the owner takes its own reference.
    virtual void goConnect(TunnelParam* param) = 0;
    // No attempt can be made: the record becomes the owner's current one and the error is
    // handled as a failed attempt's.
    virtual void connIsDown(TunnelParam* param, ConnectError* error) = 0;
};
