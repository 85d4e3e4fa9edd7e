#pragma once

#include <memory>
#include <optional>
#include <string>

namespace sipstack {
class SipMessage;
} // namespace sipstack

// The one failure of SIP request processing: it carries the status code its request is answered
// with. The reason and the warning reach the log only; the unsupported option tag becomes an
// Unsupported header, and a retry time a Retry-After header, when the dispatcher answers.
class RequestFailedException {
public:
    RequestFailedException(int code, std::string reason, const char* warning = nullptr,
                           const char* unsupported = nullptr);
    virtual ~RequestFailedException() = default;
    RequestFailedException(const RequestFailedException&) = default;
    RequestFailedException& operator=(const RequestFailedException&) = default;

    int getCode() const { return code; }
    const std::string& getReason() const { return reason; }
    [[nodiscard]] bool hasWarning() const { return warning.has_value(); }
    [[nodiscard]] bool hasUnsupported() const { return unsupported.has_value(); }
    // Empty when absent.
    std::string getWarning() const { return warning.value_or(std::string()); }
    std::string getUnsupported() const { return unsupported.value_or(std::string()); }
    // A refusal that passes with time says when to try again, in seconds.
    void setRetryAfter(unsigned seconds) { retryAfter = seconds; }
    // A refusal because a peer met a bound: a flood draws many, so the log tells of one in so many.
    void setBoundMet() { boundMet = true; }
    [[nodiscard]] bool isBoundMet() const { return boundMet; }

    // "RequestFailedException: <code> <reason>".
    std::string toString() const;
    // The answer to the request with the code, the product's Server header when a name is given,
    // an Unsupported header listing the tag when one caused the failure, and a Retry-After header
    // when a retry time was set.
    std::unique_ptr<sipstack::SipMessage> createReject(const sipstack::SipMessage& request,
                                                       const std::string& productName) const;

private:
    int code;
    std::string reason;
    std::optional<std::string> warning;
    std::optional<std::string> unsupported;
    std::optional<unsigned> retryAfter;
    bool boundMet = false;
};
