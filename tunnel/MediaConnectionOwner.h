#pragma once

class ConnectError;
class MediaConnection;

// The media tunnel as its connections see it: every state change of the connection in slot
// `index`. connIsDown is the connection's last report and comes from the reactor's own pass, so
// the owner may close and delete the connection inside it; inside the others it must not.
class MediaConnectionOwner {
public:
    virtual ~MediaConnectionOwner() = default;
    virtual void connIsUp(MediaConnection* connection, int index) = 0;
    virtual void connIsDown(MediaConnection* connection, int index, ConnectError* error) = 0;
    virtual void connIsCongested(MediaConnection* connection, int index) = 0;
    virtual void connIsReady(MediaConnection* connection, int index) = 0;
};
