// Who pays when a receiver falls behind: the bytes waiting for each
// connection are booked by the connection that sent them, and a sender
// holding more than its share of a receiver's backlog is no longer read
// until the receiver has taken some of it. A sender left paused for long
// is closed; the receiver only for taking nothing at all (the loop's rule).
// Decisions are pure: sizes and the clock come from the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

namespace srv {

struct fair_limits {
    // A receiver with more than this waiting is behind; then each sender
    // may hold this divided by the number of senders with bytes waiting.
    size_t behind_bytes = 256u << 10;
    // A sender paused this long without a break is closed.
    int64_t cut_after_ms = 10000;
};

// Bytes of one receiver's queue, in queue order, by sender (0: the server
// itself, which is never paused).
struct share_book {
    std::deque<std::pair<uint64_t, size_t>> runs;
    std::unordered_map<uint64_t, size_t> by_sender;
};

void share_add(share_book& b, uint64_t sender, size_t n);
// The receiver took `n` bytes from the front; the senders whose share
// shrank are appended to `touched` (the server's own 0 is not).
void share_take(share_book& b, size_t n, std::vector<uint64_t>& touched);
size_t share_of(const share_book& b, uint64_t sender);
// Senders other than the server with bytes waiting.
size_t share_senders(const share_book& b);

// After `sender` queued for a receiver with `queued` bytes waiting in all.
bool fair_should_pause(const fair_limits& l, size_t queued, size_t sender_bytes, size_t senders);
// A paused sender is read again once the receiver is well below the mark,
// or the sender well below its share.
bool fair_may_resume(const fair_limits& l, size_t queued, size_t sender_bytes, size_t senders);
bool fair_should_cut(const fair_limits& l, int64_t paused_since_ms, int64_t now_ms);

}  // namespace srv
