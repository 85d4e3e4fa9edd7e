#pragma once

// Internal to the SIP stack layer: how wire text becomes a SipMessage.

#include <memory>
#include <string_view>

namespace sipstack {

class SipMessage;

class SipMessageReader {
public:
    // SipMessage::make.
    static std::unique_ptr<SipMessage> make(std::string_view text, bool fromWire);

private:
    // The message as oSIP reads it, without the read-back check.
    static std::unique_ptr<SipMessage> read(std::string_view text, bool fromWire);
    static bool readsBackAsPrinted(std::string_view text, const SipMessage& message);
};

} // namespace sipstack
