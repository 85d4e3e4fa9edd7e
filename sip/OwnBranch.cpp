/*
 * Writes and recognises the proxy's branches by the mark that follows the magic cookie.
 */
#include "sip/OwnBranch.h"

#include "sip/ProxyClientTransaction.h"
#include "sipstack/Via.h"

std::string OwnBranch::transactionIdFor(const std::string& text)
{
    return std::string(MARK) + ProxyClientTransaction::md5Hex(text);
}

bool OwnBranch::isOwn(const sipstack::Via& via)
{
    const std::string branch = via.branch();
    const std::string_view cookie = sipstack::Via::magicCookie;
    // A branch that ends right after the mark has no digest and is refused.
    return branch.size() > cookie.size() + MARK.size() && branch.compare(0, cookie.size(), cookie) == 0 &&
           branch.compare(cookie.size(), MARK.size(), MARK) == 0;
}
