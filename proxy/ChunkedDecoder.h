#pragma once

#include "util/StateMachine.h"

#include <cstddef>
#include <string>

// Takes the framing off a body sent with "Transfer-Encoding: chunked", in whatever splits it
// arrives. Chunk extensions and trailer lines are skipped; bytes after the trailer are ignored.
class ChunkedDecoder {
public:
    static const char* const CLASSNAME;
    enum State { SIZE_LINE = 0, DATA = 1, DATA_END = 2, TRAILER = 3, FINISHED = 4, MALFORMED = 5 };
    static const char* stateName(State s);
    // A size or trailer line longer than this is taken for garbage.
    static const std::size_t MAX_LINE = 4096;

    ChunkedDecoder();
    ChunkedDecoder(const ChunkedDecoder&) = delete;
    ChunkedDecoder& operator=(const ChunkedDecoder&) = delete;

    // Appends the chunk data found in the bytes to `out`; answers FINISHED once the last chunk
    // and its trailer have come, MALFORMED (for good) when the framing is broken, else the state
    // it waits in.
    State decode(const char* data, std::size_t length, std::string& out);
    bool finished() const { return state_.is(FINISHED); }

private:
    // Feeds bytes to the line being read; answers how many it took, and sets `complete` when
    // the line feed was among them.
    std::size_t readLine(const char* data, std::size_t length, bool& complete);
    void lineRead();
    void sizeLineRead();

    StateMachine<State> state_;
    std::string line_;
    unsigned long remaining_ = 0;
};
