#pragma once

#include <chrono>
#include <functional>
#include <string>

// The warning for messages that match no open transaction: one line naming the message, at most
// LINES_PER_SECOND a second, so that a flood of strays costs no more than their count. The lines
// left out are counted and the next line written says how many. Engine thread only.
class RequestMapUnmatchedLog {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr int LINES_PER_SECOND = 3;

    RequestMapUnmatchedLog();

    // Writes the line for the message's brief form, or counts it when the second's lines are used.
    void note(const std::string& brief);
    unsigned long leftOut() const { return leftOutTotal; }
    // Tests read the time from their own clock.
    void setClock(Clock clock) { now = std::move(clock); }

private:
    Clock now;
    std::chrono::steady_clock::time_point secondStart{};
    int linesThisSecond = 0;
    unsigned long leftOutSinceLine = 0;
    unsigned long leftOutTotal = 0;
};
