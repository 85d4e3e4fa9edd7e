/*
 * Runs one plain TCP connect attempt. connect resolves the host and opens a TcpConnector held in
 * connector_; the outcome comes back later through onConnect or onConnectFailed, which first
 * settle who owns the connector and then tell the listener. close and the destructor drop the
 * listener before they stop the pending connector, so neither leads to a report.
 */
#include "tunnel/base/MyTcpConnector.h"

#include "net/InetAddr.h"
#include "net/TcpConnection.h"
#include "net/TcpConnector.h"
#include "sdk/core/ConnectError.h"
#include "tunnel/base/MyTcpConnection.h"
#include "tunnel/base/NetConn.h"
#include "tunnel/base/TunnelConnectorListener.h"
#include "util/NumberFormat.h"
#include "util/TraceFunctor.h"

namespace {
const char* const CLASSNAME = "NetConn.MyTcpConnector";
} // namespace

MyTcpConnector::MyTcpConnector(std::string name) : name_(std::move(name))
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "MyTcpConnector", name_, "Creating");
}

MyTcpConnector::~MyTcpConnector()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "~MyTcpConnector", name_,
              "Deleting connector at " + n2s(connector_.address()));
    listener_ = nullptr;
    connector_.stop();
}

bool MyTcpConnector::connect(TunnelConnectorListener* listener, std::string host, int port, int sendBufferSize,
                             bool setTosBit, int maxConnectTime, EncryptionMode encryptionMode)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connect", name_,
              NetConn::connectingText(sendBufferSize, setTosBit, maxConnectTime, encryptionMode));
    // Ends an earlier attempt while its own listener is still set here, so the new listener cannot
    // get the old attempt's report.
    connector_.stop();
    listener_ = listener;
    InetAddr address;
    // The order counts: when resolve refuses the address, no connector is made and failed() below
    // has nothing to delete.
    if (NetConn::resolve(host, port, address) &&
        connector_.make(std::make_unique<TcpConnector>(this, host + ":" + n2s(port), nullptr))
            .open(address, sendBufferSize, setTosBit, maxConnectTime))
        return true;
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connect", name_, "Failed to connect, deleting connector");
    connector_.failed();
    return false;
}

void MyTcpConnector::close()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "close", name_, "Closing connector at " + n2s(connector_.address()));
    listener_ = nullptr;
    connector_.stop();
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "close", name_, "Closing done");
}

void MyTcpConnector::onConnect(TcpConnection* connection)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "onConnect", name_, "Connected");
    // Must come before the hand-over: it reads the port and lets go of the connector, which
    // deletes itself later. If connector_ still held it, deleting this object in connIsUp would
    // delete it too.
    const int localPort = connector_.connected();
    // A name "tunnel" with local port 50123 becomes "tunnel:50123", for later log lines and the
    // connection alike.
    name_ += ":" + n2s(localPort);
    connection->setConnectionId(name_);
    auto up = std::make_unique<MyTcpConnection>(name_, std::unique_ptr<TcpConnection>(connection), localPort);
    listener_->connIsUp(up.release()); // last: the receiver owns it and may delete this connector
}

void MyTcpConnector::onConnectFailed(TcpConnector*)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onConnectFailed", name_, "Connect failed");
    connector_.failed();
    listener_->connIsDown(ConnectError::TCP_CONN_FAILED); // last: the user may delete this connector
}
