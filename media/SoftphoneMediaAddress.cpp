/*
 * Picks the address offered to the softphone, taking the first usable candidate, and the address
 * to bind.
 */
#include "media/SoftphoneMediaAddress.h"

#include <initializer_list>

namespace {

bool usable(const std::string& address)
{
    return !address.empty() && address != "0.0.0.0";
}

} // namespace

SoftphoneMediaAddress SoftphoneMediaAddress::choose(const Settings& settings, const std::string& sipArrival,
                                                    const std::string& hostAddress)
{
    // Loopback stands if no candidate is usable. If only sipArrival is usable, it is offered and
    // bound stays empty.
    SoftphoneMediaAddress choice{"127.0.0.1", usable(settings.localAddress) ? settings.localAddress : std::string()};
    for (const std::string* candidate :
         {&settings.localMediaAddress, &settings.localAddress, &sipArrival, &hostAddress}) {
        if (usable(*candidate)) {
            choice.offered = *candidate;
            break;
        }
    }
    return choice;
}
