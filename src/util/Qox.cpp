/*
 * Sets up the default logger and random seed, and ends the process on a failed assertion.
 */
#include "util/Qox.h"

#include "util/TraceFunctor.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

int qox::init()
{
    qox::set_default_logger(nullptr);
    // Seeded in whole seconds, so two starts within one second draw the same sequence.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    return 0;
}

int qox::end()
{
    return 0;
}

const char* qox::version()
{
    return "non-relase";
}

void qox_assert(const char* where, const char* expression, const char* file, int line)
{
    char text[511];
    std::snprintf(text, sizeof text, "ASSERT failure in %s: \"%s\", file %s, line %d", where, expression, file, line);
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
    std::exit(1);
}
