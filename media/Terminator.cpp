/*
 * Turns arm() into one delete of the session: the pass runs terminate(), and that delete destroys
 * this object and its pass from inside the pass's own callback, which must then return at once.
 */
#include "media/Terminator.h"

#include "media/MediaSession.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

const char* const Terminator::CLASSNAME = "MediaSession.Terminator";

Terminator::Terminator(MediaSession* session, Reactor* reactor)
    : session_(session),
      pass_(
          reactor, [this] { terminate(); }, "DirectRtpSession.terminator")
{
}

void Terminator::terminate()
{
    if (session_ == nullptr)
        return;
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "onTimeout", session_->getMediaName(),
              "Terminating " + session_->getMediaName());
    delete session_; // which owns this: nothing of it may be touched afterwards
}
