/*
 * Builds the hint by collecting the names of the empty settings and joining them with commas. With
 * no user id and neither form of the password, the list reads "userId, userPassword".
 */
#include "sdk/base/FirstRunHint.h"

#include "sdk/core/Config.h"

#include <vector>

std::string FirstRunHint::missingSettings(const Config& config)
{
    // Without a file there is no place to send the user to, so nothing is reported even if
    // settings are missing.
    if (config.getConfigFilename().empty()) {
        return std::string();
    }
    std::vector<const char*> missing;
    if (config.getProxyServerAddresses().empty()) {
        missing.push_back("proxyServerAddresses");
    }
    if (config.getUserId().empty()) {
        missing.push_back("userId");
    }
    // The clear password is replaced by its hash at the first login: either will do.
    if (config.getUserPassword().empty() && config.getUserPasswordHash().empty()) {
        missing.push_back("userPassword");
    }
    if (missing.empty()) {
        return std::string();
    }
    std::string line = "Not set yet in " + config.getConfigFilename() + ": [Tunnel] ";
    for (std::size_t i = 0; i < missing.size(); ++i) {
        line += (i == 0 ? "" : ", ") + std::string(missing[i]);
    }
    return line + " (the service's tunnel servers and your account on it; set them there while the engine is "
                  "stopped)";
}
