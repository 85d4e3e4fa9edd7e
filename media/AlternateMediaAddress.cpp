/*
 * Ranks, classifies and compares ICE candidates. The full constructor turns a priority of 0 into
 * one computed from type and component, while a default-built candidate keeps 0 until calcPrio()
 * is called. Equality and sorting look at different fields, so two candidates that candidateLess()
 * ranks alike can still be unequal.
 */
#include "media/AlternateMediaAddress.h"

#include "net/NetUtil.h"
#include "util/StringUtil.h"

namespace {

const char* const ANY_ADDRESS = "0.0.0.0";
constexpr unsigned PEER_REFLEXIVE_PREFERENCE = 110;

// Ignores case. A type missing from the table, such as NATIVE, gets 0 and so ranks below TUNNEL
// for the same component.
unsigned typePreference(const std::string& type)
{
    struct Preference {
        const char* type;
        unsigned value;
    };
    static const Preference preferences[] = {
        {AlternateMediaAddress::HOST, 126},
        {AlternateMediaAddress::PEER_REFLEXIVE, PEER_REFLEXIVE_PREFERENCE},
        {AlternateMediaAddress::SERVER_REFLEXIVE, 100},
        {AlternateMediaAddress::RELAY, 10},
        {AlternateMediaAddress::TUNNEL, 1},
    };
    for (const Preference& preference : preferences) {
        if (StringUtil::equalsIgnoreCase(type, preference.type)) {
            return preference.value;
        }
    }
    return 0;
}

// Unsigned arithmetic throughout: a component beyond 2^24 wraps, as the formula does in 32 bits.
unsigned priorityFor(unsigned preference, unsigned component)
{
    // For preference 126 and component 1 this gives 2113929216 + 16777216 - 1 = 2130706431;
    // component 2 gets one less, so the type outweighs small component numbers.
    return (preference << 24) + (1u << 24) - component;
}

} // namespace

AlternateMediaAddress::AlternateMediaAddress(const std::string& foundation, unsigned component,
                                             const std::string& address, unsigned port, unsigned priority,
                                             const std::string& type, const std::string& transport,
                                             const std::string& relatedAddress, unsigned relatedPort)
    : foundation(foundation),
      component(component),
      transport(transport),
      priority(priority),
      address(address),
      port(port),
      type(type),
      relatedAddress(relatedAddress),
      relatedPort(relatedPort)
{
    calcPrio();
}

void AlternateMediaAddress::calcPrio()
{
    // 0 stands for "not computed yet", so changing type or component later does not alter a
    // priority that is already set.
    if (priority == 0) {
        priority = priorityFor(typePreference(type), component);
    }
}

unsigned AlternateMediaAddress::getPeerRflxPriority() const
{
    return priorityFor(PEER_REFLEXIVE_PREFERENCE, component);
}

bool AlternateMediaAddress::hasType(const char* name) const
{
    return StringUtil::equalsIgnoreCase(type, name);
}

bool AlternateMediaAddress::isLocal() const
{
    return hasType(HOST);
}

bool AlternateMediaAddress::isServerReflexive() const
{
    return hasType(SERVER_REFLEXIVE);
}

bool AlternateMediaAddress::isPeerReflexive() const
{
    return hasType(PEER_REFLEXIVE);
}

bool AlternateMediaAddress::isRelay() const
{
    return hasType(RELAY);
}

bool AlternateMediaAddress::isTunnel() const
{
    return hasType(TUNNEL);
}

bool AlternateMediaAddress::isNative() const
{
    return hasType(NATIVE);
}

bool AlternateMediaAddress::isValid() const
{
    return !foundation.empty() && component != 0 && !address.empty() && port != 0;
}

InetAddr AlternateMediaAddress::getInetAddress() const
{
    // The cast keeps the low 16 bits: 65537 becomes 1.
    const auto shortPort = static_cast<unsigned short>(port);
    if (!NetUtil::isNumericIpAddress(address.c_str())) {
        return InetAddr(shortPort, 0u);
    }
    return InetAddr(shortPort, address.c_str());
}

bool bothPeerReflexive(const AlternateMediaAddress& a, const AlternateMediaAddress& b)
{
    return a.type == AlternateMediaAddress::PEER_REFLEXIVE && b.type == AlternateMediaAddress::PEER_REFLEXIVE;
}

bool sameCandidate(const AlternateMediaAddress& a, const AlternateMediaAddress& b)
{
    return (bothPeerReflexive(a, b) || a.foundation == b.foundation) && a.component == b.component &&
           a.transport == b.transport &&
           (a.address == b.address || a.address == ANY_ADDRESS || b.address == ANY_ADDRESS) && a.port == b.port;
}

bool candidateLess(const AlternateMediaAddress& a, const AlternateMediaAddress& b)
{
    // Foundations compare as text, so "10" sorts before "2".
    if (a.foundation != b.foundation) {
        return a.foundation < b.foundation;
    }
    return a.component < b.component;
}
