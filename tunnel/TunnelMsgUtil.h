#pragma once

#include "tunnel/CharPtr.h"

#include <memory>
#include <string>

class MsgType;

// Encodes control frames, numbers them and writes their log texts. Engine thread only: the
// message-number counter is not locked.
class TunnelMsgUtil {
public:
    // What the 2-byte length can carry besides type code, message number and status.
    static constexpr int MAX_PAYLOAD = 65530;

    // The frame with its length bytes set: length + 7 bytes. Null (and a logged refusal) when
    // the payload is longer than MAX_PAYLOAD or the length is negative.
    static std::unique_ptr<CharPtr> formatMsg(MsgType* type, int msgNo, const char* payload, int length);
    // The two-part form: after the header the first block's 2-byte length, the first and the
    // second block. Null (and a logged refusal) when both together do not fit.
    static std::unique_ptr<CharPtr> formatMsg(MsgType* type, int msgNo, const char* first, int firstLength,
                                              const char* second, int secondLength);
    // The SIP_REQUEST payload of SIP text: the user placeholder, the Call-ID and the text.
    static std::string sipRequestPayload(const std::string& callId, const std::string& text);
    // Whether that payload goes into one frame.
    [[nodiscard]] static bool sipRequestFits(const std::string& callId, const std::string& text);
    static int getNextMsgNo();
    static std::string toLog(MsgType* type, bool send, int msgNo, bool ok, const std::string& localUser,
                             const std::string& error, const std::string& extra);

private:
    static const std::string CLASSNAME;
};
