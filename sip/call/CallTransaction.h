#pragma once

#include <memory>

class Call;
class InviteHandler;
class RegistrationTable;

namespace sipstack {
class SipMessage;
} // namespace sipstack

// The call's side of a proxy transaction inside a dialog: it hands what it carries to the call's
// state machine and forwards only when the call tells it to. It never owns its call, and reaches
// it only while the call lives: a call may end and go while its transactions still wait for
// answers in the request map.
//
// Holders: a transaction that forwarded lives in the proxy's request map until it is done; one
// that waits unforwarded (held by the call's state, or cached during the proxy's own re-INVITE)
// lives with its call, which deletes it when it goes.
class CallTransaction {
public:
    CallTransaction(RegistrationTable* table, bool fromServer, Call* call);
    // Tells a living call to forget it.
    virtual ~CallTransaction();
    CallTransaction(const CallTransaction&) = delete;
    CallTransaction& operator=(const CallTransaction&) = delete;

    // The proxy's own request this transaction sends; null for forwarded requests.
    virtual const sipstack::SipMessage* getOriginalRequest() const { return nullptr; }
    // Sends the ACK through this transaction; taken over.
    virtual void ack(std::unique_ptr<sipstack::SipMessage> ackMessage) { (void)ackMessage; }
    // Processes the held request afresh.
    virtual void reprocess() = 0;

    // The call the message belongs to, through the registration it came from or goes to.
    Call* getCall(const sipstack::SipMessage& message) const;
    [[nodiscard]] bool isFromServer() const { return fromServer; }

    // The replay after the proxy's own re-INVITE: the request is processed again when its call
    // still lives, else answered 481; a transaction nobody holds afterwards is deleted.
    void replay();
    // The call is going: a transaction only the call held goes with it.
    void releaseFromCall();
    // Whether the call still holds it (cached, or as its invite handler).
    [[nodiscard]] bool heldByCall() const;

protected:
    // The call while it lives; null once it has gone.
    Call* liveCall() const;
    void setCall(Call* newCall);
    // The shift of the forwarded CSeq: the requests the proxy itself sent towards the receiver.
    [[nodiscard]] int forwardingOffset() const;
    // Filed in the proxy's request map.
    [[nodiscard]] virtual bool isFiled() const = 0;
    [[nodiscard]] virtual bool isFinished() const = 0;
    virtual const InviteHandler* asInviteHandler() const { return nullptr; }
    // Answers the held request when its call has gone.
    virtual void rejectOrphan() = 0;
    // A request the call held that was neither forwarded nor answered: it is answered as an
    // orphan and taken out of the request map, so that the caller can delete it.
    [[nodiscard]] virtual bool abandonUnanswered() { return false; }

    RegistrationTable* table;
    // The request travels from the service's side to the local client (for the proxy's own
    // requests: it goes to the local client).
    const bool fromServer;

private:
    Call* call;
    std::weak_ptr<const bool> callAlive;
};
