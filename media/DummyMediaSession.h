/*
 * Stands in for a real stream by answering the MediaSession interface from constants and two
 * strings fixed at construction. It has no owner to call back, so nothing is reported after init()
 * or ack(); callers can rely on the state it answers from the start.
 */
#pragma once

#include "media/MediaSession.h"

#include <string>
#include <vector>

// A stream that carries no media: it answers reserved, active and flowing, and ends at once.
class DummyMediaSession : public MediaSession {
public:
    explicit DummyMediaSession(std::string mediaName, std::string transport = rtpAvpTransport);

    bool isReserved() override { return true; }
    const std::string& getMediaName() const override { return mediaName_; }
    bool hadMediaBothWays() override { return true; }
    void cancelModifications() override {}
    void init() override {}
    void prepareClose() override {}
    void setPeerAddress(const std::string&, unsigned, unsigned) override {}
    void setRemoteAddress(const std::string&, unsigned, unsigned) override {}
    // False tells the caller that the new SDP was not taken.
    [[nodiscard]] bool modify(const std::string&) override { return false; }
    bool isActive() override { return true; }
    // Deletes the session at once.
    void close(CallEndReason* reason) override;
    CallEndReason* getFailReason() override;
    void ack() override {}
    // There is no socket behind the stream; in SDP, port 0 on a media line marks a stream as not
    // in use.
    unsigned getLocalMediaPort() override { return 0; }
    std::string getLocalMediaAddress() override { return {}; }
    int getTransportMethod() override { return 0; }
    std::string getTransport() override { return transport_; }
    void accepted() override {}
    std::vector<AlternateMediaAddress> getAlternates() override { return {}; }
    void setPeersAlternates(const std::vector<AlternateMediaAddress>&) override {}
    std::string getMediaTransportMethod() override { return "Direct"; }

private:
    const std::string mediaName_;
    const std::string transport_;
};
