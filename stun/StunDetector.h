#pragma once

#include "net/InetAddr.h"
#include "net/UdpListener.h"
#include "stun/StunReactorClock.h"

#include <map>
#include <string>

namespace ourstun {
struct StunMessage;
}
class StunClock;
class StunServerListener;
class StunTransaction;
class StunTransactionListener;
class UdpSocket;

// The STUN agent on one media socket: answers the far end's connectivity checks, hands the
// accepted ones to the check list and sends probes whose answers it matches. Its owner feeds it
// the socket's STUN datagrams (it never listens on the socket itself) and deletes it; the owner
// may do so inside any listener call the agent makes, except the probeFailed(0) of close().
// Reactor thread only.
class StunDetector : private UdpListener {
public:
    // The STUN server is the first entry of the comma-separated list (default port 3478).
    StunDetector(UdpSocket* socket, const std::string& stunServers, const std::string& user,
                 const std::string& password);
    StunDetector(UdpSocket* socket, const std::string& stunServers);
    StunDetector(UdpSocket* socket, InetAddr stunServer);
    // Closes first when probes are outstanding.
    ~StunDetector() override;
    StunDetector(const StunDetector&) = delete;
    StunDetector& operator=(const StunDetector&) = delete;

    // One STUN datagram that arrived on the socket.
    void onInput(char* data, int length, const InetAddr& from) override;
    void onError(std::string id, QoxIcmpError kind) override;
    void onClosed(std::string id) override;

    // Sends a Binding Request with USERNAME user, PRIORITY (unless 0), USE-CANDIDATE when asked,
    // MESSAGE-INTEGRITY keyed by password (none when empty) and FINGERPRINT, resent until answered.
    // Answers the probe, which the caller keeps only to cancel it; null when the request could
    // not be encoded, after the listener has heard probeFailed(400).
    virtual StunTransaction* probe(StunTransactionListener* listener, const std::string& user,
                                   const std::string& password, const InetAddr& to, unsigned int priority,
                                   bool useCandidate);
    // An answered check whose user name has no server listener.
    virtual void requestAccepted(const std::string& user, const InetAddr& from);

    // Checks carrying exactly this USERNAME go to the listener (not owned); replaces an earlier one.
    void addServerListener(const std::string& user, StunServerListener* listener);
    // Only when the entry still belongs to this listener.
    void removeServerListener(const std::string& user, StunServerListener* listener);
    void removeTransaction(StunTransaction* transaction);
    // A Binding Indication with USERNAME and FINGERPRINT; the password is not used.
    void sendIndication(const std::string& user, const std::string& password, const InetAddr& to);
    bool sendTo(const char* data, int length, const InetAddr& to);
    // Ends every outstanding probe; each listener hears probeFailed(0) and must not delete the
    // agent inside that call.
    void close();
    // Ends every outstanding probe without telling its listener; a holder of one must not touch
    // it afterwards.
    void cancelAll();
    // Datagrams taken for STUN that could not be used; only the first is logged.
    unsigned long badMessages() const { return badMessages_; }

    // The local ICE credentials: incoming user names must begin with the user; the password keys
    // the integrity of incoming checks and of the answers.
    void setLocalUser(const std::string& user) { localUser_ = user; }
    void setLocalPassword(const std::string& password) { localPassword_ = password; }
    const std::string& localUser() const { return localUser_; }
    const std::string& localPassword() const { return localPassword_; }
    const InetAddr& stunServer() const { return stunServer_; }

    // The clock of the retransmission waits; the reactor's unless a test puts its own (not owned,
    // outlives the agent) in place before the first probe.
    void useClock(StunClock& clock) { clock_ = &clock; }
    StunClock& clock() { return *clock_; }

private:
    void bindRequest(const ourstun::StunMessage& request, const char* data, int length, const InetAddr& from);
    void bindResponse(const ourstun::StunMessage& response, const char* data, int length, const InetAddr& from);
    bool integrityFails(const ourstun::StunMessage& request, const char* data, int length) const;
    void sendBindResponse(const ourstun::StunMessage& request, const InetAddr& to);
    void sendBindReject(const ourstun::StunMessage& request, int code, const char* text, const InetAddr& to);
    InetAddr localAddress() const;
    void badMessage(int level, const char* data, int length);
    void reportAccepted(const std::string& user, unsigned int priority, bool useCandidate, const InetAddr& from);

    UdpSocket* socket_;
    InetAddr stunServer_;
    std::string localUser_;
    std::string localPassword_;
    std::map<std::string, StunTransaction*> transactions_;
    std::map<std::string, StunServerListener*> serverListeners_;
    StunReactorClock reactorClock_;
    StunClock* clock_ = &reactorClock_;
    unsigned long badMessages_ = 0;
};
