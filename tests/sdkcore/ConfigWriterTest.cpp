#include "sdk/core/ConfigWriter.h"

#include "sdk/core/Config.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"
#include "util/Tracer.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> namesIn(const testsupport::TempDir& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    return names;
}

// Holds the writer's thread inside the line it logs for a failed write until released, so that a
// test can make changes while a write is under way. Lines of the test's own thread pass.
class FailedWriteHold {
public:
    FailedWriteHold()
    {
        held = false;
        released = false;
        testThread = std::this_thread::get_id();
        passOn = logCallback.exchange(&hold);
    }
    ~FailedWriteHold()
    {
        release();
        logCallback.store(passOn);
    }
    FailedWriteHold(const FailedWriteHold&) = delete;
    FailedWriteHold& operator=(const FailedWriteHold&) = delete;

    bool waitUntilHeld()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [] { return held; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }

private:
    static void hold(const char* line)
    {
        if (passOn != nullptr)
            passOn(line);
        if (std::this_thread::get_id() == testThread || std::strstr(line, "Could not save") == nullptr)
            return;
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait(lock, [] { return released; });
    }

    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline bool held = false;
    static inline bool released = false;
    static inline LogCallback passOn = nullptr;
    static inline std::thread::id testThread;
};

// The names of the files renamed into a directory, as the kernel reports them.
class DirectoryRenames {
public:
    explicit DirectoryRenames(const std::string& dir) : fd(inotify_init1(IN_NONBLOCK))
    {
        EXPECT_GE(inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO), 0);
    }
    ~DirectoryRenames() { close(fd); }
    DirectoryRenames(const DirectoryRenames&) = delete;
    DirectoryRenames& operator=(const DirectoryRenames&) = delete;

    // How many renames onto the name have happened since the last call.
    int count(const std::string& name)
    {
        int found = 0;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t size; (size = read(fd, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < size;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                found += event->len > 0 && name == event->name ? 1 : 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return found;
    }

private:
    int fd;
};

} // namespace

// The engine thread hands a change over and goes on, also while a write is under way; changes
// made meanwhile replace one another, and only the last of them is written, once.
TEST(ConfigWriterTest, ChangesDoNotWaitForTheDiskAndABurstIsWrittenOnce)
{
    testsupport::TraceCapture log;
    testsupport::TempDir dir;
    dir.write("vdclient.cfg", "[Tunnel]\nuserId=alice\n");
    Config config(false);
    ASSERT_TRUE(config.initializeConfig(dir.str()));
    std::filesystem::remove_all(dir.path());
    FailedWriteHold hold;
    EXPECT_TRUE(config.setUserId("bob")); // its write fails, and the writer is held in its line
    ASSERT_TRUE(hold.waitUntilHeld()) << "no write failed on the writer's thread";
    std::filesystem::create_directories(dir.path());
    DirectoryRenames renames(dir.str());
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(config.setUserId("user" + std::to_string(i)));
    EXPECT_FALSE(std::filesystem::exists(dir.file("vdclient.cfg"))) << "a change waited for the disk";
    hold.release();
    EXPECT_TRUE(config.waitForSaved());
    EXPECT_EQ(dir.read("vdclient.cfg"), "\n[Tunnel]\nuserId=user19\n");
    EXPECT_EQ(renames.count("vdclient.cfg"), 1);
    EXPECT_TRUE(log.contains("ERROR: Could not save configuration to '" + dir.file("vdclient.cfg") + "'"));
}

// A reader of the file, another program or the engine at its next start, finds the old text or
// the new one, never a part of either and never no file.
TEST(ConfigWriterTest, ReadersSeeTheOldFileOrTheNewOneNeverAPart)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("vdclient.cfg");
    const std::size_t size = 64 * 1024;
    const std::vector<std::string> versions = {std::string(size, 'a'), std::string(size, 'b'), std::string(size, 'c')};
    dir.write("vdclient.cfg", versions[0]);
    std::atomic<bool> done{false};
    int partial = 0;
    int reads = 0;
    std::thread reader([&] {
        while (!done.load() || reads == 0) {
            const std::string text = readWhole(path);
            const bool whole = text.size() == size && text.find_first_not_of(text[0]) == std::string::npos;
            partial += whole ? 0 : 1;
            ++reads;
        }
    });
    ConfigWriter writer;
    const int writes = 60;
    for (int i = 1; i <= writes; ++i) {
        writer.save(path, versions[i % versions.size()]);
        EXPECT_TRUE(writer.waitForSaved()); // each one written, not merged with the next
    }
    done = true;
    reader.join();
    EXPECT_EQ(partial, 0) << "of " << reads << " reads";
    EXPECT_EQ(readWhole(path), versions[writes % versions.size()]);
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"vdclient.cfg"}) << "no temporary file is left";
}

// Stopping loses nothing: what waits is written before the writer ends, and a writer that ended
// starts again with the next text.
TEST(ConfigWriterTest, WhatWaitsIsWrittenBeforeTheWriterEnds)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("vdclient.cfg");
    {
        ConfigWriter writer;
        writer.save(path, "one\n");
        writer.save(path, "two\n");
    }
    EXPECT_EQ(readWhole(path), "two\n");

    ConfigWriter writer;
    writer.save(path, "three\n");
    writer.finish();
    EXPECT_EQ(readWhole(path), "three\n");
    writer.finish(); // nothing runs: nothing to do
    writer.save(path, "four\n");
    EXPECT_TRUE(writer.waitForSaved());
    EXPECT_EQ(readWhole(path), "four\n");
}

// A write that fails is logged by the writer, answered by the wait, and remembered until a write
// works, so that the store hands its text again.
TEST(ConfigWriterTest, AFailedWriteIsLoggedAndRememberedUntilOneWorks)
{
    testsupport::TraceCapture log;
    testsupport::TempDir dir;
    const std::string missing = dir.file("gone/vdclient.cfg");
    ConfigWriter writer;
    EXPECT_TRUE(writer.waitForSaved()); // nothing handed over yet
    writer.save(missing, "lost\n");
    EXPECT_FALSE(writer.waitForSaved());
    EXPECT_TRUE(writer.lastFailed());
    EXPECT_TRUE(log.contains("ERROR: Could not save configuration to '" + missing + "'"));
    writer.save(dir.file("vdclient.cfg"), "kept\n");
    EXPECT_TRUE(writer.waitForSaved());
    EXPECT_FALSE(writer.lastFailed());
    EXPECT_EQ(readWhole(dir.file("vdclient.cfg")), "kept\n");
}
