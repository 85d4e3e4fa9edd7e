#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// Writes the settings file for the store on a thread of its own.
//
// A save replaces the file with fsync, which on a busy disk takes a hundred milliseconds and
// more; the store is changed on the engine thread, also while a tunnel connects (the service's
// answer to the configuration request changes settings), and no thread that serves the network
// may wait for the disk. None of the engine's threads fits: the SIP stack's thread serves the
// network too, and the logger thread does not run with synchronous logging. So this is the one
// thread that writes the file, and it writes nothing else.
//
// One writer per store and only it writes the file, so two writes never race. A hand-over
// replaces the text still waiting (the file is written whole each time, so the latest text is
// all that matters), and quick changes cost one write. The thread starts with the first hand-over
// and sleeps on its condition between writes; it writes what is waiting before it ends.
class ConfigWriter {
public:
    static const char* const CLASSNAME;

    ConfigWriter() = default;
    // Writes what is waiting, then ends the thread.
    ~ConfigWriter();
    ConfigWriter(const ConfigWriter&) = delete;
    ConfigWriter& operator=(const ConfigWriter&) = delete;

    // The store's thread: the file at path is to hold the content; replaces what is still waiting.
    void save(const std::string& path, std::string content);
    // Any thread but the writer's: waits until every text handed over before the call has been
    // written or has failed. True when nothing failed since the last write that worked.
    bool waitForSaved();
    // Whether the last write failed: the store then hands its text again even without a change,
    // so that what a failed write lost reaches the file with the next one that works.
    bool lastFailed() const;
    // The store's thread: writes what is waiting and ends the thread; a later save starts it again.
    void finish();

private:
    struct Job {
        std::string path;
        std::string content;
        uint64_t number;
    };

    void run();
    // The writer's thread, without the lock: mode, write, and the line when it failed.
    static bool write(const Job& job);

    mutable std::mutex mutex;
    std::condition_variable jobWaiting;
    std::condition_variable jobDone;
    std::optional<Job> waiting;
    uint64_t handedOver = 0; // numbers the texts handed over
    uint64_t finished = 0;   // the number of the last text written or failed
    bool failed = false;
    bool ending = false;
    std::thread thread;
};
