/*
 * Turns stream bytes into whole frames for a listener, with the framing itself left to a subclass
 * through doReceive(), completeFrame() and deliverFrame(). receive() passes a chunk to
 * doReceive(); collect() stores bytes, cuts out the finished frames and hands them on. Outgoing
 * messages can get their head here on the way to the sender. After fail() or the last close(),
 * stopped() turns true and delivery ends before the next frame.
 */
#include "tunnel/base/TcpParserBase.h"

#include "tunnel/base/TcpParserErrorListener.h"
#include "tunnel/base/TcpParserListener.h"
#include "tunnel/base/TcpParserSender.h"
#include "util/NumberFormat.h"
#include "util/TraceFunctor.h"

#include <algorithm>
#include <vector>

const std::string TcpParserBase::CLASSNAME = "TcpParser.TcpParserBase";

// With the default largestFrame of 0 the limit equals bufferSize, so the buffer never grows.
TcpParserBase::TcpParserBase(int bufferSize, int largestFrame)
    : largestFrame_(std::max(bufferSize, largestFrame)),
      received_(std::make_unique<ByteBuffer>(bufferSize)),
      scratch_(new char[bufferSize + 1])
{
}

TcpParserBase::~TcpParserBase() = default;

void TcpParserBase::setLogId(std::string logId)
{
    logId_ = std::move(logId);
}

void TcpParserBase::setListener(TcpParserListener* listener)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "setListener", logId_, "Set listener");
    listener_ = listener;
    errorListener_ = dynamic_cast<TcpParserErrorListener*>(listener);
}

void TcpParserBase::setSender(TcpParserSender* sender)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "setSender", logId_, "Set sender");
    sender_ = sender;
}

void TcpParserBase::setForwardLengthBytes(bool forward)
{
    forwardLengthBytes_ = forward;
}

void TcpParserBase::receive(char* data, int length)
{
    // Declared first so that a close() inside a delivery deletes the parser only when this call
    // unwinds.
    DeferredRelease::Hold hold(release_);
    if (broken_) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "receive", logId_,
                  "Stream is broken, ignoring " + n2s(length) + " bytes");
        return;
    }
    doReceive(data, length);
}

void TcpParserBase::ref()
{
    ++references_;
}

void TcpParserBase::close()
{
    if (--references_ == 0) {
        release_.release();
    }
}

// A buffer of 100 bytes holding 90 takes 10 of 30 new bytes, delivers what is complete and goes
// round again for the other 20.
void TcpParserBase::collect(const char* data, int length)
{
    while (!stopped()) {
        const int part = std::min(length, received_->free());
        if (part > 0) {
            received_->put(data, part);
            data += part;
            length -= part;
        }
        deliverBufferedFrames();
        if (stopped()) {
            return;
        }
        // Checked before the exit on length 0: a buffer still full after delivery holds no whole
        // frame and could never take the missing bytes.
        if (received_->free() == 0) {
            fail("ERROR: FRAME DOES NOT FIT INTO " + n2s(received_->capacity()) + " BYTES");
            return;
        }
        if (length == 0) {
            return;
        }
    }
}

void TcpParserBase::deliverBufferedFrames()
{
    // stopped() is asked again after each delivery, as the listener may have dropped the last
    // reference meanwhile.
    for (int size = completeFrame(); size > 0 && !stopped(); size = completeFrame()) {
        received_->take(size, scratch_.get());
        if (received_->stored() == 0) {
            received_->clear();
        }
        deliverFrame(scratch_.get(), size);
    }
}

void TcpParserBase::deliver(char* frame, int length)
{
    if (listener_ == nullptr) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "deliver", logId_, "ERROR: HAVE NO LISTENER");
        return;
    }
    listener_->receive(frame, length);
}

void TcpParserBase::fail(const std::string& reason)
{
    if (broken_) {
        return;
    }
    // Read before broken_ is set, because stopped() is true from then on. An owner that has let go
    // gets no report.
    const bool owned = !stopped();
    broken_ = true;
    received_->clear();
    VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "fail", logId_, reason);
    if (owned && errorListener_ != nullptr) {
        errorListener_->framingFailed(reason);
    }
}

// With a capacity of 1000 and a limit of 5000, 800 bytes pass, 3000 enlarge the buffer to 5000 and
// 6000 break the stream.
bool TcpParserBase::fitsBuffer(long long frameSize)
{
    if (frameSize <= received_->capacity()) {
        return true;
    }
    if (frameSize <= largestFrame_) {
        enlarge();
        return true;
    }
    fail("ERROR: FRAME OF " + n2s(frameSize) + " BYTES DOES NOT FIT INTO " + n2s(largestFrame_) + " BYTES");
    return false;
}

void TcpParserBase::enlarge()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "enlarge", logId_,
              "Receive buffer grows from " + n2s(received_->capacity()) + " to " + n2s(largestFrame_) + " bytes");
    auto larger = std::make_unique<ByteBuffer>(largestFrame_);
    std::unique_ptr<char[]> scratch(new char[largestFrame_ + 1]);
    const int stored = received_->stored();
    // Through the new scratch buffer, as the ring may hold its bytes in two pieces; both sizes
    // are known to fit.
    if (stored > 0 && received_->take(stored, scratch.get())) {
        (void)larger->put(scratch.get(), stored);
    }
    received_ = std::move(larger);
    scratch_ = std::move(scratch);
}

bool TcpParserBase::stopped() const
{
    return broken_ || release_.requested();
}

bool TcpParserBase::passToSender(const char* data, int length)
{
    return sender_ != nullptr && sender_->sendToConn(data, length, true);
}

bool TcpParserBase::sendWithHead(const char* head, int headSize, const char* data, int length)
{
    std::vector<char> frame(headSize + length);
    std::copy_n(head, headSize, frame.begin());
    std::copy_n(data, length, frame.begin() + headSize);
    return passToSender(frame.data(), static_cast<int>(frame.size()));
}

// Writes from the last byte backwards: 0x1234 in 2 bytes gives 0x12, 0x34. Bits that do not fit
// into size bytes are dropped.
void TcpParserBase::putBigEndian(unsigned int value, int size, char* out)
{
    for (int i = size - 1; i >= 0; --i) {
        out[i] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
}
