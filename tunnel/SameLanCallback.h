#pragma once

// The caller of a same-LAN probe: hears exactly one of the two answers, on the engine thread,
// possibly from inside LanUtil::isOnSameLan itself.
class SameLanCallback {
public:
    virtual ~SameLanCallback() = default;
    virtual void isOnSameLan() = 0;
    virtual void isNotOnSameLan() = 0;
};
