/*
 * Carries a status code from the point where request processing fails to the point that answers,
 * and builds the answer from it. The code and, when they are set, the option tag and the retry
 * time go into the response; the reason and the warning are not put there.
 */
#include "sip/RequestFailedException.h"

#include "sip/SipUtils.h"
#include "sipstack/SipMessage.h"

namespace {
// Null means absent, while an empty string is kept as present, so hasWarning tells the two apart
// although getWarning returns empty text for both.
std::optional<std::string> optionalText(const char* text)
{
    return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}
} // namespace

RequestFailedException::RequestFailedException(int code, std::string reason, const char* warning,
                                               const char* unsupported)
    : code(code),
      reason(std::move(reason)),
      warning(optionalText(warning)),
      unsupported(optionalText(unsupported))
{
}

std::string RequestFailedException::toString() const
{
    return "RequestFailedException: " + std::to_string(code) + " " + reason;
}

std::unique_ptr<sipstack::SipMessage> RequestFailedException::createReject(const sipstack::SipMessage& request,
                                                                           const std::string& productName) const
{
    std::unique_ptr<sipstack::SipMessage> response = SipUtils::makeResponse(request, code, productName);
    if (unsupported.has_value()) {
        response->addToken(sipstack::TokenHeader::Unsupported, *unsupported);
    }
    if (retryAfter.has_value()) {
        response->setHeader("Retry-After", std::to_string(*retryAfter));
    }
    return response;
}
