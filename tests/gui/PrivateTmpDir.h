#pragma once

// Points TMPDIR at a folder of the test's own while it lives, so that what the program puts in
// the temporary folder (its fallback log folder) neither meets a real program's files nor stays.

#include "support/TempDir.h"

#include <cstdlib>
#include <string>

class PrivateTmpDir {
public:
    PrivateTmpDir()
    {
        const char* previous = std::getenv("TMPDIR");
        hadTmpDir_ = previous != nullptr;
        savedTmpDir_ = previous ? previous : "";
        setenv("TMPDIR", tmp_.str().c_str(), 1);
    }
    ~PrivateTmpDir()
    {
        if (hadTmpDir_)
            setenv("TMPDIR", savedTmpDir_.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    PrivateTmpDir(const PrivateTmpDir&) = delete;
    PrivateTmpDir& operator=(const PrivateTmpDir&) = delete;

    std::string file(const std::string& name) const { return tmp_.file(name); }

private:
    testsupport::TempDir tmp_;
    std::string savedTmpDir_;
    bool hadTmpDir_ = false;
};
