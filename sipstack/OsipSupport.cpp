/*
 * Carries NUL bytes through oSIP's C strings and edits the strings and parameter lists oSIP owns.
 * Text going in passes protectNuls before a parse, or dup when a single field is set, and both put
 * the C0 80 marker where a NUL would end the string. Text coming out passes restoreNuls if it is
 * still escaped, or restoreRawMarkers if oSIP has already unescaped it. The setters allocate and
 * free with oSIP's own functions, so a structure can later be freed by oSIP as usual.
 */
#include "sipstack/OsipSupport.h"

#include "sipstack/OsipTrace.h"

#include <algorithm>

namespace sipstack {

namespace {

constexpr std::string_view nulMarker = "\xC0\x80";
constexpr std::string_view escapedNul = "%00";
constexpr std::string_view escapedMarker = "%C0%80";

// Needs at <= text.size(), since the unsigned subtraction would wrap otherwise; the loops here
// keep i below the size.
bool startsWithNoCase(std::string_view text, std::size_t at, std::string_view prefix)
{
    return text.size() - at >= prefix.size() && Osip::equalsNoCase(text.substr(at, prefix.size()), prefix);
}

std::string restoreRawMarkers(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // compare() clamps at the end of the field, so a lone C0 as last byte doesn't match and is
        // copied as it stands.
        if (field.compare(i, nulMarker.size(), nulMarker) == 0) {
            out += '\0';
            ++i;
        } else {
            out += field[i];
        }
    }
    return out;
}

bool holdsAnyOf(std::string_view text, std::string_view bytes)
{
    for (char byte : bytes) {
        if (text.find(byte) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

} // namespace

void Osip::ready()
{
    // The static's initialiser runs once even when threads race here; latecomers wait until the
    // parser is set up.
    static const bool initialised = [] {
        parser_init();
        // oSIP prints to standard output unless its trace goes elsewhere.
        OsipTrace::install();
        return true;
    }();
    (void)initialised;
}

std::optional<std::string> Osip::protectNuls(std::string_view headerText)
{
    // Only a NUL, a '%' or a C0 byte can start what needs protecting or refusing.
    if (!holdsAnyOf(headerText, std::string_view("\0%\xC0", 3))) {
        return std::string(headerText);
    }
    std::string out;
    out.reserve(headerText.size());
    for (std::size_t i = 0; i < headerText.size(); ++i) {
        const char c = headerText[i];
        if (headerText.compare(i, nulMarker.size(), nulMarker) == 0 || startsWithNoCase(headerText, i, escapedMarker)) {
            return std::nullopt;
        }
        if (c == '\0') {
            if (i == 0 || headerText[i - 1] != '\\') {
                return std::nullopt;
            }
            out += nulMarker;
        } else if (headerText.compare(i, escapedNul.size(), escapedNul) == 0) {
            // The marker is written escaped so that the URI stays valid: "a%00b" becomes
            // "a%C0%80b", which oSIP unescapes to the bytes C0 80.
            out += escapedMarker;
            // Skips two characters here and the third in the loop's own step.
            i += escapedNul.size() - 1;
        } else {
            out += c;
        }
    }
    return out;
}

std::string Osip::restoreNuls(std::string printed)
{
    if (!holdsAnyOf(printed, "%\xC0")) {
        return printed;
    }
    std::string out;
    out.reserve(printed.size());
    for (std::size_t i = 0; i < printed.size(); ++i) {
        // Matches without case, as the hex digits may come back as %c0%80.
        if (startsWithNoCase(printed, i, escapedMarker)) {
            out += escapedNul;
            i += escapedMarker.size() - 1;
        } else if (printed.compare(i, nulMarker.size(), nulMarker) == 0) {
            out += '\0';
            ++i;
        } else {
            out += printed[i];
        }
    }
    return out;
}

std::string Osip::text(const char* field)
{
    return field ? restoreNuls(field) : std::string();
}

std::string Osip::decoded(const char* field)
{
    return field ? restoreRawMarkers(field) : std::string();
}

char* Osip::dup(std::string_view value)
{
    if (value.find('\0') == std::string_view::npos) {
        return osip_strdup(std::string(value).c_str());
    }
    std::string carried;
    carried.reserve(value.size());
    for (char c : value) {
        if (c == '\0') {
            carried += nulMarker;
        } else {
            carried += c;
        }
    }
    return osip_strdup(carried.c_str());
}

void Osip::replace(char*& field, std::string_view value)
{
    // The copy is made before the old text is freed, so value may be a view into the field itself.
    char* copy = dup(value);
    osip_free(field);
    field = copy;
}

void Osip::setPort(char*& field, int port)
{
    osip_free(field);
    field = port > 0 ? dup(std::to_string(port)) : nullptr;
}

osip_generic_param_t* Osip::findParam(const osip_list_t* params, std::string_view name)
{
    for (int i = 0; i < osip_list_size(params); ++i) {
        auto* param = static_cast<osip_generic_param_t*>(osip_list_get(params, i));
        if (param && param->gname && equalsNoCase(param->gname, name)) {
            return param;
        }
    }
    return nullptr;
}

void Osip::setParam(osip_list_t* params, std::string_view name, const std::optional<std::string>& value)
{
    // Only the first match is changed, in place, so the parameter keeps its position; a null
    // gvalue stands for a parameter without "=value".
    if (osip_generic_param_t* param = findParam(params, name)) {
        osip_free(param->gvalue);
        param->gvalue = value ? dup(*value) : nullptr;
        return;
    }
    osip_generic_param_add(params, dup(name), value ? dup(*value) : nullptr);
}

void Osip::removeParam(osip_list_t* params, std::string_view name)
{
    // Runs from the end because a removal shifts later entries down; the indexes still to visit
    // stay valid, and duplicates all go.
    for (int i = osip_list_size(params) - 1; i >= 0; --i) {
        auto* param = static_cast<osip_generic_param_t*>(osip_list_get(params, i));
        if (param && param->gname && equalsNoCase(param->gname, name)) {
            osip_list_remove(params, i);
            osip_generic_param_free(param);
        }
    }
}

std::string Osip::lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), Osip::lowerAscii);
    return out;
}

std::string Osip::trim(std::string_view text)
{
    return std::string(trimmed(text));
}

// The result is a view into the caller's text and must not outlive it; trim() gives a copy.
std::string_view Osip::trimmed(std::string_view text)
{
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::optional<unsigned long> Osip::number(std::string_view text, unsigned long max)
{
    if (text.empty()) {
        return std::nullopt;
    }
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const unsigned long digit = static_cast<unsigned long>(c - '0');
        // Tests before multiplying, so value never overflows. With max 65535 and value 6553, digit
        // 5 passes (65530 / 10 = 6553) but digit 6 is refused (65529 / 10 = 6552).
        if (value > (max - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

} // namespace sipstack
