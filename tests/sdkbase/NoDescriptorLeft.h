#pragma once

#include <sys/resource.h>
#include <unistd.h>

// Lowers the descriptor limit, for as long as it lives, so that only `spare` more descriptors can
// be opened: then the next socket or file of the process fails with EMFILE.
class NoDescriptorLeft {
public:
    explicit NoDescriptorLeft(int spare = 0)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        int lowestFree = ::dup(0);
        ::close(lowestFree);
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree + spare);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~NoDescriptorLeft() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    NoDescriptorLeft(const NoDescriptorLeft&) = delete;
    NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

    // The sanitizer build's own checks (UBSan's vptr check) read memory through a pipe and so
    // need free descriptors: with none left they report false errors. Scenarios without
    // descriptors run in the ThreadSanitizer stage and in builds without sanitizers.
    static bool sanitizerNeedsDescriptors()
    {
#if defined(__SANITIZE_ADDRESS__)
        return true;
#else
        return false;
#endif
    }

private:
    rlimit saved{};
};
