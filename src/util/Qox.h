#pragma once

// Start and end of the portability library.
namespace qox {

int init();
int end();
const char* version();

} // namespace qox

[[noreturn]] void qox_assert(const char* where, const char* expression, const char* file, int line);
