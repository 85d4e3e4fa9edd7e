#pragma once

#include "stun/StunTransactionListener.h"

#include <string>

// Hears the answer to the controlling side's concluding USE-CANDIDATE request. The outcome is only
// logged: the selected path stays selected either way. The ICE session keeps it: a probe that is
// withdrawn when its sub-session ends never reports, so it could not free itself.
class ConcludingIceTransaction : public StunTransactionListener {
public:
    static const char* const CLASSNAME;

    ConcludingIceTransaction() = default;
    ~ConcludingIceTransaction() override = default;
    ConcludingIceTransaction(const ConcludingIceTransaction&) = delete;
    ConcludingIceTransaction& operator=(const ConcludingIceTransaction&) = delete;

    void probeFailed(StunFailureReason reason, const std::string& text) override;
    void probeSucceeded(const std::string& user, const InetAddr& mappedAddress) override;

    bool finished() const { return finished_; }

private:
    bool finished_ = false;
};
