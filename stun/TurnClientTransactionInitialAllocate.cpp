#include "stun/TurnClientTransactionInitialAllocate.h"

#include "sdk/core/Subsystems.h"
#include "stun/StunManager.h"
#include "stun/StunUtils.h"
#include "stun/TurnClientSocket.h"
#include "util/TraceFunctor.h"

namespace {
const char* const CLASSNAME = "TurnInitialAllocate";

const TurnClientTransaction::Schedule ALLOCATE_SCHEDULE{{500, 500, 500, 500, 500, 500}, false};

// The old form puts the port in the upper half beside a flag word; "any port" has its own codes.
constexpr std::uint32_t OLD_FORMAT_PORT_FLAG = 12;
constexpr std::uint32_t OLD_FORMAT_ANY_PORT = 11;
constexpr std::uint32_t NEW_FORMAT_ANY_PORT = 0x00030000;

bool isErrorResponse(std::uint16_t type)
{
    constexpr std::uint16_t ERROR_CLASS = 0x0110;
    return (type & ERROR_CLASS) == ERROR_CLASS;
}
} // namespace

TurnClientTransactionInitialAllocate::TurnClientTransactionInitialAllocate(TurnClientTransactionListener* listener,
                                                                           TurnClientSocket& socket,
                                                                           std::uint16_t requestedPort,
                                                                           bool oldPortFormat)
    : TurnClientTransaction(listener, socket, ALLOCATE_SCHEDULE)
{
    request_.header.type = ourstun::AllocateRequestMsg;
    request_.hasRequestedPort = true;
    request_.requestedPort = requestedPortValue(requestedPort, oldPortFormat);
}

std::uint32_t TurnClientTransactionInitialAllocate::requestedPortValue(std::uint16_t port, bool oldPortFormat)
{
    if (oldPortFormat)
        return port != 0 ? (std::uint32_t{port} << 16) + OLD_FORMAT_PORT_FLAG : OLD_FORMAT_ANY_PORT;
    return port != 0 ? std::uint32_t{port} : NEW_FORMAT_ANY_PORT;
}

bool TurnClientTransactionInitialAllocate::managerWantsOldPortFormat()
{
    // Without a manager (test-tunnel mode, or not yet installed) the new form, as a fresh manager says.
    const StunManager* manager = Subsystems::getStunMgr();
    return manager != nullptr && manager->getOldRequestedPortFormat();
}

void TurnClientTransactionInitialAllocate::handleServerReply(ourstun::StunMessage& msg)
{
    stop();
    if (msg.header.type == ourstun::AllocateResponseMsg && msg.hasLifeTime && msg.hasRelayAddress) {
        takeAllocation(msg);
        reportSuccess();
        return;
    }
    if (isErrorResponse(msg.header.type) && msg.hasErrorCode) {
        const int code = msg.errorCode.errorClass * 100 + msg.errorCode.number;
        if (msg.header.type == ourstun::AllocateErrorResponseMsg && code == 300 && msg.hasAlternateServer) {
            followRedirect(msg);
            return;
        }
        // Only an error class of 3 to 6 is a server's failure; anything else could pass for one of
        // our own reasons (700: no answer).
        const bool serverCode =
            msg.errorCode.errorClass >= 3 && msg.errorCode.errorClass <= 6 && msg.errorCode.number < 100;
        reportError(serverCode ? static_cast<StunFailureReason>(code) : STUN_UNEXPECTED_REPLY);
        return;
    }
    reportError(STUN_UNEXPECTED_REPLY);
}

void TurnClientTransactionInitialAllocate::takeAllocation(const ourstun::StunMessage& msg)
{
    lifetime_ = msg.lifeTime;
    relayAddress_ = StunUtils::mapToAceAddress(msg.relayAddress.address);
    if (msg.hasXorMappedAddress)
        mappedAddress_ = StunUtils::mapToAceAddress(StunUtils::decodeXorMappedAddress(msg.xorMappedAddress.address));
    else if (msg.hasMappedAddress)
        mappedAddress_ = StunUtils::mapToAceAddress(msg.mappedAddress.address);
}

void TurnClientTransactionInitialAllocate::followRedirect(const ourstun::StunMessage& msg)
{
    VDC_TRACE(TGroup::STUN, TLevel::INFO, "handleServerReply", socket().logId(),
              "Got alternate server, resending allocate request to " +
                  StunUtils::toString(msg.alternateServer.address) + "\r\n" + StunUtils::toString(&request_));
    socket().setAlternateServer(StunUtils::mapToAceAddress(msg.alternateServer.address));
    // From the fifth redirect on the redirects share what is left of the schedule.
    if (++redirectCount_ <= MAX_FRESH_REDIRECTS)
        restartSchedule();
    retransmit();
}
