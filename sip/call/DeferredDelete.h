#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>

// The proxy's hold on what it deletes later, outside the call stack that lets it go, and on what
// ends itself once its work is done while nothing else holds it: an ended call and an INVITE
// transaction its call let go (deleted on the reactor's next pass), a replay of a call's held
// requests (on the next pass), a callback waiting for the tunnel server's answer. A stopped engine
// runs no more passes and hears no more answers: the proxy's stop flushes what still waits, with
// the proxy still whole, and so does destroying this. Engine thread only.
class DeferredDelete {
public:
    DeferredDelete();
    ~DeferredDelete();
    DeferredDelete(const DeferredDelete&) = delete;
    DeferredDelete& operator=(const DeferredDelete&) = delete;

    // Takes the object over and deletes it on the reactor's next pass; `name` names that pass.
    template <class T>
    void start(T* object, const char* name)
    {
        if (object != nullptr)
            holdUntilNextPass(object, &deleteAs<T>, name);
    }
    // Takes the object over until it hands itself back through done() or a flush deletes it.
    template <class T>
    T* keep(std::unique_ptr<T> object)
    {
        T* kept = object.release();
        if (kept != nullptr)
            hold(kept, &deleteAs<T>);
        return kept;
    }
    // Deletes a kept object now: the object's own last statement. `object` is the pointer keep()
    // returned; nothing happens when it is not held (a flush deleted it already).
    void done(const void* object);
    // Deletes now all that waits, also what those deletions let go meanwhile.
    void flush();
    std::size_t waiting() const { return held.size(); }

private:
    using Deleter = void (*)(void*);
    class Entry;

    template <class T>
    static void deleteAs(void* object)
    {
        delete static_cast<T*>(object);
    }
    Entry& hold(void* object, Deleter deleter);
    void holdUntilNextPass(void* object, Deleter deleter, const char* name);

    std::unordered_map<const void*, std::unique_ptr<Entry>> held;
};
