/*
 * Inflates one complete compressed body in memory with zlib. The format and, for deflate, the
 * first two bytes choose the wrapper zlib should expect; the output then grows step by step until
 * the stream ends, breaks off, proves corrupt or passes the limit.
 */
#include "proxy/ZlibInflater.h"

#include <zlib.h>

#include <climits>

namespace {

const std::size_t OUTPUT_STEP = 16 * 1024;
const int MAX_WINDOW = 15;
// Added to the window bits, these make zlib read a gzip wrapper.
const int GZIP_WRAPPER = 16;

// The two bytes of a zlib header: method deflate, and a check that makes them a multiple of 31.
bool hasZlibHeader(const char* data, std::size_t length)
{
    if (length < 2)
        return false;
    const unsigned first = static_cast<unsigned char>(data[0]);
    const unsigned second = static_cast<unsigned char>(data[1]);
    // For the bytes 78 9c the low four bits are 8, and 0x789c is 30876, which is 31 times 996.
    return (first & 0x0f) == Z_DEFLATED && ((first << 8) | second) % 31 == 0;
}

} // namespace

void ZlibInflater::EndStream::operator()(z_stream_s* stream) const
{
    // Frees zlib's own state, which must happen before the struct goes.
    inflateEnd(stream);
    delete stream;
}

ZlibInflater::ZlibInflater(Format format, std::size_t limit) : format_(format), limit_(limit) {}

ZlibInflater::~ZlibInflater() = default;

const char* ZlibInflater::resultName(Result result)
{
    switch (result) {
    case Result::DONE:
        return "done";
    case Result::TOO_LARGE:
        return "too large";
    case Result::CORRUPT:
        return "corrupt";
    case Result::TRUNCATED:
        return "truncated";
    }
    return "?";
}

// Negative window bits tell zlib to expect a raw stream with no header or checksum.
int ZlibInflater::windowBits(const char* data, std::size_t length) const
{
    if (format_ == Format::GZIP)
        return GZIP_WRAPPER + MAX_WINDOW;
    // "deflate" was meant to be zlib-wrapped; some servers send the raw stream.
    return hasZlibHeader(data, length) ? MAX_WINDOW : -MAX_WINDOW;
}

ZlibInflater::Result ZlibInflater::inflate(const char* data, std::size_t length, std::string& out)
{
    out.clear();
    // zlib counts its input in an unsigned int, so a longer body could not be passed in one go.
    if (length > UINT_MAX)
        return Result::TOO_LARGE;
    auto stream = std::make_unique<z_stream_s>();
    if (inflateInit2(stream.get(), windowBits(data, length)) != Z_OK)
        return Result::CORRUPT;
    // Handed over only after inflateInit2 succeeded, because EndStream calls inflateEnd.
    stream_.reset(stream.release());
    stream_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream_->avail_in = static_cast<uInt>(length);
    for (;;) {
        const std::size_t before = out.size();
        out.resize(before + OUTPUT_STEP);
        stream_->next_out = reinterpret_cast<Bytef*>(out.data() + before);
        stream_->avail_out = static_cast<uInt>(OUTPUT_STEP);
        const int status = ::inflate(stream_.get(), Z_NO_FLUSH);
        // Cuts off the part of the step that zlib did not fill.
        out.resize(before + (OUTPUT_STEP - stream_->avail_out));
        // Tested before the end of the stream, so a body that ends beyond the limit is still
        // TOO_LARGE. By then out exceeds the limit by at most one OUTPUT_STEP.
        if (out.size() > limit_)
            return Result::TOO_LARGE;
        if (status == Z_STREAM_END)
            return Result::DONE;
        // All input is used and there was room left, yet the stream has not ended. With a full
        // output buffer more may be pending, so the loop goes round again.
        if (status == Z_BUF_ERROR || (status == Z_OK && stream_->avail_in == 0 && stream_->avail_out != 0))
            return Result::TRUNCATED;
        if (status != Z_OK)
            return Result::CORRUPT;
    }
}
