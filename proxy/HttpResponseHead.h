#pragma once

#include <optional>
#include <string>

// What a getter needs from a response's header lines: how the body is framed, its type and its
// content encoding. Header names are matched without regard to case, as HTTP wants.
class HttpResponseHead {
public:
    // Takes in one header line; false when a value the getter needs is unusable (a
    // Content-Length that is not a number, a transfer coding other than chunked).
    bool take(const std::string& name, const std::string& value);

    // A length beyond what fits is kept as the largest value, so that it is refused as too large.
    const std::optional<unsigned long>& contentLength() const { return contentLength_; }
    // The transfer coding is "chunked"; it then overrides a Content-Length.
    bool chunked() const { return chunked_; }
    // A transfer coding that cannot be undone ("gzip, chunked", say); empty when there is none.
    const std::string& unsupportedTransferEncoding() const { return unsupportedTransferEncoding_; }
    const std::string& contentType() const { return contentType_; }
    // Lower case, without surrounding blanks; empty when the body is not encoded.
    const std::string& contentEncoding() const { return contentEncoding_; }

    // Lower case, without surrounding blanks and tabs.
    static std::string normalised(const std::string& value);

private:
    bool takeTransferEncoding(const std::string& coding);

    std::optional<unsigned long> contentLength_;
    bool chunked_ = false;
    std::string unsupportedTransferEncoding_;
    std::string contentType_;
    std::string contentEncoding_;
};
