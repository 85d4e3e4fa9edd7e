#pragma once

#include <dirent.h>

// Owner of one directory handle; read() walks the entries and closes at the end.
class QOXDir {
public:
    explicit QOXDir(const char* path);
    ~QOXDir();
    QOXDir(const QOXDir&) = delete;
    QOXDir& operator=(const QOXDir&) = delete;

    const char* read();
    bool exists();
    bool create();
    bool remove();

    static char* getcwd(char* buf, int size);

private:
    void closeHandle();

    char* path_ = nullptr;
    DIR* dir_ = nullptr;
};
