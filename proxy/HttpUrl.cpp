/*
 * Splits a URL by searching for its separators in order: "://", then the first "/", then the first
 * ":" of what lies between. The parts are stored as written, with no decoding, and encode() joins
 * them again, leaving out a port of 80.
 */
#include "proxy/HttpUrl.h"

#include <cstdlib>

HttpUrl::HttpUrl(std::string url)
{
    std::string::size_type hostStart = 0;
    const std::string::size_type separator = url.find("://");
    if (separator != std::string::npos) {
        protocol_ = url.substr(0, separator);
        hostStart = separator + 3;
    } else {
        protocol_ = "http";
    }

    std::string hostAndPort;
    // Searched from behind the "://", whose own slashes would otherwise end the host.
    const std::string::size_type slash = url.find('/', hostStart);
    if (slash != std::string::npos) {
        hostAndPort = url.substr(hostStart, slash - hostStart);
        path_ = url.substr(slash);
    } else {
        hostAndPort = url.substr(hostStart);
    }

    const std::string::size_type colon = hostAndPort.find(':');
    if (colon != std::string::npos) {
        host_ = hostAndPort.substr(0, colon);
        port_ = std::atoi(hostAndPort.c_str() + colon + 1);
    } else {
        host_ = hostAndPort;
    }
}

HttpUrl::HttpUrl(std::string host, std::string path) : HttpUrl(std::move(host), 80, std::move(path)) {}

HttpUrl::HttpUrl(std::string host, int port, std::string path)
    : port_(port),
      protocol_("http"),
      host_(std::move(host)),
      path_(std::move(path))
{
}

HttpUrl HttpUrl::parse(std::string url)
{
    return HttpUrl(std::move(url));
}

std::string HttpUrl::encode() const
{
    std::string text = protocol_ + "://" + host_;
    if (port_ != 80)
        text += ":" + std::to_string(port_);
    return text + path_;
}

std::string HttpUrl::getFile() const
{
    // For "/a/b.pac" the last slash is at 2, giving "/b.pac"; a path without a slash, such as an
    // empty one, comes back whole.
    const std::string::size_type slash = path_.rfind('/');
    return slash == std::string::npos ? path_ : path_.substr(slash);
}
