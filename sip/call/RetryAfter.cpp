/*
 * Maps a random number to a wait of 0 to 10 seconds.
 */
#include "sip/call/RetryAfter.h"

unsigned RetryAfter::seconds(int random)
{
    // The cast comes first so that a negative number leaves no negative remainder.
    return static_cast<unsigned>(random) % (MAX_SECONDS + 1);
}
