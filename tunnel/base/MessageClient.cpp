/*
 * Carries control messages over a connection and holds outgoing frames back while that connection
 * is congested. Outgoing data is framed first unless it already has its length bytes; writeOrKeep
 * then writes it or appends it to backlog_. The connection drives the switch between the two
 * through connIsCongested and connIsReady, which share congested_ with the send path.
 */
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
        return writeOrKeep(data, length);
    if (length < 0 || length > SimpleParser::MAX_PAYLOAD) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "sendToConn", name_,
                  "ERROR: Cannot frame a message of " + n2s(length) + " bytes");
        unframableReport_.schedule();
        return false;
    }
    return frameOutgoing(data, length);
}

bool MessageClient::writeOrKeep(const char* data, int length)
{
    if (!congested_) {
        if (writeToConnection(data, length))
            return true;
        // A refusal with congestion reported means the connection kept the bytes to write later.
        return congested_;
    }
    // The limit itself still fits: with 262000 bytes kept, a frame of 144 is taken and one of 145
    // refused. A smaller frame offered after a refused one can still be kept.
    if (backlog_.size() + static_cast<size_t>(length) > MAX_BACKLOG) {
        if (refused_++ == 0)
            VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "sendToConn", name_,
                      "ERROR: Congested connection holds " + n2s(backlog_.size()) + " bytes, cannot keep " +
                          n2s(length) + " more: refusing what does not fit until it drains");
        return false;
    }
    backlog_.append(data, static_cast<size_t>(length));
    return true;
}

void MessageClient::connIsCongested()
{
    congested_ = true;
    ClientBase::connIsCongested();
}

void MessageClient::connIsReady()
{
    // Cleared before the backlog is written, because that write may congest the connection again
    // and set the flag anew; clearing it afterwards would lose that report.
    congested_ = false;
    if (refused_ > 0)
        VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "connIsReady", name_,
                  "Congestion over, " + n2s(refused_) + " frames were refused meanwhile");
    refused_ = 0;
    std::string kept;
    // Emptied before the write, so that frames kept during a new congestion start a fresh backlog
    // and the old bytes are not written twice.
    kept.swap(backlog_);
    // A new congestion while writing keeps the rest below and reports again.
    if (!kept.empty() && !writeToConnection(kept.data(), static_cast<int>(kept.size())))
        return;
    // The listener hears of readiness only after the kept bytes were taken, so what it sends in
    // answer follows them in the stream.
    ClientBase::connIsReady();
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
