/*
 * Collects the raw response in received_ and judges it in one go when timer_ runs out. Each read
 * starts a one-second wait anew and a lost connection sets a shorter one, so a silent and a closed
 * connection both end in onTimeout(). judge() then parses the bytes into a CollectedResponse and
 * has decodedBody() undo the chunking or apply the length, then inflate. Success and failure both
 * pass through judged(), which lets a single outcome reach the listener.
 */
#include "proxy/HttpGetterSimple.h"

#include "net/TcpConnection.h"
#include "proxy/ChunkedDecoder.h"
#include "proxy/HttpContentListener.h"
#include "proxy/HttpParserCallback.h"
#include "proxy/HttpResponseHead.h"
#include "proxy/HttpResponseParser.h"
#include "proxy/ZlibInflater.h"
#include "util/TraceFunctor.h"

#include <cctype>

const char* const HttpGetterSimple::CLASSNAME = "HttpGetterSimple";

namespace {

const TimeValue SILENCE(1, 0);
// Even after a loss the judging is left to the timer, so it does not run inside the connection's
// callback.
const TimeValue AFTER_LOSS(0, 10000);
const char* const NO_200 = "Did not receive 200 OK from server";
const char* const NO_HEADER_END = "Did not find CR NL CR NL in input";
const char* const CONNECT_FAILED = "Failed to set up connection to pac-script server";

// A whole response read at once.
class CollectedResponse : public HttpParserCallback {
public:
    void firstLine(std::string line) override { statusLine = std::move(line); }
    // The simple getter judges framing and encoding only; a bad length is not its concern.
    void parsedLine(std::string name, std::string value) override { head.take(name, value); }
    void parsedLine(std::string) override {}
    void gotContent(char* data, unsigned long length) override
    {
        // A call with body content is the only sign of a finished header here; judge() fails the
        // response without it.
        headerEnded = true;
        body.append(data, length);
    }

    std::string statusLine;
    HttpResponseHead head;
    bool headerEnded = false;
    std::string body;
};

// "HTTP/1.x 200", then the end of the line or a blank and the reason.
bool saysStatus200(const std::string& line)
{
    const std::string prefix = "HTTP/1.";
    // The length is tested before the later positions are read, since compare() throws when its
    // start lies past the end. "HTTP/1.1 200 OK" passes; "HTTP/1.1 2000" fails, because the
    // character after the code is neither missing nor a blank.
    return line.compare(0, prefix.size(), prefix) == 0 && line.size() >= 12 &&
           std::isdigit(static_cast<unsigned char>(line[7])) && line.compare(8, 4, " 200") == 0 &&
           (line.size() == 12 || line[12] == ' ');
}

} // namespace

HttpGetterSimple::HttpGetterSimple(const HttpUrl& url, HttpContentListener* listener)
    : url_(url),
      listener_(listener),
      connection_(this,
                  [this](const std::string& reason) {
                      VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "get", logId_, reason);
                      fail(reason);
                  }),
      timer_(nullptr, this),
      state_(CREATED, stateName,
             {{CREATED, CONNECTING}, {CONNECTING, COLLECTING}, {CONNECTING, JUDGED}, {COLLECTING, JUDGED}},
             TGroup::TUNNEL, CLASSNAME, &logId_)
{
    timer_.setTimerName("HttpGetter");
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "ctor", logId_, "Create simple-getter");
}

HttpGetterSimple::~HttpGetterSimple() = default;

const char* HttpGetterSimple::stateName(State s)
{
    static const char* const names[] = {"CREATED", "CONNECTING", "COLLECTING", "JUDGED"};
    return names[s];
}

bool HttpGetterSimple::get()
{
    if (!state_.is(CREATED))
        return false;
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "get", logId_,
              "Get pac-script from pacServerAddress = " + url_.getHost() + ", pacPath = " + url_.getPath());
    // Leaves CREATED before open(): a start that fails is reported on a later pass through
    // judged(), and the state table has no move from CREATED to JUDGED.
    state_.moveTo(CONNECTING);
    return connection_.open(url_, CONNECT_FAILED);
}

void HttpGetterSimple::onConnect(TcpConnection* connection)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onConnect", logId_, "Tcp connection is up");
    // Must come before the send, since input and losses are ignored in any state but COLLECTING.
    state_.moveTo(COLLECTING);
    // The server may use the encodings offered here, so they must stay within what undoEncoding()
    // accepts. With Keep-Alive it may also leave the connection open after the script, so silence
    // has to mark the end.
    connection_.connected(
        connection, this,
        "GET " + url_.getPath() +
            " HTTP/1.1\r\n"
            "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, "
            "application/vnd.ms-excel, application/vnd.ms-powerpoint, application/msword, "
            "application/x-shockwave-flash, */*\r\n"
            "Accept-Language: no\r\n"
            "Accept-Encoding: gzip, deflate\r\n"
            "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET CLR 1.1.4322)\r\n"
            "Host: " +
            url_.getHost() +
            "\r\n"
            "Connection: Keep-Alive\r\n\r\n");
    // A loss reported inside the send has already set the short timer.
    if (connection_.isOpen())
        timer_.start(SILENCE, Timer::ONCE, nullptr);
}

void HttpGetterSimple::onConnectFailed(TcpConnector*)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onConnect", logId_, CONNECT_FAILED);
    connection_.connectFailed();
    fail(CONNECT_FAILED);
}

void HttpGetterSimple::onInput(TcpConnection*, char* data, int length)
{
    if (!state_.is(COLLECTING) || length <= 0)
        return;
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "onInput", logId_,
              "Received " + std::string(data, static_cast<size_t>(length)));
    // Tested before appending, so received_ stays within 4194304 + 65536 = 4259840 bytes. A larger
    // answer ends the fetch at once instead of being cut.
    if (received_.size() + static_cast<size_t>(length) > MAX_COLLECTED) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "onInput", logId_, scriptTooLarge(url_.getHost()));
        fail(scriptTooLarge(url_.getHost()));
        return;
    }
    received_.append(data, static_cast<size_t>(length));
    // Reads at 0, 0.8 and 1.5 seconds are thus judged at 2.5. Even a body that has reached its
    // Content-Length waits out the second.
    timer_.start(SILENCE, Timer::ONCE, nullptr);
}

void HttpGetterSimple::onResumed(TcpConnection*)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "onResumed", logId_, "Tcp resumed");
}

void HttpGetterSimple::onConnectionLost(TcpConnection*)
{
    if (!state_.is(COLLECTING))
        return;
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onConnectionLost", logId_, "Tcp connection lost");
    // Closing leaves received_ alone: what came before the loss is still judged.
    connection_.close();
    timer_.start(AFTER_LOSS, Timer::ONCE, nullptr);
}

void HttpGetterSimple::onTimeout(const void*)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "onTimeout", logId_, "Timeout received");
    // Closed first, so that nothing more comes in once the collected bytes are being judged.
    connection_.close();
    judge();
}

void HttpGetterSimple::judge()
{
    CollectedResponse response;
    HttpResponseParser parser(&response);
    // The cast to int holds because onInput() never lets received_ grow past MAX_COLLECTED.
    parser.parse(received_.data(), static_cast<int>(received_.size()));
    if (!saysStatus200(response.statusLine)) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "onTimeout", logId_, "Did not receive 200 OK");
        fail(NO_200);
        return;
    }
    if (!response.headerEnded) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "onTimeout", logId_, NO_HEADER_END);
        fail(NO_HEADER_END);
        return;
    }
    std::string reason;
    const std::optional<std::string> script = decodedBody(response.head, std::move(response.body), reason);
    if (!script) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "onTimeout", logId_, reason);
        fail(reason);
        return;
    }
    if (judged())
        listener_->onInput("", script->data(), script->size(), true);
}

// Undoes the transfer framing first and the content encoding second, the reverse of the order in
// which a sender applies them. Chunked framing takes precedence over a Content-Length. The steps
// rewrite `body` in place, which is why it is taken by value.
std::optional<std::string> HttpGetterSimple::decodedBody(const HttpResponseHead& head, std::string body,
                                                         std::string& reason) const
{
    if (!head.unsupportedTransferEncoding().empty()) {
        reason = "Unsupported transfer encoding " + head.unsupportedTransferEncoding() + " from " + url_.getHost();
        return std::nullopt;
    }
    if (head.chunked()) {
        if (!undoChunking(body, reason))
            return std::nullopt;
    } else if (!cutToLength(head.contentLength(), body, reason)) {
        return std::nullopt;
    }
    if (!undoEncoding(head.contentEncoding(), body, reason))
        return std::nullopt;
    // Needed for a body that was not inflated: 4200000 bytes with a small header fit into
    // MAX_COLLECTED but exceed the 4194304 allowed for a script.
    if (body.size() > MAX_SCRIPT_SIZE) {
        reason = scriptTooLarge(url_.getHost());
        return std::nullopt;
    }
    return body;
}

bool HttpGetterSimple::undoChunking(std::string& body, std::string& reason) const
{
    std::string joined;
    const ChunkedDecoder::State result = ChunkedDecoder().decode(body.data(), body.size(), joined);
    // No more bytes will come, so a decoder still waiting for some means a body that was cut
    // short.
    if (result != ChunkedDecoder::FINISHED) {
        reason = std::string(result == ChunkedDecoder::MALFORMED ? "Malformed" : "Incomplete") + " chunked body from " +
                 url_.getHost();
        return false;
    }
    body = std::move(joined);
    return true;
}

bool HttpGetterSimple::cutToLength(const std::optional<unsigned long>& length, std::string& body,
                                   std::string& reason) const
{
    // Without a length, everything collected after the header counts as the body.
    if (!length)
        return true;
    // A close before the whole body had come must not pass for the script.
    if (body.size() < *length) {
        reason = "Incomplete body from " + url_.getHost();
        return false;
    }
    // With a length of 10, a body of 12 bytes loses its last 2; one of 8 was refused above.
    body.resize(*length);
    return true;
}

bool HttpGetterSimple::undoEncoding(const std::string& encoding, std::string& body, std::string& reason) const
{
    if (encoding.empty() || encoding == "identity")
        return true;
    if (encoding != "gzip" && encoding != "x-gzip" && encoding != "deflate") {
        reason = "Unsupported content encoding " + encoding + " from " + url_.getHost();
        return false;
    }
    const ZlibInflater::Format format =
        encoding == "deflate" ? ZlibInflater::Format::DEFLATE : ZlibInflater::Format::GZIP;
    std::string inflated;
    const ZlibInflater::Result result =
        ZlibInflater(format, MAX_SCRIPT_SIZE).inflate(body.data(), body.size(), inflated);
    // Told apart from the other failures so that the listener hears of the size limit, which the
    // inflater was given above, and not of broken data.
    if (result == ZlibInflater::Result::TOO_LARGE) {
        reason = scriptTooLarge(url_.getHost());
        return false;
    }
    if (result != ZlibInflater::Result::DONE) {
        reason = "Could not inflate the " + encoding + " body from " + url_.getHost() + " (" +
                 ZlibInflater::resultName(result) + ")";
        return false;
    }
    body = std::move(inflated);
    return true;
}

// Moves to the end; false when it was there already.
bool HttpGetterSimple::judged()
{
    if (state_.is(JUDGED))
        return false;
    state_.moveTo(JUDGED);
    timer_.cancel();
    // Also cancels a start failure that has not been reported yet.
    connection_.close();
    // Without a listener the fetch still ends, but the false answer keeps judge() and fail() from
    // calling through a null pointer.
    if (listener_ != nullptr)
        return true;
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onTimeout", logId_, "Have no listener");
    return false;
}

void HttpGetterSimple::fail(const std::string& reason)
{
    if (judged())
        listener_->connectionFailed(reason);
}
