// What the server is doing, in the Prometheus text format: the loop counts,
// publishes a snapshot once a second, and a listener thread of its own
// answers GET /metrics from the last snapshot, so a slow scraper never
// holds up the loop.
#pragma once

#include <cstddef>
#include <string>

#include "server_cluster.h"

namespace srv {

enum metrics_admission { adm_total, adm_per_addr, adm_unauth, adm_count };
enum metrics_queue_drop { qd_hard_limit, qd_server_full, qd_behind, qd_count };

// Counted by the loop thread only.
struct metrics_counts {
    unsigned long long conns_accepted = 0;
    unsigned long long relayed_msgs = 0, relayed_bytes = 0;
    unsigned long long login_rate_refused = 0;
    unsigned long long admission_refused[adm_count] = {};
    unsigned long long queue_drops[qd_count] = {};
    unsigned long long queue_pauses = 0;   // a connection's output went over its limit
    unsigned long long listen_pauses = 0;  // accept failed; listening paused for a moment
};

// Sorts the reasons the loop gives into the counters above.
void metrics_count_admission(metrics_counts& m, const char* why);
void metrics_count_close(metrics_counts& m, const char* why);

// One moment of the server.
struct metrics_snapshot {
    metrics_counts counts;
    unsigned long long logins = 0, logins_refused = 0, forged = 0, unknown_dst = 0, udp_limited = 0,
                       connects_dropped = 0;
    // Relay fairness and start-up admission.
    unsigned long long unpaired = 0, senders_paused = 0, early_dropped = 0, evicted = 0;
    size_t connections = 0, logged_in = 0, queued_bytes = 0;
    bool clustered = false;
    cluster_counts cluster;
    cluster_health health;
};

// The exposition text of a snapshot.
std::string metrics_text(const metrics_snapshot& s);

struct metrics_server;
// Listens on host:port (port "0": any free one); null with the cause in err.
metrics_server* metrics_start(const std::string& host, const std::string& port, std::string& err);
int metrics_port(const metrics_server* m);
void metrics_publish(metrics_server* m, const metrics_snapshot& s);
void metrics_stop(metrics_server* m);

}  // namespace srv
