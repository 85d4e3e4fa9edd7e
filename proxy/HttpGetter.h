#pragma once

#include "util/NumberFormat.h"

#include <string>

// One HTTP GET of a PAC script, reporting to its HttpContentListener. Started once.
class HttpGetter {
public:
    // A script, decoded, may not be larger: a server must not be able to fill the memory.
    static constexpr unsigned long MAX_SCRIPT_SIZE = 4 * 1024 * 1024;
    // What a status line and header lines may take up beside the script.
    static constexpr unsigned long MAX_HEADER_SIZE = 64 * 1024;
    static constexpr int CONNECT_TIMEOUT_SECONDS = 10;

    virtual ~HttpGetter() = default;
    // False when the connection attempt could not start; the listener still hears of it, as a
    // connectionFailed from the reactor's next pass.
    virtual bool get() = 0;

    // What tells this getter's trace lines from another's.
    const std::string& logId() const { return logId_; }

protected:
    HttpGetter() : logId_(n2s(static_cast<const void*>(this))) {}

    static std::string scriptTooLarge(const std::string& host)
    {
        return "PAC script from " + host + " is too large (more than " + std::to_string(MAX_SCRIPT_SIZE) + " bytes)";
    }

    const std::string logId_;
};
