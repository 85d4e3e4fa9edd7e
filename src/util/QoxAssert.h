#pragma once

#include <cstdio>
#include <cstdlib>

// Internal invariants of the engine: a broken one is a programming error, reported in the
// system's assertion form before the process ends.
[[noreturn]] inline void qoxAssertFailed(const char* file, unsigned int line, const char* expression)
{
    std::fprintf(stderr, "%s:%u: failed assertion `%s'\n", file, line, expression);
    std::fflush(stderr);
    std::abort();
}

#define QOX_ASSERT(expression) ((expression) ? static_cast<void>(0) : qoxAssertFailed(__FILE__, __LINE__, #expression))
