// dozizezir-media: the media service the player streams server files from.
#include "child.h"
#include "ffargs.h"
#include "options.h"
#include "service.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <chrono>
#include <thread>
#include <unistd.h>

using namespace media;

namespace {

// Returns the exit status, so main() can report and leave in one statement.
int fail(const std::string& text)
{
    std::fprintf(stderr, "dozizezir-media: %s\n", text.c_str());
    return 2;
}

// Leaves *out alone when the file cannot be opened; an empty file succeeds with empty text.
bool read_file(const std::string& path, std::string* out)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

// Options from the config file first, so that the command line wins.
ParsedOptions all_options(const std::vector<std::string>& args)
{
    // The first pass finds --config and reports mistakes on the command line before any file is
    // read.
    ParsedOptions first = parse_options(args);
    if (!first.error.empty() || first.options.config.empty())
        return first;
    std::string text;
    if (!read_file(first.options.config, &text)) {
        first.error = "cannot read config file " + first.options.config;
        return first;
    }
    std::vector<std::string> merged = config_arguments(text);
    for (const std::string& a : merged)
        if (a == "--config") {
            first.error = "a config file cannot name another config file";
            return first;
        }
    // A later value replaces an earlier one, so arguments placed last win. --library and --allow
    // collect instead: entries from the file and the command line add up.
    merged.insert(merged.end(), args.begin(), args.end());
    return parse_options(merged);
}

// Said after the ready line, which has to come first.
Encoder choose_encoder(const Options& o, std::string* said)
{
    if (o.hwaccel == "none") {
        *said = "video encoder: software (--hwaccel none)";
        return Encoder::software;
    }
    struct stat st;
    std::string out;
    // A missing device node is settled by stat() without starting ffmpeg. Both "auto" and "vaapi"
    // go through this trial and fall back to software; only the message differs.
    const bool works = stat(o.vaapi_device.c_str(), &st) == 0 &&
                       run_capture(o.ffmpeg, vaapi_probe_args(o.vaapi_device), 20000, &out);
    if (works) {
        *said = "video encoder: VAAPI on " + o.vaapi_device;
        return Encoder::vaapi;
    }
    *said = o.hwaccel == "vaapi"
                ? "VAAPI on " + o.vaapi_device + " does not work; encoding in software"
                : "video encoder: software (no working VAAPI on " + o.vaapi_device + ")";
    return Encoder::software;
}

}  // namespace

int main(int argc, char** argv)
{
    const ParsedOptions parsed = all_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.error.empty())
        return fail(parsed.error);
    Options o = parsed.options;
    // Comes before finish_options(), which would reject a bare --help for having no library.
    if (o.help) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    const std::string problem = finish_options(o);
    if (!problem.empty())
        return fail(problem);
    for (const Library& lib : o.libraries) {
        struct stat st;
        if (stat(lib.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return fail("library folder " + lib.root + " is not a directory");
    }
    // Running both tools once makes a wrong path stop the start rather than the first request.
    std::string version;
    for (const std::string& tool : {o.ffmpeg, o.ffprobe})
        if (!run_capture(tool, {"-version"}, 10000, &version))
            return fail("cannot run " + tool + " (install ffmpeg, or give --ffmpeg/--ffprobe)");

    // Stop signals are taken by sigwait below; every other thread has them
    // blocked. A shell starts background jobs with SIGINT ignored, and an
    // ignored signal never reaches sigwait.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // A new thread inherits the signal mask, so this has to precede the creation of any thread. A
    // thread without the block could receive the signal and end the process by its default action.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    // A write to a closed socket or pipe then returns an error instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::string encoder_said;
    const Encoder encoder = choose_encoder(o, &encoder_said);
    Service service(o, encoder);
    std::string error;
    if (!service.bind(&error))
        return fail(error);
    service.start();
    // Built after bind() so that it names the real ports: an option of 0 lets the system choose
    // one.
    const std::string ready = "ready port=" + std::to_string(service.port()) +
                              " file_port=" + std::to_string(service.file_port());
    std::fprintf(stderr, "%s\n", ready.c_str());
    std::fflush(stderr);
    std::fprintf(stdout, "%s\n", ready.c_str());
    std::fflush(stdout);
    log_line(encoder_said);
    std::string roots;
    for (const Library& lib : o.libraries)
        roots += " " + (lib.name.empty() ? "/mnt" : "/mnt/" + lib.name) + "=" + lib.root;
    log_line("serving" + roots + " on " + o.host + ", at most " + std::to_string(o.max_transcodes) +
             " streams");

    // The main thread sleeps here for the whole life of the service.
    int sig = 0;
    sigwait(&stops, &sig);
    log_line(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
    // A response stuck writing to a client that stopped reading cannot be
    // interrupted; its ffmpeg is already gone by then, so do not wait on it.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        // Reached only if stop() takes longer than the 3 seconds. _Exit() runs no destructors,
        // which matters because the main thread may still be using the service. When stop() is
        // quicker, returning from main() ends this thread with the process.
        log_line("stopped (a client was still connected)");
        std::_Exit(0);
    }).detach();
    service.stop();
    log_line("stopped");
    return 0;
}
