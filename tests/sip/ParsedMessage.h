#pragma once

#include "sipstack/SipMessage.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace siptest {

// The SIP text a test wrote, read as the stack reads the wire; a test failure when it does not
// read.
inline std::unique_ptr<sipstack::SipMessage> parsed(const std::string& text)
{
    std::unique_ptr<sipstack::SipMessage> message = sipstack::SipMessage::make(text);
    EXPECT_NE(message, nullptr) << text;
    return message;
}

} // namespace siptest
