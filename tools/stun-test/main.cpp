// stun-test: asks a classic STUN server what this host looks like from outside, either by one
// numbered test or by the whole NAT classification.

#include "stun/StunBlockingClient.h"
#include "stun/udp.h"

#include <charconv>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* USAGE = "usage: stun-test SERVER[:PORT] [TEST-NUMBER | nat] [-v]\n"
                              "  TEST-NUMBER  run one test (1-5, 10, 11) and print the mapped address\n"
                              "  nat          classify the NAT in front of this host (the default)\n"
                              "  -v           trace the exchange\n";

struct Arguments {
    std::string server;
    std::optional<int> test; // none: the NAT classification
    bool verbose = false;
};

// Leaves test unset for "nat", which main reads as the classification. from_chars stops at the
// first character that is no digit, so stop must reach the end: "3x" is refused. It also accepts a
// minus sign, hence the check for negative numbers. Whether the test exists is decided later, in
// runTest.
bool parseTest(std::string_view text, std::optional<int>& test)
{
    if (text == "nat") {
        return true;
    }
    int number = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    if (text.empty() || error != std::errc() || stop != end || number < 0) {
        return false;
    }
    test = number;
    return true;
}

// A port after the server's name is one the STUN client takes (1024 to 65534), not text the
// parser would replace by the default port.
bool checkServerPort(std::string_view server)
{
    // The last colon starts the port: "host:3478" yields "3478", while "host:" yields an empty
    // port and is refused. Without a colon there is nothing to check.
    const size_t colon = server.rfind(':');
    if (colon == std::string_view::npos) {
        return true;
    }
    const std::string_view port = server.substr(colon + 1);
    int number = 0;
    const char* end = port.data() + port.size();
    const auto [stop, error] = std::from_chars(port.data(), end, number);
    if (port.empty() || error != std::errc() || stop != end || number < 1024 || number > 65534) {
        std::cerr << "stun-test: the port '" << port << "' is not a number from 1024 to 65534\n";
        return false;
    }
    return true;
}

// Accepts -v at any position and sorts the rest by order. A false return makes main print the
// usage text, after the port message if that was the cause.
bool parseArguments(int argc, char** argv, Arguments& arguments)
{
    std::vector<std::string_view> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "-v") {
            arguments.verbose = true;
        } else {
            positional.push_back(argument);
        }
    }
    // The order of these tests matters: the list must be known to have an element before
    // positional[0] is read, and that element a character before its first one is. The dash test
    // turns an unknown option into a usage error instead of a server name.
    if (positional.empty() || positional.size() > 2 || positional[0].empty() || positional[0][0] == '-') {
        return false;
    }
    arguments.server = positional[0];
    return checkServerPort(arguments.server) && (positional.size() == 1 || parseTest(positional[1], arguments.test));
}

const char* natClassText(ourstun::NatClass result)
{
    switch (result) {
    case ourstun::NatOpen:
        return "open: public address, no filtering";
    case ourstun::NatBlocked:
        return "blocked: no answer to test 1";
    case ourstun::NatIndependentFiltering:
        return "independent filtering (full cone)";
    case ourstun::NatAddressDependentFiltering:
        return "address-dependent filtering (restricted)";
    case ourstun::NatPortDependentFiltering:
        return "port-dependent filtering (port restricted)";
    case ourstun::NatDependentMapping:
        return "dependent mapping (symmetric)";
    case ourstun::NatFirewall:
        return "firewall: public address, filtered";
    // Leaves the switch for the shared text at the end, which also serves a value outside the
    // enum. With no default case, a compiler can warn about an enumerator not handled here.
    case ourstun::NatFailure:
        break;
    }
    return "failure: the sockets could not be opened or waiting failed";
}

const char* yesNo(bool value)
{
    return value ? "yes" : "no";
}

// The result is the exit status: 1 for a number that is no test and for a missing answer, 0 once a
// mapped address is printed.
int runTest(ourstun::StunAddress4& server, int test, bool verbose)
{
    if (!ourstun::stunCheckTestNumber(test)) {
        return 1;
    }
    ourstun::StunAddress4 mapped;
    if (!ourstun::stunTest(server, test, verbose, &mapped)) {
        std::cout << "Test " << test << ": no answer from " << server << std::endl;
        return 1;
    }
    std::cout << "Test " << test << ": mapped address " << mapped << std::endl;
    return 0;
}

int runNatClassification(ourstun::StunAddress4& server, bool verbose)
{
    // Both start false, so the lines printed below are defined even if the classification ends
    // before setting them.
    bool preservePort = false;
    bool hairpin = false;
    const ourstun::NatClass result = ourstun::stunNatType(server, verbose, &preservePort, &hairpin);
    std::cout << "NAT type: " << natClassText(result) << " (" << static_cast<int>(result) << ")" << std::endl
              << "Preserves port: " << yesNo(preservePort) << std::endl
              << "Hairpin: " << yesNo(hairpin) << std::endl;
    // A blocked network is still a valid finding and exits with 0; NatFailure alone gives 1.
    return result == ourstun::NatFailure ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    Arguments arguments;
    // Arguments are checked before the network is touched, and initNetwork runs before the server
    // name is resolved.
    if (!parseArguments(argc, argv, arguments)) {
        std::cerr << USAGE;
        return 1;
    }
    ourstun::initNetwork();
    ourstun::StunAddress4 server;
    if (!ourstun::stunParseServerName(arguments.server.data(), server)) {
        std::cerr << "stun-test: cannot use server " << arguments.server << std::endl;
        return 1;
    }
    // Tests whether a number was given, not its value: "0" still goes to runTest and is judged
    // there.
    return arguments.test ? runTest(server, *arguments.test, arguments.verbose)
                          : runNatClassification(server, arguments.verbose);
}
