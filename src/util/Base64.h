#pragma once

#include <string>

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
class Base64 {
public:
    Base64() = default;
    ~Base64() = default;

    static std::string encode(const unsigned char* data, unsigned int len);
    // Stops quietly at the end, the first "=" or the first character outside the alphabet.
    static std::string decode(const std::string& text);
    static bool is_base64(unsigned char ch);

private:
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
};
