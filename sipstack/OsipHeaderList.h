#pragma once

// Internal to the SIP stack layer: oSIP's list of the headers it keeps as name and value.

#include "sipstack/OsipSupport.h"

#include <string_view>
#include <vector>

namespace sipstack {

class OsipHeaderList {
public:
    // Names compare without case; compactName, when given, is a second name for the header.
    static bool isNamed(std::string_view headerName, std::string_view name, std::string_view compactName = {});
    static bool isNamed(const osip_header_t* header, std::string_view name, std::string_view compactName = {});
    static std::vector<int> positionsOf(const osip_list_t* headers, std::string_view name,
                                        std::string_view compactName = {});
    static void removeAt(osip_list_t* headers, const std::vector<int>& positions);
    static void insert(osip_list_t* headers, int position, std::string_view name, std::string_view value);
};

} // namespace sipstack
