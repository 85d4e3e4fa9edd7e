#pragma once

#include <memory>

// The network-layer connector (TcpConnector or SslConnector) of a connect in progress. It is ours
// until it reports: after onConnect it deletes itself once that call returns; after
// onConnectFailed, or an open that failed at once, we delete it (inside the report is allowed).
template <class Connector>
class PendingConnector {
public:
    // Stops whatever was pending first.
    Connector& make(std::unique_ptr<Connector> connector)
    {
        stop();
        connector_ = std::move(connector);
        return *connector_;
    }
    // Stops a pending connect: nothing is reported afterwards.
    void stop()
    {
        if (!connector_)
            return;
        connector_->setListener(nullptr);
        connector_->close();
        connector_.reset();
    }
    // From onConnect: the local port of the new connection; the connector is let go.
    int connected()
    {
        const int localPort = connector_->getLocalPort();
        (void)connector_.release();
        return localPort;
    }
    // From onConnectFailed, or after an open that failed at once.
    void failed() { connector_.reset(); }
    const void* address() const { return connector_.get(); }

private:
    std::unique_ptr<Connector> connector_;
};
