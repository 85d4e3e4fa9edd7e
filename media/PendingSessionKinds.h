#pragma once

#include <string>

class MediaSession;
class MediaSessionOwner;
class Registration;

// The session kinds whose classes are not part of the engine yet (application sharing): their
// factories ask the installed kinds, and answer null while none are installed. Tests install a
// recorder; each kind moves into its factory when it is built. Engine thread only.
class PendingSessionKinds {
public:
    virtual ~PendingSessionKinds() = default;

    virtual MediaSession* createAppsharingSession(Registration* registration, MediaSessionOwner* owner,
                                                  const std::string& mediaName) = 0;

    // Null uninstalls; the caller keeps ownership and uninstalls before it goes.
    static void install(PendingSessionKinds* kinds);
    static PendingSessionKinds* installed();
};
