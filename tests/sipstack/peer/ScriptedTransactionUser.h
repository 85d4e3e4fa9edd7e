#pragma once

#include "sipstack/SipMessage.h"
#include "sipstack/TransactionUser.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sipstack {
class SipStack;
class Uri;
} // namespace sipstack

namespace sippeer {

// The stack's user in the peer tests, used as the proxy uses it: a thread of its own polls the
// queue every 10 ms and drains it. It keeps every message handed up and answers each request
// (the ACK excepted) as scripted for its method; unscripted requests get 200 at once. A CANCEL
// also ends its INVITE with 487 when that has no final answer yet, as a UA does.
//
// The stack it answers through may change under it (a restart, a rebind): useStack waits for a
// poll in progress, so no answer goes to a stack being deleted.
class ScriptedTransactionUser : public sipstack::TransactionUser {
public:
    struct Answer {
        // Sent in order; none: the request is never answered.
        std::vector<int> codes;
        // Before the first one.
        std::chrono::milliseconds delay{0};
    };

    struct Received {
        sipstack::SipMessage message;
        bool absorbedAck;
        std::chrono::steady_clock::time_point at;
    };

    using Condition = std::function<bool(const std::vector<Received>&)>;

    ScriptedTransactionUser();
    ~ScriptedTransactionUser() override;
    ScriptedTransactionUser(const ScriptedTransactionUser&) = delete;
    ScriptedTransactionUser& operator=(const ScriptedTransactionUser&) = delete;

    const std::string& name() const override;

    // Null: none, answers are dropped.
    void useStack(sipstack::SipStack* stack);
    void script(const std::string& method, Answer answer);

    // Through the stack in use; false without one.
    bool send(std::unique_ptr<sipstack::SipMessage> message);
    bool sendTo(std::unique_ptr<sipstack::SipMessage> request, const sipstack::Uri& destination);

    // Everything handed up so far, in order.
    std::vector<Received> received() const;
    std::vector<Received> requests(const std::string& method) const;
    // Responses with the code to requests of the method.
    std::vector<Received> responses(int code, const std::string& method) const;
    int shutdownMessages() const { return shutdownMessages_; }
    // Waits until the condition holds over what has been handed up.
    bool waitFor(const Condition& condition, std::chrono::milliseconds timeout) const;
    bool waitForRequests(const std::string& method, std::size_t count, std::chrono::milliseconds timeout) const;
    bool waitForResponses(int code, const std::string& method, std::size_t count,
                          std::chrono::milliseconds timeout) const;

    // Every response the user sent, in order.
    std::vector<sipstack::SipMessage> answersSent() const;

private:
    using Clock = std::chrono::steady_clock;

    // A request owed answers, sent as they fall due.
    struct Owed {
        sipstack::SipMessage request;
        std::vector<int> codes;
        Clock::time_point due;
        std::string toTag;
        bool finalSent;
    };

    void poll();
    void take(std::unique_ptr<sipstack::Message> message);
    void record(const sipstack::SipMessage& message);
    void answer(const sipstack::SipMessage& request);
    void cancelInvite(const sipstack::SipMessage& cancel);
    void sendDueAnswers();
    void respond(const sipstack::SipMessage& request, int code, const std::string& toTag);
    Answer answerFor(const std::string& method) const;

    // The poll's work and the stack in use.
    mutable std::mutex workMutex_;
    sipstack::SipStack* stack_ = nullptr;
    std::map<std::string, Answer> script_;
    std::vector<Owed> owed_;
    unsigned nextTag_ = 1;
    std::vector<sipstack::SipMessage> answersSent_;

    mutable std::mutex recordMutex_;
    mutable std::condition_variable recorded_;
    std::vector<Received> received_;
    std::atomic<int> shutdownMessages_{0};

    std::atomic<bool> stopping_{false};
    std::thread poller_;
};

} // namespace sippeer
