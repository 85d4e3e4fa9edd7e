/*
 * Finds the server's address, starts one connect attempt and then holds the open connection for a
 * getter. The attempt's outcome goes to the getter, which hands it back through connected() or
 * connectFailed(). A start that fails takes another way: refuse() keeps the reason, and
 * startFailureReport_ passes it to startFailed_ on a later pass.
 */
#include "proxy/HttpGetterConnection.h"

#include "net/InetAddr.h"
#include "net/NetUtil.h"
#include "net/TcpConnection.h"
#include "net/TcpConnector.h"
#include "proxy/HttpGetter.h"
#include "proxy/HttpUrl.h"

#include <vector>

namespace {
const int MAX_PORT = 65535;
} // namespace

HttpGetterConnection::HttpGetterConnection(TcpConnectListener* connectListener,
                                           std::function<void(const std::string&)> startFailed)
    : connectListener_(connectListener),
      startFailed_(std::move(startFailed)),
      startFailureReport_(
          nullptr, [this] { startFailed_(startFailure_); }, "getter start failure")
{
}

// Defaulted here and not in the header, where TcpConnector and TcpConnection are incomplete types
// that a unique_ptr could not delete.
HttpGetterConnection::~HttpGetterConnection() = default;

bool HttpGetterConnection::open(const HttpUrl& url, const std::string& openRefused)
{
    const std::string& host = url.getHost();
    // Checked before the casts to unsigned short below, where 65536 would wrap to 0.
    if (url.getPort() <= 0 || url.getPort() > MAX_PORT)
        return refuse("Invalid port " + std::to_string(url.getPort()) + " for " + host);
    InetAddr address;
    if (NetUtil::isNumericIpAddress(host.c_str())) {
        address = InetAddr(static_cast<unsigned short>(url.getPort()), host.c_str());
    } else {
        // An unresolved name must not become 0.0.0.0, which reaches this machine.
        const std::vector<std::string> found = NetUtil::getIpAddressList(host.c_str(), nullptr);
        if (found.empty())
            return refuse("Could not resolve " + host);
        address = InetAddr(static_cast<unsigned short>(url.getPort()), found.front().c_str());
    }
    connector_ = std::make_unique<TcpConnector>(connectListener_, "HttpGetter");
    if (!connector_->open(address, -1, false, HttpGetter::CONNECT_TIMEOUT_SECONDS)) {
        connector_.reset();
        return refuse(openRefused);
    }
    return true;
}

// Answers false so that open() can return it directly. The reason is kept in a member because the
// report runs after this call is over.
bool HttpGetterConnection::refuse(const std::string& reason)
{
    startFailure_ = reason;
    startFailureReport_.schedule();
    return false;
}

void HttpGetterConnection::connected(TcpConnection* connection, TcpConnectionListener* listener,
                                     const std::string& request)
{
    // The connector deletes itself once this call is over.
    (void)connector_.release();
    connection_.reset(connection);
    // The listener is set before start(), so that no event of the started connection finds it
    // without one.
    connection->setListener(listener);
    connection->start();
    // A refused send is followed by onResumed or onConnectionLost: nothing to do here. A loss
    // reported inside it may have closed the connection already.
    connection->send(request.data(), static_cast<int>(request.size()));
}

void HttpGetterConnection::connectFailed()
{
    connector_.reset();
}

void HttpGetterConnection::close()
{
    // A report still waiting must not reach a getter that has ended.
    startFailureReport_.cancel();
    connector_.reset();
    connection_.reset();
}
