/*
 * Token buckets, one per source or standing alone: a take first adds what the elapsed time earned,
 * up to the burst, then spends one token if a whole one is there. Sources are added on first use
 * and dropped by rate_prune once full again. Time comes only from the caller.
 */
#include "server_limit.h"

#include <algorithm>

namespace srv {

namespace {

void refill(const rate_table& t, rate_bucket& b, int64_t now_ms)
{
    if (now_ms > b.last_ms) {
        b.tokens = std::min(
            t.burst, b.tokens + t.per_sec * static_cast<double>(now_ms - b.last_ms) / 1000.0);
        b.last_ms = now_ms;
    }
}

}  // namespace

bool rate_bucket_take(rate_bucket& b, double per_sec, double burst, int64_t now_ms)
{
    // Zero marks a bucket not used yet; later, at 5 per second, 200 ms earn one token.
    if (b.last_ms == 0) {
        b.tokens = burst;
        b.last_ms = now_ms;
    } else if (now_ms > b.last_ms) {
        b.tokens = std::min(burst,
                            b.tokens + per_sec * static_cast<double>(now_ms - b.last_ms) / 1000.0);
        b.last_ms = now_ms;
    }
    if (b.tokens < 1)
        return false;
    b.tokens -= 1;
    return true;
}

void rate_init(rate_table& t, double per_sec, double burst)
{
    t.per_sec = per_sec;
    // Below 1 no take could ever succeed, so a burst of 0.8 becomes 1.
    t.burst = burst < 1 ? 1 : burst;
    t.sources.clear();
}

bool rate_take(rate_table& t, const std::string& source, int64_t now_ms)
{
    if (t.per_sec <= 0)
        return true;
    auto it = t.sources.find(source);
    if (it == t.sources.end()) {
        if (t.sources.size() >= t.max_sources) {
            // A pass over the whole table, so done here only when a new source finds no room.
            rate_prune(t, now_ms);
            if (t.sources.size() >= t.max_sources)
                return false;
        }
        rate_bucket b;
        b.tokens = t.burst;
        b.last_ms = now_ms;
        it = t.sources.emplace(source, b).first;
    }
    rate_bucket& b = it->second;
    refill(t, b, now_ms);
    if (b.tokens < 1)
        return false;
    b.tokens -= 1;
    return true;
}

bool rate_first_refusal(rate_table& t, const std::string& source)
{
    auto it = t.sources.find(source);
    if (it == t.sources.end() || it->second.refused)
        return false;
    // Stays set until rate_prune drops the bucket.
    it->second.refused = true;
    return true;
}

void rate_prune(rate_table& t, int64_t now_ms)
{
    for (auto it = t.sources.begin(); it != t.sources.end();) {
        refill(t, it->second, now_ms);
        // A full bucket equals a new one, so dropping it loosens no limit.
        if (it->second.tokens >= t.burst)
            it = t.sources.erase(it);
        else
            ++it;
    }
}

}  // namespace srv
