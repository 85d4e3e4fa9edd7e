#pragma once

#include "net/DatagramBatch.h"
#include "net/InetAddr.h"
#include "net/QOXDescriptorHandler.h"
#include "net/QOXSocket.h"
#include "util/DeferredRelease.h"
#include "util/NextPass.h"
#include "util/StateMachine.h"

#include <memory>
#include <string>

class UdpBatchListener;
class UdpListener;

// The plain UDP socket behind UdpSocket: registered for reading once open, it drains every
// waiting datagram to its listener when the reactor reports it readable.
class UdpSocketImplementation : public QOXDescriptorHandler {
public:
    enum State { CREATED = 0, OPEN = 1, CLOSED = 2 };
    static const char* stateName(State s);
    static const unsigned long OWN_BUFFER_SIZE = 2000;

    UdpSocketImplementation(Reactor* reactor, UdpListener* listener, int localPort, std::string debugId, char* buffer,
                            unsigned long size, bool ownBuffer);
    ~UdpSocketImplementation() override;

    bool open(bool tos);
    void close();
    // Lets go of the owner: frees now, or after the current dispatch pass.
    void destroy();
    bool isOpen() const { return state_.is(OPEN); }
    State state() const { return state_.get(); }

    void setReceiveBuffer(char* buffer, unsigned long size, bool own);
    void setListener(UdpListener* listener);
    bool send(const char* data, int length);
    bool sendTo(const char* data, int length, const InetAddr& to);
    bool sendTo(const char* data, int length, const char* host, int port);
    // A plain sendto for the wake-up path: no logging, no allocation, safe in a signal handler.
    bool sendQuietly(const char* data, int length, const InetAddr& to);

    void setLocalAddr(const InetAddr& address) { local_ = address; }
    void setRemoteAddrPort(const InetAddr& address);
    void setRemoteAddrPort(const char* host, int port);
    void setDebugId(const std::string& id) { debugId_ = id; }
    const InetAddr& getLocalAddr() const { return local_; }
    const InetAddr& getRemoteAddr() const { return remote_; }

    QOXSocket& descriptor() { return dgram_; }

    bool set_reactor(Reactor* reactor);
    bool stop();
    bool start();

    int handle_input(QOXDescriptor* d) override;
    int handle_excpt(QOXDescriptor* d) override;
    int handle_close(QOXDescriptor* d, unsigned int mask) override;
    int handle_error(QOXDescriptor* d, unsigned int mask) override;

private:
    // Batches of datagrams read for one readiness report.
    static constexpr unsigned int MAX_BATCHES_PER_PASS = 16;

    int drain();
    void deliverNext();
    void deliverBatch();
    void adoptListener(UdpListener* listener);
    void deliverHeld();
    std::unique_ptr<NextPass> makeHeldDelivery(Reactor* reactor);
    void logSendFailure(const char* method, const std::string& text, int err) const;
    bool keepsReading() const { return state_.is(OPEN) && dgram_.rd_set(); }
    void freeOwnBuffer();

    std::string debugId_;
    QOXSocket dgram_;
    UdpListener* listener_;
    // The listener again when it takes whole batches; then nothing is left pending in batch_.
    UdpBatchListener* batchListener_ = nullptr;
    unsigned long batchHeadroom_ = 0;
    StateMachine<State> state_;
    InetAddr local_;
    InetAddr remote_;
    InetAddr sender_;
    char* buffer_ = nullptr;
    unsigned long bufferSize_ = 0;
    bool ownsBuffer_ = false;
    // Datagrams read but not yet delivered when the listener stopped the socket wait here
    // for start(), which hands them over from the next pass.
    DatagramBatch batch_;
    std::unique_ptr<NextPass> heldDelivery_;
    DeferredRelease release_;
};
