#pragma once

// Included by the fuzz targets only, each one program.

#include "util/TraceFunctor.h"
#include "util/Tracer.h"

#include <string>

// Makes every trace line of the groups be built (and dropped), so that the texts the code
// formats from its input are exercised too.
inline void traceEverything(const std::string& groups = "ALL")
{
    static Tracer tracer(nullptr);
    tracer.setLogGroupsInclude(groups);
    tracer.setLogLevel("DEBUG");
    qox::set_default_logger(&tracer);
}
