#pragma once

#include "util/Base64.h"

#include <string>

namespace testsupport {

// The text in base64, as credentials and NTLM messages travel in headers.
inline std::string base64(const std::string& text)
{
    return Base64::encode(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()));
}

} // namespace testsupport
