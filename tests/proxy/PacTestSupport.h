#pragma once

#include "proxy/ProxyInfo.h"
#include "thread/TimeValue.h"

#include <cstdlib>
#include <ctime>
#include <list>
#include <optional>
#include <string>
#include <vector>

namespace pactest {

// Puts the process in a time zone for the life of the object, so that local and UTC moments
// are known to the test.
class ZoneForTest {
public:
    explicit ZoneForTest(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneForTest()
    {
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ZoneForTest(const ZoneForTest&) = delete;
    ZoneForTest& operator=(const ZoneForTest&) = delete;

private:
    std::optional<std::string> previous_;
};

// Five and a half hours ahead of UTC, without daylight saving: local and UTC differ in hour,
// and near midnight in day and weekday.
inline const char* const ZONE = "IST-5:30";

// The moment of a UTC calendar time.
inline TimeValue utc(int year, int month, int day, int hour, int minute, int second)
{
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return TimeValue(static_cast<long>(::timegm(&fields)), 0);
}

// Each entry as its text form; a DIRECT one with the host and port it stands for.
inline std::vector<std::string> shown(const std::list<ProxyInfo>& entries)
{
    std::vector<std::string> texts;
    for (const ProxyInfo& e : entries)
        texts.push_back(e.getKind() == ProxyInfo::DIRECT ? "DIRECT " + e.getHost() + ":" + std::to_string(e.getPort())
                                                         : e.toString());
    return texts;
}

} // namespace pactest
