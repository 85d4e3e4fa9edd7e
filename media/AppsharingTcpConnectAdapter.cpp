/*
 * Passes the outcome of a connect to the AppsharingConnection given at construction: success hands
 * over the new TcpConnection, failure carries no detail.
 */
#include "media/AppsharingTcpConnectAdapter.h"

#include "media/AppsharingConnection.h"
#include "net/NetUtil.h"
#include "net/TcpConnection.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

const char* const AppsharingTcpConnectAdapter::CLASSNAME = "AppsharingTcpConnectAdapter";

void AppsharingTcpConnectAdapter::onConnect(TcpConnection* connection)
{
    const std::string& name = connection_->getConnectionName();
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "onConnect", name,
              "Connection " + name + " connected to " + NetUtil::dumpAdr(connection->getRemoteAddr()));
    // Stays the last statement, as in onConnectFailed(): the connection owns this adapter, so
    // nothing here, nor the name borrowed from it, is used afterwards.
    connection_->connected(connection);
}

void AppsharingTcpConnectAdapter::onConnectFailed(TcpConnector*)
{
    const std::string& name = connection_->getConnectionName();
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "onConnectFailed", name, "Connect failed for " + name + ".");
    connection_->connectFailed();
}
