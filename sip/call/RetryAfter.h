#pragma once

// How long a softphone is told to wait before it tries a refused INVITE again (a Retry-After in
// seconds): spread at random so that the retries of many refusals do not come back at once.
class RetryAfter {
public:
    static constexpr unsigned MAX_SECONDS = 10;

    // 0 to MAX_SECONDS from a random number of any value.
    static unsigned seconds(int random);
};
