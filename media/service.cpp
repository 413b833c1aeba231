/*
 * Answers the player over two HTTP servers, one for requests and streams and one for plain library
 * files. A play or switch request is turned into a film by find_film, which maps the path, probes
 * the file and collects its subtitle files; the reply is JSON with an address to fetch. For a
 * switch, m_streams takes the plan and returns an id, and a later request for that id reaches
 * stream(), which passes on the output of the child process. Handlers run on many threads and
 * share the probe cache, the streams and the stop flag. The order of calls is bind(), start(),
 * stop(), and the destructor also stops.
 */
#include "service.h"

#include "files.h"
#include "paths.h"
#include "request.h"

#include <httplib.h>
#include <json/reader.h>
#include <json/writer.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <system_error>
#include <sstream>

namespace media {

namespace {

// "error" codes of a failed reply, beside an HTTP status that says the same.
enum ErrorCode {
    kBadRequest = 1,
    kNoFile = 2,
    kRefused = 3,
    kUnreadable = 4,
    kBusy = 5,
    kNotAllowed = 6,
};

constexpr size_t kChunk = 64 * 1024;

std::string json_text(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    b["precision"] = 9;
    return Json::writeString(b, v);
}

void reply_error(httplib::Response& res, int status, int code, const std::string& msg)
{
    Json::Value v(Json::objectValue);
    v["error"] = code;
    v["msg"] = msg;
    res.status = status;
    res.set_content(json_text(v), "application/json");
}

void reply_data(httplib::Response& res, const Json::Value& data)
{
    Json::Value v(Json::objectValue);
    v["error"] = 0;
    v["data"] = data;
    res.status = 200;
    res.set_content(json_text(v), "application/json");
}

// A folder that cannot be opened gives an empty list, the same as finding nothing. The names are
// unsorted and include "." and "..".
std::vector<std::string> folder_names(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// "a/b.mkv" gives "a", and a bare "b.mkv" gives ".". Callers that build library paths test for a
// slash first, so that no "./" gets into them.
std::string parent_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string name_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// emplace does not overwrite, so of a repeated parameter the first one met counts.
std::map<std::string, std::string> query_of(const httplib::Request& req)
{
    std::map<std::string, std::string> q;
    for (const auto& p : req.params)
        q.emplace(p.first, p.second);
    return q;
}

}  // namespace

void log_line(const std::string& text)
{
    std::fprintf(stderr, "dozizezir-media: %s\n", text.c_str());
}

// The stream table is built from m_opt because the parameter has already been moved from, so m_opt
// has to be declared before m_streams in the class.
Service::Service(Options options, Encoder encoder)
    : m_opt(std::move(options)), m_encoder(encoder), m_streams(m_opt.ffmpeg, m_opt.max_transcodes),
      m_service(new httplib::Server), m_files(new httplib::Server)
{
    // A stream holds its thread for as long as it plays.
    const size_t threads = 8 + 2 * size_t(m_opt.max_transcodes);
    // Both servers get the same setup, each with its own pool: with the default of 2 transcodes
    // that is 8 + 2 * 2 = 12 threads per server.
    for (httplib::Server* s : {m_service.get(), m_files.get()}) {
        s->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
        // A paused player stops reading for as long as it likes.
        s->set_write_timeout(3600, 0);
        // Address reuse for a quick restart, but no shared port: a second
        // service on the same port is an error, not a silent twin.
        s->set_socket_options([](int sock) {
            const int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        const char* server = s == m_service.get() ? "service" : "file";
        s->set_pre_routing_handler(
            [this, server](const httplib::Request& req, httplib::Response& res) {
                // This runs before routing, so the allow-list covers every route on both servers,
                // the test routes included. Requests to the test routes are not recorded, or
                // reading the list would add to it.
                if (client_allowed(m_opt.allow, req.remote_addr)) {
                    if (m_opt.test_control && req.path != "/_requests" && req.path != "/_control")
                        record(server, req);
                    return httplib::Server::HandlerResponse::Unhandled;
                }
                log_line("refused client " + req.remote_addr + " (not in --allow)");
                reply_error(res, 403, kNotAllowed, "client " + req.remote_addr + " is not allowed");
                return httplib::Server::HandlerResponse::Handled;
            });
        if (m_opt.verbose)
            s->set_logger([](const httplib::Request& req, const httplib::Response& res) {
                log_line(req.remote_addr + " " + req.method + " " + req.target + " " +
                         std::to_string(res.status));
            });
    }
    // 12 is the delay in seconds for "slow", the same default that /_control uses.
    if (!m_opt.test_fault.empty())
        m_faults.set(m_opt.test_fault, 12, -1, "");
    routes();
    if (m_opt.test_control)
        test_routes();
}

Service::~Service()
{
    stop();
}

void Service::routes()
{
    m_service->Get(
        "/transcode/playaddr",
        [this](const httplib::Request& req, httplib::Response& res) { play_address(req, res); });
    m_service->Get(
        "/transcode/switchtrack",
        [this](const httplib::Request& req, httplib::Response& res) { switch_track(req, res); });
    // The pattern must accept the addresses switch_track builds, so a new quality or file ending
    // has to be added in both places. Ids have to be lower-case hex digits to get here.
    m_service->Get(
        R"(/transcode/stream/(original|FHD|HD|SD)/[0-9a-f]+\.(ts|mkv))",
        [this](const httplib::Request& req, httplib::Response& res) { stream(req, res); });
    // Dropping the 5 characters of "/file" leaves "/films/a.mkv" from "/file/films/a.mkv", the
    // same form the file port receives.
    m_service->Get("/file/.*", [this](const httplib::Request& req, httplib::Response& res) {
        serve_library_file(m_opt.libraries, req.path.substr(5), req, res);
    });
    m_files->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        serve_library_file(m_opt.libraries, req.path, req, res);
    });
    // The HTTP library also calls this for error replies the handlers made themselves. The test
    // for an empty body keeps their message from being replaced.
    m_service->set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty())
            reply_error(res, res.status, kBadRequest, "no such request");
    });
}

// Binding is separate from serving so that a taken port is reported before any thread starts. A
// wanted port of 0 takes any free one, and m_port and m_file_port then hold the number really in
// use. errno is read right after the failed call, before something else can change it.
bool Service::bind(std::string* error)
{
    const auto bind_one = [&](httplib::Server& s, int want, int* got) {
        if (want == 0) {
            *got = s.bind_to_any_port(m_opt.host);
            return *got > 0;
        }
        *got = want;
        return s.bind_to_port(m_opt.host, want);
    };
    if (!bind_one(*m_service, m_opt.port, &m_port)) {
        *error = "cannot listen on " + m_opt.host + " port " + std::to_string(m_opt.port) + ": " +
                 std::generic_category().message(errno);
        return false;
    }
    if (!bind_one(*m_files, m_opt.file_port, &m_file_port)) {
        *error = "cannot listen on " + m_opt.host + " port " + std::to_string(m_opt.file_port) +
                 ": " + std::generic_category().message(errno);
        return false;
    }
    return true;
}

// listen_after_bind blocks until its server stops, hence one thread for each. bind() must have
// succeeded first.
void Service::start()
{
    m_service_thread = std::thread([this] { m_service->listen_after_bind(); });
    m_files_thread = std::thread([this] { m_files->listen_after_bind(); });
}

void Service::stop()
{
    // exchange lets only the first caller do the work. A later call, such as the destructor's
    // after an explicit stop(), returns at once.
    if (m_stopping.exchange(true))
        return;
    // The flag is already up here, so handlers in a slow fault or between stream chunks see it and
    // leave. The joins come last, because each thread ends only after its server has been told to
    // stop.
    m_streams.stop_all();
    m_service->stop();
    m_files->stop();
    if (m_service_thread.joinable())
        m_service_thread.join();
    if (m_files_thread.joinable())
        m_files_thread.join();
}

// True means the reply is already filled in and the handler must return; false means carry on as
// normal. Handlers call it before any lookup, so a requested fault shows even for a path that does
// not exist.
bool Service::apply_fault(const httplib::Request& req, httplib::Response& res)
{
    const Fault f = m_faults.take(req.path);
    if (f.mode == "ok")
        return false;
    if (f.mode == "slow") {
        // Later than the player's 10 s limit (by default), then a normal answer.
        for (double waited = 0; waited < f.delay && !m_stopping; waited += 0.1)
            usleep(100 * 1000);
        return false;
    }
    res.status = 200;
    // These failures all carry HTTP status 200, so only the body tells the player something is
    // wrong: an error code, nothing, JSON cut off in the middle, or valid JSON that is an array
    // instead of an object.
    if (f.mode == "error")
        reply_error(res, 200, kBadRequest, "failure requested");
    else if (f.mode == "empty")
        res.set_content("", "application/json");
    else if (f.mode == "badjson")
        res.set_content("{\"error\": 0, \"data\": {", "application/json");
    else
        res.set_content("[0]", "application/json");
    return true;
}

void Service::record(const char* server, const httplib::Request& req)
{
    Json::Value e(Json::objectValue);
    e["time"] = double(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count()) /
                1000.0;
    e["server"] = server;
    // "path" is the decoded path used for routing, "raw" the target as the client sent it.
    e["path"] = req.path;
    e["raw"] = req.target;
    e["query"] = Json::Value(Json::objectValue);
    // Assignment overwrites, so of a repeated parameter the last one is shown here, while query_of
    // keeps the first.
    for (const auto& p : req.params)
        e["query"][p.first] = p.second;
    m_requests.add(e);
}

void Service::test_routes()
{
    m_service->Get("/_requests", [this](const httplib::Request& req, httplib::Response& res) {
        res.set_content(json_text(m_requests.snapshot(req.get_param_value("clear") == "1")),
                        "application/json");
    });
    m_service->Get("/_control", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string mode = req.has_param("mode") ? req.get_param_value("mode") : "ok";
        const std::string delay = req.has_param("delay") ? req.get_param_value("delay") : "12";
        const std::string count = req.has_param("count") ? req.get_param_value("count") : "-1";
        char* end = nullptr;
        const double d = std::strtod(delay.c_str(), &end);
        // The whole text must be used up: "12" passes, "12s" leaves end at the 's' and is refused.
        // This is settled before the next call because strtol reuses end.
        const bool delay_ok = end && *end == 0 && d >= 0;
        const long n = std::strtol(count.c_str(), &end, 10);
        if (!fault_mode_known(mode) || !delay_ok || !end || *end != 0) {
            reply_error(res, 400, kBadRequest, "unknown mode, or bad delay or count");
            return;
        }
        m_faults.set(mode, d, int(n), req.get_param_value("path"));
        Json::Value v(Json::objectValue);
        v["error"] = 0;
        v["mode"] = mode;
        res.set_content(json_text(v), "application/json");
    });
}

// Results are cached by path and count only while modification time and size are unchanged, so a
// replaced file is probed again. The lock is not held while ffprobe runs, so a slow file does not
// hold up other requests; two requests for the same new file may both run it, and the later result
// stays.
bool Service::probe(const std::string& path, Json::Value* out)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    // Seconds and nanoseconds in one number: 5 s and 7 ns give 5000000007. Two writes within the
    // same second can still be told apart.
    const long long mtime = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    {
        std::lock_guard<std::mutex> lock(m_probe_mu);
        const auto it = m_probes.find(path);
        if (it != m_probes.end() && it->second.mtime == mtime && it->second.size == st.st_size) {
            *out = it->second.probe;
            return true;
        }
    }
    std::string text;
    if (!run_capture(
            m_opt.ffprobe,
            {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", path}, 20000,
            &text))
        return false;
    Json::CharReaderBuilder b;
    std::string errs;
    std::istringstream in(text);
    if (!Json::parseFromStream(b, in, out, &errs) || !out->isObject())
        return false;
    std::lock_guard<std::mutex> lock(m_probe_mu);
    // A plain bound on memory: once there are more than 1000 entries all are dropped and the cache
    // fills again as films are asked for.
    if (m_probes.size() > 1000)
        m_probes.clear();
    // Time and size are those read before ffprobe ran. If the file changed meanwhile, the next
    // call sees a mismatch and probes again.
    m_probes[path] = Probed {mtime, (long long)st.st_size, *out};
    return true;
}

// Goes from the file_path parameter to a probed film: text mapping, disk check, probe, then
// subtitle files. On false the error reply is already written and the caller only returns.
bool Service::find_film(const httplib::Request& req, httplib::Response& res, Film* film)
{
    const std::string server_path = req.get_param_value("file_path");
    const LibraryPath where = map_server_path(m_opt.libraries, server_path);
    if (where.library < 0) {
        log_line("refused file_path " + server_path + ": " + where.error);
        // A missing parameter is a bad request (400); a path that was given but does not map to a
        // library is refused (403).
        reply_error(res, server_path.empty() ? 400 : 403,
                    server_path.empty() ? kBadRequest : kRefused, where.error);
        return false;
    }
    const DiskFile disk = resolve_on_disk(m_opt.libraries[size_t(where.library)].root, where.rel);
    if (disk.path.empty()) {
        // Only paths that lead outside the library are logged; a file that is simply absent gets
        // its 404 without a log line.
        if (!disk.missing)
            log_line("refused file_path " + server_path + ": " + disk.error);
        reply_error(res, disk.missing ? 404 : 403, disk.missing ? kNoFile : kRefused,
                    disk.error + ": " + server_path);
        return false;
    }
    film->library = where.library;
    film->rel = where.rel;
    film->path = disk.path;
    if (!probe(disk.path, &film->probe)) {
        reply_error(res, 422, kUnreadable, "cannot read the file as media: " + server_path);
        return false;
    }
    // Subtitle files beside the film, as the library names them (not
    // through symbolic links the film's real path may have taken).
    const std::string lib_dir = parent_of(m_opt.libraries[size_t(where.library)].root + "/" +
                                          where.rel);
    for (const Sidecar& s : sidecars_of(name_of(where.rel), folder_names(lib_dir))) {
        // A film at the top of the library has no folder part, so the bare name is used;
        // "a/film.mkv" with "film.srt" gives "a/film.srt".
        const std::string rel = where.rel.find('/') == std::string::npos
                                    ? s.name
                                    : parent_of(where.rel) + "/" + s.name;
        // Each subtitle file passes the same disk check as the film, so a link leading out of the
        // library is dropped. This has to happen before plan_switch, whose sidecar index counts
        // positions in the filtered list.
        if (!resolve_on_disk(m_opt.libraries[size_t(where.library)].root, rel).path.empty())
            film->sidecars.push_back(s);
    }
    return true;
}

// Describes the film for a reply. The server paths are added in the order of the sidecars, one for
// each, so that both lists can be read by the same index.
Json::Value Service::data_of(const Film& film, const std::string& url, const std::string& quality,
                             double start)
{
    Describe d;
    d.url = url;
    d.quality = quality;
    d.start_time = start;
    d.sidecars = film.sidecars;
    const std::string dir = film.rel.find('/') == std::string::npos ? ""
                                                                    : parent_of(film.rel) + "/";
    for (const Sidecar& s : film.sidecars) {
        const std::string server = server_path_of(m_opt.libraries, film.library, dir + s.name);
        d.sidecar_server_paths.push_back(server);
    }
    return describe(film.probe, d);
}

void Service::play_address(const httplib::Request& req, httplib::Response& res)
{
    if (apply_fault(req, res))
        return;
    Film film;
    if (!find_film(req, res, &film))
        return;
    const std::string server = server_path_of(m_opt.libraries, film.library, film.rel);
    // Cutting the 4 characters of "/mnt" turns "/mnt/films/a.mkv" into "/file/films/a.mkv", which
    // the /file/ route takes apart again.
    reply_data(res, data_of(film, "/file" + server.substr(4), "", 0));
}

// Settles what to stream and replies with an address. The media itself is sent when the player
// fetches that address and stream() opens the id.
void Service::switch_track(const httplib::Request& req, httplib::Response& res)
{
    if (apply_fault(req, res))
        return;
    Film film;
    if (!find_film(req, res, &film))
        return;
    SwitchPlan sw = plan_switch(query_of(req), film_facts(film.probe), film.sidecars.size());
    if (!sw.error.empty()) {
        reply_error(res, 400, kBadRequest, sw.error);
        return;
    }
    // plan_switch knows only the request and the film's facts, so the paths and encoder settings
    // are added here. They must be in place before offer() is given the plan.
    sw.plan.input = film.path;
    sw.plan.encoder = m_encoder;
    sw.plan.vaapi_device = m_opt.vaapi_device;
    if (sw.sidecar >= 0) {
        const std::string dir = parent_of(film.path);
        sw.plan.subtitle_file = dir + "/" + film.sidecars[size_t(sw.sidecar)].name;
    }
    std::string error;
    // The second argument joins client address and film path, so repeated switches by one client
    // on one film carry the same text.
    const std::string id = m_streams.offer(sw.plan, req.remote_addr + "|" + film.path, &error);
    if (id.empty()) {
        log_line("switch refused: " + error);
        reply_error(res, 503, kBusy, error);
        return;
    }
    // The quality in the address is for people reading logs; the id decides.
    const std::string where = sw.plan.quality.empty() ? "original/" + id + ".mkv"
                                                      : sw.plan.quality + "/" + id + ".ts";
    // For id "1f" and quality "HD" the address is "/transcode/stream/HD/1f.ts"; without a quality
    // it is "/transcode/stream/original/1f.mkv".
    reply_data(res, data_of(film, "/transcode/stream/" + where, sw.plan.quality, sw.plan.start));
}

void Service::stream(const httplib::Request& req, httplib::Response& res)
{
    const std::string name = name_of(req.path);
    // The id is the file name up to its first dot, so "1f.ts" gives "1f".
    const std::string id = name.substr(0, name.find('.'));
    StreamPlan plan;
    if (!m_streams.plan_of(id, &plan)) {
        reply_error(res, 404, kNoFile, "no such stream");
        return;
    }
    // Answered from the plan alone, before open() is reached, so asking for the headers does not
    // open the stream.
    if (req.method == "HEAD") {
        res.status = 200;
        res.set_header("Content-Type", stream_content_type(plan));
        return;
    }
    // A stream being made has no byte positions: a ranged request (players
    // send "bytes=0-") gets the whole stream with 200, not a broken 206.
    const_cast<httplib::Request&>(req).ranges.clear();
    int status = 0;
    std::string error;
    // Both callbacks below hold this shared pointer, so the Running object outlives this function
    // and lasts as long as the response needs it.
    std::shared_ptr<Running> r = m_streams.open(id, &status, &error);
    if (!r) {
        reply_error(res, status, status == 503 ? kBusy : kNoFile, error);
        return;
    }
    // Streamed as ffmpeg makes it; a client that goes away fails the next
    // write, and the releaser ends ffmpeg whatever way the response ended.
    res.set_chunked_content_provider(
        stream_content_type(plan),
        [this, r](size_t, httplib::DataSink& sink) {
            // The library calls this again and again: true asks for another call, false breaks the
            // response off.
            if (m_stopping)
                return false;
            pollfd p {r->child.out, POLLIN, 0};
            // Waiting at most 250 ms at a time means the stop flags are looked at about four times
            // a second even while ffmpeg produces nothing.
            const int ready = poll(&p, 1, 250);
            if (ready < 0 && errno != EINTR)
                return false;
            // Nothing to read yet, through a timeout or a signal. Returning true without writing
            // keeps the response open, unless this stream is being stopped.
            if (ready <= 0)
                return !r->stopping;
            char buf[kChunk];
            const ssize_t n = read(r->child.out, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                return true;
            // A read of 0 bytes means the output was closed. done() then writes the end of the
            // chunked body, so the client sees a complete response and not a broken one.
            if (n <= 0) {
                sink.done();
                return true;
            }
            return sink.write(buf, size_t(n));
        },
        [this, r](bool) { m_streams.close(r); });
}

}  // namespace media
