/*
 * Wraps C stdio around one handle and an owned copy of the file name. open, exists and remove
 * accept a new name or, given null, use the stored one. exists works by opening for reading and
 * closing again, and remove and rename rely on it before they act.
 */
#include "util/QOXFile.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

char* copyOf(const char* s)
{
    const size_t len = std::strlen(s);
    char* out = new char[len + 1];
    std::memcpy(out, s, len + 1);
    return out;
}

FILE* openReadWrite(const char* name)
{
    // "r+" alone fails on a missing file; create it first without truncating an existing one.
    const int fd = ::open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return nullptr;
    }
    FILE* file = ::fdopen(fd, "r+");
    // fdopen takes over the descriptor only on success, so a failure must close it here.
    if (file == nullptr) {
        ::close(fd);
    }
    return file;
}

} // namespace

QOXFile::QOXFile(const char* name)
{
    set_name(name);
}

QOXFile::~QOXFile()
{
    close();
    delete[] name_;
}

void QOXFile::set_name(const char* name)
{
    if (name == nullptr || name == name_) {
        return;
    }
    // Copied before the old name is freed, so name may point into the old string.
    char* copy = copyOf(name);
    delete[] name_;
    name_ = copy;
}

bool QOXFile::open(fileMode mode, const char* name)
{
    set_name(name);
    // An open handle is refused, since replacing file_ would leak it.
    if (name_ == nullptr || file_ != nullptr) {
        return false;
    }
    switch (mode) {
    case READ:
        file_ = std::fopen(name_, "r");
        break;
    case WRITE:
        file_ = std::fopen(name_, "w");
        break;
    case APPEND:
        file_ = std::fopen(name_, "a");
        break;
    case READ_WRITE:
        file_ = openReadWrite(name_);
        break;
    }
    return file_ != nullptr;
}

bool QOXFile::close()
{
    if (file_ == nullptr) {
        return false;
    }
    const int rc = std::fclose(file_);
    file_ = nullptr;
    // fclose writes out buffered data, so false here can mean that earlier writes were lost.
    return rc == 0;
}

int QOXFile::read(void* buf, int n)
{
    if (file_ == nullptr || n <= 0) {
        return 0;
    }
    // May be less than n; 0 stands for end of file, an error, a closed file or a non-positive n.
    return static_cast<int>(std::fread(buf, 1, static_cast<size_t>(n), file_));
}

int QOXFile::write(const void* buf, int n)
{
    if (file_ == nullptr || n <= 0) {
        return 0;
    }
    return static_cast<int>(std::fwrite(buf, 1, static_cast<size_t>(n), file_));
}

bool QOXFile::exists(const char* name)
{
    if (file_ != nullptr) {
        return true;
    }
    if (!open(READ, name)) {
        return false;
    }
    close();
    return true;
}

int QOXFile::remove(const char* name)
{
    if (!exists(name)) {
        return 1;
    }
    // 0 means removed, -1 that the system refused, and 1 above that no readable file was found.
    return std::remove(name_) == 0 ? 0 : -1;
}

int QOXFile::rename(const char* name)
{
    if (name == nullptr || !exists(nullptr)) {
        return 1;
    }
    const int rc = std::rename(name_, name);
    set_name(name);
    return rc == 0 ? 0 : -1;
}
