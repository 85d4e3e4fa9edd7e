#pragma once

// A small blocking STUN client for diagnostics: one-shot tests against a server, the classic
// NAT classification, sockets whose public mapping is known, and host-name parsing. Every call
// blocks its caller for up to a few seconds: never call it on the engine thread.

#include "stun/stun.h"

#include <string_view>

namespace ourstun {

// How long a call waits for an answer before it gives up.
constexpr int STUN_ANSWER_WAIT_MS = 3000;

constexpr unsigned short STUN_DEFAULT_PORT = 3478;

// Results of stunNatType.
enum NatClass : int {
    NatFailure = 1,                   // the sockets could not be opened or waiting failed
    NatOpen = 2,                      // public address, no filtering
    NatBlocked = 3,                   // no answer to test 1
    NatIndependentFiltering = 4,      // full cone
    NatAddressDependentFiltering = 5, // restricted
    NatPortDependentFiltering = 6,    // port restricted
    NatDependentMapping = 7,          // symmetric
    NatFirewall = 8,                  // public address, filtered
};

// "host[:port]" (at most 511 characters used). The port is taken only when all of the text after
// ':' is a number, else defaultPort; it must lie in 1024-65534. ip is the host's first IPv4
// address in host order.
bool stunParseHostName(char* text, unsigned int& ip, unsigned short& port, unsigned short defaultPort);
// The same with the default STUN port; on failure the port is 65535.
bool stunParseServerName(char* name, StunAddress4& address);

// True for a test number stunTest knows; otherwise says "Test N is unkown" on standard error.
bool stunCheckTestNumber(int test);

// Sends test number test (1-5, 10, 11) from a fresh socket at source (or any) and waits for one
// answer, whose mapped address source receives. False for an unknown test number, a socket that
// cannot be opened or no answer in time.
bool stunTest(StunAddress4& dest, int test, bool verbose, StunAddress4* source = nullptr);

// Runs all tests at once from port (0: random) and port + 1 and classifies the NAT in front of
// this host.
NatClass stunNatType(StunAddress4& dest, bool verbose, bool* preservePort = nullptr, bool* hairpin = nullptr,
                     int port = 0, StunAddress4* source = nullptr);

// A socket on port (0: random) whose public address mapAddr receives, or INVALID_SOCKET.
int stunOpenSocket(StunAddress4& dest, StunAddress4* mapAddr, int port = 0, StunAddress4* source = nullptr,
                   bool verbose = false);

// Two sockets whose public ports are an even number and the next (RTP and RTCP); mapAddr
// receives the first one's public address.
bool stunOpenSocketPair(StunAddress4& dest, StunAddress4* mapAddr, int* fd1, int* fd2, int port = 0,
                        StunAddress4* source = nullptr, bool verbose = false);

// The keys of the sample credential derivation; they come from the caller's settings, never
// from the code.
struct StunSampleKeys {
    std::string_view userNameKey;
    std::string_view passwordKey;
};

// "ip:random:time:" of the source and the HMAC-SHA1 of that text in hex, cut to 64 characters
// so that its length is a multiple of 4.
void stunCreateUserName(const StunAddress4& source, const StunSampleKeys& keys, StunAtrString* userName);
// The 40 hex digits of the HMAC-SHA1 of the user name.
void stunCreatePassword(const StunAtrString& userName, const StunSampleKeys& keys, StunAtrString* password);
void stunGetUserNameAndPassword(const StunAddress4& source, const StunSampleKeys& keys, StunAtrString* userName,
                                StunAtrString* password);

} // namespace ourstun
