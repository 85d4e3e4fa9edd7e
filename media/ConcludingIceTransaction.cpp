/*
 * Either outcome ends the same way: a trace line, at warning level for a failure and debug level
 * for a success, then finished_ is set. So finished() tells that an answer came, not which one.
 */
#include "media/ConcludingIceTransaction.h"

#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

const char* const ConcludingIceTransaction::CLASSNAME = "ConcludeIceTransaction";

void ConcludingIceTransaction::probeFailed(StunFailureReason, const std::string&)
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "probeFailed", "",
              "Whops, failed final STUN transaction concluding ICE. Continuing regardless.");
    finished_ = true;
}

void ConcludingIceTransaction::probeSucceeded(const std::string&, const InetAddr&)
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "probeSucceeded", "",
              "Final STUN transaction concluding ICE succeeded.");
    finished_ = true;
}
