#include "sip/call/DeferredDelete.h"

#include "util/NextPass.h"
#include "util/QoxAssert.h"

#include <optional>

// One held object, and the pass that deletes it when one was asked for. The pass goes first, so
// that deleting the object can never run it.
class DeferredDelete::Entry {
public:
    Entry(DeferredDelete& owner, void* object, Deleter deleter) : owner(owner), object(object, deleter) {}

    void deleteOnNextPass(const char* name)
    {
        pass.emplace(
            nullptr, [this] { owner.done(object.get()); }, name);
        pass->schedule();
    }

private:
    DeferredDelete& owner;
    std::unique_ptr<void, Deleter> object;
    std::optional<NextPass> pass;
};

DeferredDelete::DeferredDelete() = default;

DeferredDelete::~DeferredDelete()
{
    flush();
}

DeferredDelete::Entry& DeferredDelete::hold(void* object, Deleter deleter)
{
    std::unique_ptr<Entry>& entry = held[object];
    QOX_ASSERT(entry == nullptr); // held twice, it would be deleted twice
    entry = std::make_unique<Entry>(*this, object, deleter);
    return *entry;
}

void DeferredDelete::holdUntilNextPass(void* object, Deleter deleter, const char* name)
{
    hold(object, deleter).deleteOnNextPass(name);
}

void DeferredDelete::done(const void* object)
{
    const auto found = held.find(object);
    if (found == held.end())
        return;
    // Out of the table before it goes: its destructor may hand over more.
    std::unique_ptr<Entry> ending = std::move(found->second);
    held.erase(found);
}

void DeferredDelete::flush()
{
    while (!held.empty())
        done(held.begin()->first);
}
