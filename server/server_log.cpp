/*
 * Gives log lines their local time and turns network names into printable text.
 */
#include "server_log.h"

#include <time.h>

#include "common/common_str.h"

namespace srv {

const char* log_time_now()
{
    // One buffer per thread, so threads cannot overwrite each other's text.
    thread_local char buf[40];
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    if (strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm) == 0)
        buf[0] = '\0';
    return buf;
}

std::string log_escape(const std::string& s)
{
    STR_LOGNAME(shown, s.c_str());
    return shown;
}

}  // namespace srv
