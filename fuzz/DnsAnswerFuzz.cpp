// libFuzzer target: any bytes as the DNS answer to an A or an SRV query (the first byte picks
// which), read by the resolver's own answer parser from a buffer of exactly the answer's
// length. Nothing may crash, leak or read outside the answer; an answer that cannot be read
// ends in DnsParseException.

#include "TraceEverything.h"
#include "util/DnsListener.h"
#include "util/DnsParseException.h"

#include <netdb.h>

#include <cstdint>
#include <cstring>
#include <list>
#include <memory>

namespace {
const int TYPE_A = 1;
const int TYPE_SRV = 33;
} // namespace

// SRV targets that are names go to the system's host look-up: answer none of them, so that the
// fuzzer neither waits for nor sends anything to the network.
extern "C" int getaddrinfo(const char*, const char*, const addrinfo*, addrinfo**)
{
    return EAI_NONAME;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every trace line of the parser is built (and dropped): the hex dumps read the answer too.
    traceEverything("UTIL");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const int type = (data[0] & 1) != 0 ? TYPE_SRV : TYPE_A;
    const std::size_t length = size - 1;
    std::unique_ptr<unsigned char[]> answer(new unsigned char[length]);
    std::memcpy(answer.get(), data + 1, length);
    std::list<HostEntry> hosts;
    try {
        DnsListener::parseAnswer(answer.get(), static_cast<int>(length), type, hosts);
    } catch (const DnsParseException&) {
        return 0;
    }
    for (const HostEntry& host : hosts)
        (void)host.toString();
    return 0;
}
