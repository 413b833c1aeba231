// Admission of connections that have not proven who they are yet (clients
// before their login, cluster links before their HELLO). Each source (an
// IPv4 address, or an IPv6 /64: one host can hold a whole /64) may only
// hold so many. Past `start` such connections, a source that already has
// one waiting is turned away at random, more often the fuller the table,
// as sshd's MaxStartups does; a newcomer is not. At `full`, a newcomer
// takes the place of the oldest connection of the source holding most,
// so that a few sources holding every slot cannot keep others out.
// Decisions are pure; the caller passes the counts and the random draw.
#pragma once

#include <sys/socket.h>

#include <string>

namespace srv {

struct admit_limits {
    int start = 0;      // waiting connections before any early drop; 0: none
    int rate_pct = 30;  // drop chance at `start`, rising to 100 at `full`
    int full = 0;       // waiting connections at most; 0: no limit
};

enum class admit_verdict { accept, drop_early, evict_and_accept, refuse };

// `waiting`: connections waiting now; `mine`: of them from this source;
// `biggest`: the most any one source has waiting; `draw` in [0, 1).
admit_verdict admit_decide(const admit_limits& l, int waiting, int mine, int biggest, double draw);

// The source of an address: dotted IPv4 (also when IPv4-mapped), or the
// IPv6 /64 as "xxxx:xxxx:xxxx:xxxx::/64". Empty for other families.
std::string admit_source(const sockaddr_storage& ss);

}  // namespace srv
