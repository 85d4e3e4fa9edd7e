/*
 * Keeps requests until their answers come. An answer finds its entry by message number in a linear
 * search, while removeFirst() takes the oldest; either way ownership passes to the caller.
 */
#include "tunnel/ResponseTable.h"

#include <algorithm>

// Without a handler the entry gets a handle that holds null, so handler() can dereference it
// regardless.
ResponseEntry::ResponseEntry(int number, ResponseHandler* handler, Clock::time_point due)
    : msgNo(number),
      handle(handler != nullptr ? handler->handle() : std::make_shared<ResponseHandler*>(nullptr)),
      deadline(due)
{
}

std::string ResponseEntry::toString() const
{
    const ResponseHandler* h = handler();
    return (h != nullptr ? h->getMsgTypeString() : std::string("UNKNOWN")) + "(" + std::to_string(msgNo) + ")";
}

std::unique_ptr<ResponseEntry> ResponseTable::get(int msgNo)
{
    auto found = std::find_if(entries_.begin(), entries_.end(), [msgNo](const auto& e) { return e->msgNo == msgNo; });
    if (found == entries_.end())
        return nullptr;
    std::unique_ptr<ResponseEntry> entry = std::move(*found);
    entries_.erase(found);
    return entry;
}

std::unique_ptr<ResponseEntry> ResponseTable::removeFirst()
{
    std::unique_ptr<ResponseEntry> entry = std::move(entries_.front());
    entries_.pop_front();
    return entry;
}
