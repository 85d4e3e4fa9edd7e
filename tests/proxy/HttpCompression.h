/*
 * Compresses a text in a single deflate call and throws if zlib cannot start or finish.
 */
#pragma once

// Compressed bodies made with zlib, as a server would send them.

#include <zlib.h>

#include <stdexcept>
#include <string>

namespace proxytest {

enum class Wrapper { GZIP, ZLIB, RAW };

inline std::string compressed(const std::string& text, Wrapper wrapper)
{
    // zlib picks the wrapper by this number: 15 gives a zlib header, 16 more a gzip one, and a
    // negative value raw deflate.
    const int windowBits = wrapper == Wrapper::GZIP ? 16 + 15 : wrapper == Wrapper::ZLIB ? 15 : -15;
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // The bound covers the worst case for this stream's settings, so one Z_FINISH call is enough.
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    // Freed before the status check, so the throw leaks nothing.
    deflateEnd(&stream);
    if (status != Z_STREAM_END)
        throw std::runtime_error("deflate did not finish");
    return out;
}

} // namespace proxytest
