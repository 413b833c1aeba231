// The server's metrics: the loop's reasons sorted into counters, and each
// figure of a snapshot on its own sample line.
#include "server_metrics.h"

#include <gtest/gtest.h>

namespace {

// Each close reason is run against a fresh set of counters, and every admission and queue-drop
// counter is then checked, so a reason counted twice or under the wrong index fails as surely as
// one not counted. The last two reasons belong to neither group and must leave both arrays at
// zero. One queue reason is the beginning of another ("over its limit" and "over its limit for too
// long"), so matching on a prefix alone would put the longer one in the wrong counter.
TEST(ServerMetrics, ReasonsLandInTheirCounters)
{
    struct Case {
        const char* why;
        // At most one of the two indexes is set in a row; -1 never equals a loop index, so that
        // whole array is expected to stay zero.
        int admission;  // index, or -1: none
        int drop;
    } cases[] = {
        {"too many connections", srv::adm_total, -1},
        {"too many connections from that address", srv::adm_per_addr, -1},
        {"too many connections without login", srv::adm_unauth, -1},
        {"not reading: output queue over its limit", -1, srv::qd_hard_limit},
        {"not reading while the server's queues are full", -1, srv::qd_server_full},
        {"not reading: output queue over its limit for too long", -1, srv::qd_behind},
        {"silent for too long", -1, -1},
        {"login refused", -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        srv::metrics_counts m;
        if (c.admission >= 0)
            srv::metrics_count_admission(m, c.why);
        // The close is counted for admission refusals too. Their counter must still read 1
        // afterwards, so this call must not add the same refusal a second time.
        srv::metrics_count_close(m, c.why);
        for (int i = 0; i < srv::adm_count; i++)
            EXPECT_EQ(m.admission_refused[i], i == c.admission ? 1u : 0u) << i;
        for (int i = 0; i < srv::qd_count; i++)
            EXPECT_EQ(m.queue_drops[i], i == c.drop ? 1u : 0u) << i;
    }
}

// The figures put into the snapshot differ from one another, so a value printed under a
// neighbour's name is caught. Two expected values are derived rather than copied: bad_login and
// the links still starting.
TEST(ServerMetrics, EveryFigureHasItsLine)
{
    srv::metrics_snapshot s;
    s.counts.conns_accepted = 11;
    s.counts.relayed_msgs = 12;
    s.counts.relayed_bytes = 13;
    // These refusals are also part of logins_refused below. The text separates them: 28 refused in
    // all, less 4 for the rate, leaves 24 for bad_login.
    s.counts.login_rate_refused = 4;
    s.counts.admission_refused[srv::adm_total] = 15;
    s.counts.admission_refused[srv::adm_per_addr] = 16;
    s.counts.admission_refused[srv::adm_unauth] = 17;
    s.counts.queue_drops[srv::qd_hard_limit] = 18;
    s.counts.queue_drops[srv::qd_server_full] = 19;
    s.counts.queue_drops[srv::qd_behind] = 20;
    s.counts.queue_pauses = 21;
    s.counts.listen_pauses = 22;
    s.logins = 23;
    s.logins_refused = 28;
    s.forged = 25;
    s.unknown_dst = 26;
    s.udp_limited = 27;
    s.connects_dropped = 29;
    s.unpaired = 37;
    s.senders_paused = 38;
    s.early_dropped = 39;
    s.evicted = 40;
    s.connections = 30;
    s.logged_in = 31;
    s.queued_bytes = 32;
    s.clustered = true;
    // Filled by position, so the order of the fields matters: the lines expected below are
    // forwarded 33, received 34, unknown 35 and dropped 36.
    s.cluster = {33, 34, 35, 36};
    // With 5 links of which 3 are up, the starting sample must show the remaining 2.
    s.health.links = 5;
    s.health.links_up = 3;
    s.health.redis_up = true;
    const std::string text = srv::metrics_text(s);
    const std::pair<const char*, int> lines[] = {
        {"ravuz_connections_accepted_total", 11},
        {"ravuz_relayed_messages_total", 12},
        {"ravuz_relayed_bytes_total", 13},
        {"ravuz_refusals_total{reason=\"bad_login\"}", 24},
        {"ravuz_refusals_total{reason=\"login_rate\"}", 4},
        {"ravuz_refusals_total{reason=\"max_conns\"}", 15},
        {"ravuz_refusals_total{reason=\"max_per_addr\"}", 16},
        {"ravuz_refusals_total{reason=\"max_unauth\"}", 17},
        {"ravuz_queue_drops_total{reason=\"over_limit\"}", 18},
        {"ravuz_queue_drops_total{reason=\"server_full\"}", 19},
        {"ravuz_queue_drops_total{reason=\"too_long\"}", 20},
        {"ravuz_queue_pauses_total", 21},
        {"ravuz_listen_pauses_total", 22},
        {"ravuz_logins_total", 23},
        {"ravuz_refusals_total{reason=\"forged_data\"}", 25},
        {"ravuz_refusals_total{reason=\"unknown_destination\"}", 26},
        {"ravuz_refusals_total{reason=\"udp_rate\"}", 27},
        {"ravuz_refusals_total{reason=\"connect_flood\"}", 29},
        {"ravuz_refusals_total{reason=\"unpaired_data\"}", 37},
        {"ravuz_sender_pauses_total", 38},
        {"ravuz_refusals_total{reason=\"early_drop\"}", 39},
        {"ravuz_refusals_total{reason=\"evicted_without_login\"}", 40},
        {"ravuz_connections", 30},
        {"ravuz_logged_in", 31},
        {"ravuz_queued_bytes", 32},
        {"ravuz_cluster_messages_total{direction=\"forwarded\"}", 33},
        {"ravuz_cluster_messages_total{direction=\"received\"}", 34},
        {"ravuz_cluster_messages_total{direction=\"unknown\"}", 35},
        {"ravuz_cluster_messages_total{direction=\"dropped\"}", 36},
        {"ravuz_cluster_links{state=\"up\"}", 3},
        {"ravuz_cluster_links{state=\"starting\"}", 2},
        {"ravuz_cluster_member", 1},
        {"ravuz_redis_up", 1},
    };
    for (const auto& l : lines) {
        SCOPED_TRACE(l.first);
        // The newlines on both sides make this match a whole line. Without the last one, an
        // expected 3 would also be found in 33; without the first, a name could match the tail of
        // a longer one.
        std::string want = "\n" + std::string(l.first) + " " + std::to_string(l.second) + "\n";
        EXPECT_NE(text.find(want), std::string::npos) << text;
    }
    // Each family is described once, before its samples.
    for (const char* fam : {"ravuz_logins_total", "ravuz_refusals_total", "ravuz_redis_up"}) {
        std::string help = std::string("# HELP ") + fam + " ";
        std::string type = std::string("# TYPE ") + fam + " ";
        // This has to stop the test: if the text were missing, find would give npos, and npos + 1
        // wraps to 0 in the search below.
        ASSERT_NE(text.find(help), std::string::npos) << fam;
        EXPECT_EQ(text.find(help, text.find(help) + 1), std::string::npos) << fam;
        // The newline before the name skips its mentions in the HELP and TYPE lines, where a space
        // precedes it, and finds the first sample. A missing TYPE line gives npos, the largest
        // value, and fails too.
        EXPECT_LT(text.find(type), text.find(std::string("\n") + fam)) << fam;
    }
}

}  // namespace
