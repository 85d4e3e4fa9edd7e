/*
 * Builds a trace line from the full length and a hex dump of the leading bytes.
 */
#include "tunnel/base/InputTrace.h"

#include "util/NumberFormat.h"
#include "util/StringUtil.h"

#include <algorithm>

std::string InputTrace::describe(const char* data, int length)
{
    // A length of 20 shows 7 bytes, 3 shows 3, and a negative one shows none.
    const int shown = std::clamp(length, 0, SHOWN_BYTES);
    return "Received " + n2s(length) + " bytes, starting with " +
           StringUtil::toHexString(reinterpret_cast<const unsigned char*>(data), static_cast<size_t>(shown));
}
