// Command line and config file of the media service, and client networks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace media {

// A library folder; server paths "/mnt/<name>/<rel>" name "<root>/<rel>", or
// "/mnt/<rel>" when the folder has no name.
struct Library {
    std::string name;
    std::string root;
};

// A client network of the allow-list: address bytes (4 or 16) and prefix length.
struct Cidr {
    std::vector<uint8_t> addr;
    int bits = 0;
};

struct Options {
    std::string host = "127.0.0.1";
    int port = -1;  // -1: the default for the host
    int file_port = -1;
    std::vector<Library> libraries;
    std::vector<Cidr> allow;
    int max_transcodes = 2;
    std::string ffmpeg = "ffmpeg";
    std::string ffprobe = "ffprobe";
    std::string hwaccel = "auto";  // auto, vaapi, none
    std::string vaapi_device = "/dev/dri/renderD128";
    std::string config;
    std::string test_fault;     // error, empty, badjson, notobject, slow
    bool test_control = false;  // /_control and /_requests for tests
    bool verbose = false;
    bool help = false;
};

struct ParsedOptions {
    Options options;
    std::string error;  // empty when the arguments were good
};

// Arguments without the program name. "--config FILE" is only noted here:
// the caller reads the file, turns it into arguments with config_arguments()
// and parses those first.
ParsedOptions parse_options(const std::vector<std::string>& args);

// Config file lines "key value" (or "key = value"), '#' comments, as "--key value".
std::vector<std::string> config_arguments(const std::string& text);

// Defaults that depend on others (ports by host) and checks across options.
std::string finish_options(Options& o);

bool parse_cidr(const std::string& text, Cidr* out);
// Textual address as the HTTP server reports it (IPv4-mapped IPv6 counts as IPv4).
bool address_bytes(const std::string& text, std::vector<uint8_t>* out);
bool cidr_contains(const Cidr& net, const std::vector<uint8_t>& addr);
bool is_loopback(const std::vector<uint8_t>& addr);
// Loopback clients always; others only inside an allowed network.
bool client_allowed(const std::vector<Cidr>& allow, const std::string& remote);

std::string usage_text();

}  // namespace media
