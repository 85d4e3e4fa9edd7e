#pragma once

#include "NtlmTestMessages.h"
#include "sdk/core/ConnectError.h"
#include "tunnel/base/Authenticator.h"
#include "tunnel/base/AuthenticatorListener.h"
#include "tunnel/base/AuthenticatorSender.h"

#include <openssl/evp.h>

#include <string>
#include <vector>

// What the authenticator tests share: an MD5 of their own (OpenSSL's, not the project's) and
// one object that plays both the sender and the listener of an authenticator.
namespace authtest {

inline std::string md5Hex(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
    return ntlmtest::toHex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Keeps what was sent and what was reported, in one transcript: "> " and the request's kind
// (as `kindOf` names it) for a send, "reconnect", "ok " + scheme, "error " + the error's name.
class AuthRecorder : public AuthenticatorSender, public AuthenticatorListener {
public:
    using KindOf = std::string (*)(const std::string& message);

    explicit AuthRecorder(Authenticator& authenticator, KindOf kindOf) : kindOf_(kindOf)
    {
        authenticator.setSender(this);
        authenticator.setListener(this);
    }

    bool send(const char* data, int length) override
    {
        sent.emplace_back(data, static_cast<size_t>(length));
        transcript.push_back("> " + kindOf_(sent.back()));
        return acceptSends;
    }
    void authOk(std::string scheme) override { transcript.push_back("ok " + scheme); }
    void authError(ConnectError* error) override { transcript.push_back("error " + error->name); }
    void reconnectTcp() override { transcript.push_back("reconnect"); }

    bool finished() const
    {
        return !transcript.empty() &&
               (transcript.back().rfind("ok", 0) == 0 || transcript.back().rfind("error", 0) == 0);
    }

    std::vector<std::string> sent;
    std::vector<std::string> transcript;
    bool acceptSends = true;

private:
    KindOf kindOf_;
};

inline void receive(Authenticator& authenticator, std::string message)
{
    authenticator.receive(message.data(), static_cast<int>(message.size()));
}

} // namespace authtest
