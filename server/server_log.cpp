#include "server_log.h"

#include <time.h>

#include <algorithm>

namespace srv {

const char* log_time_now()
{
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
    std::string out;
    size_t n = std::min<size_t>(s.size(), 64);
    for (size_t i = 0; i < n; i++) {
        unsigned char u = static_cast<unsigned char>(s[i]);
        if (u >= 0x20 && u < 0x7f && u != '\\' && u != '"') {
            out += static_cast<char>(u);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", u);
            out += esc;
        }
    }
    if (s.size() > n)
        out += "...";
    return out;
}

}  // namespace srv
