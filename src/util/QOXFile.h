/*
 * Declares a non-copyable file owner whose open state is simply whether file_ is set; copying is
 * deleted because two owners would close the same handle and free the same name.
 */
#pragma once

#include <cstdio>

// Owner of one C library file handle and the name it was opened with.
class QOXFile {
public:
    enum fileMode { READ = 0, WRITE = 1, APPEND = 2, READ_WRITE = 3 };

    explicit QOXFile(const char* name = nullptr);
    ~QOXFile();
    QOXFile(const QOXFile&) = delete;
    QOXFile& operator=(const QOXFile&) = delete;

    void set_name(const char* name);
    const char* get_name() const { return name_; }

    bool open(fileMode mode, const char* name = nullptr);
    bool close();
    bool is_open() const { return file_ != nullptr; }
    int read(void* buf, int n);
    int write(const void* buf, int n);

    bool exists(const char* name = nullptr);
    int remove(const char* name = nullptr);
    int rename(const char* name);

private:
    // Own copy, null until a name is first set.
    char* name_ = nullptr;
    FILE* file_ = nullptr;
};
