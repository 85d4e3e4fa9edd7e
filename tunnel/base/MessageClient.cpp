#include "tunnel/base/MessageClient.h"

#include "tunnel/base/SimpleParser.h"
#include "tunnel/base/TcpParserFactory.h"
#include "util/NumberFormat.h"
#include "util/TraceFunctor.h"

namespace {
const char* const CLASSNAME = "TunnelClient.MessageClient";
} // namespace

MessageClient::MessageClient(TunnelConnection* connection) : ClientBase(nullptr, connection, "control", true)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "MessageClient", name_, "Creating client");
    attachParser(TcpParserFactory::createSimpleParser(), this);
}

MessageClient::~MessageClient()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "~MessageClient", name_, "Deleting");
}

void MessageClient::begin()
{
    connection_->start();
}

bool MessageClient::sendToConn(const char* data, int length, bool lengthBytesSet)
{
    if (lengthBytesSet)
        return writeToConnection(data, length);
    if (length < 0 || length > SimpleParser::MAX_PAYLOAD) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "sendToConn", name_,
                  "ERROR: Cannot frame a message of " + n2s(length) + " bytes");
        unframableReport_.schedule();
        return false;
    }
    return frameOutgoing(data, length);
}

void MessageClient::receiveFromConn(char* data, int length)
{
    parseIncoming(data, length);
}

void MessageClient::receive(char* frame, int length)
{
    if (listener_ != nullptr)
        listener_->receiveFromConn(frame, length);
}
