/*
 * Greets the media engine with a four-byte hello and then passes incoming frames up to the
 * listener. begin writes the hello and keeps the outcome in helloSent_; reportHello runs on a
 * later pass and turns it into connectedToMediaEngine or a loss. Incoming bytes go from
 * receiveFromConn into the parser, which hands finished frames to receive.
 */
#include "tunnel/base/MediaClient.h"

#include "sdk/core/ConnectError.h"
#include "tunnel/base/ConnectionControl.h"
#include "tunnel/base/TcpParserFactory.h"
#include "util/NumberFormat.h"
#include "util/StringUtil.h"
#include "util/TraceFunctor.h"

namespace {
const char* const CLASSNAME = "TunnelClient.MediaClient";
const int MAX_HELLO_VALUE = 0xFFFF;

bool fitsHello(int value)
{
    return value >= 0 && value <= MAX_HELLO_VALUE;
}

void putBigEndian16(char* out, int value)
{
    out[0] = static_cast<char>((value >> 8) & 0xFF);
    out[1] = static_cast<char>(value & 0xFF);
}
} // namespace

MediaClient::MediaClient(std::string name, ConnectionControl* control, TunnelConnection* connection, int legId,
                         int challenge)
    : ClientBase(control, connection, std::move(name), false),
      legId_(legId),
      challenge_(challenge)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "MediaClient", name_, "Creating client");
    attachParser(TcpParserFactory::createSimpleParser(), this);
    parser_->setForwardLengthBytes(true);
}

MediaClient::~MediaClient()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "~MediaClient", name_, "Deleting");
}

void MediaClient::begin()
{
    helloSent_ = sendHello();
    helloReport_.schedule();
}

bool MediaClient::sendHello()
{
    // Each value has two bytes in the hello: 65536 would go out as 0 and name another leg.
    // Returning false here leads to the same loss report as a refused write.
    if (!fitsHello(legId_) || !fitsHello(challenge_)) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "sendHello", name_,
                  "ERROR: Leg id or challenge out of range, leg id = " + n2s(legId_) +
                      ", challenge = " + n2s(challenge_));
        return false;
    }
    char hello[HELLO_LENGTH];
    putBigEndian16(hello, legId_);
    // High bytes go first, leg id before challenge: leg id 1 and challenge 515 (0x0203) give the
    // bytes 0, 1, 2, 3.
    putBigEndian16(hello + 2, challenge_);
    const std::string bytes(hello, HELLO_LENGTH);
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "sendHello", name_,
              "Sending to ME: " + StringUtil::toPrintString(bytes) + "\n\n" + hexDump(bytes) + "\n");
    return writeToConnection(hello, HELLO_LENGTH);
}

void MediaClient::reportHello()
{
    if (helloSent_) {
        control_->connectedToMediaEngine();
        return;
    }
    stop();
    connIsDown(ConnectError::TCP_LOST);
}

bool MediaClient::sendToConn(const char* data, int length, bool lengthBytesSet)
{
    return ClientBase::sendToConn(data, length, lengthBytesSet);
}

void MediaClient::receiveFromConn(char* data, int length)
{
    parseIncoming(data, length);
}

void MediaClient::receive(char* frame, int length)
{
    // A frame that arrives while no listener is set is dropped.
    if (listener_ != nullptr)
        listener_->receiveFromConn(frame, length);
}

void MediaClient::connIsDown(ConnectError* error)
{
    // A hello outcome still pending would be a second report.
    helloReport_.cancel();
    ClientBase::connIsDown(error);
}
