/*
 * Decodes a body in HTTP chunked transfer coding piece by piece, appending the payload to the
 * caller's string. Input may be cut anywhere: the state, the partial line and the bytes remaining
 * of the current chunk carry over from one decode() call to the next. Chunk data is copied
 * straight through, while everything else is gathered into lines that lineRead() interprets by
 * state. Once FINISHED or MALFORMED is reached, further input is ignored.
 */
#include "proxy/ChunkedDecoder.h"

#include <algorithm>
#include <cstring>

const char* const ChunkedDecoder::CLASSNAME = "ChunkedDecoder";

namespace {

using State = ChunkedDecoder::State;

// Sizes beyond this are garbage to us: no script comes near it.
const unsigned long LARGEST_CHUNK = 0xffffffffUL;

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

// The permitted moves. FINISHED and MALFORMED have no way out, so a decoder serves for one body.
ChunkedDecoder::ChunkedDecoder()
    : state_(SIZE_LINE, stateName,
             {{State::SIZE_LINE, State::DATA},
              {State::SIZE_LINE, State::TRAILER},
              {State::SIZE_LINE, State::MALFORMED},
              {State::DATA, State::DATA_END},
              {State::DATA_END, State::SIZE_LINE},
              {State::DATA_END, State::MALFORMED},
              {State::TRAILER, State::FINISHED},
              {State::TRAILER, State::MALFORMED}},
             TGroup::UTIL, CLASSNAME)
{
}

const char* ChunkedDecoder::stateName(State s)
{
    // Indexed by the state's value, so the order must match the State enum.
    static const char* const names[] = {"SIZE_LINE", "DATA", "DATA_END", "TRAILER", "FINISHED", "MALFORMED"};
    return names[s];
}

State ChunkedDecoder::decode(const char* data, std::size_t length, std::string& out)
{
    std::size_t position = 0;
    while (position < length && !state_.is(FINISHED) && !state_.is(MALFORMED)) {
        if (state_.is(DATA)) {
            // Takes no more than the chunk still lacks or the input holds: with 10 bytes remaining
            // and 4 at hand it takes 4 and leaves 6 for the next call.
            const std::size_t take = static_cast<std::size_t>(std::min<unsigned long>(remaining_, length - position));
            out.append(data + position, take);
            position += take;
            remaining_ -= take;
            if (remaining_ == 0)
                state_.moveTo(DATA_END);
            continue;
        }
        bool complete = false;
        position += readLine(data + position, length - position, complete);
        // Checked for unfinished lines too, so input without a line feed cannot make line_ grow
        // from call to call.
        if (line_.size() > MAX_LINE)
            state_.moveTo(MALFORMED);
        else if (complete)
            lineRead();
    }
    return state_.get();
}

std::size_t ChunkedDecoder::readLine(const char* data, std::size_t length, bool& complete)
{
    const char* lineFeed = static_cast<const char*>(std::memchr(data, '\n', length));
    complete = lineFeed != nullptr;
    const std::size_t taken = complete ? static_cast<std::size_t>(lineFeed - data) + 1 : length;
    // The line feed is consumed but not stored: "1a\r\n" takes 4 bytes and leaves "1a\r" in line_.
    line_.append(data, complete ? taken - 1 : taken);
    return taken;
}

void ChunkedDecoder::lineRead()
{
    // Stripped only once the line is complete, since the carriage return may arrive in an earlier
    // piece than its line feed. A line ending in a bare line feed is accepted as well.
    if (!line_.empty() && line_.back() == '\r')
        line_.pop_back();
    switch (state_.get()) {
    case SIZE_LINE:
        sizeLineRead();
        break;
    case DATA_END:
        // Chunk data must be followed directly by a line end; anything else means that the stated
        // size was wrong.
        state_.moveTo(line_.empty() ? SIZE_LINE : MALFORMED);
        break;
    case TRAILER:
        // Trailer fields are skipped; the empty line after them ends the body.
        if (line_.empty())
            state_.moveTo(FINISHED);
        break;
    default:
        break;
    }
    line_.clear();
}

// Hex digits, then optional blanks and an extension after ";".
void ChunkedDecoder::sizeLineRead()
{
    std::size_t i = 0;
    unsigned long size = 0;
    for (; i < line_.size() && hexValue(line_[i]) >= 0; ++i) {
        // "1A" gives 1, then 1 * 16 + 10 = 26.
        size = size * 16 + static_cast<unsigned long>(hexValue(line_[i]));
        if (size > LARGEST_CHUNK) {
            state_.moveTo(MALFORMED);
            return;
        }
    }
    const bool digits = i > 0;
    while (i < line_.size() && isBlank(line_[i]))
        ++i;
    // "5 ;x" passes as size 5, while "5 x", ";x" and an empty line are malformed.
    if (!digits || (i < line_.size() && line_[i] != ';')) {
        state_.moveTo(MALFORMED);
        return;
    }
    remaining_ = size;
    // A chunk of size 0 is the last one and carries no data, so the trailer follows at once.
    state_.moveTo(size == 0 ? TRAILER : DATA);
}
