/*
 * Tests how an event travels from notify to the registered listeners and to an external command
 * named in the configuration. The fixture writes a configuration file, builds a Config and an
 * EventManager on it, and raises events; results are read back from a listener, from the files the
 * command's script writes, or from the captured log. Each test calls configure before raise, and
 * removes its listeners before they go out of scope, because the manager outlives them.
 */
#include "sdk/core/EventManager.h"
#include "sdk/core/EventManagerImpl.h"

#include "sdk/core/Config.h"
#include "sdk/core/Event.h"
#include "sdk/core/EventListener.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Keeps the text of an event, not its pointer, because raise builds the event on its stack and it
// is gone once notify returns.
class RecordingListener : public EventListener {
public:
    void onEvent(const Event* event) override { received.push_back(event->toString()); }
    std::vector<std::string> received;
};

std::string recorderScript()
{
    return std::string(VDC_SOURCE_DIR) + "/tests/sdkcore/data/record-args.sh";
}

std::string signalReporterScript()
{
    return std::string(VDC_SOURCE_DIR) + "/tests/sdkcore/data/report-signals.sh";
}

// An event manager over a configuration whose Event section holds the given lines.
class EventManagerTest : public ::testing::Test {
protected:
    void configure(const std::string& eventSection)
    {
        // The file has to be on disk before initializeConfig reads it, and the Config has to exist
        // before the manager, which takes a raw pointer to it.
        dir.write("vdclient.cfg", "[Event]\n" + eventSection);
        config = std::make_unique<Config>(false);
        ASSERT_TRUE(config->initializeConfig(dir.str()));
        manager = std::make_unique<EventManager>(config.get());
        manager->start();
    }

    void raise(Event::EventState state, Event::EventSubState subState, const std::string& info)
    {
        Event event(state, subState, info);
        // The tests read the command's output file straight after this call, so they depend on
        // notify returning only once the command has ended.
        manager->notify(&event);
    }

    std::string recordedArguments() const { return dir.read("args.txt"); }

    void TearDown() override
    {
        if (manager) {
            manager->stop();
        }
        // Goes before config, because the manager was given a pointer to it.
        manager.reset();
        config.reset();
    }

    testsupport::TraceCapture log;
    testsupport::TempDir dir;
    std::unique_ptr<Config> config;
    std::unique_ptr<EventManager> manager;
};

} // namespace

TEST_F(EventManagerTest, EventsRaisedBeforeAnyListenerAreReplayedToEveryLaterListener)
{
    configure("");
    raise(Event::CONNECTING, Event::NO_FAILURE, "one");
    raise(Event::FAILED, Event::TCP_CONNECTION_LOST, "two");
    raise(Event::CONNECTED, Event::NO_FAILURE, "three");

    RecordingListener first;
    manager->addListener(&first);
    const std::vector<std::string> kept = {
        "state = Connecting, sub-state = 0, info = one",
        "state = Failed, sub-state = 1, info = two",
        "state = Connected on TUNNEL, sub-state = 0, info = three",
    };
    EXPECT_EQ(first.received, kept);

    raise(Event::UDP_CONNECTED, Event::NO_FAILURE, "live");
    EXPECT_EQ(first.received.back(), "state = Connected on UDP, sub-state = 0, info = live");

    // The live event reached a listener, so it is not kept for the next one.
    RecordingListener second;
    // Replay does not use up the kept events: the second listener gets the same three as the
    // first.
    manager->addListener(&second);
    EXPECT_EQ(second.received, kept);

    manager->removeListener(&first);
    manager->removeListener(&second);
}

TEST_F(EventManagerTest, ListenersAreCalledInRegistrationOrderUntilRemoved)
{
    configure("");
    std::vector<std::string> order;
    struct Named : EventListener {
        Named(std::vector<std::string>& order, std::string name) : order(order), name(std::move(name)) {}
        void onEvent(const Event*) override { order.push_back(name); }
        std::vector<std::string>& order;
        std::string name;
    } a(order, "a"), b(order, "b");
    manager->addListener(&a);
    manager->addListener(&b);
    raise(Event::CONNECTED, Event::NO_FAILURE, "x");
    manager->removeListener(&a);
    manager->removeListener(&a); // not registered any more: nothing happens
    raise(Event::CONNECTED, Event::NO_FAILURE, "y");
    // x reaches a, then b; y comes after a was removed and reaches b alone.
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "b"}));
    manager->removeListener(&b);
}

TEST_F(EventManagerTest, StopDropsTheKeptEvents)
{
    configure("");
    raise(Event::FAILED, Event::BAD_SERVER_ADDRESS, "kept");
    manager->stop();
    RecordingListener late;
    // Registering is still possible after stop; an event that had survived would be replayed here.
    manager->addListener(&late);
    EXPECT_TRUE(late.received.empty());
    manager->removeListener(&late);
}

TEST_F(EventManagerTest, EventCommandGetsTheInfoTextAsOneUnchangedArgument)
{
    // The spaces around the modes are part of the check: cmd must still be recognised.
    configure("eventModes= cmd , log\neventCommand=/bin/sh " + recorderScript() + " " + dir.file("args.txt") + "\n");
    // Holds quotes, expansions, a redirection and a newline, so a shell that parsed the text would
    // alter or split it.
    const std::string nasty = "it's \"$HOME\"; `id` $(id) & | > x\nsecond line";
    raise(Event::FAILED, Event::TCP_CONNECTION_LOST, nasty);

    // One event runs the command twice: first statusDetails with sub-state, dash and info, here 1-
    // and the text, then status with the status word. The recording puts the number of arguments
    // before the arguments of a run.
    EXPECT_EQ(recordedArguments(), "2\n<statusDetails>\n<1-" + nasty +
                                       ">\n"
                                       "2\n<status>\n<Failed>\n");
}

TEST_F(EventManagerTest, StatusWordsOfSeveralWordsBecomeSeveralArguments)
{
    configure("eventModes=cmd\neventCommand=/bin/sh " + recorderScript() + " " + dir.file("args.txt") + "\n");
    raise(Event::NO_STATE_CHANGE, Event::NO_FAILURE, "");
    raise(static_cast<Event::EventState>(7), Event::FIREWALL_DETECTION_COMPLETE, "nat");

    // "No change" is split at its space, which gives three arguments with status; the empty info
    // still leaves 0- as an argument.
    EXPECT_EQ(recordedArguments(), "2\n<statusDetails>\n<0->\n"
                                   "3\n<status>\n<No>\n<change>\n"
                                   "2\n<statusDetails>\n<100-nat>\n"
                                   "2\n<status>\n<Unknown>\n");
}

TEST_F(EventManagerTest, EventModesDecideWhetherTheCommandRuns)
{
    struct Case {
        const char* section;
        bool withCommand;
        const char* logged;
    };
    const std::string command = "eventCommand=/bin/sh " + recorderScript() + " " + dir.file("args.txt") + "\n";
    // Without eventModes the command stays off, and neither command nor cmdx counts as cmd. The
    // last case turns the mode on but names no command, which has its own message.
    const std::vector<Case> cases = {
        {"eventModes=log\n", true, "Command is not supported (by config)"},
        {"", true, "Command is not supported (by config)"},
        {"eventModes=command,cmdx\n", true, "Command is not supported (by config)"},
        {"eventModes=cmd\n", false, "Have no command (by config)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        configure(c.section + (c.withCommand ? command : std::string()));
        // Drops the lines of the previous case, whose identical message could otherwise satisfy
        // the check below.
        log.clear();
        raise(Event::CONNECTED, Event::NO_FAILURE, "ok");
        EXPECT_TRUE(log.contains(c.logged));
        EXPECT_FALSE(std::filesystem::exists(dir.file("args.txt")));
        // configure replaces config before manager, so the old manager has to go first or it would
        // be left pointing at a destroyed Config.
        manager.reset();
        config.reset();
    }
}

TEST_F(EventManagerTest, ACommandThatCannotStartIsLoggedAndTheEventStillArrives)
{
    configure("eventModes=cmd\neventCommand=" + dir.file("no-such-program") + " -v\n");
    RecordingListener listener;
    manager->addListener(&listener);
    raise(Event::CONNECTED, Event::NO_FAILURE, "ok");

    EXPECT_EQ(listener.received.size(), 1u);
    EXPECT_TRUE(
        log.contains("ERROR: Failed to execute command: " + dir.file("no-such-program") + " -v statusDetails 0-ok"));
    // Failure of the first run does not cancel the second: both are tried and logged.
    EXPECT_TRUE(
        log.contains("ERROR: Failed to execute command: " + dir.file("no-such-program") + " -v status Connected"));
    manager->removeListener(&listener);
}

// The daemon blocks its stop signals in every thread, and a host may ignore some: the command
// must start with none of that, or it could not be interrupted or stopped.
TEST_F(EventManagerTest, TheCommandStartsWithNoSignalBlockedOrIgnored)
{
    configure("eventModes=cmd\neventCommand=/bin/sh " + signalReporterScript() + " " + dir.file("signals.txt") + "\n");
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    sigset_t savedMask;
    // A blocked mask and an ignored signal both survive fork and exec, so a child inherits them
    // unless they are reset before the command starts.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stopSignals, &savedMask), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction savedUsr2 {};
    ASSERT_EQ(sigaction(SIGUSR2, &ignore, &savedUsr2), 0);

    raise(Event::CONNECTED, Event::NO_FAILURE, "ok");

    // Restored before the assertions, since a failing ASSERT leaves the test at once and later
    // tests would run with these settings.
    sigaction(SIGUSR2, &savedUsr2, nullptr);
    pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
    // Two reports, one by the details and one by the status command. The C library keeps its
    // own real-time signals (32 and up) as it likes; the ordinary ones must all be plain.
    std::istringstream reports(dir.read("signals.txt"));
    std::vector<std::pair<std::string, unsigned long long>> masks;
    std::string name;
    std::string hex;
    while (reports >> name >> hex) {
        masks.emplace_back(name, std::stoull(hex, nullptr, 16));
    }
    ASSERT_EQ(masks.size(), 4u);
    // Signal n is bit n-1, so this covers 1 to 31. Had the blocked signals leaked, SigBlk would
    // show SIGHUP 1, SIGINT 2 and SIGTERM 15 as 0x4003. That field is checked on all its bits, the
    // others only on these.
    const unsigned long long ordinarySignals = 0x7fffffffULL;
    for (const auto& [field, mask] : masks) {
        EXPECT_EQ(mask & (field == "SigBlk:" ? ~0ULL : ordinarySignals), 0u) << field << " " << std::hex << mask;
    }
}

TEST_F(EventManagerTest, WithoutListenerOnlyTheNewestEventsAreKeptAndTheDropIsLoggedOnce)
{
    configure("");
    const int raised = static_cast<int>(EventManagerImpl::MAX_KEPT_EVENTS) + 10;
    for (int i = 0; i < raised; ++i) {
        raise(Event::CONNECTING, Event::NO_FAILURE, std::to_string(i));
    }

    RecordingListener late;
    manager->addListener(&late);
    ASSERT_EQ(late.received.size(), EventManagerImpl::MAX_KEPT_EVENTS);
    // Events 0 to 9 were pushed out, so the oldest one left is 10.
    EXPECT_EQ(late.received.front(), "state = Connecting, sub-state = 0, info = 10");
    EXPECT_EQ(late.received.back(), "state = Connecting, sub-state = 0, info = " + std::to_string(raised - 1));
    EXPECT_EQ(log.count("Dropped 10 older events raised while no listener was registered"), 1);

    RecordingListener later;
    manager->addListener(&later); // the same kept events, no second report
    EXPECT_EQ(later.received, late.received);
    // The shorter text also matches a report with a different number.
    EXPECT_EQ(log.count("Dropped "), 1);
    manager->removeListener(&late);
    manager->removeListener(&later);
}
