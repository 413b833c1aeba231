// Per-source rate limits of the rendezvous server: a token bucket per
// address, refilled with the clock the loop passes in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace srv {

struct rate_bucket {
    double tokens = 0;
    int64_t last_ms = 0;
    bool refused = false;  // refused since it was last full
};

struct rate_table {
    double per_sec = 0;  // 0: no limit
    double burst = 0;
    size_t max_sources = 65536;
    std::unordered_map<std::string, rate_bucket> sources;
};

void rate_init(rate_table& t, double per_sec, double burst);

// One bucket on its own (per connection); starts full at the first take.
bool rate_bucket_take(rate_bucket& b, double per_sec, double burst, int64_t now_ms);

// Takes one token of `source`; false when it has none left (or when the
// table is full of sources that are all still in use).
bool rate_take(rate_table& t, const std::string& source, int64_t now_ms);

// True once for each run of refusals of `source`: the moment to log it.
bool rate_first_refusal(rate_table& t, const std::string& source);

// Forgets sources whose buckets are full again.
void rate_prune(rate_table& t, int64_t now_ms);

}  // namespace srv
