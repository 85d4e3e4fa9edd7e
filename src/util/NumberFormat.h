#pragma once

#include <sstream>
#include <string>
#include <type_traits>

// Value-to-text for trace lines and messages: whatever a default-configured
// output string stream writes for the value (enums and bool as numbers,
// pointers as 0x..., unsigned char as the character itself).
template <typename T>
std::string n2s(const T& value)
{
    std::ostringstream out;
    if constexpr (std::is_enum_v<T>) {
        out << static_cast<long long>(value);
    } else if constexpr (std::is_same_v<std::remove_cv_t<T>, const char*> ||
                         std::is_same_v<std::remove_cv_t<T>, char*>) {
        // Streaming a null C string is undefined; show it as empty text.
        if (value != nullptr) {
            out << value;
        }
    } else {
        out << value;
    }
    return out.str();
}

template <typename T>
std::string num2String(const T& value)
{
    return n2s(value);
}
