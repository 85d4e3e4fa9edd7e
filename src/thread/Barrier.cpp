/*
 * Blocks callers until the set number has arrived; the last refills the count, switches phase and
 * wakes the rest.
 */
#include "thread/Barrier.h"

Barrier::Barrier(unsigned int parties)
    : parties_(parties),
      sub0_(mutex_, parties),
      sub1_(mutex_, parties),
      subs_{&sub0_, &sub1_}
{
}

bool Barrier::wait()
{
    if (mutex_.acquire() != 0)
        return false;
    SubBarrier& current = *subs_[phase_];
    if (current.missing <= 1) {
        current.missing = parties_;
        phase_ = 1 - phase_;
        current.condition.signalAll();
    } else {
        --current.missing;
        // A refilled count means release, so spurious wakeups wait again.
        while (current.missing != parties_) {
            if (current.condition.wait() != 0)
                break;
        }
    }
    mutex_.release();
    return true;
}
