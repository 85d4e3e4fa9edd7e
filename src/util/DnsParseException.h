#pragma once

#include <string>

// Thrown (by value) when a DNS answer cannot be read; the lookup then fails with its text.
class DnsParseException {
public:
    explicit DnsParseException(std::string description) : description_(std::move(description)) {}
    const std::string& getDescription() const { return description_; }

private:
    std::string description_;
};
