/*
 * Gives the plain base answers of a media session (empty text, port 0, null, setters that do
 * nothing) and works out a link rate from a byte count and a time span.
 */
#include "media/MediaSession.h"

#include "thread/TimeValue.h"
#include "thread/TimerUtil.h"

const std::string MediaSession::rtpAvpTransport = "RTP/AVP";

void MediaSession::setRemoteAddress(const std::string&, unsigned, unsigned) {}

std::string MediaSession::getPublicMediaAddress()
{
    return {};
}

unsigned MediaSession::getPublicMediaPort()
{
    return 0;
}

unsigned MediaSession::getPublicMediaControlPort()
{
    return 0;
}

std::string MediaSession::getPeerAddress()
{
    return {};
}

unsigned MediaSession::getPeerMediaPort()
{
    return 0;
}

unsigned MediaSession::getPeerMediaControlPort()
{
    return 0;
}

std::string MediaSession::getStunPassword() const
{
    return {};
}

void MediaSession::setPeersStunPassword(const std::string&) {}

CompoundMediaSession* MediaSession::asCompoundMediaSession()
{
    return nullptr;
}

float MediaSession::getLinkRate(unsigned bytes, const TimeValue& start)
{
    return getLinkRate(bytes, start, TimerUtil::gettimeofday());
}

float MediaSession::getLinkRate(unsigned bytes, const TimeValue& start, const TimeValue& now)
{
    // A start with zero seconds yields rate 0 instead of a span counted from the epoch.
    if (start.sec() == 0)
        return 0;
    TimeValue elapsed = now - start;
    elapsed.normalise();
    if (elapsed.sec() <= 0)
        return 0;
    // Bytes per second become kilobits per second: 100000 bytes in 5 seconds give 20000, then 20,
    // then 160.
    return static_cast<float>(bytes) / static_cast<float>(elapsed.sec()) / 1000.0f * 8.0f;
}
