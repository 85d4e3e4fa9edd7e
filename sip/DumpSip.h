#pragma once

#include "sipstack/Log.h"

#include <sstream>
#include <string>

// The text of a SIP message, URI, Via or SDP body for a log line, empty for none. Line breaks
// and control bytes are escaped: the text is a peer's, and a line break in it must not start a
// forged line in the log.
template <typename T>
std::string dumpSip(const T* object)
{
    if (object == nullptr) {
        return std::string();
    }
    std::ostringstream text;
    text << *object;
    return sipstack::Log::oneLine(text.str());
}
