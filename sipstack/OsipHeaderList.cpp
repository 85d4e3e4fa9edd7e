/*
 * Finds, removes and inserts entries in oSIP's list of name and value headers. Callers get
 * positions from positionsOf and may pass them to removeAt, as long as the list has not changed in
 * between.
 */
#include "sipstack/OsipHeaderList.h"

namespace sipstack {

bool OsipHeaderList::isNamed(std::string_view headerName, std::string_view name, std::string_view compactName)
{
    return Osip::equalsNoCase(headerName, name) ||
           (!compactName.empty() && Osip::equalsNoCase(headerName, compactName));
}

bool OsipHeaderList::isNamed(const osip_header_t* header, std::string_view name, std::string_view compactName)
{
    return header->hname && isNamed(std::string_view(header->hname), name, compactName);
}

std::vector<int> OsipHeaderList::positionsOf(const osip_list_t* headers, std::string_view name,
                                             std::string_view compactName)
{
    std::vector<int> positions;
    Osip::forEach<osip_header_t>(headers, [&](const osip_header_t* header, int position) {
        if (isNamed(header, name, compactName)) {
            positions.push_back(position);
        }
    });
    return positions;
}

void OsipHeaderList::removeAt(osip_list_t* headers, const std::vector<int>& positions)
{
    // Positions must be ascending. Removing from the back keeps the earlier ones valid: with 1 and
    // 3, taking out 1 first would move the header at 3 to 2.
    for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
        // Fetched before the removal, which only unlinks the entry and leaves the header to be
        // freed here.
        osip_header_t* header = Osip::item<osip_header_t>(headers, *it);
        osip_list_remove(headers, *it);
        osip_header_free(header);
    }
}

void OsipHeaderList::insert(osip_list_t* headers, int position, std::string_view name, std::string_view value)
{
    osip_header_t* header = nullptr;
    osip_header_init(&header);
    // Name and value are duplicated because the header frees them itself.
    header->hname = Osip::dup(name);
    header->hvalue = Osip::dup(value);
    osip_list_add(headers, header, position);
}

} // namespace sipstack
