/*
 * Takes the default port from the manager and has the manager check its STUN queries when a
 * look-up finishes.
 */
#include "stun/StunDnsLookup.h"

#include "stun/StunManager.h"

StunDnsLookup::StunDnsLookup(StunManager& manager, std::string entry)
    : ServerLookup(std::move(entry)),
      manager_(manager)
{
}

unsigned short StunDnsLookup::defaultPort() const
{
    return static_cast<unsigned short>(manager_.getDefaultStunPort());
}

void StunDnsLookup::finished()
{
    manager_.checkStunQueries();
}
