/*
 * Wraps directory calls around an owned copy of the path. The handle opens on the first read and
 * closes at the end of the listing, so a further read starts again from the first entry.
 */
#include "util/QOXDir.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

QOXDir::QOXDir(const char* path)
{
    const char* source = path != nullptr ? path : "";
    const size_t len = std::strlen(source);
    path_ = new char[len + 1];
    std::memcpy(path_, source, len + 1);
}

QOXDir::~QOXDir()
{
    closeHandle();
    delete[] path_;
}

const char* QOXDir::read()
{
    if (dir_ == nullptr) {
        dir_ = ::opendir(path_);
        if (dir_ == nullptr) {
            return nullptr;
        }
    }
    const dirent* entry = ::readdir(dir_);
    if (entry == nullptr) {
        closeHandle();
        return nullptr;
    }
    // The name lies in the directory stream's storage: copy it before the next read or the
    // destructor.
    return entry->d_name;
}

bool QOXDir::exists()
{
    if (dir_ != nullptr) {
        return true;
    }
    DIR* probe = ::opendir(path_);
    if (probe == nullptr) {
        // A path that cannot be opened as a directory, such as a plain file, also answers false.
        return false;
    }
    ::closedir(probe);
    return true;
}

bool QOXDir::create()
{
    return ::mkdir(path_, 0755) == 0;
}

bool QOXDir::remove()
{
    return ::rmdir(path_) == 0;
}

char* QOXDir::getcwd(char* buf, int size)
{
    if (buf == nullptr || size <= 0) {
        return nullptr;
    }
    return ::getcwd(buf, static_cast<size_t>(size));
}

void QOXDir::closeHandle()
{
    if (dir_ != nullptr) {
        ::closedir(dir_);
        dir_ = nullptr;
    }
}
