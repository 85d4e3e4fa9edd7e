#pragma once

#include "net/TcpConnectListener.h"

class AppsharingConnection;

// The outgoing connect of a peer-requested application-sharing connection, reported to it. Owned
// by the connection it serves.
class AppsharingTcpConnectAdapter : public TcpConnectListener {
public:
    static const char* const CLASSNAME;

    explicit AppsharingTcpConnectAdapter(AppsharingConnection* connection) : connection_(connection) {}

    void onConnect(TcpConnection* connection) override;
    void onConnectFailed(TcpConnector* connector) override;

private:
    AppsharingConnection* connection_;
};
