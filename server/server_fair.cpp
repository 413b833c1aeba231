/*
 * Books the bytes queued for one receiver by sender, and turns those sums into verdicts on
 * pausing, resuming and closing a sender. The runs keep queue order, so bytes taken from the front
 * are charged to whoever queued them, while by_sender holds the totals. Bookings must follow the
 * queue's own order and sizes.
 */
#include "server_fair.h"

#include <algorithm>

namespace srv {

namespace {

size_t share_limit(const fair_limits& l, size_t senders)
{
    // At least 1, so an empty book cannot divide by zero; 262144 bytes among 4 senders give 65536
    // each.
    return l.behind_bytes / std::max<size_t>(senders, 1);
}

}  // namespace

void share_add(share_book& b, uint64_t sender, size_t n)
{
    if (n == 0)
        return;
    if (!b.runs.empty() && b.runs.back().first == sender)
        b.runs.back().second += n;
    else
        b.runs.emplace_back(sender, n);
    b.by_sender[sender] += n;
}

void share_take(share_book& b, size_t n, std::vector<uint64_t>& touched)
{
    while (n > 0 && !b.runs.empty()) {
        auto& front = b.runs.front();
        size_t t = std::min(n, front.second);
        front.second -= t;
        n -= t;
        auto it = b.by_sender.find(front.first);
        if (it != b.by_sender.end()) {
            it->second -= std::min(it->second, t);
            if (it->second == 0)
                b.by_sender.erase(it);
        }
        if (front.first != 0 &&
            std::find(touched.begin(), touched.end(), front.first) == touched.end())
            touched.push_back(front.first);
        if (front.second == 0)
            b.runs.pop_front();
    }
}

size_t share_of(const share_book& b, uint64_t sender)
{
    auto it = b.by_sender.find(sender);
    return it == b.by_sender.end() ? 0 : it->second;
}

size_t share_senders(const share_book& b)
{
    // share_take erases totals that reach 0, so the map's size counts only senders still waiting.
    return b.by_sender.size() - (b.by_sender.count(0) != 0 ? 1 : 0);
}

bool fair_should_pause(const fair_limits& l, size_t queued, size_t sender_bytes, size_t senders)
{
    return queued > l.behind_bytes && sender_bytes > share_limit(l, senders);
}

bool fair_may_resume(const fair_limits& l, size_t queued, size_t sender_bytes, size_t senders)
{
    // Half of either mark, so a sender does not flip between paused and read.
    return queued <= l.behind_bytes / 2 || sender_bytes <= share_limit(l, senders) / 2;
}

bool fair_should_cut(const fair_limits& l, int64_t paused_since_ms, int64_t now_ms)
{
    return paused_since_ms != 0 && now_ms - paused_since_ms >= l.cut_after_ms;
}

}  // namespace srv
