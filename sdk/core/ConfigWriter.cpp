#include "sdk/core/ConfigWriter.h"

#include "util/IniFile.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

#include <sys/stat.h>
#include <utility>

const char* const ConfigWriter::CLASSNAME = "ConfigWriter";

ConfigWriter::~ConfigWriter()
{
    finish();
}

void ConfigWriter::save(const std::string& path, std::string content)
{
    std::lock_guard<std::mutex> lock(mutex);
    waiting = Job{path, std::move(content), ++handedOver};
    if (!thread.joinable()) {
        ending = false;
        thread = std::thread([this] { run(); });
    }
    jobWaiting.notify_one();
}

bool ConfigWriter::waitForSaved()
{
    std::unique_lock<std::mutex> lock(mutex);
    const uint64_t wanted = handedOver;
    jobDone.wait(lock, [this, wanted] { return finished >= wanted; });
    return !failed;
}

bool ConfigWriter::lastFailed() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return failed;
}

void ConfigWriter::finish()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!thread.joinable()) {
            return;
        }
        ending = true;
    }
    jobWaiting.notify_one();
    thread.join();
}

void ConfigWriter::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        jobWaiting.wait(lock, [this] { return waiting.has_value() || ending; });
        if (!waiting) {
            return; // ending, and everything handed over is written
        }
        const Job job = std::move(*waiting);
        waiting.reset();
        lock.unlock();
        const bool written = write(job);
        lock.lock();
        failed = !written;
        finished = job.number;
        jobDone.notify_all();
    }
}

bool ConfigWriter::write(const Job& job)
{
    // The file holds the password hash and the proxy credentials: owner only, also when an
    // older file was created with a wider mode. The write keeps the mode of the file it replaces.
    ::chmod(job.path.c_str(), S_IRUSR | S_IWUSR);
    if (IniFile::writeFileAtomically(job.path, job.content)) {
        return true;
    }
    VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "writeConfigFile",
              "ERROR: Could not save configuration to '" + job.path + "'");
    return false;
}
