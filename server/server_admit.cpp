#include "server_admit.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>

namespace srv {

admit_verdict admit_decide(const admit_limits& l, int waiting, int mine, int biggest, double draw)
{
    if (l.full > 0 && waiting >= l.full)
        return biggest > mine + 1 ? admit_verdict::evict_and_accept : admit_verdict::refuse;
    if (l.start <= 0 || waiting < l.start || mine == 0)
        return admit_verdict::accept;
    int span = l.full > l.start ? l.full - l.start : 1;
    double p = (l.rate_pct + (100.0 - l.rate_pct) * (waiting - l.start) / span) / 100.0;
    return draw < p ? admit_verdict::drop_early : admit_verdict::accept;
}

std::string admit_source(const sockaddr_storage& ss)
{
    char buf[INET6_ADDRSTRLEN];
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        return inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf) ? buf : "";
    }
    if (ss.ss_family != AF_INET6)
        return "";
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    const uint8_t* b = a->sin6_addr.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
        return inet_ntop(AF_INET, b + 12, buf, sizeof buf) ? buf : "";
    char out[48];
    std::snprintf(out, sizeof out, "%x:%x:%x:%x::/64", b[0] << 8 | b[1], b[2] << 8 | b[3],
                  b[4] << 8 | b[5], b[6] << 8 | b[7]);
    return out;
}

}  // namespace srv
