/*
 * Keeps text keys with borrowed pointers in a vector, oldest first. Access by key finds the
 * position with indexOf() and goes on through the access by index, where the -1 of a missing key
 * fails isValid() and becomes null. A stored null therefore looks the same as a missing key.
 */
#include "sdk/core/SimpleMap.h"

#include <utility>

SimpleEntry::SimpleEntry(std::string key, void* value) : key(std::move(key)), value(value) {}

SimpleMap::SimpleMap(bool allowDuplicates) : allowDuplicates(allowDuplicates) {}

SimpleMap::~SimpleMap() = default;

void* SimpleMap::put(const std::string& key, void* value)
{
    if (!allowDuplicates) {
        // Replacing moves the key to the end: after a and b, putting a again gives b, a.
        remove(key);
    }
    entries.push_back(std::make_unique<SimpleEntry>(key, value));
    return value;
}

void* SimpleMap::get(const std::string& key) const
{
    return get(indexOf(key));
}

void* SimpleMap::get(int index) const
{
    return isValid(index) ? entries[index]->value : nullptr;
}

void* SimpleMap::remove(const std::string& key)
{
    return remove(indexOf(key));
}

void* SimpleMap::remove(int index)
{
    if (!isValid(index)) {
        return nullptr;
    }
    void* value = entries[index]->value;
    // Later entries move down by one, so positions held by a caller shift.
    entries.erase(entries.begin() + index);
    return value;
}

int SimpleMap::size() const
{
    return static_cast<int>(entries.size());
}

int SimpleMap::indexOf(const std::string& key) const
{
    for (int i = 0; i < size(); ++i) {
        if (entries[i]->key == key) {
            return i;
        }
    }
    return -1;
}

bool SimpleMap::isValid(int index) const
{
    return index >= 0 && index < size();
}
