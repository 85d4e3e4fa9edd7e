#pragma once

#include "net/SslConnectionListener.h"
#include "net/TcpConnectionListener.h"
#include "tunnel/MediaFrame.h"
#include "tunnel/base/TunnelConnectionListener.h"
#include "tunnel/base/TunnelConnectorListener.h"
#include "util/NextPass.h"

#include <memory>
#include <string>
#include <vector>

class ConnectError;
class MediaConnectionOwner;
class MediaTunnelListener;
class TunnelConnection;
class TunnelHandler;

// One TCP or TLS connection of a media leg. A tunnel handler opens it with the leg's hello; once
// it is up this object becomes the listener of the transport itself and frames media here, so
// media passes through no layer. Datagram mode hands on whole media-tunnel frames; stream mode
// hands on bytes as they come and keeps every byte in order: bytes offered while the transport
// is congested wait here and go out first when it resumes. A stream ends with a half-close once
// all of it is out, and the far end's close that follows is the down report.
//
// The down report is made from the reactor's next pass, never from inside a callback of the
// transport or the handler, and is the connection's last act: the owner may delete it there. A
// media listener may close the connection inside a delivery (the rest of that input is dropped)
// but must not delete it there. Engine thread only.
class MediaConnection : public TunnelConnectionListener,
                        public TunnelConnectorListener,
                        public TcpConnectionListener,
                        public SslConnectionListener {
public:
    static const char* const CLASSNAME;

    MediaConnection(MediaConnectionOwner* tunnel, int index, std::string name, MediaTunnelListener* listener,
                    std::string host, int port, int legId, int challenge, int bitRate, bool tcpNoDelay,
                    bool guaranteedTransport, bool startWhenUp);
    ~MediaConnection() override;
    MediaConnection(const MediaConnection&) = delete;
    MediaConnection& operator=(const MediaConnection&) = delete;

    // From the handler, or from the layer stack while the transport could not be taken over.
    void connIsDown(ConnectError* error) override;
    void connIsCongested() override;
    void connIsReady() override;
    void receiveFromConn(char* data, int length) override;
    void connIsUp(TunnelConnection* connection) override;

    void onInput(TcpConnection* connection, char* data, int length) override;
    void onResumed(TcpConnection* connection) override;
    void onConnectionLost(TcpConnection* connection) override;
    void onInput(SslConnection* connection, char* data, int length) override;
    void onHandshakeReady(SslConnection* connection) override;
    void onResumed(SslConnection* connection) override;
    void onConnectionLost(SslConnection* connection, std::string reason) override;

    void start();
    void stop();
    // Ends input and reports; the owner deletes the connection afterwards.
    void close();
    // Stream mode: what still waits here or in the transport goes out first, then the sending
    // direction ends (a half-close); input goes on until the far end closes, which is reported as
    // down. Nothing more is taken for sending. Over TLS the output is not ended here: the
    // connection stays until the far end closes it or its owner closes it.
    void endStream();
    void setListener(MediaTunnelListener* listener);
    // Datagram mode: one whole frame; false when it did not go out whole (congested, or not up).
    // Stream mode: any run of bytes; true when they were taken, sent now or waiting in order
    // behind a congested transport; false only when there is no transport to take them.
    bool sendToConn(const char* data, int length, bool lengthBytesSet);
    // Datagram mode: several whole frames in order, over plain TCP in one write. Answers how
    // many frames, from the first, the socket took whole, and marks them sent. A write the socket
    // takes in part congests the connection as a single frame would; the transport still
    // delivers the rest of that write (the rest of the cut frame and the frames behind it,
    // never more than one read's datagrams), so the framing holds. Over TLS, or while
    // congested, each frame goes as sendToConn would send it.
    int sendFrames(MediaFrameRef* frames, int count);
    void receive(char* data, int length);

    bool isUp() const { return up_; }
    bool isCongested() const { return congested_; }
    int index() const { return index_; }
    // The local port of the established connection; 0 while it is not up.
    int getLocalPort() const;

private:
    enum class InputPath { TCP, SSL, HANDLER };
    void noteFirstInput(InputPath path);
    bool deliver(char* data, int length);
    bool sendOnTransport(const char* data, int length);
    int sendOneByOne(MediaFrameRef* frames, int count);
    int writtenOf(int length) const;
    void transportResumed();
    void endOutputIfSent();
    void transportLost(const std::string& text);
    void goDown(ConnectError* error);
    void letGoOfTransport();
    void reportDown();

    const std::string logId_;
    MediaConnectionOwner* tunnel_;
    MediaTunnelListener* listener_;
    const int index_;
    TunnelConnection* connection_ = nullptr;
    std::unique_ptr<TunnelHandler> handler_;
    TcpConnection* tcp_ = nullptr;
    SslConnection* ssl_ = nullptr;
    std::unique_ptr<MediaFrameSplitter> splitter_; // datagram mode only
    std::string waiting_;                          // stream mode: bytes offered while congested
    std::vector<char> gathered_;                   // datagram mode: the frames of one write
    bool firstInput_ = true;
    const bool guaranteedTransport_;
    const bool tcpNoDelay_;
    const bool startWhenUp_;
    bool up_ = false;
    bool congested_ = false;
    bool closed_ = false;
    bool ending_ = false;      // stream mode: endStream() was asked for
    bool outputEnded_ = false; // ... and the half-close is done
    ConnectError* downError_ = nullptr;
    NextPass downReport_{nullptr, [this] { reportDown(); }, "MediaConnection.down"};
};
