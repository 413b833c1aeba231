/*
 * tunlink: host program of libtunlink. Logs in to a rendezvous server,
 * maps ports of peers to local ports, serves the ports it offers to peers, and
 * keeps doing so across losses of the server.
 */
#include <errno.h>
#include <getopt.h>
#include <inttypes.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <sodium.h>

#include "common/common_str.h"
#include "host_keys.h"
#include "ravuz_client.h"
#include "tunlink.h"

namespace {

// Both usage_error and --help print this text whole, as a "%s" argument or through fputs, so a
// percent sign in it would need no escaping.
const char* const kUsage =
    "Usage:\n"
    "  tunlink --server HOST:PORT[,HOST:PORT...] --udp-server HOST:PORT0,PORT1... --name NAME\n"
    "          [--map PEER:REMOTE_PORT:LOCAL_PORT]... [--serve [PEER:]PORT]...\n"
    "          [--max-sessions N] [--d2p-ttl N] [--password-file FILE]\n"
    "          [--server-ca FILE] [--server-fingerprint HEX] [--known-hosts FILE]\n"
    "          [--plaintext-server]\n"
    "          --key FILE [--peer NAME=PUBLIC_KEY]... [--peers FILE]\n"
    "  tunlink ... --insecure-plaintext (instead of --key and the pins)\n"
    "  tunlink --gen-key FILE\n"
    "  tunlink --auth-line NAME\n"
    "  tunlink --help\n"
    "\n"
    "Logs in to the rendezvous server as NAME and maps ports of other logged-in\n"
    "ends (peers) to local ports: every client that connects to 127.0.0.1:LOCAL_PORT\n"
    "reaches 127.0.0.1:REMOTE_PORT on PEER's machine, over the server's relay or a\n"
    "direct UDP path.\n"
    "\n"
    "Serving is opt-in: a peer reaches a port of this machine only when --serve\n"
    "offers it (services on 127.0.0.1 here only). Without --serve, tunlink serves\n"
    "nothing and refuses every peer's request.\n"
    "\n"
    "Options:\n"
    "  --server HOST:PORT[,...]   rendezvous server (TCP); several servers of one cluster\n"
    "                             are tried in turn: when ours is lost, we log in to the next\n"
    "  --udp-server HOST:P0,P1    the server's two address-check UDP ports; once per\n"
    "                             server, in the order of --server\n"
    "  --name NAME                our login name\n"
    "  --map PEER:REMOTE:LOCAL    map PEER's port REMOTE to 127.0.0.1:LOCAL (repeatable)\n"
    "  --serve [PEER:]PORT        let PEER (any authenticated peer, when omitted)\n"
    "                             reach 127.0.0.1:PORT here (repeatable)\n"
    "  --max-sessions N           most connections one peer may have open to us at once\n"
    "                             (default 256)\n"
    "  --d2p-ttl N                IP TTL (1-255) of the first probe towards a peer that\n"
    "                             asked to be contacted (default 255)\n"
    "  --password-file FILE       read the password from the first line of FILE, which\n"
    "                             must not be readable by group or others\n"
    "  --server-ca FILE           trust the server if its certificate verifies against\n"
    "                             the CA certificates in FILE and names its host\n"
    "  --server-fingerprint HEX   trust the server only with this certificate SHA-256\n"
    "                             (as in its ready line; colons optional); with several\n"
    "                             servers one for all or one per server, comma-separated\n"
    "  --known-hosts FILE         where first-use fingerprints are kept (default\n"
    "                             $XDG_STATE_HOME/tunlink/known_hosts or\n"
    "                             ~/.local/state/tunlink/known_hosts)\n"
    "  --plaintext-server         compatibility mode for a server of the older protocol\n"
    "                             (ravuz-server --plaintext): no TLS, the password and\n"
    "                             the relayed data cross the network readable\n"
    "  --key FILE                 this host's private key (made by --gen-key; the file\n"
    "                             must be accessible by its owner only)\n"
    "  --peer NAME=PUBLIC_KEY     trust peer NAME with that public key (repeatable)\n"
    "  --peers FILE               trust the peers listed in FILE, one \"NAME PUBLIC_KEY\"\n"
    "                             per line\n"
    "  --gen-key FILE             write a new private key to FILE (never over an existing\n"
    "                             file), print its public key and exit\n"
    "  --insecure-plaintext       no keys: everything between the hosts crosses the\n"
    "                             network in clear and no peer's key is checked (--serve\n"
    "                             still decides what is offered); only for peers built\n"
    "                             to the older protocol\n"
    "  --auth-line NAME           print a line for the authorisation file that admits\n"
    "                             peer NAME, and exit\n"
    "  --help                     this text\n"
    "\n"
    "The control channel to the server is TLS 1.3. Without --server-ca or\n"
    "--server-fingerprint the server is trusted on first use: its certificate's\n"
    "fingerprint is written to the known-hosts file, and a server that later shows\n"
    "another certificate is refused (remove its line if the change is intended).\n"
    "\n"
    "The password comes from the environment variable TUNLINK_PASSWORD or from\n"
    "--password-file; it is never taken from the command line and never printed.\n"
    "\n"
    "With --key, the hosts prove their keys to each other before any connection\n"
    "is carried, and everything between them is encrypted; only pinned peers get\n"
    "connections, over the relay or the direct path.\n"
    "\n"
    "Output: one line per event, starting with \"tunlink: \": ready, each mapping's\n"
    "result, each peer's authentication and its public key, new connections and\n"
    "their path, fallbacks to the relay and moves back to the direct path, closed\n"
    "connections with their counters, released peers. The library's own log lines\n"
    "are interleaved. SIGINT or SIGTERM logs out and exits with 0. When the server\n"
    "is lost, tunlink logs in again after 1, 2, 4 ... up to 60 seconds and restarts\n"
    "its mappings; with several servers it logs in to the next one at once, and\n"
    "waits only after a round where none took it.\n"
    "\n"
    "Exit codes: 0 after SIGINT/SIGTERM or --gen-key/--auth-line/--help, 1 on a\n"
    "runtime error (also an unreadable or refused key file), 2 on bad arguments\n"
    "(also no --key without --insecure-plaintext).\n";

// All --map options of one peer gather in one entry, and start_mappings hands them to the library
// in a single call. Entries stay inside the map of Options, whose nodes do not move, so the
// pointer kept in ReleaseArg remains valid while the map holds the entry.
struct PeerMaps {
    std::vector<tunlink_port_map> ports;
    // Atomic because start_mappings sets it on the main thread while on_release_cb may clear it
    // from a library thread. While it is true, the peer is not started again.
    std::atomic<bool> running {false};
    // Wall-clock second before which start_mappings leaves the peer alone; 0 means it may be tried
    // at once. The main thread alone reads and writes it.
    time_t next_try = 0;
};

/* One --serve: a port, for one peer or (empty name) for any. */
struct Serve {
    std::string peer;
    uint32_t port;
};

/* One rendezvous server: its TCP address and its two UDP ports. */
struct Server {
    // The ports stay text because login_param passes them on as C strings; parse_port has already
    // checked their range. An empty fingerprint means that no certificate pin is set for this
    // server.
    std::string host, port, udp_host, udp_port0, udp_port1, fingerprint;
};

// Lives in main for the whole run. The login parameters, g_serves and each ReleaseArg point into
// it, so after parse_args its strings, its servers and the nodes of its peers map must stay where
// they are.
struct Options {
    std::vector<Server> servers;
    std::vector<Server> udp; /* --udp-server values, matched to servers by position */
    std::string name, password;
    std::map<std::string, PeerMaps> peers;
    std::vector<Serve> serves;
    uint32_t max_sessions = TUNLINK_MAX_SESSIONS_DEFAULT;
    int d2p_ttl = 255;
    // server_fp holds the option's raw text, perhaps a comma-separated list; parse_args splits it
    // into the fingerprint of each Server, and those are what make_tls_param uses.
    std::string server_ca, server_fp, known_hosts;
    // Concerns the channel to the rendezvous server: with it set, the logins get no TLS parameter.
    // The next flag is separate and concerns the traffic between hosts: it selects the login
    // without a host key and makes set_keys do nothing.
    bool plaintext_server = false;
    bool plaintext = false;
    HostKey key;                         /* empty with plaintext */
    std::map<std::string, HostKey> pins; /* peers we trust */
};

// Carries the end of a login context from on_exit_cb to the main thread, which clears it before
// each login and polls it between waits for signals.
std::atomic<bool> g_context_gone {false};

// The attribute lets the compiler check each caller's arguments against its format string, which
// matters with the many 64-bit counters printed in on_close_cb.
void event(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void event(const char* fmt, ...)
{
    // A longer line is cut to 511 bytes by vsnprintf. The escaping further down works on the
    // finished line, so a caller can pass names straight from the network without treating them
    // first.
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    /* Peer names come from the network: no byte of theirs may start a line.
     * Each byte takes at most four when escaped, so nothing is cut. */
    char shown[4 * sizeof(line) + 4];
    str_log_name(line, shown, sizeof(shown));
    printf("tunlink: %s\n", shown);
    fflush(stdout);
}

// The format must contain exactly one %s; callers with nothing to show end theirs with %s and pass
// "". The result is the exit code for bad arguments, so parse_args and parse_keys can store it in
// *exit_code and return it in one statement.
int usage_error(const char* fmt, const char* arg)
{
    fprintf(stderr, "tunlink: ");
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\n\n%s", kUsage);
    return 2;
}

bool parse_port(const std::string& s, uint32_t* out)
{
    // strtoul alone would accept " 80", "+80" or "80x", hence the digits-only test. The limit of
    // five characters also rules out overflow: the largest possible input is 99999, which the
    // range check below refuses. On failure *out is left untouched.
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long v = strtoul(s.c_str(), nullptr, 10);
    if (v == 0 || v > 65535)
        return false;
    *out = (uint32_t)v;
    return true;
}

bool split_host_port(const std::string& s, std::string* host, std::string* port)
{
    // The last colon separates the port, so a host that contains colons itself keeps them:
    // "[::1]:443" gives host "[::1]" and port "443". Both outputs are written before the port is
    // checked, so they mean something only when the result is true.
    size_t c = s.rfind(':');
    if (c == std::string::npos || c == 0)
        return false;
    *host = s.substr(0, c);
    *port = s.substr(c + 1);
    uint32_t p;
    return parse_port(*port, &p);
}

/* A password file anyone else can read is no secret: refuse it. */
bool read_password_file(const char* path, std::string* out, std::string* why)
{
    FILE* f = fopen(path, "r");
    if (f == nullptr) {
        *why = strerror(errno);
        return false;
    }
    struct stat st;
    // fstat looks at the file already opened, not at the path again, so the type and mode checked
    // here belong to the same file that is read below.
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        fclose(f);
        return false;
    }
    // Any group or other permission bit is enough to refuse: 0640 has 040 set and fails, while
    // 0600 and 0400 pass.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[64];
        snprintf(mode, sizeof(mode), "mode %04o lets group or others at it; chmod 600 it",
                 (unsigned)(st.st_mode & 07777));
        *why = mode;
        fclose(f);
        return false;
    }
    char buf[1024];
    bool ok = fgets(buf, sizeof(buf), f) != nullptr;
    fclose(f);
    if (!ok) {
        *why = "it is empty";
        return false;
    }
    // Cuts at the first CR or LF, so a file with Windows line ends gives the same password as one
    // with Unix ends. fgets reads at most 1023 bytes of the first line.
    buf[strcspn(buf, "\r\n")] = 0;
    *out = buf;
    memset(buf, 0, sizeof(buf));
    return true;
}

/* The host key and the pins; 0, 2 on a usage error, -1 on an unusable file. */
int parse_keys(Options* o, const std::string& keyfile, const std::vector<std::string>& peerfiles,
               int* exit_code)
{
    // In clear there are no keys to check, so key options given alongside are refused rather than
    // silently ignored.
    if (o->plaintext) {
        if (!keyfile.empty() || !o->pins.empty() || !peerfiles.empty())
            return *exit_code = usage_error(
                       "--insecure-plaintext goes without --key, --peer and --peers%s", "");
        return 0;
    }
    if (keyfile.empty())
        return *exit_code = usage_error(
                   "no host key: give --key FILE (make one with --gen-key FILE), or\n"
                   "--insecure-plaintext to talk in clear to peers built to the older protocol%s",
                   "");
    std::string err;
    // The files are loaded before the mapped peers are checked, so a peer pinned only in a --peers
    // file counts as pinned. The first file that fails ends the run with exit code 1.
    for (const auto& f : peerfiles) {
        if (!host_peers_load(f, &o->pins, &err)) {
            fprintf(stderr, "tunlink: %s\n", err.c_str());
            *exit_code = 1;
            return -1;
        }
    }
    // With keys in use, each peer named by --map needs a pin. Checking it here turns a forgotten
    // pin into a usage error at the start instead of a mapping that keeps failing later.
    for (const auto& kv : o->peers) {
        if (o->pins.count(kv.first) == 0)
            return *exit_code = usage_error(
                       "no key pinned for peer \"%s\": add --peer NAME=PUBLIC_KEY or --peers FILE",
                       kv.first.c_str());
    }
    if (!host_key_load(keyfile, &o->key, &err)) {
        fprintf(stderr, "tunlink: %s\n", err.c_str());
        *exit_code = 1;
        return -1;
    }
    return 0;
}

/* 0 parsed, 2 usage error, -1 done already (help, auth line). */
int parse_args(int argc, char** argv, Options* o, int* exit_code)
{
    // The letters in the last column are just the case labels of the switch below. getopt_long
    // gets an empty short-option string, so "-s" is not a way to write --server.
    static const option longopts[] = {
        {"server", required_argument, nullptr, 's'},
        {"udp-server", required_argument, nullptr, 'u'},
        {"name", required_argument, nullptr, 'n'},
        {"map", required_argument, nullptr, 'm'},
        {"serve", required_argument, nullptr, 'S'},
        {"max-sessions", required_argument, nullptr, 'M'},
        {"d2p-ttl", required_argument, nullptr, 't'},
        {"password-file", required_argument, nullptr, 'p'},
        {"auth-line", required_argument, nullptr, 'a'},
        {"server-ca", required_argument, nullptr, 'C'},
        {"server-fingerprint", required_argument, nullptr, 'F'},
        {"known-hosts", required_argument, nullptr, 'K'},
        {"plaintext-server", no_argument, nullptr, 'P'},
        {"key", required_argument, nullptr, 'k'},
        {"peer", required_argument, nullptr, 'e'},
        {"peers", required_argument, nullptr, 'E'},
        {"gen-key", required_argument, nullptr, 'g'},
        {"insecure-plaintext", no_argument, nullptr, 'I'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    /* Exact option names only: no abbreviations, so that nothing typed on
     * the command line is ever taken for the password file by accident. */
    for (int i = 1; i < argc; i++) {
        // Plain words, single-dash arguments and a bare "--" are not judged here; getopt_long
        // deals with them in the second pass.
        if (strncmp(argv[i], "--", 2) != 0 || argv[i][2] == 0)
            continue;
        // The name ends at "=" if there is one, so "--name=bob" and "--name bob" both give "name".
        std::string name(argv[i] + 2, strcspn(argv[i] + 2, "="));
        bool known = false;
        for (const option* lo = longopts; lo->name != nullptr; lo++)
            known = known || name == lo->name;
        if (!known)
            return *exit_code = usage_error("unknown option \"%s\"", argv[i]);
        // This search needs no end test, because the check above has proved that the name is in
        // the table.
        const option* lo = longopts;
        while (name != lo->name)
            lo++;
        // No "=" followed the name, so the next argument is the value. Skipping it keeps a value
        // such as "--x" from being reported as an unknown option.
        if (lo->has_arg == required_argument && argv[i][2 + name.size()] == 0)
            i++; /* its value may look like anything */
    }
    std::string pwfile, keyfile;
    std::vector<std::string> peerfiles;
    // Silences getopt's own messages; the default case below reports the problem in this program's
    // format instead.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        std::string v = optarg != nullptr ? optarg : "";
        switch (c) {
        // Takes the list apart piece by piece: for "a:1,b:2" the first piece is characters 0 to 2,
        // the next starts at 4 and runs to the end. A trailing comma leaves an empty last piece,
        // which split_host_port refuses. Repeating --server appends to the list.
        case 's': {
            size_t from = 0;
            for (;;) {
                size_t comma = v.find(',', from);
                Server sv;
                if (!split_host_port(v.substr(from, comma == std::string::npos ? std::string::npos
                                                                               : comma - from),
                                     &sv.host, &sv.port))
                    return *exit_code = usage_error(
                               "--server wants HOST:PORT[,HOST:PORT...], got \"%s\"", v.c_str());
                o->servers.push_back(sv);
                if (comma == std::string::npos)
                    break;
                from = comma + 1;
            }
            break;
        }
        case 'u': {
            size_t colon = v.rfind(':');
            size_t comma = v.find(',', colon == std::string::npos ? 0 : colon);
            uint32_t p;
            if (colon == std::string::npos || colon == 0 || comma == std::string::npos ||
                !parse_port(v.substr(colon + 1, comma - colon - 1), &p) ||
                !parse_port(v.substr(comma + 1), &p))
                return *exit_code = usage_error("--udp-server wants HOST:PORT0,PORT1, got \"%s\"",
                                                v.c_str());
            // Only the UDP fields are filled. The entry waits in o->udp until all options are
            // read, since --udp-server may come before its --server.
            Server u;
            u.udp_host = v.substr(0, colon);
            u.udp_port0 = v.substr(colon + 1, comma - colon - 1);
            u.udp_port1 = v.substr(comma + 1);
            o->udp.push_back(u);
            break;
        }
        case 'n':
            if (v.empty())
                return *exit_code = usage_error("--name must not be empty%s", "");
            o->name = v;
            break;
        case 'm': {
            // Split from the right, so a peer name may contain colons: "bob:80:8080" gives bob, 80
            // and 8080, and "a:b:80:8080" gives peer "a:b". The test for c2 == 0 keeps c2 - 1 from
            // wrapping around to a huge position.
            size_t c2 = v.rfind(':');
            size_t c1 = c2 == std::string::npos || c2 == 0 ? std::string::npos
                                                           : v.rfind(':', c2 - 1);
            tunlink_port_map pm;
            if (c1 == std::string::npos || c1 == 0 ||
                !parse_port(v.substr(c1 + 1, c2 - c1 - 1), &pm.remote_port) ||
                !parse_port(v.substr(c2 + 1), &pm.local_port))
                return *exit_code = usage_error(
                           "--map wants PEER:REMOTE_PORT:LOCAL_PORT, got \"%s\"", v.c_str());
            o->peers[v.substr(0, c1)].ports.push_back(pm);
            break;
        }
        case 'S': {
            // "22" leaves the peer empty, which on_accept_cb takes as any peer. ":22" is therefore
            // refused: otherwise a name left out by mistake would open the port to everyone.
            size_t colon = v.rfind(':');
            Serve sv;
            if (colon != std::string::npos)
                sv.peer = v.substr(0, colon);
            if ((colon != std::string::npos && sv.peer.empty()) ||
                !parse_port(colon == std::string::npos ? v : v.substr(colon + 1), &sv.port))
                return *exit_code = usage_error("--serve wants [PEER:]PORT, got \"%s\"", v.c_str());
            o->serves.push_back(sv);
            break;
        }
        case 'M': {
            // strtoul accepts a minus sign and returns the negated value as unsigned, so the sign
            // is refused explicitly. errno is cleared first because strtoul sets it on overflow
            // but does not reset it on success, and *end catches trailing text such as "12x".
            char* end = nullptr;
            errno = 0;
            unsigned long n = strtoul(v.c_str(), &end, 10);
            if (v.empty() || v[0] == '-' || *end != 0 || errno != 0 || n == 0 || n > 65536)
                return *exit_code = usage_error("--max-sessions wants 1-65536, got \"%s\"",
                                                v.c_str());
            o->max_sessions = (uint32_t)n;
            break;
        }
        case 't': {
            // parse_port does the digit check and refuses 0; the extra limit of 255 lets
            // login_param narrow the value to uint8_t without loss.
            uint32_t ttl;
            if (!parse_port(v, &ttl) || ttl > 255)
                return *exit_code = usage_error("--d2p-ttl wants 1-255, got \"%s\"", v.c_str());
            o->d2p_ttl = (int)ttl;
            break;
        }
        case 'p':
            pwfile = v;
            break;
        // Three options share one check, and the letter then selects which string of Options
        // receives the value. A repeated option replaces the earlier value.
        case 'C':
        case 'F':
        case 'K':
            if (v.empty())
                return *exit_code = usage_error("%s needs a value", argv[optind - 1]);
            (c == 'C' ? o->server_ca : c == 'F' ? o->server_fp : o->known_hosts) = v;
            break;
        case 'P':
            o->plaintext_server = true;
            break;
        // --auth-line, --gen-key and --help act as soon as they are reached and return -1 with the
        // exit code set, so the required options, the keys and the password are not asked for.
        case 'a': {
            char line[512];
            if (v.empty() || ravuz_client_passwd_line(v.c_str(), line, sizeof(line)) < 0) {
                fprintf(stderr, "tunlink: cannot make an authorisation line for \"%s\"\n",
                        v.c_str());
                *exit_code = 1;
                return -1;
            }
            printf("%s\n", line);
            *exit_code = 0;
            return -1;
        }
        case 'k':
            keyfile = v;
            break;
        case 'e': {
            // Splits at the first "=", so the key text may contain further ones but the peer name
            // cannot. Naming the same peer again replaces the key given before.
            size_t eq = v.find('=');
            HostKey pk;
            if (eq == std::string::npos || eq == 0 || !host_key_parse(v.substr(eq + 1), &pk))
                return *exit_code = usage_error("--peer wants NAME=PUBLIC_KEY, got \"%s\"",
                                                v.c_str());
            o->pins[v.substr(0, eq)] = pk;
            break;
        }
        case 'E':
            peerfiles.push_back(v);
            break;
        case 'I':
            o->plaintext = true;
            break;
        case 'g': {
            std::string pub, err;
            if (!host_key_generate(v, &pub, &err)) {
                fprintf(stderr, "tunlink: %s\n", err.c_str());
                *exit_code = 1;
                return -1;
            }
            printf("%s\n", pub.c_str());
            *exit_code = 0;
            return -1;
        }
        case 'h':
            fputs(kUsage, stdout);
            *exit_code = 0;
            return -1;
        default:
            return *exit_code = usage_error("unknown or incomplete option \"%s\"",
                                            argv[optind - 1]);
        }
    }
    // getopt_long moves arguments that belong to no option to the end, so anything left from
    // optind on is a stray word.
    if (optind < argc)
        return *exit_code = usage_error("unexpected argument \"%s\"", argv[optind]);
    if (o->servers.empty() || o->udp.empty() || o->name.empty())
        return *exit_code = usage_error("--server, --udp-server and --name are required%s", "");
    if (o->udp.size() != o->servers.size())
        return *exit_code = usage_error("give one --udp-server per server of --server%s", "");
    // The first --udp-server goes with the first server, and so on; the sizes were just found
    // equal, so the index is valid in both vectors.
    for (size_t i = 0; i < o->servers.size(); i++) {
        o->servers[i].udp_host = o->udp[i].udp_host;
        o->servers[i].udp_port0 = o->udp[i].udp_port0;
        o->servers[i].udp_port1 = o->udp[i].udp_port1;
    }
    if (!o->server_fp.empty()) {
        std::vector<std::string> fps;
        for (size_t from = 0;;) {
            size_t comma = o->server_fp.find(',', from);
            fps.push_back(o->server_fp.substr(from, comma == std::string::npos ? std::string::npos
                                                                               : comma - from));
            if (comma == std::string::npos)
                break;
            from = comma + 1;
        }
        // Servers are complete by now, so the counts can be compared. With two servers, "A,B"
        // gives A to the first and B to the second, and "A" alone goes to both.
        if (fps.size() != 1 && fps.size() != o->servers.size())
            return *exit_code = usage_error(
                       "--server-fingerprint wants one value, or one per server%s", "");
        for (size_t i = 0; i < o->servers.size(); i++)
            o->servers[i].fingerprint = fps[fps.size() == 1 ? 0 : i];
    }
    // Joining the three strings tests at once whether any of them was given: the sum is empty only
    // if all are.
    if (o->plaintext_server && !(o->server_ca + o->server_fp + o->known_hosts).empty())
        return *exit_code = usage_error(
                   "--plaintext-server excludes --server-ca, --server-fingerprint and --known-hosts%s",
                   "");
    // Keys are settled before the password is looked for. On failure parse_keys has already set
    // *exit_code, so its result, 2 or -1, is simply passed up.
    int r = parse_keys(o, keyfile, peerfiles, exit_code);
    if (r != 0)
        return r;
    // The file wins when both sources are given; the environment variable is then not read, but it
    // is still removed below.
    if (!pwfile.empty()) {
        std::string why;
        if (!read_password_file(pwfile.c_str(), &o->password, &why)) {
            fprintf(stderr, "tunlink: cannot use the password file %s: %s\n", pwfile.c_str(),
                    why.c_str());
            *exit_code = 1;
            return -1;
        }
    } else if (char* env = getenv("TUNLINK_PASSWORD")) {
        o->password = env;
        /* unsetenv only drops the pointer: the bytes would stay readable in
         * /proc/PID/environ for as long as the process runs. */
        sodium_memzero(env, strlen(env));
    } else {
        return *exit_code = usage_error(
                   "no password: set TUNLINK_PASSWORD or use --password-file%s", "");
    }
    /* Nothing started from here needs to see it. */
    unsetenv("TUNLINK_PASSWORD");
    return 0;
}

/* The --serve list; read-only once the arguments are parsed. */
const std::vector<Serve>* g_serves;

// Returns 0 to admit the request and -1 to refuse it. With "--serve 22 --serve bob:80", alice gets
// 0 for port 22 and -1 for port 80. It runs once peers can ask for ports, so main sets g_serves
// before the first login.
int on_accept_cb(void*, const char* peer, uint32_t port)
{
    for (const Serve& sv : *g_serves)
        if (sv.port == port && (sv.peer.empty() || sv.peer == peer))
            return 0;
    return -1;
}

// Reports and decides nothing. For the first two events the detail is the peer's key; for the
// others it is printed as the reason. An event code not listed here ends up in the default case.
void on_auth_cb(void*, const char* peer, int ev, const char* detail)
{
    switch (ev) {
    case TUNLINK_AUTH_OK:
        event("peer %s authenticated with key %s", peer, detail);
        break;
    case TUNLINK_AUTH_UNKNOWN_KEY:
        event("peer %s refused, unknown peer key: %s", peer, detail);
        break;
    case TUNLINK_AUTH_TIMEOUT:
        event("peer %s: handshake timed out: %s", peer, detail);
        break;
    default:
        event("peer %s: bad message dropped: %s", peer, detail);
        break;
    }
}

/* The identity came with the login; the pins and the report follow at once. */
bool set_keys(tunlink_context_t* ctx, const Options& o)
{
    if (o.plaintext)
        return true;
    // Registered before the first pin is added, so that an authentication the new pin makes
    // possible is already reported.
    tunlink_client_set_peer_auth_cb(ctx, on_auth_cb);
    // Stops at the first key the library refuses. main then logs out and exits with 1 rather than
    // run with part of the pins.
    for (const auto& kv : o.pins)
        if (tunlink_client_add_peer_key(ctx, kv.first.c_str(), kv.second.data()) != 0)
            return false;
    return true;
}

void on_exit_cb(void*)
{
    // Setting the flag is all that happens here; the main loop notices it and logs in again on its
    // own thread. Once it is set during normal running, main no longer uses the old context.
    g_context_gone = true;
}

// The result is 0 when the direct path was set up; any other value is reported as the connection
// going over the relay.
void on_p2p_cb(void*, const char* peer, int fd, int result)
{
    event("connection fd=%d to %s: %s", fd, peer, result == 0 ? "direct path" : "relay");
}

void on_p2r_cb(void*, const char* peer, int fd)
{
    event("connection fd=%d to %s: direct path lost, now over the relay", fd, peer);
}

void on_r2p_cb(void*, const char* peer, int fd)
{
    event("connection fd=%d to %s: direct path back, no longer over the relay", fd, peer);
}

void on_close_cb(void*, const char* peer, int fd, const tunlink_session_stats* s)
{
    event("connection fd=%d with %s closed: sent relay %" PRIu64 " B, direct %" PRIu64
          " B in %" PRIu64 " msgs (%" PRIu64 " resent); received relay %" PRIu64
          " B, direct %" PRIu64 " B in %" PRIu64 " msgs, %" PRIu64 " useless",
          fd, peer, s->relay_tx_bytes, s->p2p_tx_bytes, s->p2p_tx_msgs, s->p2p_tx_retrans_msgs,
          s->relay_rx_bytes, s->p2p_rx_bytes, s->p2p_rx_msgs, s->rx_useless_msgs);
}

// Allocated by start_mappings for each attempt. After a successful start it belongs to the release
// callback, which deletes it; after a failed one start_mappings deletes it itself. The name is a
// copy, and maps points into Options.
struct ReleaseArg {
    std::string peer;
    PeerMaps* maps;
};

void on_release_cb(void* arg)
{
    ReleaseArg* r = (ReleaseArg*)arg;
    // Printed before running is cleared: from that moment the main thread may start the peer
    // again, and its "started" line could otherwise come before this one.
    event("peer %s released", r->peer.c_str());
    r->maps->running = false;
    delete r;
}

void raise_fd_limit()
{
    struct rlimit rl;
    // A process may raise its soft limit up to the hard one without privileges. If either call
    // fails, the program carries on with the limit it had.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// Called about twice a second from the main loop while logged in. It starts the peers that are not
// running and whose retry time has come, so released and failed mappings both come back through
// here.
void start_mappings(tunlink_context_t* ctx, Options* o)
{
    time_t now = time(nullptr);
    for (auto& kv : o->peers) {
        PeerMaps& pm = kv.second;
        if (pm.running || now < pm.next_try)
            continue;
        ReleaseArg* arg = new ReleaseArg {kv.first, &pm};
        // Must be set before the call: the release callback may come before tunlink_client_start
        // returns, and setting the flag afterwards would overwrite its false, so the peer would
        // not be started again.
        pm.running = true;
        int r = tunlink_client_start(ctx, kv.first.c_str(), pm.ports.data(),
                                     (int32_t)pm.ports.size(), on_release_cb, arg);
        if (r == 0) {
            event("mapping of %s started (%zu port%s)", kv.first.c_str(), pm.ports.size(),
                  pm.ports.size() == 1 ? "" : "s");
        } else {
            pm.running = false;
            delete arg;
            // Counted from the start of this pass: if now is 100, the peer is skipped until 105.
            // The passes in between cost no call to the library for this peer.
            pm.next_try = now + 5;
            event("mapping of %s failed (peer not reachable), retrying in 5 s", kv.first.c_str());
        }
    }
}

/* The server checks for the login; nullptr in clear (or on a bad value, reported). */
tunlink_tls_param* make_tls_param(const Options& o, const Server& sv)
{
    // Here nullptr is the wanted result, while further down it means failure; main tells the two
    // apart by looking at plaintext_server.
    if (o.plaintext_server) {
        fprintf(stderr, "tunlink: --plaintext-server: the login password and relayed data cross "
                        "the network unencrypted\n");
        return nullptr;
    }
    tunlink_tls_param* t = tunlink_tls_param_create();
    if (t == nullptr)
        return nullptr;
    // Each check is set only if its option was given. With none of them the parameter goes out as
    // created, which the help text describes as trust on first use.
    if ((!o.server_ca.empty() && tunlink_tls_param_set_server_ca(t, o.server_ca.c_str()) != 0) ||
        (!sv.fingerprint.empty() &&
         tunlink_tls_param_set_server_fingerprint(t, sv.fingerprint.c_str()) != 0) ||
        (!o.known_hosts.empty() &&
         tunlink_tls_param_set_known_hosts(t, o.known_hosts.c_str()) != 0)) {
        usage_error("--server-fingerprint wants 64 hex digits, got \"%s\"", sv.fingerprint.c_str());
        tunlink_tls_param_free(t);
        return nullptr;
    }
    return t;
}

// The parameters are reused by each login attempt, so they are freed only on main's ways out.
// Clearing the vector leaves no dangling pointers behind.
void free_tls(std::vector<tunlink_tls_param*>* tls)
{
    for (tunlink_tls_param* t : *tls)
        tunlink_tls_param_free(t);
    tls->clear();
}

tunlink_login_param login_param(const Options& o, const Server& sv)
{
    // The zero initialisation covers any field not assigned below. The pointers refer to strings
    // of the options and the server, so both must outlive the use of the result.
    tunlink_login_param p {};
    p.host = sv.host.c_str();
    p.port = sv.port.c_str();
    p.name = o.name.c_str();
    p.psw = o.password.c_str();
    p.udp_host = sv.udp_host.c_str();
    p.udp_port = sv.udp_port0.c_str();
    p.udp_port2 = sv.udp_port1.c_str();
    p.exit_cb = on_exit_cb;
    p.d2p_rn = (uint8_t)o.d2p_ttl;
    return p;
}

/* Waits up to `ms` for SIGINT/SIGTERM; true when one came. */
bool wait_signal(const sigset_t* set, int ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    // Both signals must be blocked before this is called, as main does. One that arrives between
    // two calls stays pending and is taken by the next. A timeout or an interruption returns -1,
    // which counts as no signal, so the wait may end early.
    int sig = sigtimedwait(set, nullptr, &ts);
    return sig == SIGINT || sig == SIGTERM;
}

}  // namespace

// Parses the options, prepares the process and then alternates between logging in and watching the
// context until a signal comes. The library reports through callbacks; logins, mapping starts and
// logout are all done from this thread.
int main(int argc, char** argv)
{
    /* One line per event, in order with the library's own lines, also into a file. */
    setvbuf(stdout, nullptr, _IOLBF, 0);
    /* No core file and no other process of this user reading our memory:
     * it holds the password and the host key. */
    prctl(PR_SET_DUMPABLE, 0);
    Options o;
    int code = 0;
    int r = parse_args(argc, argv, &o, &code);
    if (r != 0)
        return code;

    /* Signals are taken by sigtimedwait on this thread only; library threads never see them. */
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Has to come before the first login: threads inherit the mask of the thread that creates
    // them, so those the library starts from here have both signals blocked as well.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Without this, writing to a socket whose other end has closed would kill the process; now the
    // write fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    raise_fd_limit();
    g_serves = &o.serves;
    if (o.serves.empty())
        event("serving nothing: peers' requests are refused (see --serve)");
    for (const Serve& sv : o.serves)
        event("serving 127.0.0.1:%u to %s", sv.port,
              sv.peer.empty() ? "any peer" : sv.peer.c_str());

    if (o.plaintext)
        event("insecure plaintext: traffic between the hosts is neither encrypted nor "
              "authenticated");
    else
        event("host key %s; %zu peer%s pinned", host_key_public_text(o.key).c_str(), o.pins.size(),
              o.pins.size() == 1 ? "" : "s");

    // Built for all servers before any login, so a bad value for the last one ends the program at
    // once with 2 instead of showing up at a later failover. tls[i] belongs to servers[i].
    std::vector<tunlink_tls_param*> tls;
    for (const Server& sv : o.servers) {
        tls.push_back(make_tls_param(o, sv));
        if (tls.back() == nullptr && !o.plaintext_server) {
            free_tls(&tls);
            return 2;
        }
    }

    const size_t n = o.servers.size();
    size_t cur = 0;
    size_t failed = 0; /* logins refused in a row */
    int delay = 1;
    bool stop = false;
    while (!stop) {
        // Refers to the server tried in this round and keeps doing so after cur has moved on,
        // which is why the messages below can name both the old server and the next one.
        const Server& sv = o.servers[cur];
        tunlink_login_param p = login_param(o, sv);
        // Cleared before the login, not after: the exit callback could come as soon as the context
        // exists, and a later reset would lose it.
        g_context_gone = false;
        tunlink_context_t* ctx = o.plaintext
                                     ? tunlink_client_login_tls(&p, tls[cur])
                                     : tunlink_client_login_keyed(&p, tls[cur], o.key.data());
        if (ctx == nullptr) {
            cur = (cur + 1) % n;
            // With three servers, the first and second failures move on at once; the third makes
            // failed equal to n, so the count restarts and the wait below applies. With one server
            // the test stops at n > 1 and each failure waits.
            if (n > 1 && ++failed < n) {
                event("login to %s:%s as %s failed, trying %s:%s", sv.host.c_str(), sv.port.c_str(),
                      o.name.c_str(), o.servers[cur].host.c_str(), o.servers[cur].port.c_str());
                continue;
            }
            failed = 0;
            event("login to %s:%s as %s failed, next try in %d s", sv.host.c_str(), sv.port.c_str(),
                  o.name.c_str(), delay);
            stop = wait_signal(&set, delay * 1000);
            // The waits run 1, 2, 4, 8, 16, 32 and then 60 seconds, since doubling 32 gives 64,
            // which is over the cap.
            delay = delay * 2 > 60 ? 60 : delay * 2;
            continue;
        }
        // A login that works ends the backoff, so the next loss starts again with a wait of one
        // second.
        failed = 0;
        delay = 1;
        if (!set_keys(ctx, o)) {
            event("cannot give the library this host's keys");
            tunlink_client_logout(ctx);
            free_tls(&tls);
            return 1;
        }
        // Each login returns a new context, so the callbacks and the session limit are set again
        // every time round.
        tunlink_client_set_p2p_connect_cb(ctx, on_p2p_cb);
        tunlink_client_set_session_close_cb(ctx, on_close_cb);
        tunlink_client_set_session_p2r_cb(ctx, on_p2r_cb);
        tunlink_client_set_session_r2p_cb(ctx, on_r2p_cb);
        tunlink_client_set_max_sessions(ctx, o.max_sessions);
        if (!o.serves.empty())
            tunlink_client_set_accept_cb(ctx, on_accept_cb);
        event("ready: logged in to %s:%s as %s", sv.host.c_str(), sv.port.c_str(), o.name.c_str());
        // A retry time left from the previous login would delay the mappings by up to five
        // seconds. The running flags are not touched here: a peer is skipped until its release
        // callback has cleared its flag.
        for (auto& kv : o.peers)
            kv.second.next_try = 0;
        while (!g_context_gone) {
            start_mappings(ctx, &o);
            // This wait also sets the pace of the loop: the loss of the server is noticed, and due
            // mappings are tried again, within about half a second.
            if (wait_signal(&set, 500)) {
                stop = true;
                break;
            }
        }
        if (stop) {
            event("logging out");
            tunlink_client_logout(ctx);
            // Gives the exit callback up to 200 times 50 ms, about 10 seconds, and then leaves
            // regardless. Further signals are taken here and ignored; each just cuts one of the
            // short waits.
            for (int i = 0; i < 200 && !g_context_gone; i++)
                wait_signal(&set, 50);
            break;
        }
        // Losing a server that had accepted us does not count as a failed login, so the next one
        // is tried without a wait, and from the last in the list cur wraps to the first.
        if (n > 1) {
            cur = (cur + 1) % n;
            event("server %s:%s lost, logging in to %s:%s", sv.host.c_str(), sv.port.c_str(),
                  o.servers[cur].host.c_str(), o.servers[cur].port.c_str());
            continue;
        }
        // The login reset delay to 1, so this wait lasts one second. It is doubled afterwards, so
        // if the new login fails the next wait is two.
        event("server lost, logging in again in %d s", delay);
        stop = wait_signal(&set, delay * 1000);
        delay = delay * 2 > 60 ? 60 : delay * 2;
    }
    event("bye");
    free_tls(&tls);
    // The test keeps &o.password[0] from being used as a buffer when there is nothing to wipe.
    // This comes after the login loop because login_param takes its pointer from this string for
    // each attempt.
    if (!o.password.empty())
        sodium_memzero(&o.password[0], o.password.size());
    return 0;
}
