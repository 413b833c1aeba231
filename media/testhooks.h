// Test-only behaviour: answers that fail on purpose, and the record of
// requests received, so that the player's tests can drive the service.
#pragma once

#include <json/value.h>

#include <mutex>
#include <string>
#include <vector>

namespace media {

struct Fault {
    std::string mode = "ok";  // ok, error, empty, badjson, notobject, slow
    double delay = 12;        // seconds of a slow answer
};

bool fault_mode_known(const std::string& mode);

class FaultControl {
public:
    // count: answers that fail, -1 for all; path: only requests whose path contains it.
    void set(const std::string& mode, double delay, int count, const std::string& path);
    // The failure for this answer, counting it down.
    Fault take(const std::string& request_path);

private:
    std::mutex m_mu;
    Fault m_fault;
    int m_count = -1;
    std::string m_path;
};

class RequestLog {
public:
    void add(Json::Value entry);
    // The requests so far, oldest first; emptied when clear is set.
    Json::Value snapshot(bool clear);

private:
    std::mutex m_mu;
    std::vector<Json::Value> m_entries;
};

}  // namespace media
