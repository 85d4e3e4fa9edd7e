#pragma once

#include <string>

// Trace levels: a line is written when its level is at least the configured minimum.
class TLevel {
public:
    enum { DEBUG = 1, INFO = 2, MAIN = 3, WARNING = 4, SEVERE = 5, OFF = 6 };

    // Blanks around the name are ignored; an unknown name gives SEVERE.
    static int convert(const std::string& name);
    // "UNKNOWN" for a number outside the table.
    static std::string convert(int level);
};
