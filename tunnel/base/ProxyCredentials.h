#pragma once

#include <string>

class TunnelConfig;

// The HTTP proxy credentials of one connect attempt. Every scheme's identity comes out of the one
// configured text, Base64 of "[domain/]user:password": Basic sends that text as it is, Digest and
// NTLM take the parts decoded from it, so no scheme can answer with another identity than the
// others. The NTLM workstation, this machine's name, travels with them.
class ProxyCredentials {
public:
    ProxyCredentials(std::string encoded, std::string workstation);
    // The configured credentials as they stand now.
    static ProxyCredentials fromSettings(TunnelConfig& settings);

    const std::string& encoded() const { return encoded_; }
    const std::string& domain() const { return domain_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    const std::string& workstation() const { return workstation_; }

    // What each scheme needs is there.
    [[nodiscard]] bool hasBasic() const;
    [[nodiscard]] bool hasDigest() const;
    [[nodiscard]] bool hasNtlm() const;

private:
    std::string encoded_;
    std::string workstation_;
    std::string domain_;
    std::string user_;
    std::string password_;
};
