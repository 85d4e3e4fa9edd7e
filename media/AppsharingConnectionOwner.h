#pragma once

class AppsharingConnection;
class CallEndReason;

// What an application-sharing connection tells the session that filed it, on the engine thread.
// Each report is the last thing the reporting call does. connectionClosed hands the finished
// connection back: the owner frees it on a later pass, never inside the report (the connection's
// own caller is still on the stack), and not while it still awaits its reservation's answer, so
// that a leg reserved after the close is given back. The owner may close other connections inside either report.
class AppsharingConnectionOwner {
public:
    virtual ~AppsharingConnectionOwner() = default;
    // The connection started relaying.
    virtual void connectionOpened(AppsharingConnection* connection) = 0;
    // The connection closed and holds nothing any more but, maybe, a reservation under way.
    virtual void connectionClosed(AppsharingConnection* connection, CallEndReason* reason) = 0;
    // A closed connection's reservation was answered (and its leg given back): it may go now.
    virtual void connectionSettled(AppsharingConnection* connection) = 0;
};
