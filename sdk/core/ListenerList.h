#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

// Listeners in registration order, not owned, that may be added and removed from inside a
// notification walk: a listener added during a walk is reached by it, a removed one is not
// called any more, and no other listener is skipped or called twice. Removal during a walk
// leaves a hole that is closed when the outermost walk ends.
template <class Listener>
class ListenerList {
public:
    // No check for an earlier registration: a listener added twice is called twice.
    void add(Listener* listener) { entries.push_back(listener); }

    // Takes away the first registration of the listener; nothing when it has none.
    void remove(Listener* listener)
    {
        if (listener == nullptr) {
            return;
        }
        auto found = std::find(entries.begin(), entries.end(), listener);
        if (found == entries.end()) {
            return;
        }
        if (walks > 0) {
            *found = nullptr;
        } else {
            entries.erase(found);
        }
    }

    std::size_t size() const
    {
        return entries.size() - static_cast<std::size_t>(std::count(entries.begin(), entries.end(), nullptr));
    }

    bool empty() const { return size() == 0; }

    // Calls visit on every listener in registration order; the length is read again at every
    // step so that listeners added by a callback are reached too.
    template <class Visit>
    void forEach(Visit visit)
    {
        WalkScope scope(*this);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (Listener* listener = entries[i]) {
                visit(listener);
            }
        }
    }

private:
    struct WalkScope {
        explicit WalkScope(ListenerList& list) : list(list) { ++list.walks; }
        ~WalkScope()
        {
            if (--list.walks == 0) {
                std::erase(list.entries, nullptr);
            }
        }
        ListenerList& list;
    };

    std::vector<Listener*> entries;
    int walks = 0;
};
