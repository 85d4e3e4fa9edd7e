/*
 * Fetches a script over HTTP/1.1 and hands it to the listener piece by piece as it arrives. Bytes
 * go through onInput() into parser_, which calls back with the status line, the header lines and
 * the body; gotContent() then picks the framing and deliver() passes the script on. Every ending
 * runs through finish(), which lets only the first one through. The parser callbacks that act on
 * the response test for READING, because the fetch may have ended while parse() is still running.
 */
#include "proxy/HttpGetterEss.h"

#include "net/TcpConnection.h"
#include "proxy/HttpContentListener.h"
#include "util/TraceFunctor.h"

#include <algorithm>

const char* const HttpGetterEss::CLASSNAME = "HttpGetterEss";

HttpGetterEss::HttpGetterEss(const HttpUrl& url, HttpContentListener* listener)
    : url_(url),
      listener_(listener),
      connection_(this,
                  [this](const std::string& reason) {
                      VDC_TRACE(TGroup::UTIL, TLevel::WARNING, "get", logId_, reason);
                      fail(reason);
                  }),
      parser_(this),
      transferTimer_(nullptr, this),
      state_(CREATED, stateName,
             {{CREATED, CONNECTING}, {CONNECTING, READING}, {CONNECTING, DONE}, {READING, DONE}, {CREATED, DONE}},
             TGroup::UTIL, CLASSNAME, &logId_)
{
    transferTimer_.setTimerName("HttpGetterEss transfer");
}

HttpGetterEss::~HttpGetterEss() = default;

const char* HttpGetterEss::stateName(State s)
{
    static const char* const names[] = {"CREATED", "CONNECTING", "READING", "DONE"};
    return names[s];
}

bool HttpGetterEss::get()
{
    if (!state_.is(CREATED))
        return false;
    state_.moveTo(CONNECTING);
    return connection_.open(url_, "Connection failed to " + url_.getHost());
}

// finish() silences the listener; close() also drops a start failure still waiting for its pass.
// Called before get(), this takes the move from CREATED to DONE.
void HttpGetterEss::abort()
{
    if (finish())
        connection_.close();
}

void HttpGetterEss::onConnect(TcpConnection* connection)
{
    // State and timer come before the send: a loss reported inside connected() is heeded only in
    // READING, and its finish() must find the timer started to cancel it. Input does not renew the
    // timer, so it limits the whole answer to 10 seconds.
    state_.moveTo(READING);
    transferTimer_.start(TimeValue(TRANSFER_TIMEOUT_SECONDS, 0), Timer::ONCE, nullptr);
    connection_.connected(connection, this,
                          "GET " + url_.getPath() +
                              " HTTP/1.1\r\n"
                              "Accept:*/*\r\n"
                              "User-Agent: Tessaron/vdclient/1.0\r\n"
                              "Host: " +
                              url_.getHost() + "\r\n\r\n");
}

void HttpGetterEss::onConnectFailed(TcpConnector*)
{
    connection_.connectFailed();
    fail("Connection failed to " + url_.getHost());
}

void HttpGetterEss::onInput(TcpConnection*, char* data, int length)
{
    if (!state_.is(READING))
        return;
    const bool inHeader = !parser_.inBody();
    parser_.parse(data, length);
    if (!inHeader)
        return;
    // Counts whole reads while the header is open. A header still unfinished at 65536 bytes may go
    // on, at 65537 it fails. A read that completes the header passes, as much of it may be script.
    headerBytes_ += static_cast<unsigned long>(std::max(length, 0));
    if (!parser_.inBody() && headerBytes_ > MAX_HEADER_SIZE)
        fail("Response header from " + url_.getHost() + " is too large");
}

void HttpGetterEss::onResumed(TcpConnection*) {}

void HttpGetterEss::onConnectionLost(TcpConnection*)
{
    if (!state_.is(READING))
        return;
    // Without a length or chunks, the close is what ends the body.
    if (bodyStarted_ && !chunks_ && !head_.contentLength()) {
        deliver("", 0, true);
        return;
    }
    VDC_TRACE(TGroup::UTIL, TLevel::WARNING, "onConnectionLost", logId_, "Whops, connection's lost?");
    fail("Lost connection to " + url_.getHost());
}

void HttpGetterEss::onTimeout(const void*)
{
    const std::string reason = "Timed out after " + std::to_string(TRANSFER_TIMEOUT_SECONDS) +
                               " s waiting for the PAC script from " + url_.getHost();
    VDC_TRACE(TGroup::UTIL, TLevel::WARNING, "onTimeout", logId_, reason);
    fail(reason);
}

void HttpGetterEss::firstLine(std::string line)
{
    if (!state_.is(READING))
        return;
    // Codes from 1 to 299 let the fetch go on; 302 is rejected as a redirection, 404 with its
    // status line and the URL.
    const int code = HttpResponseParser::statusCode(line);
    if (code <= 0) {
        VDC_TRACE(TGroup::UTIL, TLevel::WARNING, "firstLine", logId_, "Unable to parse error code ?" + line);
    } else if (code >= 300 && code <= 399) {
        VDC_TRACE(TGroup::UTIL, TLevel::WARNING, "firstLine", logId_,
                  "Redirections not supported! Got " + std::to_string(code) + ". " + line);
        reject(code, "Redirections not supported.");
    } else if (code >= 400) {
        VDC_TRACE(TGroup::UTIL, TLevel::WARNING, "firstLine", logId_,
                  "Error response to my request! " + std::to_string(code) + ". " + line);
        reject(code, "Error response " + line + " retrieveing " + url_.encode());
    }
}

void HttpGetterEss::parsedLine(std::string name, std::string value)
{
    if (state_.is(READING) && !head_.take(name, value))
        fail("Invalid " + name + " \"" + value + "\" from " + url_.getHost());
}

void HttpGetterEss::parsedLine(std::string) {}

void HttpGetterEss::gotContent(char* data, unsigned long length)
{
    if (!state_.is(READING))
        return;
    // The framing is chosen once, at the first body bytes. Chunked wins over a Content-Length;
    // otherwise a declared length of 4194305 or more is refused before the listener gets a byte.
    if (!bodyStarted_) {
        bodyStarted_ = true;
        if (head_.chunked()) {
            chunks_.emplace();
        } else if (head_.contentLength().value_or(0) > MAX_SCRIPT_SIZE) {
            fail(scriptTooLarge(url_.getHost()));
            return;
        }
    }
    if (chunks_)
        contentChunked(data, length);
    else
        contentByLength(data, length);
}

void HttpGetterEss::contentByLength(char* data, unsigned long length)
{
    const std::optional<unsigned long>& expected = head_.contentLength();
    if (!expected) {
        deliver(data, length, false);
        return;
    }
    // Bytes beyond the length are not the script's.
    const unsigned long take = std::min(length, *expected - received_);
    // With 100 expected and 90 received, a read of 30 yields 10 and completes the script.
    // Completion leaves READING, so the subtraction above cannot wrap below zero.
    received_ += take;
    deliver(data, take, received_ >= *expected);
}

void HttpGetterEss::contentChunked(const char* data, unsigned long length)
{
    std::string decoded;
    const ChunkedDecoder::State result = chunks_->decode(data, length, decoded);
    if (result == ChunkedDecoder::MALFORMED) {
        fail("Malformed chunked body from " + url_.getHost());
        return;
    }
    // A read holding only framing bytes has nothing to deliver, but the end is passed on even
    // without data, as the listener waits for it.
    const bool complete = result == ChunkedDecoder::FINISHED;
    if (!decoded.empty() || complete)
        deliver(decoded.data(), decoded.size(), complete);
}

void HttpGetterEss::deliver(const char* data, unsigned long length, bool complete)
{
    // Counts decoded bytes, so that chunked bodies and those ended by the close, which
    // gotContent() cannot measure up front, are held to the limit too.
    if (delivered_ + length > MAX_SCRIPT_SIZE) {
        fail(scriptTooLarge(url_.getHost()));
        return;
    }
    delivered_ += length;
    // DONE is set before the listener's last call, so an abort() made inside that call does
    // nothing.
    if (complete && !finish())
        return;
    listener_->onInput(head_.contentType(), data, length, complete);
    if (complete)
        connection_.close();
}

bool HttpGetterEss::finish()
{
    if (state_.is(DONE))
        return false;
    state_.moveTo(DONE);
    transferTimer_.cancel();
    return true;
}

void HttpGetterEss::fail(const std::string& reason)
{
    if (!finish())
        return;
    // The getter goes on to close its connection after this call, which is why the listener must
    // not delete it there.
    listener_->connectionFailed(reason);
    connection_.close();
}

void HttpGetterEss::reject(int code, const std::string& text)
{
    if (!finish())
        return;
    listener_->connectionRejected(code, text);
    connection_.close();
}
