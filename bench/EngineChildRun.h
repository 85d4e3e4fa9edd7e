#pragma once

// An engine starts once per process, so every measured run of one is a child process of the
// benchmark; the child hands its figures back through a pipe as one fixed-size record.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <type_traits>

// Runs `body` in a forked child and stores what it returned in `out`; false when the child
// gave nothing back within `limitMs` (it is then killed, so the benchmark never hangs).
template <typename Result, typename Body>
[[nodiscard]] bool runInChildProcess(Body body, int limitMs, Result& out)
{
    static_assert(std::is_trivially_copyable_v<Result>, "the record crosses a pipe as bytes");
    int ends[2];
    if (::pipe(ends) != 0)
        return false;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        const Result result = body();
        const bool written = ::write(ends[1], &result, sizeof result) == sizeof result;
        ::_exit(written ? 0 : 1);
    }
    ::close(ends[1]);
    bool got = false;
    pollfd readable{ends[0], POLLIN, 0};
    if (child > 0 && ::poll(&readable, 1, limitMs) == 1)
        got = ::read(ends[0], &out, sizeof out) == sizeof out;
    ::close(ends[0]);
    if (child > 0) {
        if (!got)
            ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    return got;
}
