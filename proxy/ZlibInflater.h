#pragma once

#include <cstddef>
#include <memory>
#include <string>

struct z_stream_s;

// Inflates a whole body sent with Content-Encoding gzip or deflate (zlib-wrapped or raw), and
// stops as soon as the result outgrows its bound, so that a small bomb costs little.
class ZlibInflater {
public:
    enum class Format { GZIP, DEFLATE };
    enum class Result { DONE, TOO_LARGE, CORRUPT, TRUNCATED };

    ZlibInflater(Format format, std::size_t limit);
    ~ZlibInflater();
    ZlibInflater(const ZlibInflater&) = delete;
    ZlibInflater& operator=(const ZlibInflater&) = delete;

    // Replaces `out` with the inflated bytes (what came so far when it fails). Bytes after the
    // end of the compressed stream are ignored. One body per inflater.
    Result inflate(const char* data, std::size_t length, std::string& out);

    static const char* resultName(Result result);

private:
    struct EndStream {
        void operator()(z_stream_s* stream) const;
    };

    int windowBits(const char* data, std::size_t length) const;

    Format format_;
    std::size_t limit_;
    std::unique_ptr<z_stream_s, EndStream> stream_;
};
