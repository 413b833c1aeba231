/*
 * Starts ffmpeg children, gives each to at most one reader, and ends those that are replaced, left
 * unread or shut down. offer() starts a child and stores its plan under a random id; open() claims
 * that waiting child or starts another from the stored plan; close() stops and reaps it once the
 * reader is done. m_mu guards the offers, the running list and the stop flag, while each Running
 * has its own lock for its child and claim. Where both are held, m_mu is taken first.
 */
#include "streams.h"

#include <csignal>
#include <cstdio>
#include <random>

namespace media {

namespace {

// A waiting ffmpeg nobody came for is ended after this long.
constexpr auto kUnclaimedLife = std::chrono::seconds(20);
// Offers are kept for reconnects; the oldest go beyond this many.
constexpr size_t kMaxOffers = 256;

// The generator is shared by all callers, hence its lock. 64 random bits become 16 zero-padded hex
// digits, so 255 gives 00000000000000ff; the 17th byte of buf is the terminator.
std::string new_id()
{
    static std::mutex mu;
    static std::mt19937_64 rng {std::random_device {}()};
    std::lock_guard<std::mutex> lock(mu);
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
    return buf;
}

}  // namespace

Streams::Streams(std::string ffmpeg, int max_running)
    : m_ffmpeg(std::move(ffmpeg)), m_max(max_running)
{
    m_reaper = std::thread([this] { reap_unclaimed(); });
}

// stop_all() must come first: it sets m_stopped, without which the reaper's loop would not end and
// join() would wait for ever.
Streams::~Streams()
{
    stop_all();
    m_reaper.join();
}

// The caller holds m_mu, so the limit check and the push are one step, and no child is added after
// stop_all() has emptied the list. One that fails to start is not listed or counted.
std::shared_ptr<Running> Streams::start_locked(const std::string& id, const StreamPlan& plan,
                                               const std::string& slot, std::string* error)
{
    if (m_stopped) {
        *error = "the service is stopping";
        return nullptr;
    }
    if (int(m_running.size()) >= m_max) {
        *error = "too many streams: " + std::to_string(m_max) +
                 " are being made already (--max-transcodes)";
        return nullptr;
    }
    auto r = std::make_shared<Running>();
    if (!child_start(m_ffmpeg, ffmpeg_args(plan), &r->child)) {
        *error = "cannot start " + m_ffmpeg;
        return nullptr;
    }
    r->offer = id;
    r->slot = slot;
    r->started = std::chrono::steady_clock::now();
    m_running.push_back(r);
    return r;
}

// Unclaimed children are reaped here; a claimed one is only signalled, and
// its reader reaps it when it sees the end.
void Streams::end(const std::shared_ptr<Running>& r)
{
    std::lock_guard<std::mutex> lock(r->mu);
    r->stopping = true;
    // A negative pid signals the whole process group. The pid > 0 test matters because kill() with
    // 0 would hit the service's own group.
    if (!r->claimed)
        child_stop(&r->child, 0);
    else if (r->child.pid > 0)
        kill(-r->child.pid, SIGKILL);
}

// Old children of the slot leave m_running before the limit is checked: with m_max 1 and one
// stream of this slot running, the count is back at 0 and the new one may start. If that start
// fails, the old streams and their addresses are gone all the same.
std::string Streams::offer(const StreamPlan& plan, const std::string& slot, std::string* error)
{
    std::vector<std::shared_ptr<Running>> replaced;
    std::string id;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        for (auto it = m_running.begin(); it != m_running.end();) {
            if ((*it)->slot == slot) {
                replaced.push_back(*it);
                it = m_running.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& r : replaced)
            end(r);
        // The replaced addresses are gone too: a late reader cannot start them again.
        for (auto it = m_offers.begin(); it != m_offers.end();) {
            if (it->second.slot == slot)
                it = m_offers.erase(it);
            else
                ++it;
        }
        id = new_id();
        if (!start_locked(id, plan, slot, error))
            return "";
        if (m_offers.size() >= kMaxOffers)
            m_offers.erase(m_offers.begin());
        m_offers[id] = Offer {plan, slot};
    }
    m_cv.notify_all();
    return id;
}

std::shared_ptr<Running> Streams::open(const std::string& id, int* status, std::string* error)
{
    std::lock_guard<std::mutex> lock(m_mu);
    const auto offer = m_offers.find(id);
    if (offer == m_offers.end()) {
        *status = 404;
        *error = "no such stream";
        return nullptr;
    }
    for (auto it = m_running.begin(); it != m_running.end(); ++it) {
        if ((*it)->offer != id)
            continue;
        std::shared_ptr<Running> r = *it;
        std::lock_guard<std::mutex> rlock(r->mu);
        if (!r->claimed && !r->stopping) {
            r->claimed = true;
            return r;
        }
    }
    // Taken already: the earlier reader of this stream ends, a new one starts.
    for (auto it = m_running.begin(); it != m_running.end();) {
        if ((*it)->offer == id) {
            // end() locks r->mu itself and std::mutex is not recursive, so the search above must
            // have released its lock by now.
            end(*it);
            it = m_running.erase(it);
        } else {
            ++it;
        }
    }
    std::shared_ptr<Running> r = start_locked(id, offer->second.plan, offer->second.slot, error);
    if (!r) {
        *status = 503;
        return nullptr;
    }
    r->claimed = true;
    return r;
}

void Streams::close(const std::shared_ptr<Running>& r)
{
    {
        // The stream may be gone from the list already, dropped by offer(), open() or stop_all();
        // its child is still reaped below.
        std::lock_guard<std::mutex> lock(m_mu);
        for (auto it = m_running.begin(); it != m_running.end(); ++it)
            if (*it == r) {
                m_running.erase(it);
                break;
            }
    }
    std::lock_guard<std::mutex> lock(r->mu);
    r->stopping = true;
    child_stop(&r->child, 200);
}

// Copies under m_mu, since the entry may be erased once the lock is free; returns copy itself, or
// null for an unknown id.
const StreamPlan* Streams::plan_of(const std::string& id, StreamPlan* copy)
{
    std::lock_guard<std::mutex> lock(m_mu);
    const auto it = m_offers.find(id);
    if (it == m_offers.end())
        return nullptr;
    *copy = it->second.plan;
    return copy;
}

int Streams::running()
{
    std::lock_guard<std::mutex> lock(m_mu);
    return int(m_running.size());
}

void Streams::stop_all()
{
    std::vector<std::shared_ptr<Running>> all;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_stopped = true;
        all.swap(m_running);
    }
    m_cv.notify_all();
    for (const auto& r : all) {
        end(r);
        // A claimed child is reaped by its reader; should that reader be
        // stuck in a write, the group is already killed.
    }
}

void Streams::reap_unclaimed()
{
    std::unique_lock<std::mutex> lock(m_mu);
    while (!m_stopped) {
        m_cv.wait_for(lock, std::chrono::seconds(1));
        const auto now = std::chrono::steady_clock::now();
        for (auto it = m_running.begin(); it != m_running.end();) {
            std::shared_ptr<Running> r = *it;
            bool stale;
            {
                std::lock_guard<std::mutex> rlock(r->mu);
                // A child started at second 0 and not opened is ended at the first pass after
                // second 20, passes being at most about a second apart. Its offer stays, so a
                // later open() can start a new ffmpeg from the same plan.
                stale = !r->claimed && now - r->started > kUnclaimedLife;
            }
            if (stale) {
                end(r);
                it = m_running.erase(it);
            } else {
                ++it;
            }
        }
    }
}

}  // namespace media
