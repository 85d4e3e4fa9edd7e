/*
 * Turns a NAT type into text by indexing a table, whose order must therefore follow the
 * enumeration's values.
 */
#include "stun/UdpNatType.h"

const char* udpNatTypeName(UdpNatType type)
{
    static const char* const names[] = {"Unknown",     "UdpBlocked",   "OpenInternet",  "SymmetricUdpFirewall",
                                        "FullConeNat", "SymmetricNat", "RestrictedNat", "PortRestrictedNat"};
    const int index = static_cast<int>(type);
    return index >= 0 && index <= PortRestrictedNat ? names[index] : names[Unknown];
}
