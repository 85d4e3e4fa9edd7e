#pragma once

#include <sys/select.h>

// A set of handles 0..1023 as select() takes it, with an ascending cursor over its members.
// Handles above 1023 are outside the set: adding one fails, testing one answers false.
class FD {
public:
    static constexpr int SIZE = FD_SETSIZE;

    FD() { zero(); }

    void zero();
    bool set(int h);
    void clr(int h);
    bool isSet(int h) const;
    bool empty() const;
    void add(const FD& other);
    void sub(const FD& other);
    bool hasCommon(const FD& other) const;
    int maxHandle() const;

    // Members in ascending order, one per call, -1 at the end; first() restarts.
    int first();
    int next();

    fd_set* setPtr() { return &set_; }
    fd_set* selectPtr() { return &set_; }

private:
    static constexpr int BITS_PER_WORD = 8 * sizeof(unsigned long);
    static constexpr int WORDS = SIZE / BITS_PER_WORD;

    unsigned long* words() { return reinterpret_cast<unsigned long*>(&set_); }
    const unsigned long* words() const { return reinterpret_cast<const unsigned long*>(&set_); }
    int findFrom(int h) const;

    fd_set set_;
    int cursor_ = -1;
};
