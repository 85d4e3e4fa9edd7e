/*
 * Connects the login dialogue to the tunnel connection, standing between a byte parser and an
 * authenticator. Incoming bytes pass from receiveFromConn through the parser to receive and on to
 * the authenticator; its messages pass through send to the parser, and finished frames reach the
 * connection through sendToConn. The authenticator's verdict stops delivery and then goes to the
 * connection control.
 */
#include "tunnel/base/ZrvClient.h"

#include "sdk/core/ConnectError.h"
#include "tunnel/base/AuthenticatorFactory.h"
#include "tunnel/base/ConnectionControl.h"
#include "tunnel/base/TcpParserFactory.h"
#include "tunnel/base/ZrvAuthenticator.h"
#include "util/NumberFormat.h"
#include "util/StringUtil.h"
#include "util/TraceFunctor.h"

namespace {
const char* const CLASSNAME = "TunnelClient.ZrvClient";
// The byte frame's head: the marker and the length.
constexpr size_t FRAME_HEAD = 12;

// A sent byte frame as it may be dumped: the head, then the login message masked.
std::string maskedFrame(const char* data, int length)
{
    const std::string frame(data, static_cast<size_t>(length));
    // A frame no longer than its head holds no message to mask, and substr beyond the end would
    // throw.
    if (frame.size() <= FRAME_HEAD)
        return frame;
    // The head is cut off first because maskedForLog recognises "r1" only at the start of its
    // text. Of a 40-byte frame, 12 bytes stay as they are and 28 go through the masking.
    return frame.substr(0, FRAME_HEAD) + ZrvAuthenticator::maskedForLog(frame.substr(FRAME_HEAD));
}
} // namespace

ZrvClient::ZrvClient(ConnectionControl* control, TunnelConnection* connection)
    : ClientBase(control, connection, "control", true)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "ZrvClient", name_, "Creating client");
    attachParser(TcpParserFactory::createBytesParser(), this);
    // This client is both listener and sender of the authenticator, so verdicts and outgoing
    // messages come back here.
    attachAuthenticator(AuthenticatorFactory::createZrvAuthenticator(), this, this);
}

ZrvClient::~ZrvClient()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "~ZrvClient", name_, "Deleting");
}

void ZrvClient::begin()
{
    // The connection goes first because the authenticator sends its first message from within its
    // own start().
    connection_->start();
    authenticator_->start();
}

void ZrvClient::start()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "start", name_, "Starting");
    begin();
}

bool ZrvClient::send(const char* data, int length)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "send", name_,
              "Send to parser " + StringUtil::toPrintString(
                                      ZrvAuthenticator::maskedForLog(std::string(data, static_cast<size_t>(length)))));
    return frameOutgoing(data, length);
}

bool ZrvClient::sendToConn(const char* data, int length, bool lengthBytesSet)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "sendToConn", name_,
              "Send bytes, isLengthBytesSet = " + StringUtil::toStringBool(lengthBytesSet));
    // Without a length prefix the data still needs framing; with one it is written unchanged, as
    // framing it again would add a second head.
    if (!lengthBytesSet)
        return frameOutgoing(data, length);
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "sendToConn", name_,
              "Sending " + n2s(length) + " bytes to tcp on " + n2s(static_cast<const void*>(connection_)) + "\n\n" +
                  hexDump(maskedFrame(data, length)) + "\n");
    return writeToConnection(data, length);
}

void ZrvClient::receiveFromConn(char* data, int length)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "receiveFromConn", name_,
              "Received " + n2s(length) + " bytes from tcp \n\n" +
                  hexDump(std::string(data, static_cast<size_t>(length))) + "\n");
    parseIncoming(data, length);
}

void ZrvClient::receive(char* frame, int length)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "receive", name_,
              "Receive from parser " + StringUtil::toPrintString(std::string(frame, static_cast<size_t>(length))));
    authenticator_->receive(frame, length);
}

void ZrvClient::authOk(std::string)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "authOk", name_, "Authentication successfully in zrv");
    // Delivery stops before the control hears of the result, so the report is the last step here;
    // authError keeps the same order.
    stopDelivery();
    control_->authOkInZrv();
}

void ZrvClient::authError(ConnectError* error)
{
    // error must not be null, as its text is read for the trace.
    VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "authError", name_, "Authentication failed in zrv, " + error->toString());
    stopDelivery();
    control_->authErrorInZrv(error);
}

void ZrvClient::reconnectTcp()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "reconnectTcp", name_, "Shall never reconnect tcp to zrv, ignoring");
}
