#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

struct osip_via;

namespace sipstack {

// One Via entry: protocol, transport, sent-by and parameters.
class Via {
public:
    // The RFC 3261 magic cookie that starts every branch of this stack's Vias.
    static constexpr std::string_view magicCookie = "z9hG4bK";

    // A new SIP/2.0/UDP Via with an empty sent-by, an rport parameter without value and a fresh
    // branch.
    Via();
    // Throws ParseError when the text is no Via entry.
    explicit Via(std::string_view text);
    Via(const Via& other);
    Via& operator=(const Via& other);
    ~Via();

    std::string transport() const;
    void setTransport(const std::string& transport);
    std::string sentHost() const;
    void setSentHost(const std::string& host);
    // 0 when the sent-by names no port; throws ParseError when the port is not a number.
    int sentPort() const;
    // 0 removes the port.
    void setSentPort(int port);

    // Parameters (branch, received, rport, maddr, tag, ...); names compare without case.
    bool hasParam(std::string_view name) const;
    // Empty for a parameter without value (rport as a request sends it) or one that is absent.
    std::string param(std::string_view name) const;
    void setParam(std::string_view name, const std::string& value);
    void setParam(std::string_view name);
    void removeParam(std::string_view name);

    std::string branch() const { return param("branch"); }
    // Whether the branch starts with the magic cookie (RFC 3261 transaction matching).
    bool hasMagicCookie() const;
    // The branch this stack writes: the magic cookie followed by the transaction id.
    void setBranchTransactionId(std::string_view transactionId);

    // Notes where the request carrying this Via came from (RFC 3261 18.2.1, RFC 3581): received
    // when the address is not the sent-by host or an empty rport asks for it, the port in an empty
    // rport. A received the sender wrote itself is dropped when the address is the sent-by host:
    // it is ours to set, and filters trust it.
    void recordSource(const std::string& address, int port);
    // The same on a message's own Via structure, edited in place.
    static void recordSourceIn(osip_via* via, const std::string& address, int port);

    std::string toString() const;

private:
    friend class SipMessage;
    friend class Helper;

    struct Deleter {
        void operator()(osip_via* via) const;
    };

    explicit Via(osip_via* adopted);
    static Via copyOf(const osip_via* via);
    // "host:port" of the structure as sentHost() and sentPort() give them, without a copy.
    static std::string sentByOf(const osip_via* via);
    static int sentPortOf(const osip_via* via);
    osip_via* cloneRaw() const;

    std::unique_ptr<osip_via, Deleter> via_;
};

std::ostream& operator<<(std::ostream& out, const Via& via);

} // namespace sipstack
