/*
 * Runs the client engine on a thread of its own over a temporary configuration directory and
 * checks start-up, tasks handed over from other threads, service mode, signals, stop requests and
 * failures. EngineRun initialises the shared client, starts the engine thread and waits until the
 * monitor reports the start; its destructor stops the engine and joins the thread. Tests hand
 * tasks to the engine and check results and replies, or read the engine's log, usually once the
 * run has ended so that the shutdown lines are in it. The client instance is the same for the
 * tests here, so a run has to end before the next one begins.
 */
#include "sdk/base/TessaronClient.h"

#include "FunctionTask.h"
#include "net/SslManager.h"
#include "NoDescriptorLeft.h"
#include "sdk/base/CmdTask.h"
#include "sdk/base/Commands.h"
#include "sdk/base/TessaronClientMonitor.h"
#include "sdk/core/Subsystems.h"
#include "support/TempDir.h"
#include "thread/Thread.h"
#include "util/SystemInfo.h"
#include "util/TraceFunctor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Carries the start notification to the test thread: clientStarted sets a flag under the mutex and
// wakes waitStarted.
class StartMonitor : public TessaronClientMonitor {
public:
    void clientConfigReady(Config*) override { configReady = true; }
    void clientStarted() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        started = true;
        changed.notify_all();
    }
    void clientStopped() override {}

    bool waitStarted()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a start reported before the wait began as well as spurious
        // wake-ups. Without a start the wait gives up after 20 seconds and returns false, so the
        // test fails instead of hanging.
        return changed.wait_for(lock, 20s, [this] { return started; });
    }

    // Has no lock of its own; the test reads it only after the start has been seen.
    bool configReady = false;

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
};

// One run of the engine thread over a configuration directory.
class EngineRun {
public:
    // When initClient fails, no thread is made and started stays false, so tests assert started
    // before they hand over tasks.
    explicit EngineRun(const testsupport::TempDir& dir, bool logToFile = true) : client(TessaronClient::instance())
    {
        client->useConfigFile = true;
        client->logToFile = logToFile;
        initialised = client->initClient("vdclient-test", dir.str(), "", &monitor);
        if (initialised) {
            engine = std::thread([this] { ended = client->startClient(); });
            started = monitor.waitStarted();
        }
    }
    // Joins in the destructor body, while the monitor and the flags used by the engine thread
    // still exist. After an earlier stop() or join() the thread is no longer joinable and nothing
    // happens here.
    ~EngineRun() { stop(0); }

    // Only the code of the first call counts, because later calls find the thread already joined.
    void stop(int code)
    {
        if (engine.joinable()) {
            client->stopClient(code);
            engine.join();
        }
    }
    // Waits without asking for a stop, for runs that are ended another way, such as by
    // Subsystems::shutdown in a task; without such a request it would block.
    void join()
    {
        if (engine.joinable()) {
            engine.join();
        }
    }
    // Returns the body's own result, or 0 when the engine refuses the task; a body that returns 0
    // looks the same unless the reply or the log is checked too. Callers capture locals by
    // reference, which relies on the hand-over returning only after the body has run or been
    // refused.
    int run(std::function<int(std::string&)> body, std::string* reply = nullptr)
    {
        std::string text;
        int result = client->executeSdkTask(new FunctionTask(std::move(body)), text);
        if (reply != nullptr) {
            *reply = text;
        }
        return result;
    }
    pthread_t engineThread() { return engine.native_handle(); }

    TessaronClient* client;
    StartMonitor monitor;
    bool initialised = false;
    bool started = false;
    // Written by the engine thread with the result of startClient and read by the test thread,
    // hence atomic.
    std::atomic<bool> ended{false};

private:
    std::thread engine;
};

std::string engineLog(const testsupport::TempDir& dir)
{
    return dir.read("logs/vdclient0.log");
}

// Positions of the texts in the log, in the order asked; npos for a missing one.
bool appearInOrder(const std::string& log, const std::vector<std::string>& texts)
{
    std::string::size_type from = 0;
    for (const std::string& text : texts) {
        // Each search resumes where the previous match began, so other lines may lie between the
        // texts. A text can be listed again after a different one: the second "No sip-mgr" of the
        // test-tunnel case has to lie behind "Entering reactor loop". The same text twice in a row
        // would match one place.
        from = log.find(text, from);
        if (from == std::string::npos) {
            return false;
        }
    }
    return true;
}

TEST(TessaronClient, RunsWithTheStunTunnelAndSipManagersAndStopsWithTheExitCode)
{
    testsupport::TempDir dir;
    {
        EngineRun run(dir);
        ASSERT_TRUE(run.initialised);
        ASSERT_TRUE(run.started);
        EXPECT_TRUE(run.monitor.configReady);
        EXPECT_NE(Subsystems::getUdpPortManager(), nullptr);
        EXPECT_NE(Subsystems::getSignalHandler(), nullptr);
        EXPECT_NE(Subsystems::getEventMgr(), nullptr);
        EXPECT_NE(Subsystems::getStunMgr(), nullptr);
        EXPECT_NE(Subsystems::getSipMgr(), nullptr);
        EXPECT_NE(Subsystems::getTunnelMgr(), nullptr);
        // No server configured, so no TLS road is tried: the TLS set-up is not paid for.
        EXPECT_EQ(run.run([](std::string&) { return SslManager::isSetUp() ? 1 : 0; }), 0);
        // Ends the run with a code that the log must repeat; the stop(0) of the destructor then
        // does nothing.
        run.stop(7);
        EXPECT_TRUE(run.ended);
    }
    // The accessors must give null again after the run, so that nothing of it is left for the next
    // one.
    EXPECT_EQ(Subsystems::getConfig(), nullptr);
    EXPECT_EQ(Subsystems::getCommandHandler(), nullptr);
    EXPECT_EQ(Subsystems::getUdpPortManager(), nullptr);
    EXPECT_EQ(Subsystems::getEventMgr(), nullptr);

    std::string log = engineLog(dir);
    // The managers stop in the reverse of their start order: stun, tunnel, sip on the way up and
    // sip, tunnel, stun on the way down. Deletion follows only after the stopping lines.
    EXPECT_TRUE(appearInOrder(
        log,
        {"Main thread id = ", "Active local-address = ", "=================== starting subsystems", "Starting stun-mgr",
         "Starting tunnel-mgr", "Starting sip-mgr", "=================== subsystems now started",
         "Entering reactor loop", "Reactor loop finished", "Stopping VD Client with exitcode = 7",
         "=================== stopping subsystems", "Stopping sip-mgr", "Stopping tunnel-mgr", "Stopping stun-mgr",
         "Stopping event-mgr", "Delete sip-mgr", "Delete tunnel-mgr", "Delete stun-mgr", "Stopping QOX"}))
        << log;
    // The test put no file into the directory, so the run itself must have written this one.
    EXPECT_TRUE(std::filesystem::exists(dir.file("vdclient.cfg")));
}

// Test-tunnel mode runs the tunnel alone: the STUN and SIP managers are never made, and the
// start-up, a lock and the shutdown each say so.
TEST(TessaronClient, TestTunnelModeHasOnlyTheEventAndTunnelManagers)
{
    testsupport::TempDir dir;
    dir.write("vdclient.cfg", "[Test]\ntestTunnel=true\n");
    {
        EngineRun run(dir);
        ASSERT_TRUE(run.started);
        // Asks on the engine thread whether a manager exists. The parameter is a plain function
        // pointer, so only lambdas without captures can be passed.
        auto present = [&](bool (*exists)()) { return run.run([exists](std::string&) { return exists() ? 1 : 0; }); };
        EXPECT_EQ(present([] { return Subsystems::getEventMgr() != nullptr; }), 1);
        EXPECT_EQ(present([] { return Subsystems::getTunnelMgr() != nullptr; }), 1);
        EXPECT_EQ(present([] { return Subsystems::getStunMgr() != nullptr; }), 0);
        EXPECT_EQ(present([] { return Subsystems::getSipMgr() != nullptr; }), 0);
        std::string reply;
        // Locking stops the subsystems, so the stopping lines expected in the log come from this
        // call and not from the end of the run.
        EXPECT_EQ(run.client->executeSdkTask(new CmdTask(CmdTask::SET_SERVICE_MODE, 1), reply), 1);
        EXPECT_EQ(reply, "set succeeded");
    }
    std::string log = engineLog(dir);
    EXPECT_TRUE(appearInOrder(log, {"=================== starting subsystems", "No stun-mgr", "Starting tunnel-mgr",
                                    "No sip-mgr", "=================== subsystems now started",
                                    "Entering reactor loop", "=================== stopping subsystems", "No sip-mgr",
                                    "Stopping tunnel-mgr", "No stun-mgr", "Delete tunnel-mgr"}))
        << log;
    // The ordered search proves only that lines are present; that these two are absent needs
    // searches of their own.
    EXPECT_EQ(log.find("Starting sip-mgr"), std::string::npos) << log;
    EXPECT_EQ(log.find("Starting stun-mgr"), std::string::npos) << log;
}

TEST(TessaronClient, TasksRunOnTheEngineThreadOneAtATime)
{
    testsupport::TempDir dir;
    EngineRun run(dir, false);
    ASSERT_TRUE(run.started);

    pthread_t ranOn{};
    std::string reply;
    EXPECT_EQ(run.run(
                  [&](std::string& r) {
                      ranOn = Thread::getCurrentThreadId();
                      r = "from the engine";
                      return 42;
                  },
                  &reply),
              42);
    EXPECT_EQ(reply, "from the engine");
    EXPECT_TRUE(pthread_equal(ranOn, run.engineThread()));

    // A task that hands over another task from the engine thread runs it directly.
    EXPECT_EQ(run.run([&](std::string&) {
        // Queued like a call from another thread, the inner task would leave the engine thread
        // waiting for itself. Its 5 comes back as the result of the outer task.
        return run.client->executeSdkTask(new FunctionTask([](std::string&) { return 5; }));
    }),
              5);
}

TEST(TessaronClient, TasksAfterTheLoopEndedAreRefusedNotHung)
{
    testsupport::TempDir dir;
    EngineRun run(dir, false);
    ASSERT_TRUE(run.started);
    // Joins the engine thread, so the loop is certainly over before the next task is handed in.
    run.stop(0);

    bool ran = false;
    std::string reply;
    // A refusal is the result 0 together with the reply "NotRunning"; the flag shows that the body
    // was not called.
    EXPECT_EQ(run.run(
                  [&](std::string&) {
                      ran = true;
                      return 1;
                  },
                  &reply),
              0);
    EXPECT_FALSE(ran);
    EXPECT_EQ(reply, "NotRunning");
    // And a stop request now does nothing.
    EXPECT_EQ(run.client->stopClient(3), 0);
}

TEST(TessaronClient, HandOversRacingAStopAllReturn)
{
    testsupport::TempDir dir;
    EngineRun run(dir, false);
    ASSERT_TRUE(run.started);

    // One counter is raised by the task bodies, the other by callers that got a result. Equal
    // totals mean that no task ran without its caller hearing of it and that no caller was
    // answered for a task that did not run.
    std::atomic<int> ranOnEngine{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            // The bound lets a caller finish even if it never meets a refusal.
            for (int call = 0; call < 100000; ++call) {
                int result = run.run([&](std::string&) {
                    ++ranOnEngine;
                    return 1;
                });
                // The body returns 1, so 0 can only mean a refusal.
                if (result == 0) {
                    return; // refused: the engine has stopped
                }
                ++answered;
            }
        });
    }
    // Gives the callers time to get some tasks answered, which the check for more than zero
    // answers needs.
    std::this_thread::sleep_for(50ms);
    // Only asks for the stop and does not join, so the callers keep handing over tasks while the
    // engine goes down. They are joined first: a hand-over left without an answer would hang right
    // there.
    run.client->stopClient(0);
    for (std::thread& caller : callers) {
        caller.join();
    }
    run.join();
    EXPECT_TRUE(run.ended);
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(answered.load(), ranOnEngine.load());
}

TEST(TessaronClient, ShutdownFromTheEngineThreadEndsTheLoop)
{
    testsupport::TempDir dir;
    EngineRun run(dir);
    ASSERT_TRUE(run.started);
    // The shutdown is called inside a task and returns 0, so the loop can end only after this task
    // has been answered. A refused task would give 0 as well; the exit code 3 in the log shows
    // that the call was made.
    EXPECT_EQ(run.run([](std::string&) { return Subsystems::shutdown(3); }), 0);
    run.join();
    EXPECT_TRUE(run.ended);
    EXPECT_NE(engineLog(dir).find("Stopping VD Client with exitcode = 3"), std::string::npos);
}

TEST(TessaronClient, TheConfigurationDumpNamesTheHostAndTheSystem)
{
    testsupport::TempDir dir;
    {
        EngineRun run(dir);
        ASSERT_TRUE(run.started);
    }
    // Asking the system for the expected values keeps the test independent of the machine. The
    // newline at the end of each text makes the logged value match to its end and not just as a
    // prefix.
    struct utsname system {};
    ASSERT_EQ(::uname(&system), 0);
    std::string log = engineLog(dir);
    EXPECT_NE(log.find(std::string("Hostname    = ") + system.nodename + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("Machine     = ") + system.machine + "\n"), std::string::npos);
    EXPECT_NE(log.find(std::string("System      = ") + system.sysname + "\n"), std::string::npos);
    EXPECT_NE(log.find(std::string("Release     = ") + system.release + "\n"), std::string::npos);
}

TEST(TessaronClient, ValuesReplacedWhileReadingTheFileAreLoggedOnceTheLogIsOpen)
{
    testsupport::TempDir dir;
    // A size of 0 is not accepted and 100 is used instead. The file is read before the log is
    // open, so the warning has to be kept and written later, behind the line about the log groups.
    dir.write("vdclient.cfg", "[Logger]\nmaxLogFileSize=0\n");
    {
        EngineRun run(dir);
        ASSERT_TRUE(run.started);
    }
    std::string log = engineLog(dir);
    EXPECT_TRUE(appearInOrder(log, {"From config, log-groups", "WARNING: Logger/maxLogFileSize: Illegal size",
                                    "KBs: 0, using 100", "Entering reactor loop"}))
        << log;
}

TEST(TessaronClient, AStopRequestedDuringStartUpEndsItBeforeTheLoopAndOnlyThatRun)
{
    testsupport::TempDir dir;
    // Set up by hand because EngineRun would wait 20 seconds for a start that is not reported in
    // this case.
    TessaronClient* client = TessaronClient::instance();
    client->useConfigFile = true;
    client->logToFile = true;
    StartMonitor monitor;
    ASSERT_TRUE(client->initClient("vdclient-test", dir.str(), "", &monitor));
    // Before the engine thread can take it: the start-up keeps the request.
    EXPECT_EQ(client->stopClient(5), 0);
    // A plain bool is enough, since it is read only after the thread has been joined.
    bool ended = false;
    std::thread engine([&] { ended = client->startClient(); });
    engine.join();
    EXPECT_TRUE(ended);
    std::string log = engineLog(dir);
    EXPECT_TRUE(appearInOrder(log, {"Main thread id = ", "Stop requested during start-up",
                                    "Stopping VD Client with exitcode = 5", "Stopping QOX"}))
        << log;
    EXPECT_EQ(log.find("Entering reactor loop"), std::string::npos);
    EXPECT_EQ(Subsystems::getConfig(), nullptr);

    // A request between runs is for none of them: the next run reaches its loop.
    EXPECT_EQ(client->stopClient(6), 0);
    testsupport::TempDir next;
    // Were the request with code 6 still pending, this run would end before its loop, just as the
    // request with code 5 ended the one above.
    EngineRun run(next, false);
    EXPECT_TRUE(run.started);
}

// Application threads that keep calling (and tracing) while the engine shuts itself down, each
// inside a call nearly all the time: the shutdown waits only for the calls that were inside when
// it began, then ends; it does not wait for a moment when none of them is inside.
TEST(TessaronClient, ApplicationThreadsThatKeepCallingDoNotHoldUpTheShutdown)
{
    testsupport::TempDir dir;
    EngineRun run(dir);
    ASSERT_TRUE(run.started);

    std::atomic<bool> engineEnded{false};
    std::atomic<int> calls{0};
    std::vector<std::thread> callers;
    // Limits the damage of a failure: if the shutdown did wait for a quiet moment, the callers
    // would leave after 20 seconds, the engine could end, and the test would fail instead of
    // hanging.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            while (!engineEnded && std::chrono::steady_clock::now() < deadline) {
                // Lives until the end of the iteration, the sleep included, so with eight threads
                // there is hardly a moment when none of them is inside a call.
                TessaronClient::ApplicationCall call;
                TraceFunctor<TraceWrapper>::isOn(TGroup::SDK, TLevel::INFO);
                ++calls;
                std::this_thread::sleep_for(100us);
            }
        });
    }
    // Makes sure that the callers are well under way before the shutdown begins.
    while (calls < 100) {
        std::this_thread::yield();
    }
    EXPECT_EQ(run.run([](std::string&) { return Subsystems::shutdown(0); }), 0);
    run.join();
    engineEnded = true;
    // Taken before the callers are joined, so that it measures the end of the engine alone.
    const bool beforeDeadline = std::chrono::steady_clock::now() < deadline;
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_TRUE(run.ended);
    EXPECT_TRUE(beforeDeadline) << "the shutdown waited for callers that kept coming";
}

TEST(TessaronClient, ServiceModeLockAndUnlock)
{
    testsupport::TempDir dir;
    dir.write("vdclient.cfg", "[Client]\nlocked=true\n");
    {
        EngineRun run(dir);
        ASSERT_TRUE(run.started);
        // Both helpers ask on the engine thread, so each answer comes after the mode change handed
        // over before it has been carried out.
        auto mode = [&] {
            return run.run([&](std::string&) { return static_cast<int>(run.client->getServiceMode()); });
        };
        auto locked = [&] { return run.run([](std::string&) { return Subsystems::isLockedClient() ? 1 : 0; }); };
        EXPECT_EQ(mode(), TessaronClient::SVM_LOCKED);
        EXPECT_EQ(locked(), 1);

        std::string reply;
        // The argument 0 unlocks and 1 locks. The result is 1 even for a change that is ignored,
        // so only the reply tells "set succeeded" from "set ignored (no changes)".
        EXPECT_EQ(run.client->executeSdkTask(new CmdTask(CmdTask::SET_SERVICE_MODE, 0), reply), 1);
        EXPECT_EQ(reply, "set succeeded");
        EXPECT_EQ(mode(), TessaronClient::SVM_UNLOCKED);
        EXPECT_EQ(locked(), 0);

        EXPECT_EQ(run.client->executeSdkTask(new CmdTask(CmdTask::SET_SERVICE_MODE, 1), reply), 1);
        EXPECT_EQ(reply, "set succeeded");
        EXPECT_EQ(run.client->executeSdkTask(new CmdTask(CmdTask::SET_SERVICE_MODE, 1), reply), 1);
        EXPECT_EQ(reply, "set ignored (no changes)");
        EXPECT_EQ(mode(), TessaronClient::SVM_LOCKED);

        int isLocked = -1;
        // The answer comes back through the pointer, while the result 1 only says that the command
        // was carried out. Starting from -1 shows that the value was really written.
        EXPECT_EQ(run.client->executeSdkTask(new CmdTask(CmdTask::IS_SERVICE_MODE_LOCKED, &isLocked)), 1);
        EXPECT_EQ(isLocked, 1);
    }
    std::string log = engineLog(dir);
    // The run comes up locked and enters its loop without subsystems; the unlock starts them, the
    // local address being logged first, and the lock stops them again while the loop keeps
    // running.
    EXPECT_TRUE(appearInOrder(log, {"VDC is locked, not starting subsystems.", "Entering reactor loop",
                                    " Service mode has changed to UNLOCKED",
                                    "Active local-address = ", "=================== starting subsystems",
                                    " Service mode has changed to LOCKED", "=================== stopping subsystems",
                                    "Reactor loop finished", "Stopping event-mgr"}))
        << log;
    // Stopped while locked: nothing is stopped a second time.
    std::string afterLoop = log.substr(log.find("Reactor loop finished"));
    EXPECT_EQ(afterLoop.find("stopping subsystems"), std::string::npos);
    // The mode is saved: the next start comes up locked.
    EXPECT_NE(dir.read("vdclient.cfg").find("locked"), std::string::npos);
}

TEST(TessaronClient, SigpipeIsLoggedAndTheEngineRuns)
{
    testsupport::TempDir dir;
    {
        EngineRun run(dir);
        ASSERT_TRUE(run.started);
        // Aimed at the engine thread itself. The default action of SIGPIPE would end the whole
        // process, so reaching the tasks below already shows that the signal was handled.
        pthread_kill(run.engineThread(), SIGPIPE);
        // Still serving afterwards.
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(run.run([](std::string&) { return 1; }), 1);
        }
    }
    EXPECT_NE(engineLog(dir).find("SIGPIPE received. Ignoring"), std::string::npos);
}

TEST(TessaronClient, CmdTaskCodes)
{
    testsupport::TempDir dir;
    EngineRun run(dir, false);
    ASSERT_TRUE(run.started);
    std::string reply;
    // The result is 1 although the level is turned down: the result tells that the command was
    // handled, the reply what came of it.
    EXPECT_EQ(run.client->executeSdkTask(new CmdTask(CmdTask::SET_LOG_LEVEL, 6), reply), 1);
    EXPECT_EQ(reply, "unknown log level: OFF");
    // An unknown code leaves the reply alone.
    EXPECT_EQ(run.run([](std::string&) {
        // Run directly inside an engine task instead of being handed over, so that its result and
        // the string can be compared together. A task returns only an int, so both conditions are
        // folded into 1 or 0.
        std::string untouched = "untouched";
        CmdTask unknown(static_cast<CmdTask::CmdFunc>(20), 1);
        return unknown.run(untouched) == 0 && untouched == "untouched" ? 1 : 0;
    }),
              1);
    // The signal handler exists now: the mask is stored, not installed.
    EXPECT_EQ(run.client->executeSdkTask(new CmdTask(CmdTask::SET_SIGNAL_HANDLER_MASK, 3), reply), 1);
    EXPECT_EQ(reply, "set succeeded");
    // The same mask a second time is no change, which shows that the first call stored it.
    EXPECT_EQ(run.client->executeSdkTask(new CmdTask(CmdTask::SET_SIGNAL_HANDLER_MASK, 3), reply), 1);
    EXPECT_EQ(reply, "set ignored (no changes)");
}

TEST(TessaronClient, InitialisationFailsWhenTheLogCannotBeCreated)
{
    testsupport::TempDir dir;
    // A regular file in the place of a parent directory makes creating anything below it fail,
    // even for a privileged user, whom missing permissions would not stop.
    dir.write("not-a-directory", "");
    TessaronClient* client = TessaronClient::instance();
    client->useConfigFile = true;
    client->logToFile = true;
    EXPECT_FALSE(client->initClient("vdclient-test", dir.str(), dir.file("not-a-directory/logs"), nullptr));
}

// The daemon entry with fewer and fewer descriptors, each time in a process of its own: it ends
// cleanly every time, with the reason on standard error when the wake-up socket could not be
// made; with enough of them it comes up (and ends at once: a stop is asked as soon as its run
// opens, since a stop asked between runs is dropped and this process may have had runs before).
TEST(TessaronClient, TheDaemonEntryEndsWithTheReasonWhenNoDescriptorIsLeftForTheWakeUpSocket)
{
    if (NoDescriptorLeft::sanitizerNeedsDescriptors()) {
        GTEST_SKIP() << "the sanitizers' own checks need free descriptors";
    }
    GTEST_FLAG_SET(death_test_style, "fast"); // the child needs this process's paths
    testsupport::TempDir dir;
    // The description from strerrordesc_np is not translated, so the comparison does not depend on
    // the locale.
    const std::string reason =
        "ERROR: Could not start the engine: Could not open the wake-up socket: " + std::string(strerrordesc_np(EMFILE));
    bool reasonSeen = false;
    int status = -1;
    // Adds one free descriptor per round and ends at the first run that comes up, so the number
    // the engine needs is not fixed here. If the lowest free descriptor is 5, a spare of 2 sets
    // the limit to 7 and leaves 5 and 6 to be opened. The status starts at -1 so that the first
    // round takes place.
    for (int spare = 0; spare <= 16 && status != 0; ++spare) {
        SCOPED_TRACE(spare);
        const std::string errors = dir.file("stderr" + std::to_string(spare));
        std::string configDir = dir.file("config" + std::to_string(spare));
        std::string program = "vdclient";
        std::vector<char*> argv{program.data(), configDir.data(), nullptr};
        EXPECT_EXIT(
            {
                ::alarm(60); // a start-up that cannot be stopped ends here
                int file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                ::dup2(file, 2);
                ::close(file);
                TessaronClient* client = TessaronClient::instance();
                std::thread([client] {
                    // Asks again every 5 milliseconds, because this thread cannot know when the
                    // run opens. It never returns; the _Exit of the child ends it.
                    for (;;) {
                        client->stopClient(0);
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                }).detach();
                NoDescriptorLeft exhausted(spare);
                int code = 1;
                bool ran = client->initClient(2, argv.data(), code);
                std::fflush(stderr);
                std::_Exit(ran ? code : 1);
            },
            [&status](int exit) {
                // This check runs in the parent, so the stored status can steer the loop. 0 is a
                // run that came up and was stopped, 1 a start that failed in an orderly way; death
                // by a signal, the alarm included, gives -1 and fails the check.
                status = WIFEXITED(exit) ? WEXITSTATUS(exit) : -1;
                return status == 0 || status == 1;
            },
            "");
        // The reason has to appear in at least one round, not in each: with another number of
        // spare descriptors a different step may be the one that fails.
        reasonSeen |= dir.read("stderr" + std::to_string(spare)).find(reason) != std::string::npos;
    }
    EXPECT_TRUE(reasonSeen);
    EXPECT_EQ(status, 0) << "never came up";
}

TEST(TessaronClient, DaemonCommandLine)
{
    using Parsed = TessaronClient::CommandLine;
    struct Case {
        std::vector<std::string> arguments;
        Parsed parsed;
    };
    const std::vector<Case> cases = {
        {{}, Parsed::RUN},
        {{"/some/dir"}, Parsed::RUN},
        {{"-c", "/a"}, Parsed::RUN},
        {{"-C", "/a", "-c", "/b"}, Parsed::RUN},
        {{"-h"}, Parsed::HELP},
        {{"--help"}, Parsed::HELP},
        {{"-c", "/a", "--help"}, Parsed::HELP},
        // A lone switch is never taken for a directory.
        {{"-c"}, Parsed::BAD},
        {{"-x"}, Parsed::BAD},
        {{"--verbose"}, Parsed::BAD},
        {{"-x", "/a"}, Parsed::BAD},
        {{"a", "b"}, Parsed::BAD},
        {{"-c", "/a", "-c"}, Parsed::BAD},
    };
    TessaronClient* client = TessaronClient::instance();
    for (const Case& c : cases) {
        // Owns the characters that argv points to. It is filled completely before the pointers are
        // taken, since growing the vector could move the strings.
        std::vector<std::string> storage{"vdclient"};
        storage.insert(storage.end(), c.arguments.begin(), c.arguments.end());
        // For the case without arguments this is the program name, so back() is not called on an
        // empty vector.
        SCOPED_TRACE(storage.back());
        std::vector<char*> argv;
        for (std::string& argument : storage) {
            argv.push_back(argument.data());
        }
        // Ends the array as the one given to main ends; the null is not counted in the size passed
        // along.
        argv.push_back(nullptr);
        // Captures the output of this one call, and both streams are released before the checks,
        // so that a failure message still reaches the test output.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        Parsed parsed = client->parseCommandLine(static_cast<int>(storage.size()), argv.data());
        std::string printedOut = testing::internal::GetCapturedStdout();
        std::string printedErr = testing::internal::GetCapturedStderr();
        EXPECT_EQ(parsed, c.parsed) << storage.size();
        const std::string usage = "usage: vdclient [-c config-directory]";
        // A command line that runs prints nothing, help that was asked for goes to standard
        // output, and the usage after a bad command line goes to standard error.
        switch (c.parsed) {
        case Parsed::RUN:
            EXPECT_EQ(printedOut + printedErr, "");
            break;
        case Parsed::HELP:
            EXPECT_NE(printedOut.find(usage), std::string::npos);
            break;
        case Parsed::BAD:
            EXPECT_NE(printedErr.find(usage), std::string::npos);
            break;
        }
    }
}

} // namespace
