#include "sipstack/HeaderSpellings.h"

#include "sipstack/OsipSupport.h"

namespace sipstack {

namespace {

// A usual message has a handful of text headers and a few dozen lines, for which a walk to the
// first line of a name costs less than an index; above this many lines (a peer can send thousands
// of distinct names in one datagram) the walks would add up to the square of the lines.
constexpr std::size_t linesWalkedForSpelling = 32;

} // namespace

HeaderSpellings::HeaderSpellings(const std::vector<SipWireText::HeaderLine>& lines) : lines_(lines)
{
    if (lines.size() <= linesWalkedForSpelling) {
        return;
    }
    index_.emplace();
    for (const SipWireText::HeaderLine& line : lines) {
        index_->emplace(Osip::lower(line.name), line.name);
        ++namesExamined_;
    }
}

std::optional<std::string_view> HeaderSpellings::firstSpelling(std::string_view name)
{
    if (index_) {
        ++namesExamined_;
        const auto spelling = index_->find(Osip::lower(name));
        return spelling != index_->end() ? std::optional(spelling->second) : std::nullopt;
    }
    for (const SipWireText::HeaderLine& line : lines_) {
        ++namesExamined_;
        if (Osip::equalsNoCase(line.name, name)) {
            return line.name;
        }
    }
    return std::nullopt;
}

} // namespace sipstack
