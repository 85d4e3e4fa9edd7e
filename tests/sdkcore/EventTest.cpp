/*
 * Checks the text form of an event and the two names of a state, the display name used in that
 * text and the status word.
 */
#include "sdk/core/Event.h"

#include <gtest/gtest.h>

#include <vector>

TEST(Event, ToStringShowsDisplayNameSubStateAndInfo)
{
    Event event(Event::CONNECTED, Event::NO_FAILURE, "ok");
    EXPECT_EQ(event.toString(), "state = Connected on TUNNEL, sub-state = 0, info = ok");
}

TEST(Event, StatesHaveDisplayNamesAndStatusWords)
{
    struct Row {
        int state;
        const char* display;
        const char* statusWord;
    };
    // State 10 shows how the two can differ: Connected on UDP against Idle. 5 and -1 are no states
    // and give Unknown for both.
    const std::vector<Row> rows = {
        {0, "Not running", "Disabled"},   {10, "Connected on UDP", "Idle"},
        {20, "Connecting", "Connecting"}, {30, "Connected on TUNNEL", "Connected"},
        {40, "Failed", "Failed"},         {99, "No change", "No change"},
        {5, "Unknown", "Unknown"},        {-1, "Unknown", "Unknown"},
    };
    for (const Row& row : rows) {
        const auto state = static_cast<Event::EventState>(row.state);
        EXPECT_EQ(Event::toStringState(state), row.display) << row.state;
        EXPECT_EQ(Event::toStatusWord(state), row.statusWord) << row.state;
    }
}
