/*
 * Keeps attributes in one flat list searched from the front, so repeated names and their order
 * survive from add() to entries().
 */
#include "sipstack/SdpAttributes.h"

#include <algorithm>

namespace sipstack {

bool SdpAttributes::exists(std::string_view name) const
{
    return std::any_of(entries_.begin(), entries_.end(), [name](const Entry& entry) { return entry.first == name; });
}

// An empty result is ambiguous; exists() tells a valueless attribute from a missing one.
std::string SdpAttributes::first(std::string_view name) const
{
    for (const Entry& entry : entries_) {
        if (entry.first == name) {
            return entry.second;
        }
    }
    return {};
}

std::vector<std::string> SdpAttributes::values(std::string_view name) const
{
    std::vector<std::string> found;
    for (const Entry& entry : entries_) {
        if (entry.first == name) {
            found.push_back(entry.second);
        }
    }
    return found;
}

// Appends even when the name is present; calling removeAll() first replaces it, at the end of the
// list.
void SdpAttributes::add(const std::string& name, const std::string& value)
{
    entries_.emplace_back(name, value);
}

void SdpAttributes::removeAll(std::string_view name)
{
    std::erase_if(entries_, [name](const Entry& entry) { return entry.first == name; });
}

} // namespace sipstack
