#pragma once

class AlternateMediaAddress;
class InetAddr;

// What the check list tells its ICE session, on the engine thread. Each call is the check list's
// last act in the work that led to it: the session may close itself (and the list with it)
// inside checkCompleted.
class IceCheckListListener {
public:
    virtual ~IceCheckListListener() = default;
    // The peer's check arrived at `local` from `remote`, carrying PRIORITY and maybe USE-CANDIDATE.
    virtual void addRemotePrflxCandidate(const InetAddr& local, const InetAddr& remote, unsigned priority,
                                         bool useCandidate) = 0;
    // A check of ours was answered with the address the peer saw it come from.
    virtual void addLocalPrflxCandidate(const AlternateMediaAddress& local, const AlternateMediaAddress& remote,
                                        const InetAddr& mapped) = 0;
    virtual void checkCompleted() = 0;
};
