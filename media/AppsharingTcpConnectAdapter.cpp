#include "media/AppsharingTcpConnectAdapter.h"

#include "media/AppsharingConnection.h"

const char* const AppsharingTcpConnectAdapter::CLASSNAME = "AppsharingTcpConnectAdapter";

void AppsharingTcpConnectAdapter::onConnect(TcpConnection* connection)
{
    connection_->connected(connection);
}

void AppsharingTcpConnectAdapter::onConnectFailed(TcpConnector*)
{
    connection_->connectFailed();
}
