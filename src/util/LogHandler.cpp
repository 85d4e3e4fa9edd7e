/*
 * Forwards each call unchanged to one heap-allocated implementation object, which lives exactly as
 * long as the handler, so that users of the header do not depend on the implementation's
 * definition.
 */
#include "util/LogHandler.h"

#include "util/LogHandlerImpl.h"

LogHandler::LogHandler(const std::string& name, bool syncLogging, bool scramble)
    : impl_(new LogHandlerImpl(name, syncLogging, scramble))
{
}

LogHandler::~LogHandler()
{
    // Runs once per implementation object, because the deleted copy operations keep two handlers
    // from sharing one pointer.
    delete impl_;
}

void LogHandler::setSyncLogging(bool sync)
{
    impl_->setSyncLogging(sync);
}

void LogHandler::setLogQueueSize(int bytes)
{
    impl_->setLogQueueSize(bytes);
}

void LogHandler::setMaxLogfileSize(int bytes)
{
    impl_->setMaxLogfileSize(bytes);
}

void LogHandler::setFilesToKeep(int n)
{
    impl_->setFilesToKeep(n);
}

void LogHandler::setPrintToScreen(bool on)
{
    impl_->setPrintToScreen(on);
}

void LogHandler::setUseSyslog(bool on)
{
    impl_->setUseSyslog(on);
}

void LogHandler::setSilent(bool silent)
{
    impl_->setSilent(silent);
}

bool LogHandler::open(const std::string& dir, const std::string& name, int queueSize, int maxSize)
{
    return impl_->open(dir, name, queueSize, maxSize);
}

bool LogHandler::open(int queueSize, bool useSyslog)
{
    return impl_->open(queueSize, useSyslog);
}

const char* LogHandler::logFilename() const
{
    return impl_->logFilename();
}

void LogHandler::startFlushTimer(Reactor*& reactor)
{
    impl_->startFlushTimer(reactor);
}

void LogHandler::requestFlush()
{
    impl_->requestFlush();
}

bool LogHandler::newLog()
{
    return impl_->newLog();
}

void LogHandler::logf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    impl_->vlogf(format, args);
    // Must run in the same function as va_start, after the forwarded call has finished with the
    // arguments.
    va_end(args);
}

void LogHandler::vlogf(const char* format, va_list args)
{
    // The caller still owns args and must call va_end; it should not read more arguments from it
    // after this call, as its position may have moved.
    impl_->vlogf(format, args);
}

bool LogHandler::log_file(const char* path, const char* title)
{
    return impl_->log_file(path, title);
}
