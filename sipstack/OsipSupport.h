#pragma once

// Internal to the SIP stack layer: only its .cpp files include this header, so no oSIP type
// reaches the rest of the engine.

#include "sipstack/BaseException.h"

#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace sipstack {

// Helpers around oSIP's C strings, parameter lists and start-up.
class Osip {
public:
    // oSIP's header parser table is built once per process before the first parse.
    static void ready();

    // oSIP keeps header values in C strings. A %00 inside a URI is unescaped into a NUL that would
    // cut the string, and a quoted NUL in a display name ends it as well; both are carried as the
    // marker bytes C0 80, which no valid UTF-8 text contains. Nullopt when the text holds the
    // marker itself or a NUL outside a quoted pair: such text cannot be carried faithfully.
    static std::optional<std::string> protectNuls(std::string_view headerText);
    // Printed header text with every marker turned back into %00 or NUL.
    static std::string restoreNuls(std::string printed);

    // A field oSIP keeps as written (display names, header values, Via parameters).
    static std::string text(const char* field);
    // A field as oSIP holds it, NUL markers left in; empty for none.
    static std::string_view view(const char* field) { return field ? std::string_view(field) : std::string_view(); }
    // A URI part oSIP unescaped (user, password, URI parameters and headers).
    static std::string decoded(const char* field);
    // A copy on oSIP's heap, NUL bytes carried as the marker.
    static char* dup(std::string_view value);
    // Frees the old value of an oSIP string field and stores a copy of the new one.
    static void replace(char*& field, std::string_view value);

    // Reads header text into a new structure that owner (a unique_ptr) takes over; false when
    // oSIP refuses the text or the text cannot be carried.
    template <class T, class Owner>
    static bool parseInto(Owner& owner, int (*init)(T**), int (*parse)(T*, const char*), std::string_view text)
    {
        ready();
        T* raw = nullptr;
        if (init(&raw) != 0) {
            return false;
        }
        owner.reset(raw);
        const std::optional<std::string> carried = protectNuls(text);
        return carried && parse(raw, carried->c_str()) == 0;
    }

    // A deep copy of a structure; throws BaseException naming what when oSIP cannot copy it.
    template <class T>
    static T* clone(int (*cloneFn)(const T*, T**), const T* value, std::string_view what)
    {
        T* copy = nullptr;
        if (cloneFn(value, &copy) != 0) {
            throw BaseException("cannot copy " + std::string(what));
        }
        return copy;
    }

    // Appends the text an oSIP printer makes of a structure (NUL markers left in); false when
    // there is no structure or oSIP cannot print it.
    template <class T>
    static bool appendPrinted(std::string& out, int (*printFn)(const T*, char**), const T* value)
    {
        char* text = nullptr;
        const bool done = value && printFn(value, &text) == 0;
        if (done && text) {
            out += text;
        }
        osip_free(text);
        return done;
    }

    // The text an oSIP printer makes of a structure (NUL markers left in); nullopt when there is
    // no structure or oSIP cannot print it.
    template <class T>
    static std::optional<std::string> printed(int (*printFn)(const T*, char**), const T* value)
    {
        std::string text;
        if (!appendPrinted(text, printFn, value)) {
            return std::nullopt;
        }
        return text;
    }

    // printed() that throws BaseException naming what instead of answering nullopt.
    template <class T>
    static std::string print(int (*printFn)(const T*, char**), const T* value, std::string_view what)
    {
        std::optional<std::string> text = printed(printFn, value);
        if (!text) {
            throw BaseException("cannot print " + std::string(what));
        }
        return *text;
    }

    // An entry of an oSIP list. Reaching an entry walks the list from its head: to visit
    // them all use forEach, which a message of many headers cannot turn quadratic.
    template <class T>
    static T* item(const osip_list_t* list, int index)
    {
        return static_cast<T*>(osip_list_get(list, index));
    }

    // Calls visit(entry, position) for every entry of an oSIP list, in order.
    template <class T, class Visit>
    static void forEach(const osip_list_t* list, Visit visit)
    {
        osip_list_iterator_t it;
        int position = 0;
        for (void* entry = osip_list_get_first(list, &it); osip_list_iterator_has_elem(it);
             entry = osip_list_get_next(&it)) {
            visit(static_cast<T*>(entry), position++);
        }
    }

    // A port field as this layer writes it; 0 removes it.
    static void setPort(char*& field, int port);

    // Generic parameters of URIs, Vias and name-addrs; names compare without case.
    static osip_generic_param_t* findParam(const osip_list_t* params, std::string_view name);
    static void setParam(osip_list_t* params, std::string_view name, const std::optional<std::string>& value);
    static void removeParam(osip_list_t* params, std::string_view name);

    // SIP names compare without regard to ASCII case, whatever the locale. Inline: most calls
    // are refused by the length.
    static char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
    static bool equalsNoCase(std::string_view a, std::string_view b)
    {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (lowerAscii(a[i]) != lowerAscii(b[i])) {
                return false;
            }
        }
        return true;
    }
    static bool lessNoCase(std::string_view a, std::string_view b)
    {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](char x, char y) { return lowerAscii(x) < lowerAscii(y); });
    }
    static bool equalsAnyNoCase(std::string_view name, const auto& names)
    {
        for (std::string_view known : names) {
            if (equalsNoCase(known, name)) {
                return true;
            }
        }
        return false;
    }
    static std::string lower(std::string_view text);
    static std::string trim(std::string_view text);
    static std::string_view trimmed(std::string_view text);
    // Decimal digits only, at most max; nullopt otherwise.
    static std::optional<unsigned long> number(std::string_view text, unsigned long max);
};

} // namespace sipstack
