#pragma once

#include "util/NextPass.h"

#include <memory>

// Deletes an object on the reactor's next pass, once the call stack that let it go has unwound:
// what ends inside its own handlers (a call, a transaction the call let go) is deleted here.
template <class T>
class DeferredDelete {
public:
    // Takes the object over.
    static void start(T* object, const char* name) { (new DeferredDelete(object, name))->pass.schedule(); }

    DeferredDelete(const DeferredDelete&) = delete;
    DeferredDelete& operator=(const DeferredDelete&) = delete;

private:
    DeferredDelete(T* object, const char* name)
        : object(object),
          pass(
              nullptr, [this] { delete this; }, name)
    {
    }
    ~DeferredDelete() = default;

    std::unique_ptr<T> object;
    NextPass pass;
};
