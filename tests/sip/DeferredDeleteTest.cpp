// The proxy's hold on what it deletes later: on the reactor's next pass, when a kept object says
// it is done, or at once when flushed; and what a deletion hands over meanwhile.

#include "sip/call/DeferredDelete.h"
#include "support/ReactorLoop.h"
#include "thread/TimeValue.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// Notes its deletion, then does what it was given to do as it goes.
class Doomed {
public:
    Doomed(std::string name, std::vector<std::string>& gone, std::function<void()> asItGoes = {})
        : name(std::move(name)),
          gone(gone),
          asItGoes(std::move(asItGoes))
    {
    }
    ~Doomed()
    {
        gone.push_back(name);
        if (asItGoes)
            asItGoes();
    }
    Doomed(const Doomed&) = delete;
    Doomed& operator=(const Doomed&) = delete;

private:
    std::string name;
    std::vector<std::string>& gone;
    std::function<void()> asItGoes;
};

void onePass(Reactor& reactor)
{
    TimeValue none = TimeValue::zero;
    reactor.handle_events(&none);
}

TEST(DeferredDelete, NextPassDeletesOnlyWhatWasDueBeforeIt)
{
    Reactor reactor;
    std::vector<std::string> gone;
    DeferredDelete deletes;
    deletes.start(new Doomed("first", gone, [&] { deletes.start(new Doomed("handed over", gone), "test"); }), "test");
    deletes.start(static_cast<Doomed*>(nullptr), "test");
    Doomed* kept = deletes.keep(std::make_unique<Doomed>("kept", gone));
    EXPECT_TRUE(gone.empty()); // never inside the call that lets it go
    EXPECT_EQ(deletes.waiting(), 2u);

    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return !gone.empty(); }));
    EXPECT_EQ(gone, std::vector<std::string>{"first"});
    // What the deletion handed over waits for a pass of its own; the kept one for its word.
    onePass(reactor);
    EXPECT_EQ(gone, (std::vector<std::string>{"first", "handed over"}));
    deletes.done(kept);
    EXPECT_EQ(gone, (std::vector<std::string>{"first", "handed over", "kept"}));
    deletes.done(kept); // held no more: nothing
    EXPECT_EQ(deletes.waiting(), 0u);
}

TEST(DeferredDelete, FlushDeletesAllAtOnceAlsoWhatTheDeletionsHandOver)
{
    Reactor reactor;
    std::vector<std::string> gone;
    {
        DeferredDelete deletes;
        deletes.start(new Doomed("due", gone, [&] { (void)deletes.keep(std::make_unique<Doomed>("late", gone)); }),
                      "test");
        Doomed* kept = deletes.keep(std::make_unique<Doomed>("kept", gone));
        deletes.flush();
        std::sort(gone.begin(), gone.end());
        EXPECT_EQ(gone, (std::vector<std::string>{"due", "kept", "late"}));
        EXPECT_EQ(deletes.waiting(), 0u);
        deletes.done(kept); // a late word from a flushed object finds nothing
        (void)deletes.keep(std::make_unique<Doomed>("at the end", gone));
    }
    EXPECT_EQ(gone.back(), "at the end"); // destroying it flushes too
    gone.clear();
    for (int pass = 0; pass < 3; ++pass)
        onePass(reactor);
    EXPECT_TRUE(gone.empty()); // a flushed deletion leaves no pass behind
}

} // namespace
