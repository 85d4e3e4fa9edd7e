/*
 * Plays the application on top of the SIP stack: a polling thread takes messages from the queue,
 * records them and answers requests from a per-method script. Test threads set the script, send
 * through the stack and wait on the record. The work mutex covers the stack pointer, the script
 * and the owed answers; the record mutex covers what was received, so a waiting test does not hold
 * up sending. Where both are held, the work mutex is taken first.
 */
#include "sipstack/peer/ScriptedTransactionUser.h"

#include "sipstack/Helper.h"
#include "sipstack/ShutdownMessage.h"
#include "sipstack/SipStack.h"

#include <algorithm>
#include <iterator>

namespace sippeer {

namespace {

const std::chrono::milliseconds POLL_INTERVAL(10);

using Received = ScriptedTransactionUser::Received;

bool isRequestOf(const Received& one, const std::string& method)
{
    return one.message.isRequest() && one.message.methodName() == method;
}

bool isResponseOf(const Received& one, int code, const std::string& method)
{
    // A response has no method of its own; its CSeq names that of the request it answers.
    return one.message.isResponse() && one.message.statusCode() == code && one.message.cseqMethodName() == method;
}

std::vector<Received> only(const std::vector<Received>& all, const std::function<bool(const Received&)>& wanted)
{
    std::vector<Received> found;
    std::copy_if(all.begin(), all.end(), std::back_inserter(found), wanted);
    return found;
}

} // namespace

// The thread starts polling at once, which works because poller_ is the last member declared and
// so the others are already initialised.
ScriptedTransactionUser::ScriptedTransactionUser() : poller_([this] { poll(); }) {}

ScriptedTransactionUser::~ScriptedTransactionUser()
{
    stopping_ = true;
    // The join must end before any member is destroyed, as the thread uses them up to its last
    // tick.
    poller_.join();
}

const std::string& ScriptedTransactionUser::name() const
{
    static const std::string NAME("peer test user");
    return NAME;
}

void ScriptedTransactionUser::useStack(sipstack::SipStack* stack)
{
    std::lock_guard<std::mutex> lock(workMutex_);
    stack_ = stack;
}

void ScriptedTransactionUser::script(const std::string& method, Answer answer)
{
    std::lock_guard<std::mutex> lock(workMutex_);
    // Replaces an earlier script for the method. Requests already owed answers keep the codes and
    // delay copied when they arrived.
    script_[method] = std::move(answer);
}

bool ScriptedTransactionUser::send(std::unique_ptr<sipstack::SipMessage> message)
{
    std::lock_guard<std::mutex> lock(workMutex_);
    if (stack_ == nullptr)
        return false;
    stack_->send(std::move(message));
    return true;
}

bool ScriptedTransactionUser::sendTo(std::unique_ptr<sipstack::SipMessage> request, const sipstack::Uri& destination)
{
    std::lock_guard<std::mutex> lock(workMutex_);
    if (stack_ == nullptr)
        return false;
    stack_->sendTo(std::move(request), destination);
    return true;
}

std::vector<ScriptedTransactionUser::Received> ScriptedTransactionUser::received() const
{
    std::lock_guard<std::mutex> lock(recordMutex_);
    return received_;
}

std::vector<Received> ScriptedTransactionUser::requests(const std::string& method) const
{
    return only(received(), [&](const Received& one) { return isRequestOf(one, method); });
}

std::vector<Received> ScriptedTransactionUser::responses(int code, const std::string& method) const
{
    return only(received(), [&](const Received& one) { return isResponseOf(one, code, method); });
}

// The condition runs with recordMutex_ held, so it must look at the vector it is given. Calling
// received() or requests() from it would lock the same mutex twice, and send() or answersSent()
// would take the two mutexes in the wrong order. It is tested before the first wait, so messages
// already recorded count.
bool ScriptedTransactionUser::waitFor(const Condition& condition, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(recordMutex_);
    return recorded_.wait_for(lock, timeout, [&] { return condition(received_); });
}

// The count is a total since the user was created, not since this call: to wait for a second
// INVITE, ask for 2.
bool ScriptedTransactionUser::waitForRequests(const std::string& method, std::size_t count,
                                              std::chrono::milliseconds timeout) const
{
    return waitFor(
        [&](const std::vector<Received>& all) {
            return only(all, [&](const Received& one) { return isRequestOf(one, method); }).size() >= count;
        },
        timeout);
}

bool ScriptedTransactionUser::waitForResponses(int code, const std::string& method, std::size_t count,
                                               std::chrono::milliseconds timeout) const
{
    return waitFor(
        [&](const std::vector<Received>& all) {
            return only(all, [&](const Received& one) { return isResponseOf(one, code, method); }).size() >= count;
        },
        timeout);
}

std::vector<sipstack::SipMessage> ScriptedTransactionUser::answersSent() const
{
    std::lock_guard<std::mutex> lock(workMutex_);
    return answersSent_;
}

void ScriptedTransactionUser::poll()
{
    while (!stopping_) {
        // Sleeps before taking the lock, so other threads can send or change the stack between
        // ticks.
        std::this_thread::sleep_for(POLL_INTERVAL);
        std::lock_guard<std::mutex> lock(workMutex_);
        // Drained completely on every tick, as the proxy does.
        while (std::unique_ptr<sipstack::Message> message = getNext())
            take(std::move(message));
        sendDueAnswers();
    }
}

void ScriptedTransactionUser::take(std::unique_ptr<sipstack::Message> message)
{
    if (dynamic_cast<sipstack::ShutdownMessage*>(message.get()) != nullptr) {
        {
            // The counter is atomic, but raising it under the mutex keeps a waiter from missing
            // the change between testing its condition and going to sleep.
            std::lock_guard<std::mutex> lock(recordMutex_);
            ++shutdownMessages_;
        }
        recorded_.notify_all(); // a waitFor on the count wakes now, not at its time-out
        return;
    }
    const auto* sip = dynamic_cast<const sipstack::SipMessage*>(message.get());
    if (sip == nullptr)
        return;
    record(*sip);
    // SIP has no response to an ACK, so it is recorded only.
    if (!sip->isRequest() || sip->method() == sipstack::ACK)
        return;
    // The CANCEL is a request with an answer of its own; ending the INVITE is a second, separate
    // response.
    answer(*sip);
    if (sip->method() == sipstack::CANCEL)
        cancelInvite(*sip);
}

void ScriptedTransactionUser::record(const sipstack::SipMessage& message)
{
    {
        std::lock_guard<std::mutex> lock(recordMutex_);
        received_.push_back({message, message.isAbsorbedAck(), Clock::now()});
    }
    recorded_.notify_all();
}

ScriptedTransactionUser::Answer ScriptedTransactionUser::answerFor(const std::string& method) const
{
    const auto scripted = script_.find(method);
    return scripted != script_.end() ? scripted->second : Answer{{200}, std::chrono::milliseconds(0)};
}

void ScriptedTransactionUser::answer(const sipstack::SipMessage& request)
{
    const Answer answer = answerFor(request.methodName());
    // An INVITE without codes is still queued, so that a CANCEL can find it.
    if (answer.codes.empty() && request.method() != sipstack::INVITE)
        return;
    // One To tag for every answer of the request, as one dialog has; none where it has one.
    const std::string toTag = request.to().hasParam("tag") ? std::string() : "tu" + std::to_string(nextTag_++);
    owed_.push_back({request, answer.codes, Clock::now() + answer.delay, toTag, false});
    // Sends answers without a delay right now. An INVITE answered 200 here has left the queue
    // before a CANCEL drained in the same tick is handled, and gets no 487.
    sendDueAnswers();
}

void ScriptedTransactionUser::cancelInvite(const sipstack::SipMessage& cancel)
{
    for (auto owed = owed_.begin(); owed != owed_.end(); ++owed) {
        // The method is checked as well, because a CANCEL shares its INVITE's transaction and may
        // itself be waiting here for a delayed answer.
        if (owed->request.method() == sipstack::INVITE &&
            owed->request.getTransactionId() == cancel.getTransactionId()) {
            respond(owed->request, 487, owed->toTag);
            // Drops any codes still to come. The erase invalidates the iterator, hence the return
            // straight after it.
            owed_.erase(owed);
            return;
        }
    }
}

void ScriptedTransactionUser::sendDueAnswers()
{
    const Clock::time_point now = Clock::now();
    for (auto owed = owed_.begin(); owed != owed_.end();) {
        // All codes of a request share one due time: with {180, 200} and a delay of 50 ms, both go
        // out in the first pass after 50 ms, in that order.
        while (owed->due <= now && !owed->codes.empty()) {
            respond(owed->request, owed->codes.front(), owed->toTag);
            owed->finalSent = owed->finalSent || owed->codes.front() >= 200;
            owed->codes.erase(owed->codes.begin());
        }
        // An INVITE left without a final answer stays, for its CANCEL.
        const bool open = !owed->codes.empty() || (owed->request.method() == sipstack::INVITE && !owed->finalSent);
        owed = open ? std::next(owed) : owed_.erase(owed);
    }
}

void ScriptedTransactionUser::respond(const sipstack::SipMessage& request, int code, const std::string& toTag)
{
    std::unique_ptr<sipstack::SipMessage> response = sipstack::Helper::makeResponse(request, code);
    // A 100 is sent without the tag because it sets up no dialog. An empty toTag means that the
    // request already carried one, which is left as it is.
    if (code > 100 && !toTag.empty()) {
        sipstack::NameAddr to = response->to();
        to.setParam("tag", toTag);
        response->setTo(to);
    }
    // Where the dialog's requests are to go: the stack's address, which the request was sent to.
    if (request.method() == sipstack::INVITE && code > 100)
        response->setContacts({sipstack::NameAddr(request.requestUri())});
    // Copied before the send below, which gives the response away.
    answersSent_.push_back(*response);
    if (stack_ != nullptr)
        stack_->send(std::move(response));
}

} // namespace sippeer
