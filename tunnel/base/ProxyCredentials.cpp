/*
 * Splits one Base64 text into the parts the schemes need, once, in the constructor; the has checks
 * then only test which parts came out non-empty. Text without a colon leaves user and password
 * empty, which rules out Digest and NTLM while Basic stays available.
 */
#include "tunnel/base/ProxyCredentials.h"

#include "tunnel/base/TunnelConfig.h"
#include "util/Base64.h"
#include "util/StringUtil.h"

#include <utility>
#include <vector>

ProxyCredentials::ProxyCredentials(std::string encoded, std::string workstation)
    : encoded_(std::move(encoded)),
      workstation_(std::move(workstation))
{
    if (encoded_.empty()) {
        return;
    }
    // A user name cannot hold a colon, a password can: the first colon separates them.
    const std::string decoded = Base64::decode(encoded_);
    const size_t colon = decoded.find(':');
    if (colon == std::string::npos) {
        return;
    }
    // "CORP/ann:pa:ss" has its first colon at 8: user_ starts as "CORP/ann", password_ is "pa:ss",
    // and the split below leaves domain "CORP" and user "ann".
    user_ = decoded.substr(0, colon);
    password_ = decoded.substr(colon + 1);
    std::vector<std::string> domainAndUser;
    StringUtil::split(user_, "/", &domainAndUser);
    // Unless the split gives exactly two parts, user_ stays whole and domain_ empty, so hasNtlm()
    // is false.
    if (domainAndUser.size() == 2) {
        domain_ = domainAndUser[0];
        user_ = domainAndUser[1];
    }
}

ProxyCredentials ProxyCredentials::fromSettings(TunnelConfig& settings)
{
    return ProxyCredentials(settings.getHttpProxyAuthCredentials(), settings.getHttpProxyHost());
}

bool ProxyCredentials::hasBasic() const
{
    return !encoded_.empty();
}

bool ProxyCredentials::hasDigest() const
{
    return !user_.empty() && !password_.empty();
}

bool ProxyCredentials::hasNtlm() const
{
    return hasDigest() && !domain_.empty() && !workstation_.empty();
}
