#pragma once

#include <string>

// A URL taken apart into protocol, host, port and path: where a PAC script lives, and the
// tunnel-server address whose proxies a PAC script is asked for. Never changes once built.
class HttpUrl {
public:
    // "proto://host:port/path"; without "://" the protocol is "http", without a port 80 (for
    // every protocol), and the path keeps its leading "/", query and fragment.
    explicit HttpUrl(std::string url);
    HttpUrl(std::string host, std::string path);
    HttpUrl(std::string host, int port, std::string path);
    HttpUrl(const HttpUrl& other) = default;
    HttpUrl& operator=(const HttpUrl& other) = default;

    static HttpUrl parse(std::string url);

    const std::string& getProtocol() const { return protocol_; }
    const std::string& getHost() const { return host_; }
    const std::string& getPath() const { return path_; }
    int getPort() const { return port_; }

    // The port is written only when it is not 80.
    std::string encode() const;
    // From the last "/" of the path to its end.
    std::string getFile() const;

private:
    int port_ = 80;
    std::string protocol_;
    std::string host_;
    std::string path_;
};
