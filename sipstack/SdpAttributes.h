#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sipstack {

// The a= lines of an SDP session or medium, in order. Names compare exactly.
class SdpAttributes {
public:
    using Entry = std::pair<std::string, std::string>;

    bool exists(std::string_view name) const;
    // The first value of the name; empty when there is none or it has no value.
    std::string first(std::string_view name) const;
    std::vector<std::string> values(std::string_view name) const;
    // An empty value writes the attribute without value ("a=ice-lite").
    void add(const std::string& name, const std::string& value = {});
    void removeAll(std::string_view name);

    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

} // namespace sipstack
