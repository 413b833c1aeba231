// Password checks of the rendezvous server, away from its event loop: a
// few worker threads take login attempts from a bounded queue and hand the
// verdicts back through an eventfd the loop watches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server_users.h"

namespace srv {

struct auth_job {
    uint64_t conn = 0;
    std::string name;
    std::string psw;
};

struct auth_verdict {
    uint64_t conn = 0;
    std::string name;
    bool ok = false;
};

struct auth_pool;

// Starts `threads` workers checking against `accounts`, which must outlive
// the pool and stay unchanged. Null on failure.
auth_pool* auth_pool_start(const users& accounts, int threads, size_t max_waiting);

// Readable when verdicts are waiting.
int auth_pool_fd(const auth_pool* p);

// False when the queue is full; the password is wiped either way.
bool auth_pool_submit(auth_pool* p, auth_job& job);

// Moves every verdict reached so far into `out` (never blocks).
void auth_pool_collect(auth_pool* p, std::vector<auth_verdict>& out);

// Stops and joins the workers; drops what was not checked yet.
void auth_pool_stop(auth_pool* p);

}  // namespace srv
