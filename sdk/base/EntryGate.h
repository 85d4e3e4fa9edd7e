#pragma once

#include <atomic>

// Counts the threads inside some piece of shared work so that its owner can shut the work down
// without freeing anything under them: close() admits nobody from then on, and waitUntilEmpty()
// returns once everybody admitted before has left. Lock-free; a refused entry never waits, and
// the closing thread waits only for entries that were already inside, so callers that keep
// coming cannot hold it up.
class EntryGate {
public:
    explicit EntryGate(bool open) : open_(open) {}
    EntryGate(const EntryGate&) = delete;
    EntryGate& operator=(const EntryGate&) = delete;

    // One thread's stay inside, from construction to destruction.
    class Entry {
    public:
        explicit Entry(EntryGate& gate) : gate_(gate), admitted_(gate.enter()) {}
        ~Entry()
        {
            if (admitted_) {
                gate_.leave();
            }
        }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        bool admitted() const { return admitted_; }

    private:
        EntryGate& gate_;
        bool admitted_;
    };

    void open() { open_.store(true); }
    // True for the one call that closed an open gate.
    bool close() { return open_.exchange(false); }
    void waitUntilEmpty();

private:
    bool enter();
    void leave();

    std::atomic<bool> open_;
    std::atomic<int> inside_{0};
};
