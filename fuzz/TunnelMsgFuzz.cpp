// libFuzzer target: any bytes as a received control frame (from the type code on). Nothing may
// crash, leak or read outside the frame; both ways of splitting must give the same fields; a
// frame that decodes must come back unchanged through the encoder.

#include "TraceEverything.h"
#include "tunnel/CharPtr.h"
#include "tunnel/MsgType.h"
#include "tunnel/TunnelMsg.h"
#include "tunnel/TunnelMsgUtil.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every trace line is built (and dropped).
    traceEverything();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A buffer of the frame's own size, so that a read past it is caught.
    const std::vector<char> frame(data, data + size);
    const int length = static_cast<int>(size);
    std::unique_ptr<TunnelMsg> parsed = TunnelMsg::decode(frame.data(), length);
    if (parsed == nullptr) {
        if (size >= TunnelMsg::HEADER_SIZE)
            std::abort();
        return 0;
    }
    const std::string payload(parsed->getInput(), parsed->getAvailableBytes());
    parsed->parseInput();
    if (parsed->getAvailableBytes() != 0 || parsed->getArgsSize() == 0)
        std::abort();

    std::unique_ptr<TunnelMsg> tokens = TunnelMsg::decode(frame.data(), length);
    while (tokens->getNextToken() != nullptr) {
    }
    if (!payload.empty() && tokens->getArgs() != parsed->getArgs())
        std::abort();

    if (payload.size() > static_cast<std::size_t>(TunnelMsgUtil::MAX_PAYLOAD) || frame[4] != 1 ||
        parsed->getMsgType() == MsgType::UNKNOWN)
        return 0;
    std::unique_ptr<CharPtr> encoded = TunnelMsgUtil::formatMsg(parsed->getMsgType(), parsed->getMsgNo(),
                                                                payload.data(), static_cast<int>(payload.size()));
    if (encoded == nullptr || encoded->getLength() != length + 2 ||
        std::memcmp(encoded->getPayload() + 2, frame.data(), size) != 0)
        std::abort();
    return 0;
}
