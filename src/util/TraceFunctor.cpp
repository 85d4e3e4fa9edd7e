/*
 * Swaps the process-wide tracer in one atomic step and deletes neither.
 */
#include "util/TraceFunctor.h"

Tracer* qox::set_default_logger(Tracer* tracer)
{
    return TraceFunctor<TraceWrapper>::inst.exchange(tracer);
}
