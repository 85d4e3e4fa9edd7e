/*
 * Returns the stored number, then advances it; 65535 is followed by 1.
 */
#include "tunnel/MessageNumbers.h"

int MessageNumbers::next()
{
    const int number = next_;
    next_ = number >= LAST ? 1 : number + 1;
    return number;
}
