// libFuzzer target: what a PAC script server and a PAC script send back. The first byte picks
// the reader: an HTTP response fed to the response parser in pieces (the second byte sets the
// piece size) with its body through the chunked decoder, or a FindProxyForURL answer split into
// proxy entries. Nothing may crash, leak or read outside the input.

#include "TraceEverything.h"
#include "proxy/ChunkedDecoder.h"
#include "proxy/HttpParserCallback.h"
#include "proxy/HttpResponseParser.h"
#include "proxy/ProxyInfo.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

class BodyThroughChunks : public HttpParserCallback {
public:
    void firstLine(std::string line) override { (void)HttpResponseParser::statusCode(line); }
    void parsedLine(std::string name, std::string value) override { header_ += name + value; }
    void parsedLine(std::string line) override { header_ += line; }
    void gotContent(char* data, unsigned long length) override
    {
        if (chunks_.decode(data, length, body_) == ChunkedDecoder::MALFORMED)
            body_.clear();
    }

private:
    ChunkedDecoder chunks_;
    std::string header_;
    std::string body_;
};

void readResponse(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return;
    const std::size_t piece = 1 + data[0];
    // The parser writes nothing into the bytes, but takes them as char*: give it a copy of each
    // piece so that a read past the piece is caught.
    BodyThroughChunks callback;
    HttpResponseParser parser(&callback);
    for (std::size_t at = 1; at < size; at += piece) {
        const std::size_t length = std::min(piece, size - at);
        std::vector<char> bytes(data + at, data + at + length);
        parser.parse(bytes.data(), static_cast<int>(bytes.size()));
    }
}

void readAnswer(const std::uint8_t* data, std::size_t size)
{
    const std::string answer(reinterpret_cast<const char*>(data), size);
    for (const ProxyInfo& entry : ProxyInfo::parsePacEntries(answer, "http://tunnel.test:443/"))
        (void)entry.toString();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every trace line is built (and dropped): the state changes write the texts they read.
    traceEverything();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    if (data[0] % 2 == 0)
        readResponse(data + 1, size - 1);
    else
        readAnswer(data + 1, size - 1);
    return 0;
}
