#include "gui/MyLogHandler.h"

#include "gui/MyLogHandlerImpl.h"

#include <QDir>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const BASE_NAME = "vdcgui";

// A folder shared by all users is safe to write in only when it is ours alone: no one else can
// then plant a link where the log file will be created.
bool isPrivateDirectory(const std::string& path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == getuid() &&
           (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

} // namespace

MyLogHandler::MyLogHandler(const std::string& name, bool scramble)
    : impl_(std::make_unique<MyLogHandlerImpl>(name, scramble))
{
}

MyLogHandler::~MyLogHandler() = default;

bool MyLogHandler::open(const std::string& directory, int maxSize)
{
    impl_->setMaxLogfileSize(maxSize);
    return impl_->open(directory, BASE_NAME);
}

void MyLogHandler::logf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    impl_->vlogf(format, args);
    va_end(args);
}

void MyLogHandler::vlogf(const char* format, va_list args)
{
    impl_->vlogf(format, args);
}

void MyLogHandler::close(const std::string& reason)
{
    impl_->close(reason);
}

void MyLogHandler::setMaxLogfileSize(int bytes)
{
    impl_->setMaxLogfileSize(bytes);
}

std::string MyLogHandler::currentFileName() const
{
    return impl_->currentFileName();
}

std::string MyLogHandler::directoryFor(const std::string& dataDir)
{
    if (!dataDir.empty()) {
        return dataDir + "/logs";
    }
    const std::string fallback = QDir::tempPath().toStdString() + "/tessaron-logs-" + std::to_string(getuid());
    mkdir(fallback.c_str(), S_IRWXU);
    return isPrivateDirectory(fallback) ? fallback : std::string();
}
