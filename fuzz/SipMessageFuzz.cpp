// libFuzzer target: any bytes as a SIP message. Nothing may crash, leak or trip a sanitizer;
// a message we read must print as text that reads back to the same print.

#include "sipstack/BaseException.h"
#include "sipstack/Helper.h"
#include "sipstack/SipMessage.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace sipstack;

namespace {

// Calls the accessors and drops their results; only a crash, a sanitizer report or an escaping
// exception counts. The calls outside a try block must not throw on any message that make()
// accepted, since an uncaught exception ends the run.
void readEverything(const SipMessage& message)
{
    (void)message.brief();
    (void)message.getTransactionId();
    (void)message.method();
    (void)message.contentType();
    (void)message.contentLength();
    if (const SdpContents* sdp = message.getSdp()) {
        (void)sdp->encode();
    }
    for (TokenHeader header : {TokenHeader::Allow, TokenHeader::ProxyRequire, TokenHeader::Require,
                               TokenHeader::Supported, TokenHeader::Unsupported}) {
        (void)message.tokens(header);
    }
    for (const Via& via : message.vias()) {
        (void)via.toString();
        // One try per Via, so a port that throws ends only this entry and the loop still reaches
        // the next.
        try {
            (void)via.sentPort();
        } catch (const BaseException&) {
        }
    }
    for (const NameAddr& contact : message.contacts()) {
        (void)contact.uri().getAor();
        try {
            (void)contact.expires();
        } catch (const BaseException&) {
        }
    }
    try {
        (void)message.requestUri().getAorNoPort();
        (void)message.requestUri().port();
    } catch (const BaseException&) {
    }
    // A throw skips the rest of this block: if from() fails, nothing from to() down to paths() is
    // read for that input.
    try {
        (void)message.from().uri().toString();
        (void)message.to().uri().getAor();
        (void)message.callId();
        (void)message.cseqSequence();
        (void)message.maxForwards();
        (void)message.expires();
        (void)message.paths();
    } catch (const BaseException&) {
    }
}

// Builds a 486 response and a CANCEL from a parsed request and encodes both; other messages are
// left alone. A BaseException is an accepted outcome here.
void buildAnswers(const SipMessage& message)
{
    try {
        if (message.isRequest()) {
            (void)Helper::makeResponse(message, 486)->encode();
            (void)Helper::makeCancel(message)->encode();
        }
    } catch (const BaseException&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::unique_ptr<SipMessage> message = SipMessage::make(text);
    if (!message) {
        return 0;
    }
    readEverything(*message);
    buildAnswers(*message);

    const std::string printed = message->encode();
    const std::unique_ptr<SipMessage> again = SipMessage::make(printed);
    // Compares the two prints, not the print with the input, which may be spelled differently. The
    // null test must come first, as again is dereferenced after it.
    if (!again || again->encode() != printed) {
        std::abort();
    }
    // A copy must print the same text as its source.
    const SipMessage copy(*message);
    if (copy.encode() != printed) {
        std::abort();
    }
    return 0;
}
