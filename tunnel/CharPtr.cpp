/*
 * Takes over a byte block by moving it and describes it as printable text with its length.
 */
#include "tunnel/CharPtr.h"

#include "util/NumberFormat.h"
#include "util/StringUtil.h"

#include <utility>

CharPtr::CharPtr(std::vector<char> bytes, bool lengthBytesSet)
    : bytes_(std::move(bytes)),
      lengthBytesSet_(lengthBytesSet)
{
}

std::string CharPtr::toString() const
{
    return "payload = " + StringUtil::toPrintString(bytes_.data(), bytes_.size()) + ", length = " + n2s(getLength());
}
