// The streams ffmpeg makes: at most N at once, one per client and film.
#pragma once

#include "child.h"
#include "ffargs.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace media {

// One ffmpeg child and who reads it.
struct Running {
    std::mutex mu;
    Child child;
    std::string offer;
    std::string slot;
    bool claimed = false;                // an HTTP response reads it; that one reaps it
    std::atomic<bool> stopping {false};  // ended by a switch, a newer reader or shutdown
    std::chrono::steady_clock::time_point started;
};

class Streams {
public:
    Streams(std::string ffmpeg, int max_running);
    ~Streams();

    // Registers a stream and starts its ffmpeg at once, so that the client's
    // request finds output waiting. Streams of the same slot (client and
    // film) end first. Empty with *error set when N are already running.
    std::string offer(const StreamPlan& plan, const std::string& slot, std::string* error);

    // A reader for an offered stream: its waiting ffmpeg, or a new one from
    // the same time when that was taken (an earlier reader of the same
    // stream ends). Null with *status (404, 503) and *error otherwise.
    std::shared_ptr<Running> open(const std::string& id, int* status, std::string* error);
    // The reader is done (client gone, end of stream, or stopped): reap it.
    void close(const std::shared_ptr<Running>& r);

    const StreamPlan* plan_of(const std::string& id, StreamPlan* copy);
    int running();
    // Ends every child and refuses new ones.
    void stop_all();

private:
    std::shared_ptr<Running> start_locked(const std::string& id, const StreamPlan& plan,
                                          const std::string& slot, std::string* error);
    void end(const std::shared_ptr<Running>& r);
    void reap_unclaimed();

    struct Offer {
        StreamPlan plan;
        std::string slot;
    };

    std::string m_ffmpeg;
    int m_max;
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_stopped = false;
    std::map<std::string, Offer> m_offers;
    std::vector<std::shared_ptr<Running>> m_running;
    std::thread m_reaper;
};

}  // namespace media
