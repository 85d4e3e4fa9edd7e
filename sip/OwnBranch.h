#pragma once

#include <string>
#include <string_view>

namespace sipstack {
class Via;
} // namespace sipstack

// The branches of the proxy's own Vias: the magic cookie, a mark of the proxy's own and a digest.
// The mark tells the proxy's Via from a stranger's whatever sent-by it carries: the proxy's
// address may have changed since it wrote it, and anyone may write the proxy's address.
class OwnBranch {
public:
    static constexpr std::string_view MARK = "-vdc-";

    // The transaction id of the proxy's branch for the text: the mark and the text's MD5 digest.
    static std::string transactionIdFor(const std::string& text);
    [[nodiscard]] static bool isOwn(const sipstack::Via& via);
};
