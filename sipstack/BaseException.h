#pragma once

#include <exception>
#include <string>

namespace sipstack {

// Base of every exception the SIP stack layer throws; carries a readable text.
class BaseException : public std::exception {
public:
    explicit BaseException(std::string text);

    const std::string& getMessage() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

} // namespace sipstack
