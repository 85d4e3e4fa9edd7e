#include "util/LogHandlerImpl.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "thread/Guard.h"
#include "thread/Thread.h"
#include "thread/TimeValue.h"
#include "util/LogHandlerExitHook.h"
#include "util/MessageBlock.h"
#include "util/MessageQueue.h"
#include "util/Obfuscate.h"
#include "util/Timer.h"
#include "util/Utils.h"

namespace {
constexpr int kDefaultMaxSize = 4194304;
constexpr unsigned long kBlockSize = 4097; // a line of at most 4095 characters, NUL, spare
constexpr int kLineBufferSize = 4096;
// Queued lines share blocks of this size, each line with its NUL.
constexpr unsigned long kLinesBlockSize = 16384;
constexpr const char* kOwnLineFormat = "%-11s%-25s %-20s%-20s%-75s\n";
const TimeValue kFlushPeriod(10, 0);
// While lines keep coming the logger thread lets them gather this long, or until kWakeBytes
// (a quarter of the queue bound when that is smaller) wait, and writes them together: a busy producer
// then pays no wake-up per line and the file no write per line.
const TimeValue kGatherDelay(0, 10000);
constexpr unsigned long kWakeBytes = 32768;
const std::string kClosingRule(45, '=');
const std::string kContinuedRule(69, '=');

enum Subevent : unsigned int { FLUSH = 1, ROTATE = 2 };
} // namespace

LogHandlerImpl::LogHandlerImpl(const std::string& name, bool syncLogging, bool scramble)
    : name_(name),
      sync_(syncLogging),
      scramble_(scramble)
{
    if (!sync_)
        setSyncLogging(false);
}

// A logger thread that never ran wrote nothing; the file then closes without a banner.
LogHandlerImpl::~LogHandlerImpl()
{
    if (flushTimer_)
        stopFlushTimer();
    if (loggerThread_ != nullptr) {
        LogHandlerExitHook::stop(this);
        delete loggerThread_;
        loggerThread_ = nullptr;
    }
    if (sync_)
        close("Loghandler dtor");
}

void LogHandlerImpl::setSyncLogging(bool sync)
{
    sync_ = sync;
    if (sync_)
        return;
    if (loggerThread_ == nullptr)
        loggerThread_ = new Thread(this, false);
    setLogQueueSize(queueSize_);
}

void LogHandlerImpl::setLogQueueSize(int bytes)
{
    queueSize_ = bytes;
    if (asynchronous())
        queue()->max_length(bytes > 0 ? static_cast<unsigned long>(bytes) : 0);
}

bool LogHandlerImpl::open(const std::string& dir, const std::string& name, int queueSize, int maxSize)
{
    noFile_ = false;
    setLogQueueSize(queueSize);
    if (maxSize != kDefaultMaxSize)
        maxSize_ = maxSize;
    directory_ = dir;
    if (directory_.empty() || directory_.back() != '/')
        directory_ += '/';
    baseName_ = name;

    if (!Utils::dirExists(dir) && !Utils::createDir(dir)) {
        std::printf("ERROR: Could not create log directory %s\n", dir.c_str());
        return false;
    }
    rotate();
    currentPath_ = pathOf(0);
    bool opened = false;
    {
        Guard guard(lock_);
        opened = file_.open(currentPath_);
    }
    if (!opened) {
        std::printf("ERROR: Failed to open log-file at %s\n", currentPath_.c_str());
        return false;
    }
    if (asynchronous()) {
        writeOwnLine("LogHandler", "dtor", "Starting logger thread");
        if (loggerThread_->start(Thread::LOW))
            LogHandlerExitHook::add(this);
    }
    return true;
}

bool LogHandlerImpl::open(int queueSize, bool useSyslog)
{
    setLogQueueSize(queueSize);
    noFile_ = useSyslog;
    return true;
}

void LogHandlerImpl::startFlushTimer(Reactor* reactor)
{
    if (noFile_ || sync_)
        return;
    if (flushTimer_) {
        writeOwnLine("LogHandler", "startFlushTimer", "ERROR: flushTimer is already running");
        return;
    }
    flushTimer_ = std::make_unique<Timer>(this, kFlushPeriod, Timer::PERIODIC, nullptr, reactor);
    flushTimer_->setTimerName("LogHandler.flush");
}

void LogHandlerImpl::onTimeout(const void*)
{
    requestFlush();
}

// Called by the periodic flush timer. A full queue means the logger thread is busy and flushes
// as soon as it runs dry, so the request is not worth waiting for.
void LogHandlerImpl::requestFlush()
{
    if (noFile_ || sync_ || loggerThread_ == nullptr)
        return;
    postEvent(FLUSH, false);
}

bool LogHandlerImpl::newLog()
{
    // A synchronous handler never starts its logger thread: a request would wait in its queue.
    if (noFile_ || !asynchronous())
        return false;
    postEvent(ROTATE, true);
    return true;
}

void LogHandlerImpl::logf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vlogf(format, args);
    va_end(args);
}

void LogHandlerImpl::vlogf(const char* format, va_list args)
{
    if (asynchronous()) {
        enqueueLine(format, args);
    } else {
        writeDirect(format, args);
    }
}

bool LogHandlerImpl::log_file(const char* path, const char* title)
{
    logf("------------- START OF %s FILE ----------------\n", title);
    if (path == nullptr || path[0] == '\0')
        return false;
    FILE* in = std::fopen(path, "r");
    if (in == nullptr) {
        logf("[No %s file found at %s]\n", title, path);
        return false;
    }
    char line[514];
    while (std::fgets(line, sizeof line, in) != nullptr) {
        size_t length = std::strcspn(line, "\r\n");
        if (length > 511)
            break; // an over-long line ends the copy
        line[length] = '\0';
        logf("%s\n", line);
    }
    std::fclose(in);
    logf("-------------- END OF %s FILE -----------------\n", title);
    return true;
}

MessageQueue* LogHandlerImpl::queue() const
{
    return loggerThread_->msg_queue();
}

void LogHandlerImpl::writeOwnLine(const char* cls, const char* method, const char* message)
{
    logf(kOwnLineFormat, "", "", cls, method, message);
}

void LogHandlerImpl::writeOwnLine(const char* cls, const char* method, const char* id, const char* message)
{
    logf(kOwnLineFormat, "", cls, method, id, message);
}

// Tracing threads never wait here: a line that finds the queue full is dropped and counted, and
// the count is written as a line of its own once there is room again.
void LogHandlerImpl::enqueueLine(const char* format, va_list args)
{
    MessageQueue* q = queue();
    if (q->is_full()) {
        droppedLines_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (droppedLines_.load(std::memory_order_relaxed) != 0)
        enqueueDropNotice(false);
    // Formatted on the stack, then copied into the newest queued block while it has room: one
    // allocation, freed on the logger thread, serves many lines.
    char line[kLineBufferSize];
    std::vsnprintf(line, sizeof line, format, args);
    const unsigned long bytes = std::strlen(line) + 1;
    int appended = q->append(line, bytes);
    if (appended == 0)
        return;
    if (appended < 0) {
        droppedLines_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    MessageBlock* block = q->takeSpare();
    if (block == nullptr)
        block = new MessageBlock(kLinesBlockSize, MessageBlock::MB_DATA);
    block->copy(line, bytes);
    block->wr_ptr(static_cast<int>(bytes));
    if (q->enqueue(block, &TimeValue::zero) != 0) {
        block->release(false);
        droppedLines_.fetch_add(1, std::memory_order_relaxed);
    }
}

void LogHandlerImpl::enqueueDropNotice(bool waitForRoom)
{
    unsigned long dropped = droppedLines_.exchange(0, std::memory_order_relaxed);
    if (dropped == 0)
        return;
    MessageBlock* block = dropNotice(dropped);
    if (queue()->enqueue(block, waitForRoom ? nullptr : &TimeValue::zero) != 0) {
        block->release(false);
        droppedLines_.fetch_add(dropped, std::memory_order_relaxed);
    }
}

// On the logger thread, before the file closes: lines dropped after the last queued notice (the
// thread's own first line among them, when it found the queue full) are reported here.
void LogHandlerImpl::writeLateDropNotice()
{
    unsigned long dropped = droppedLines_.exchange(0, std::memory_order_relaxed);
    if (dropped == 0)
        return;
    MessageBlock* block = dropNotice(dropped);
    writeBlock(block);
    block->release(false);
}

MessageBlock* LogHandlerImpl::dropNotice(unsigned long dropped)
{
    std::string message = "WARNING: " + std::to_string(dropped) + " log lines dropped, log queue full";
    MessageBlock* block = new MessageBlock(kBlockSize, MessageBlock::MB_DATA);
    int n =
        std::snprintf(block->wr_ptr(), kLineBufferSize, kOwnLineFormat, "", "", "LogHandler", "logf", message.c_str());
    block->wr_ptr(n + 1);
    return block;
}

// Requests made after the logger thread ended are dropped instead of waiting for room.
bool LogHandlerImpl::postEvent(unsigned int subevent, bool waitForRoom)
{
    if (loggerThread_->isFinished())
        return false;
    MessageBlock* block = new MessageBlock(MessageBlock::MB_EVENT);
    block->subevent(subevent);
    if (queue()->enqueue(block, waitForRoom ? nullptr : &TimeValue::zero) != 0) {
        block->release(false);
        return false;
    }
    return true;
}

// Each line reaches the system before the call returns, as from a line-buffered file. Only
// print to screen cuts a long line.
void LogHandlerImpl::writeDirect(const char* format, va_list args)
{
    Guard guard(lock_);
    if (!file_.isOpen())
        return;
    char line[kLineBufferSize];
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(line, sizeof line, format, args);
    std::size_t length = n < 0 ? 0 : static_cast<std::size_t>(n);
    if (printToScreen_) {
        file_.writeNumbered(lineNumber_, line, std::strlen(line));
        std::printf("%s", line);
    } else if (length < sizeof line) {
        file_.writeNumbered(lineNumber_, line, length);
    } else {
        std::string whole(length + 1, '\0');
        std::vsnprintf(whole.data(), whole.size(), format, again);
        file_.writeNumbered(lineNumber_, whole.data(), length);
    }
    va_end(again);
    file_.flush();
    ++lineNumber_;
}

// Takes what has gathered in the queue at once, writes it and hands it to the system; then
// waits for more, and once none has come for a while sleeps until the next line.
void LogHandlerImpl::run(Thread*)
{
    writeOwnLine("LogHandler", "run", "loggerThread", "Entering log queue loop");
    queue()->max_length(queueSize_ > 0 ? static_cast<unsigned long>(queueSize_) : 0);
    const unsigned long gatherBytes = wakeBytes();
    const TimeValue* wait = nullptr;
    for (;;) {
        MessageBlock* chain = nullptr;
        if (queue()->dequeueAll(chain, wait, wait == nullptr ? 0 : gatherBytes) < 0) {
            if (wait != nullptr) {
                wait = nullptr; // quiet now
                continue;
            }
            std::fprintf(stderr, "LogHandler::run()\tloggerThread\tError reading log queue\n");
            return;
        }
        if (!handleChain(chain))
            return;
        flushFile();
        wait = &kGatherDelay;
    }
}

unsigned long LogHandlerImpl::wakeBytes() const
{
    if (queueSize_ <= 0)
        return kWakeBytes;
    return std::min(kWakeBytes, static_cast<unsigned long>(queueSize_) / 4);
}

// false once the stop block was handled; blocks queued after it are released unwritten.
bool LogHandlerImpl::handleChain(MessageBlock* chain)
{
    bool goOn = true;
    while (chain != nullptr) {
        MessageBlock* block = chain;
        chain = block->next();
        block->next(nullptr);
        goOn = goOn && handle(block);
        dispose(block);
    }
    return goOn;
}

// Blocks of queued lines go back to the queue for the producers to fill again.
void LogHandlerImpl::dispose(MessageBlock* block)
{
    block->reset();
    if (block->msg_type() == MessageBlock::MB_DATA && block->space() == kLinesBlockSize) {
        queue()->recycle(block);
    } else {
        block->release(false);
    }
}

// false for the stop block.
bool LogHandlerImpl::handle(MessageBlock* block)
{
    switch (block->msg_type()) {
    case MessageBlock::MB_STOP:
        writeLateDropNotice();
        close("..Exiting");
        return false;
    case MessageBlock::MB_EVENT:
        if (block->subevent() == FLUSH)
            flushFile();
        if (block->subevent() == ROTATE && !noFile_) {
            rotateNow("Manual file rotation - Logging continues in next file");
        }
        return true;
    case MessageBlock::MB_DATA:
        writeBlock(block);
        return true;
    default:
        return true;
    }
}

// A data block holds one or more lines, each ended by its NUL.
void LogHandlerImpl::writeBlock(MessageBlock* block)
{
    const char* end = block->wr_ptr();
    for (char* line = block->rd_ptr(); line < end;) {
        std::size_t length = std::strlen(line);
        writeLine(line, length);
        line += length + 1;
    }
}

void LogHandlerImpl::writeLine(char* line, std::size_t length)
{
    if (!noFile_ && file_.isOpen() && bytesInFile_ + length + 1 > static_cast<unsigned long>(maxSize_)) {
        rotateNow("..logging continues in next file");
    }
    if (scramble_)
        Obfuscate(line, static_cast<int>(length) + 1);
    if (!noFile_ && file_.isOpen()) {
        bytesInFile_ += file_.writeNumbered(lineNumber_, line, length) + 1;
        ++lineNumber_;
    }
    if (printToScreen_)
        std::printf("%s", line);
}

// A file that cannot be opened is reported and the thread keeps draining its queue, so that the
// engine and its tracing threads run on; the next rotation tries again.
void LogHandlerImpl::rotateNow(const char* reason)
{
    close(reason);
    rotate();
    if (!spawnNewLogFile()) {
        std::fprintf(stderr, "ERROR: Could not open new log file %s (%s), log lines are lost until the next rotation\n",
                     currentPath_.c_str(), std::strerror(errno));
    }
    bytesInFile_ = 0;
}

void LogHandlerImpl::flushFile()
{
    file_.flush();
}

std::string LogHandlerImpl::pathOf(int index) const
{
    return directory_ + baseName_ + std::to_string(index) + ".log";
}

void LogHandlerImpl::rotate()
{
    if (noFile_)
        return;
    if (Utils::fileExists(pathOf(highestIndex_)))
        Utils::removeFile(pathOf(highestIndex_));
    for (int i = highestIndex_ - 1; i >= 0; --i) {
        if (Utils::fileExists(pathOf(i)))
            Utils::renameFile(pathOf(i), pathOf(i + 1));
    }
}

bool LogHandlerImpl::spawnNewLogFile()
{
    if (!file_.open(currentPath_))
        return false;
    const std::string banner = "...continued\n" + kContinuedRule + "\n" + kContinuedRule + "\n\n";
    file_.write(banner.data(), banner.size());
    file_.flush();
    return true;
}

void LogHandlerImpl::close(const char* reason)
{
    if (noFile_ || !file_.isOpen())
        return;
    if (!silent_) {
        const std::string banner = kClosingRule + "\n" + reason + " .....\n" + kClosingRule + "\n";
        file_.write(banner.data(), banner.size());
    }
    file_.close();
}

void LogHandlerImpl::stopFlushTimer()
{
    writeOwnLine("LogHandler", "dtor", "Stopping flushTimer");
    flushTimer_.reset();
}

void LogHandlerImpl::stopLoggerThread()
{
    if (!loggerThread_->isRunning())
        return;
    writeOwnLine("LogHandler", "dtor", "Stopping logger thread");
    enqueueDropNotice(true);
    MessageBlock* stop = new MessageBlock(MessageBlock::MB_STOP);
    if (queue()->enqueue(stop, nullptr) == 0) {
        loggerThread_->wait();
    } else {
        stop->release(false);
    }
}
