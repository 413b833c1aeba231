// The service's two HTTP servers and what they answer.
#pragma once

#include "describe.h"
#include "options.h"
#include "streams.h"
#include "testhooks.h"

#include <json/value.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace media {

class Service {
public:
    Service(Options options, Encoder encoder);
    ~Service();

    // Binds both ports; the chosen ones are then port() and file_port().
    bool bind(std::string* error);
    void start();
    // Ends every stream, then both servers.
    void stop();

    int port() const { return m_port; }
    int file_port() const { return m_file_port; }

private:
    void routes();
    void play_address(const httplib::Request& req, httplib::Response& res);
    void switch_track(const httplib::Request& req, httplib::Response& res);
    void stream(const httplib::Request& req, httplib::Response& res);
    bool apply_fault(const httplib::Request& req, httplib::Response& res);
    void test_routes();
    void record(const char* server, const httplib::Request& req);

    struct Film {
        int library = -1;
        std::string rel;
        std::string path;
        Json::Value probe;
        std::vector<Sidecar> sidecars;
    };
    // Resolves file_path and probes the film; false with the reply set.
    bool find_film(const httplib::Request& req, httplib::Response& res, Film* film);
    bool probe(const std::string& path, Json::Value* out);
    Json::Value data_of(const Film& film, const std::string& url, const std::string& quality,
                        double start);

    Options m_opt;
    Encoder m_encoder;
    Streams m_streams;
    std::unique_ptr<httplib::Server> m_service;
    std::unique_ptr<httplib::Server> m_files;
    std::thread m_service_thread;
    std::thread m_files_thread;
    int m_port = 0;
    int m_file_port = 0;
    std::atomic<bool> m_stopping {false};
    FaultControl m_faults;
    RequestLog m_requests;
    std::mutex m_probe_mu;
    struct Probed {
        long long mtime = 0;
        long long size = 0;
        Json::Value probe;
    };
    std::map<std::string, Probed> m_probes;
};

void log_line(const std::string& text);

}  // namespace media
