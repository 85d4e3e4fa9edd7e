/*
 * Works on the select set as an array of machine words, so that emptiness, union, overlap and
 * searches handle a whole word of handles at a time. The cursor remembers only the last handle
 * answered, so a walk sees members added or removed ahead of it.
 */
#include "net/FD.h"

#include "util/QoxAssert.h"

#include <cstring>

static_assert(sizeof(fd_set) * 8 == FD_SETSIZE, "fd_set is a plain bit array");

void FD::zero()
{
    std::memset(&set_, 0, sizeof(set_));
    cursor_ = -1;
}

bool FD::set(int h)
{
    QOX_ASSERT(h != -1);
    if (h < 0 || h >= SIZE)
        return false;
    // With 64-bit words, handle 70 is bit 6 of word 1.
    words()[h / BITS_PER_WORD] |= 1UL << (h % BITS_PER_WORD);
    return true;
}

void FD::clr(int h)
{
    QOX_ASSERT(h != -1);
    if (h < 0 || h >= SIZE)
        return;
    words()[h / BITS_PER_WORD] &= ~(1UL << (h % BITS_PER_WORD));
}

bool FD::isSet(int h) const
{
    QOX_ASSERT(h != -1);
    if (h < 0 || h >= SIZE)
        return false;
    return (words()[h / BITS_PER_WORD] >> (h % BITS_PER_WORD)) & 1UL;
}

bool FD::empty() const
{
    for (int i = 0; i < WORDS; ++i)
        if (words()[i] != 0)
            return false;
    return true;
}

void FD::add(const FD& other)
{
    for (int i = 0; i < WORDS; ++i)
        words()[i] |= other.words()[i];
}

void FD::sub(const FD& other)
{
    for (int i = 0; i < WORDS; ++i)
        words()[i] &= ~other.words()[i];
}

bool FD::hasCommon(const FD& other) const
{
    for (int i = 0; i < WORDS; ++i)
        if ((words()[i] & other.words()[i]) != 0)
            return true;
    return false;
}

int FD::maxHandle() const
{
    for (int i = WORDS - 1; i >= 0; --i) {
        // The highest set bit gives the answer: in word 1 holding only bit 6, 57 leading zeros
        // make 64 + 63 - 57 = 70.
        unsigned long w = words()[i];
        if (w != 0)
            return i * BITS_PER_WORD + (BITS_PER_WORD - 1 - __builtin_clzl(w));
    }
    return -1;
}

int FD::findFrom(int h) const
{
    for (int i = h / BITS_PER_WORD; i < WORDS && h < SIZE; ++i) {
        unsigned long w = words()[i] >> (h % BITS_PER_WORD);
        if (w != 0)
            return h + __builtin_ctzl(w);
        // Later words are searched from their first bit, so the shift above becomes 0.
        h = (i + 1) * BITS_PER_WORD;
    }
    return -1;
}

int FD::first()
{
    cursor_ = findFrom(0);
    return cursor_;
}

int FD::next()
{
    if (cursor_ < 0)
        return -1;
    cursor_ = findFrom(cursor_ + 1);
    return cursor_;
}
