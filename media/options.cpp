/*
 * Turns the command line and config text into settings, and decides by address which clients may
 * use the service. config_arguments() rewrites a config file into the words a command line would
 * have, so parse_options() alone interprets option names and values. finish_options() belongs
 * after the last parse: it fills in ports left unset and rejects combinations that no single
 * option shows. Addresses pass through address_bytes() into raw bytes, and the loopback and
 * network tests compare those bytes instead of text.
 */
#include "options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace media {

namespace {

// Nine digits at most keep the number within an int, since 999999999 is below 2^31. Signs and
// blanks are refused, and *out changes only on success.
bool parse_int(const std::string& s, int lo, int hi, int* out)
{
    if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), ::isdigit))
        return false;
    const int v = std::atoi(s.c_str());
    if (v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

bool parse_library(const std::string& text, Library* out)
{
    // NAME=DIR names the folder; a bare DIR (even one with '=' later in it,
    // as long as it starts with '/' or '.') is unnamed.
    const size_t eq = text.find('=');
    if (eq != std::string::npos && eq > 0 && text[0] != '/' && text[0] != '.') {
        out->name = text.substr(0, eq);
        out->root = text.substr(eq + 1);
        // The name stands as one folder under /mnt in server paths, so it can hold no slash and
        // cannot be "." or "..".
        if (out->name.find('/') != std::string::npos || out->name == "." || out->name == "..")
            return false;
    } else {
        out->name.clear();
        out->root = text;
    }
    // "/srv/films//" becomes "/srv/films", while a lone "/" is kept as the root folder.
    while (out->root.size() > 1 && out->root.back() == '/')
        out->root.pop_back();
    // "films=" has a name but no folder and is refused here.
    return !out->root.empty();
}

}  // namespace

// Stops at the first mistake and leaves its text in error, so the options count only while error
// is empty. A repeated option overwrites its value, except --library and --allow, which append.
ParsedOptions parse_options(const std::vector<std::string>& args)
{
    ParsedOptions r;
    Options& o = r.options;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string key = args[i];
        std::string value;
        bool inline_value = false;
        const size_t eq = key.find('=');
        // Splits at the first '=' only: "--library=films=/srv" gives the key "--library" and the
        // value "films=/srv", which parse_library() splits again.
        if (key.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = key.substr(eq + 1);
            key = key.substr(0, eq);
            inline_value = true;
        }
        if (key == "-h" || key == "--help") {
            o.help = true;
            continue;
        }
        if (key == "--verbose") {
            o.verbose = true;
            continue;
        }
        if (key == "--test-control") {
            o.test_control = true;
            continue;
        }
        static const char* const with_value[] = {
            "--library", "--host",           "--port",         "--file-port",
            "--allow",   "--max-transcodes", "--ffmpeg",       "--ffprobe",
            "--hwaccel", "--config",         "--vaapi-device", "--test-fault"};
        // Checked before a value is fetched, so an unknown option is reported as such and not as
        // lacking a value. A new option with a value needs an entry in this table as well as a
        // branch below.
        if (std::find(std::begin(with_value), std::end(with_value), key) == std::end(with_value)) {
            r.error = "unknown option " + args[i] + " (see --help)";
            return r;
        }
        if (!inline_value) {
            if (i + 1 >= args.size()) {
                r.error = key + " needs a value";
                return r;
            }
            // Advancing i here keeps the loop from reading the value as an option.
            value = args[++i];
        }
        if (key == "--library") {
            Library lib;
            if (!parse_library(value, &lib)) {
                r.error = "bad --library " + value + " (DIR or NAME=DIR)";
                return r;
            }
            o.libraries.push_back(lib);
        } else if (key == "--host") {
            o.host = value;
        } else if (key == "--port" || key == "--file-port") {
            int port;
            // 0 is accepted and means any free port.
            if (!parse_int(value, 0, 65535, &port)) {
                r.error = "bad " + key + " " + value + " (0 to 65535)";
                return r;
            }
            (key == "--port" ? o.port : o.file_port) = port;
        } else if (key == "--allow") {
            Cidr net;
            if (!parse_cidr(value, &net)) {
                r.error = "bad --allow " + value +
                          " (an address or network such as 192.168.1.0/24)";
                return r;
            }
            o.allow.push_back(net);
        } else if (key == "--max-transcodes") {
            if (!parse_int(value, 1, 64, &o.max_transcodes)) {
                r.error = "bad --max-transcodes " + value + " (1 to 64)";
                return r;
            }
        } else if (key == "--hwaccel") {
            if (value != "auto" && value != "vaapi" && value != "none") {
                r.error = "bad --hwaccel " + value + " (auto, vaapi or none)";
                return r;
            }
            o.hwaccel = value;
        } else if (key == "--test-fault") {
            static const char* const kinds[] = {"error", "empty", "badjson", "notobject", "slow"};
            if (std::find(std::begin(kinds), std::end(kinds), value) == std::end(kinds)) {
                r.error = "bad --test-fault " + value + " (error, empty, badjson, notobject, slow)";
                return r;
            }
            o.test_fault = value;
        } else if (key == "--ffmpeg") {
            o.ffmpeg = value;
        } else if (key == "--ffprobe") {
            o.ffprobe = value;
        } else if (key == "--vaapi-device") {
            o.vaapi_device = value;
        } else if (key == "--config") {
            o.config = value;
        }
    }
    return r;
}

// "port = 7000" becomes "--port" and "7000"; a key alone, such as "verbose", becomes a single
// argument. The value is an argument of its own, so blanks inside a folder name survive.
std::vector<std::string> config_arguments(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // A '#' starts a comment wherever it stands in the line, so a value cannot contain one.
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        const auto trim = [](const std::string& s) {
            // Trimming "\r" lets files with Windows line ends work.
            const size_t a = s.find_first_not_of(" \t\r");
            const size_t b = s.find_last_not_of(" \t\r");
            return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
        };
        line = trim(line);
        if (line.empty())
            continue;
        // The first blank or '=' ends the key, so "library films=/srv" splits at the blank and the
        // value keeps its own '='.
        const size_t sep = line.find_first_of(" \t=");
        const std::string key = line.substr(0, sep);
        out.push_back("--" + key);
        if (sep != std::string::npos) {
            std::string value = trim(line.substr(sep + 1));
            // In "port = 7000" the split falls on the blank, so the '=' is still at the front of
            // the value and is taken off here.
            if (!value.empty() && value[0] == '=')
                value = trim(value.substr(1));
            if (!value.empty())
                out.push_back(value);
        }
    }
    return out;
}

// Changes o in place and returns the problem as text, or "" when the options can be used. The host
// comes first because the port defaults and the need for --allow both depend on whether it is
// loopback.
std::string finish_options(Options& o)
{
    std::vector<uint8_t> host;
    if (!address_bytes(o.host, &host))
        return "bad --host " + o.host + " (an IPv4 or IPv6 address)";
    const bool local = is_loopback(host);
    // Another machine finds the service on 6900 and its files on 80.
    if (o.port < 0)
        o.port = local ? 26622 : 6900;
    if (o.file_port < 0)
        o.file_port = local ? 26621 : 80;
    if (!local && o.allow.empty())
        return "listening on " + o.host +
               " needs --allow CIDR: the player's requests carry no credentials, so only the "
               "networks named may use the service";
    if (o.libraries.empty())
        return "no library folder: give --library DIR (or NAME=DIR) at least once";
    // Two libraries with one name would claim the same /mnt/NAME paths. Each pair is compared
    // once; unnamed ones are only counted, as they get a message of their own.
    int unnamed = 0;
    for (size_t i = 0; i < o.libraries.size(); ++i) {
        unnamed += o.libraries[i].name.empty();
        for (size_t j = 0; j < i; ++j)
            if (!o.libraries[i].name.empty() && o.libraries[i].name == o.libraries[j].name)
                return "library name " + o.libraries[i].name + " given twice";
    }
    if (unnamed > 1)
        return "more than one unnamed library: name them with --library NAME=DIR";
    // Two zeros are no clash, because the system picks a separate free port for each.
    if (o.port != 0 && o.port == o.file_port)
        return "--port and --file-port are the same";
    return "";
}

// Accepts numeric addresses only, with no name lookup, and gives the bytes in network order,
// leftmost first, which cidr_contains() relies on.
bool address_bytes(const std::string& text, std::vector<uint8_t>* out)
{
    in_addr v4;
    in6_addr v6;
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        const auto* b = reinterpret_cast<const uint8_t*>(&v4);
        out->assign(b, b + 4);
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        const uint8_t* b = v6.s6_addr;
        static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::equal(b, b + 12, mapped))
            out->assign(b + 12, b + 16);
        else
            out->assign(b, b + 16);
        return true;
    }
    return false;
}

bool parse_cidr(const std::string& text, Cidr* out)
{
    const size_t slash = text.find('/');
    if (!address_bytes(text.substr(0, slash), &out->addr))
        return false;
    // 32 bits for IPv4 and 128 for IPv6. Without a slash all of them count, so a bare address
    // stands for that one machine.
    const int max = int(out->addr.size()) * 8;
    out->bits = max;
    if (slash != std::string::npos && !parse_int(text.substr(slash + 1), 0, max, &out->bits))
        return false;
    return true;
}

// Addresses of different families never match. With 0 bits the loop does not run and every address
// of the same family does.
bool cidr_contains(const Cidr& net, const std::vector<uint8_t>& addr)
{
    if (addr.size() != net.addr.size())
        return false;
    int bits = net.bits;
    for (size_t i = 0; i < addr.size() && bits > 0; ++i, bits -= 8) {
        const uint8_t mask = bits >= 8 ? 0xff : uint8_t(0xff << (8 - bits));
        if ((addr[i] & mask) != (net.addr[i] & mask))
            return false;
    }
    return true;
}

bool is_loopback(const std::vector<uint8_t>& addr)
{
    if (addr.size() == 4)
        return addr[0] == 127;
    static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return addr.size() == 16 && std::equal(addr.begin(), addr.end(), one);
}

// A remote address that cannot be read is refused. Loopback is accepted before the list is
// consulted, so an empty list still admits clients on this machine.
bool client_allowed(const std::vector<Cidr>& allow, const std::string& remote)
{
    std::vector<uint8_t> addr;
    if (!address_bytes(remote, &addr))
        return false;
    if (is_loopback(addr))
        return true;
    return std::any_of(allow.begin(), allow.end(),
                       [&](const Cidr& n) { return cidr_contains(n, addr); });
}

// The port defaults in this text repeat those set in finish_options(), so the two have to change
// together.
std::string usage_text()
{
    return R"(Usage: dozizezir-media --library DIR [options]

Media service for the DozIzezir player: describes the films of library folders,
streams them transcoded on the fly from any time, and serves their files.

  --library DIR | NAME=DIR  a library folder (repeatable). Server paths
                        /mnt/<rel> name DIR/<rel> for the unnamed folder,
                        /mnt/NAME/<rel> name DIR/<rel> for a named one.
  --host ADDR           address to listen on (127.0.0.1)
  --port P              service port (26622 on loopback, else 6900; 0: any free)
  --file-port P         file port (26621 on loopback, else 80; 0: any free)
  --allow CIDR          client network allowed to use the service (repeatable);
                        required when --host is not a loopback address.
                        Loopback clients are always allowed.
  --max-transcodes N    streams made by ffmpeg at once (2); one more is refused
  --hwaccel auto|vaapi|none  video encoder (auto: VAAPI when it works)
  --vaapi-device PATH   render node for VAAPI (/dev/dri/renderD128)
  --ffmpeg PATH, --ffprobe PATH  the tools to run (found on PATH)
  --config FILE         options from a file, one "key value" a line
                        (e.g. "library /srv/films"); the command line wins
  --test-fault KIND     for tests: every play-address and switch answer
                        fails with KIND (error, empty, badjson, notobject, slow)
  --test-control        for tests: GET /_control?mode=M[&delay=S][&count=N]
                        [&path=P] sets the failure of the next N answers (all
                        when N is -1), GET /_requests[?clear=1] lists the
                        requests received on both ports
  --verbose             log every request on standard error
  -h, --help            this text

On start it writes "ready port=P file_port=F" as the first line of standard
error (and of standard output). SIGINT or SIGTERM stops every stream and exits.
)";
}

}  // namespace media
