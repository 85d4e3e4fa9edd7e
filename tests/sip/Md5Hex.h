#pragma once

#include "util/MD5.h"
#include "util/StringUtil.h"

#include <string>

namespace siptest {

// The MD5 digest of the text in lowercase hex, as the proxy's own branches carry it.
inline std::string md5Hex(const std::string& text)
{
    MD5Context context;
    MD5::MD5Init(&context);
    MD5::MD5Update(&context, reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()));
    unsigned char digest[16];
    MD5::MD5Final(digest, &context);
    return StringUtil::toHexString(digest, sizeof digest);
}

} // namespace siptest
