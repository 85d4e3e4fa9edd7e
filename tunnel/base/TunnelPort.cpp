#include "tunnel/base/TunnelPort.h"

#include "util/StringUtil.h"

#include <vector>

TunnelPort::TunnelPort(const std::string& entry) : port(0), useSsl(false)
{
    std::vector<std::string> pieces;
    StringUtil::split(entry, ":", &pieces);
    if (!pieces.empty())
        port = StringUtil::stringToInt(pieces[0]);
    // Only the exact text counts; an entry without a flag runs without TLS.
    useSsl = pieces.size() > 1 && StringUtil::stringToBool(pieces[1]);
}

std::string TunnelPort::toString() const
{
    return std::to_string(port) + ":" + (useSsl ? "true" : "false");
}
