/*
 * Reads host details from one shared record that init() fills through uname, so init() must come
 * before the name getters; getUid() asks the system directly.
 */
#include "util/SystemInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

namespace {

struct utsname systemRecord {};

} // namespace

int SystemInfo::init()
{
    // 0 on success, -1 on failure.
    return ::uname(&systemRecord);
}

std::string SystemInfo::getHostname()
{
    return systemRecord.nodename;
}

std::string SystemInfo::getSysname()
{
    return systemRecord.sysname;
}

std::string SystemInfo::getRelease()
{
    return systemRecord.release;
}

std::string SystemInfo::getVersion()
{
    return systemRecord.version;
}

std::string SystemInfo::getMachine()
{
    return systemRecord.machine;
}

unsigned SystemInfo::getUid()
{
    return ::getuid();
}
