#pragma once

// What NAT-type discovery found between the engine and the internet. UDP counts as usable for
// every value above UdpBlocked.
enum UdpNatType : int {
    Unknown = 0,              // no result (yet), no server to try, or no socket
    UdpBlocked = 1,           // no STUN answer at all
    OpenInternet = 2,         // public address, no filtering
    SymmetricUdpFirewall = 3, // public address, unsolicited traffic filtered
    FullConeNat = 4,
    SymmetricNat = 5,
    RestrictedNat = 6,     // address-restricted
    PortRestrictedNat = 7, // port-restricted
};

// The type's name; "Unknown" for a value outside the enumeration.
const char* udpNatTypeName(UdpNatType type);
