#pragma once

// A TURN relay played by the test on loopback, in the relay dialect of the service's servers:
// it records every datagram the client sends and answers what the test scripts. Messages are
// read and written here byte by byte from the wire format, without the engine's codec, so that
// a misreading shared by the codec's encoder and parser cannot hide.

#include "net/InetAddr.h"
#include "net/UdpListener.h"
#include "net/UdpSocket.h"
#include "stun/StunBytes.h"
#include "support/ReactorLoop.h"
#include "util/Reactor.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace turnwire {

// Message types and attributes of the dialect.
enum : std::uint16_t {
    ALLOCATE = 0x0003,
    ALLOCATE_OK = 0x0103,
    ALLOCATE_ERROR = 0x0113,
    SEND_INDICATION = 0x0004,
    DATA_INDICATION = 0x0115,
    SET_ACTIVE_DESTINATION = 0x0006,
    SET_ACTIVE_DESTINATION_OK = 0x0106,
    SET_ACTIVE_DESTINATION_ERROR = 0x0116,
    BINDING_REQUEST = 0x0001,
};
enum : std::uint16_t {
    MAPPED_ADDRESS = 0x0001,
    USERNAME = 0x0006,
    MESSAGE_INTEGRITY = 0x0008,
    ERROR_CODE = 0x0009,
    LIFETIME = 0x000D,
    REMOTE_ADDRESS = 0x0012,
    DATA = 0x0013,
    RELAY_ADDRESS = 0x0016,
    REQUESTED_PORT = 0x0018,
    XOR_MAPPED_ADDRESS = 0x0020,
    ALTERNATE_SERVER = 0x8023,
    FINGERPRINT = 0x8028,
};

const std::string COOKIE("\x21\x12\xa4\x42", 4);

using stuntest::be16;
using stuntest::be32;
using stuntest::read16;
using stuntest::read32;

inline std::uint16_t type(const std::string& msg)
{
    return read16(msg, 0);
}
inline std::string transactionId(const std::string& msg)
{
    return msg.substr(4, 16);
}

// Where each attribute stands: its type, the offset of its header and its value.
struct Attribute {
    std::uint16_t type;
    std::size_t offset;
    std::string value;
};

// Values padded to a multiple of 4, DATA's excepted, as the dialect writes them.
inline std::vector<Attribute> attributes(const std::string& msg)
{
    std::vector<Attribute> out;
    std::size_t at = 20;
    while (at + 4 <= msg.size()) {
        const std::uint16_t t = read16(msg, at);
        const std::size_t len = read16(msg, at + 2);
        out.push_back({t, at, msg.substr(at + 4, len)});
        at += 4 + (t == DATA ? len : (len + 3) / 4 * 4);
    }
    return out;
}

inline std::optional<std::string> attribute(const std::string& msg, std::uint16_t t)
{
    for (const Attribute& a : attributes(msg)) {
        if (a.type == t)
            return a.value;
    }
    return std::nullopt;
}

inline std::vector<std::uint16_t> attributeTypes(const std::string& msg)
{
    std::vector<std::uint16_t> types;
    for (const Attribute& a : attributes(msg))
        types.push_back(a.type);
    return types;
}

inline std::string addressValue(const InetAddr& a)
{
    return std::string("\0\x01", 2) + be16(a.hport()) + be32(a.haddr());
}
inline InetAddr address(const std::string& value)
{
    return InetAddr(read16(value, 2), read32(value, 4));
}
inline std::string xorAddressValue(const InetAddr& a)
{
    return std::string("\0\x01", 2) + be16(static_cast<std::uint16_t>(a.hport() ^ 0x2112)) +
           be32(a.haddr() ^ 0x2112A442u);
}

// The dialect's integrity: HMAC-SHA1 over everything before the attribute, with the header's
// final length, zero-padded to a multiple of 64 bytes.
inline std::string hmac(const std::string& key, std::string covered)
{
    covered.resize((covered.size() + 63) / 64 * 64, '\0');
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(covered.data()),
         covered.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

// True when the message carries MESSAGE-INTEGRITY that the key produced.
inline bool signedWith(const std::string& msg, const std::string& key)
{
    for (const Attribute& a : attributes(msg)) {
        if (a.type == MESSAGE_INTEGRITY)
            return a.value == hmac(key, msg.substr(0, a.offset));
    }
    return false;
}

// A message to write: attributes in the order added, optionally signed.
class Message {
public:
    Message(std::uint16_t t, std::string id) : type_(t), id_(std::move(id)) {}

    Message& add(std::uint16_t t, const std::string& value)
    {
        std::string padded = value;
        if (t != DATA)
            padded.resize((value.size() + 3) / 4 * 4, '\0');
        body_ += be16(t) + be16(static_cast<std::uint16_t>(value.size())) + padded;
        return *this;
    }
    Message& address(std::uint16_t t, const InetAddr& a) { return add(t, addressValue(a)); }
    Message& u32(std::uint16_t t, std::uint32_t v) { return add(t, be32(v)); }
    Message& error(int code, const std::string& reason = "Error")
    {
        return add(ERROR_CODE,
                   std::string(2, '\0') + static_cast<char>(code / 100) + static_cast<char>(code % 100) + reason);
    }
    // Signed with the key, or with a wrong MESSAGE-INTEGRITY value when forged is set.
    Message& sign(const std::string& key, bool forged = false)
    {
        key_ = key;
        forged_ = forged;
        return *this;
    }

    std::string bytes() const
    {
        if (!key_)
            return be16(type_) + be16(static_cast<std::uint16_t>(body_.size())) + id_ + body_;
        const std::string head = be16(type_) + be16(static_cast<std::uint16_t>(body_.size() + 24)) + id_ + body_;
        std::string mac = hmac(*key_, head);
        if (forged_)
            mac[0] = static_cast<char>(mac[0] ^ 0x55);
        return head + be16(MESSAGE_INTEGRITY) + be16(20) + mac;
    }

private:
    std::uint16_t type_;
    std::string id_;
    std::string body_;
    std::optional<std::string> key_;
    bool forged_ = false;
};

// A STUN Binding Request, as an ICE check inside relayed data would be.
inline std::string bindingRequest()
{
    return Message(BINDING_REQUEST, COOKIE + "checkcheck12").add(USERNAME, "peer:self").sign("ice key").bytes();
}

} // namespace turnwire

// One UDP socket on 127.0.0.1 standing for a TURN server.
class ScriptedTurnRelay : public UdpListener {
public:
    struct Datagram {
        std::string bytes;
        InetAddr from;
        std::chrono::steady_clock::time_point at;
    };

    // The receive area holds the largest Send indication.
    explicit ScriptedTurnRelay(Reactor& reactor)
        : reactor_(reactor),
          area_(new char[AREA_SIZE]),
          socket_(this, area_.get(), AREA_SIZE, 0, "relay", &reactor)
    {
        socket_.setLocalAddr(InetAddr(0, 0x7f000001u));
        EXPECT_TRUE(socket_.open(false));
    }

    InetAddr address() { return socket_.getLocalAddr(); }

    void onInput(char* data, int length, const InetAddr& from) override
    {
        received.push_back(
            {std::string(data, static_cast<std::size_t>(length)), from, std::chrono::steady_clock::now()});
        if (script)
            script(received.back());
    }
    void onError(std::string, QoxIcmpError) override {}
    void onClosed(std::string) override {}

    bool send(const std::string& bytes, const InetAddr& to)
    {
        return socket_.sendTo(bytes.data(), static_cast<int>(bytes.size()), to);
    }
    // To the sender of the last datagram.
    bool reply(const turnwire::Message& msg) { return send(msg.bytes(), received.back().from); }

    // Runs the reactor until the datagram with that index has come; a copy of it, if it does.
    std::optional<Datagram> await(std::size_t index, double seconds = 3.0)
    {
        testsupport::runUntil(
            reactor_, [&] { return received.size() > index; }, seconds);
        if (received.size() <= index)
            return std::nullopt;
        return received[index];
    }

    bool got(const std::string& bytes) const
    {
        for (const Datagram& d : received) {
            if (d.bytes == bytes)
                return true;
        }
        return false;
    }

    std::vector<Datagram> ofType(std::uint16_t t) const
    {
        std::vector<Datagram> out;
        for (const Datagram& d : received) {
            if (d.bytes.size() >= 20 && turnwire::type(d.bytes) == t)
                out.push_back(d);
        }
        return out;
    }

    std::vector<Datagram> received;
    // Called for each datagram as it arrives; may answer it.
    std::function<void(const Datagram&)> script;

private:
    static const unsigned long AREA_SIZE = 65536;

    Reactor& reactor_;
    std::unique_ptr<char[]> area_;
    UdpSocket socket_;
};
