// Admission of connections that have not proven who they are yet.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "server_admit.h"

namespace {

using srv::admit_verdict;

// The chance of an early drop climbs in a straight line from rate_pct at start to 100% at full.
// With 150 waiting it is 30 + 70 * 50 / 100 = 65%, and a draw below that drops. At 199 it is
// 99.3%, so the draw of 0.99 is dropped only if the fraction is kept. A source with nothing
// waiting escapes the early drop. Once full, eviction needs a source that stays smaller than the
// biggest even after gaining one: 5 against 60 evicts, 59 against 60 does not.
TEST(Admit, EarlyDropEvictionAndRefusal)
{
    srv::admit_limits l;
    l.start = 100;
    l.rate_pct = 30;
    l.full = 200;
    struct row {
        const char* what;
        int waiting, mine, biggest;
        double draw;
        admit_verdict want;
    } rows[] = {
        {"below start", 99, 50, 50, 0.0, admit_verdict::accept},
        {"at start, a newcomer", 100, 0, 60, 0.0, admit_verdict::accept},
        {"at start, a source with one waiting, lucky", 100, 1, 60, 0.30, admit_verdict::accept},
        {"at start, a source with one waiting, unlucky", 100, 1, 60, 0.29,
         admit_verdict::drop_early},
        {"half way: 65% are dropped", 150, 3, 60, 0.64, admit_verdict::drop_early},
        {"half way: the other 35% pass", 150, 3, 60, 0.66, admit_verdict::accept},
        {"just below full: nearly all dropped", 199, 3, 60, 0.99, admit_verdict::drop_early},
        {"full: a newcomer evicts from the biggest source", 200, 0, 60, 0.5,
         admit_verdict::evict_and_accept},
        {"full: a small source still evicts from a big one", 200, 5, 60, 0.5,
         admit_verdict::evict_and_accept},
        {"full: the biggest source itself is refused", 200, 60, 60, 0.0, admit_verdict::refuse},
        {"full: one behind the biggest would only trade places", 200, 59, 60, 0.0,
         admit_verdict::refuse},
        {"full: everyone has one, a newcomer is refused", 200, 0, 1, 0.0, admit_verdict::refuse},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(srv::admit_decide(l, r.waiting, r.mine, r.biggest, r.draw), r.want);
    }
    srv::admit_limits none;  // no limits set: everything passes
    // A draw of 0.0 falls under any chance above zero, so acceptance here shows that default
    // limits give no early drop at all.
    EXPECT_EQ(srv::admit_decide(none, 100000, 5000, 5000, 0.0), admit_verdict::accept);
}

// IPv6 addresses sharing their first four groups must give the same string, so changing the lower
// 64 bits does not make a new source. An IPv4-mapped address is named like plain IPv4.
TEST(Admit, SourcesAreAddressesAndIpv6Slash64s)
{
    struct row {
        int family;
        const char* addr;
        const char* want;
    } rows[] = {
        {AF_INET, "127.0.0.5", "127.0.0.5"},
        {AF_INET6, "::ffff:192.0.2.7", "192.0.2.7"},
        {AF_INET6, "2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {AF_INET6, "2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {AF_INET6, "2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {AF_INET6, "::1", "0:0:0:0::/64"},
    };
    for (const row& r : rows) {
        sockaddr_storage ss;
        std::memset(&ss, 0, sizeof ss);
        ss.ss_family = static_cast<sa_family_t>(r.family);
        // inet_pton writes only the raw address, and that field sits at a different offset in each
        // family's structure.
        void* where = r.family == AF_INET
                          ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&ss)->sin_addr)
                          : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr);
        ASSERT_EQ(inet_pton(r.family, r.addr, where), 1) << r.addr;
        EXPECT_EQ(srv::admit_source(ss), r.want) << r.addr;
    }
    sockaddr_storage unix_ss;
    std::memset(&unix_ss, 0, sizeof unix_ss);
    unix_ss.ss_family = AF_UNIX;
    // A Unix socket has no IP address to name, so its source is the empty string.
    EXPECT_EQ(srv::admit_source(unix_ss), "");
}

}  // namespace
