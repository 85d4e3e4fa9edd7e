#pragma once

#include <functional>
#include <string>

struct duk_function_list_entry;
struct duk_hthread;

// The native functions a PAC script may call besides the language itself (isInNet, shExpMatch,
// dateRange and the rest), the helpers they share, and the engine's error report. Those that
// resolve names block the calling thread until the system resolver answers.
class PacFunctions {
public:
    // The functions to define on the global object, ending with an empty entry.
    static const duk_function_list_entry* table();

    // 1 to 12 for "JAN" to "DEC", 0 to 6 for "SUN" to "SAT" (upper case only); -1 otherwise.
    static int getMonth(const char* name);
    static int getWeekday(const char* name);
    // The argument at index is the string "GMT" or "gmt".
    static bool isGmt(duk_hthread* ctx, int index);
    // The whole text matches the pattern, where "*" stands for any run of characters and "?" for
    // any one. Gives up with false as soon as stop() holds, checked now and then: the work can
    // grow with the product of the two lengths.
    static bool wildcmp(const char* pattern, const char* text, const std::function<bool()>& stop = nullptr);

    // Logs a script error: what, where, and the source line it happened in.
    static void error(const std::string& message, int line, const std::string& file, const std::string& sourceLine);
};
