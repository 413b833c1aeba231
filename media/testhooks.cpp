/*
 * Holds the one fault to inject and the list of requests received, each behind its own mutex.
 */
#include "testhooks.h"

namespace media {

bool fault_mode_known(const std::string& mode)
{
    for (const char* m : {"ok", "error", "empty", "badjson", "notobject", "slow"})
        if (mode == m)
            return true;
    return false;
}

void FaultControl::set(const std::string& mode, double delay, int count, const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mu);
    m_fault.mode = mode;
    m_fault.delay = delay;
    m_count = count;
    m_path = path;
}

// An empty m_path matches every request, and a request that does not match uses up no count. With
// count 2, the first match leaves 1 and the second reaches 0 and resets the mode to ok, yet still
// returns the fault copied before; -1 is not counted down.
Fault FaultControl::take(const std::string& request_path)
{
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_fault.mode == "ok" || (!m_path.empty() && request_path.find(m_path) == std::string::npos))
        return Fault {};
    Fault now = m_fault;
    if (m_count > 0 && --m_count == 0)
        m_fault.mode = "ok";
    return now;
}

void RequestLog::add(Json::Value entry)
{
    std::lock_guard<std::mutex> lock(m_mu);
    m_entries.push_back(std::move(entry));
}

Json::Value RequestLog::snapshot(bool clear)
{
    std::lock_guard<std::mutex> lock(m_mu);
    Json::Value out(Json::arrayValue);
    for (const Json::Value& e : m_entries)
        out.append(e);
    if (clear)
        m_entries.clear();
    return out;
}

}  // namespace media
