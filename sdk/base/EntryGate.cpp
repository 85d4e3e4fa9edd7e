#include "sdk/base/EntryGate.h"

// Sequentially consistent throughout: an entry counts itself and then looks at open_ again, and
// close() clears open_ before waitUntilEmpty() reads the count; so an entry that still finds the
// gate open is always seen by the waiter, and one counted too late finds it closed and leaves.

bool EntryGate::enter()
{
    if (!open_.load()) {
        return false; // closed: do not even touch the count
    }
    inside_.fetch_add(1);
    if (!open_.load()) {
        leave();
        return false;
    }
    return true;
}

void EntryGate::leave()
{
    if (inside_.fetch_sub(1) == 1) {
        inside_.notify_all();
    }
}

void EntryGate::waitUntilEmpty()
{
    // Only the last leave notifies: a wait on an older count ends when the count reaches 0.
    for (int inside = inside_.load(); inside != 0; inside = inside_.load()) {
        inside_.wait(inside);
    }
}
