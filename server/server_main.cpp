// ravuz-server: the rendezvous server of the ravuz protocol.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "common/common_log.h"
#include "server_loop.h"
#include "server_tls.h"
#include "server_users.h"

namespace {

// Shown by --help on standard output and after every usage error on standard error. The defaults
// quoted here are literal copies of those in srv::config, so a change to one has to be made in the
// other too.
const char usage_text[] =
    "usage: ravuz-server --tcp HOST:PORT --udp PORT0,PORT1 [--udp-host HOST] (--users FILE | --open)\n"
    "                    [--tls-cert FILE --tls-key FILE | --state-dir DIR | --plaintext]\n"
    "                    [--redis HOST:PORT --cluster-secret FILE [--cluster HOST:PORT]\n"
    "                     [--cluster-advertise HOST] [--redis-password-file FILE]\n"
    "                     [--redis-tls] [--redis-ca FILE]]\n"
    "       ravuz-server --hash-password NAME < password\n"
    "\n"
    "  --tcp HOST:PORT     address of the framed control connections (PORT 0: any free port)\n"
    "  --udp PORT0,PORT1   the two address-mapping UDP ports (0,0: two free ports)\n"
    "  --udp-host HOST     address of the UDP ports (default: the --tcp host)\n"
    "  --users FILE        only these users get in; lines `name secret`, where secret is\n"
    "                      a hash from --hash-password (or the password itself); the file\n"
    "                      must not be accessible by group or others\n"
    "  --open              let anyone in under any name, without a password (for trusted\n"
    "                      networks and peers that log in without one); one of --users\n"
    "                      and --open is required\n"
    "  --max-conns N       connections at once (default 4096)\n"
    "  --max-per-addr N    connections at once from one address (default 64)\n"
    "  --max-unauth N      connections at once that have not logged in yet (default 256)\n"
    "  --login-rate N      logins per second from one address, after a burst of 4*N\n"
    "                      (default 5); more are refused like a wrong password\n"
    "  --udp-rate N        address replies per second to one address, after a burst of\n"
    "                      2*N (default 50); more requests are ignored\n"
    "                      (0 for any of these five: no limit)\n"
    "  --tls-cert FILE     certificate (PEM, chain allowed) of the TLS control channel\n"
    "  --tls-key FILE      its private key (PEM); must not be accessible by group or others\n"
    "  --state-dir DIR     without --tls-cert: where a key and self-signed certificate are\n"
    "                      made on first start and reused after (default\n"
    "                      $XDG_STATE_HOME/ravuz-server or ~/.local/state/ravuz-server)\n"
    "  --plaintext         compatibility mode: the clear framed stream, for hosts built to\n"
    "                      the older protocol; logins and relayed data cross the network\n"
    "                      readable\n"
    "  --redis HOST:PORT   join the servers that share this Redis: logins anywhere in the\n"
    "                      cluster can be introduced and relayed to each other\n"
    "  --cluster-secret FILE  the secret every server of the cluster shares (at least 16\n"
    "                      bytes); it keys the TLS links between them; must not be\n"
    "                      accessible by group or others\n"
    "  --cluster HOST:PORT address of the links from the other servers (default: the --tcp\n"
    "                      host, any free port)\n"
    "  --cluster-advertise HOST  the host the other servers dial (default: the --cluster host)\n"
    "  --redis-password-file FILE  AUTH with the first line of FILE (owner-only file)\n"
    "  --redis-tls         TLS to Redis, the certificate checked against the system's CAs\n"
    "  --redis-ca FILE     TLS to Redis, the certificate checked against the CAs in FILE\n"
    "  --hash-password NAME  read a password from standard input and print the users-file\n"
    "                      line for NAME\n"
    "  --help              this text\n"
    "\n"
    "With --users, a login under a name already online replaces that connection (on\n"
    "any server of the cluster); with --open it is refused while the name is in use. A\n"
    "client that leaves its messages unread is disconnected: more than 1 MiB waiting and\n"
    "none taken for 3 s, more than 1 MiB waiting for 30 s, or 64 MiB at once.\n"
    "\n"
    "Prints one line \"ravuz-server: ready, ...\" on standard error once it listens, with the\n"
    "ports in use and, at its end, \"tls sha256 AB:CD:...\" (the certificate's fingerprint,\n"
    "for clients to pin) or \"plaintext\". With --redis the line before it reads\n"
    "\"ravuz-server: cluster id ID, link HOST:PORT, redis HOST:PORT\". Stops cleanly on\n"
    "SIGINT or SIGTERM (a cluster member first takes its logins out of Redis).\n";

// Prints the reason and then the whole usage text, and returns 2 so that callers can write "return
// usage_error(...)". Status 2 marks a bad command line; a file or key that cannot be used gives 1.
int usage_error(const std::string& msg)
{
    std::fprintf(stderr, "ravuz-server: %s\n%s", msg.c_str(), usage_text);
    return 2;
}

// Takes 0 to 65535 in decimal digits only. The length check comes first, so std::stoul sees at
// most five digits and cannot throw. The number is written back without leading zeros ("00080"
// becomes "80", "000" becomes "0"), and callers rely on that when they compare ports as strings.
bool parse_port(const std::string& text, std::string& out)
{
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    if (std::stoul(text) > 65535)
        return false;
    out = std::to_string(std::stoul(text));
    return true;
}

// Seven digits at most, so the largest value is 9999999 and std::stoi cannot overflow an int. 0 is
// accepted and means no limit. A refused text, which includes the empty one and anything with a
// sign, leaves out unchanged.
bool parse_count(const std::string& text, int& out)
{
    if (text.empty() || text.size() > 7 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::stoi(text);
    return true;
}

// HOST:PORT, with [v6]:PORT for IPv6 addresses.
bool parse_host_port(const std::string& text, std::string& host, std::string& port)
{
    // The last colon splits the text, since an IPv6 host has colons of its own: "[::1]:7000" gives
    // host "::1" and port "7000". An empty host is refused, both as ":7000" and as "[]:7000". The
    // host may already be written when the port turns out bad, so the outputs count only after
    // true.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return !host.empty() && parse_port(text.substr(colon + 1), port);
}

// Seconds from a hidden environment setting (tests shorten the waits).
int env_seconds(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0')
        return fallback;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    // The whole text must be a number from 1 to 86399. "30s" stops at the "s", and "0", negative
    // or huge values fall outside the range; all of these give the fallback instead of an error.
    return (*end == '\0' && n > 0 && n < 86400) ? static_cast<int>(n) : fallback;
}

// One connection per client: let the server take as many as the hard limit allows.
void raise_fd_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        // Only the soft limit moves, up to the hard one, which needs no privilege. If the call
        // fails the server simply runs with the limit it had.
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// Prints one users-file line on standard output and sends every error to standard error, so the
// output can be appended to the file directly. Returns the process exit code.
int hash_password(const std::string& name)
{
    // A users-file line is the name, a blank and the secret, so a blank or line break inside the
    // name would make the line read differently.
    if (name.empty() || name.find_first_of(" \t\r\n") != std::string::npos)
        return usage_error("--hash-password needs a NAME without blanks");
    std::string psw;
    // Only the first line counts. A failed read ends up as an empty password, which is refused
    // below together with an empty line.
    if (!std::getline(std::cin, psw))
        psw.clear();
    // Input with CRLF line ends leaves a carriage return that getline keeps; hashed along, it
    // would make the password differ from the one typed at login.
    if (!psw.empty() && psw.back() == '\r')
        psw.pop_back();
    if (psw.empty()) {
        std::fprintf(stderr, "ravuz-server: no password on standard input\n");
        return 1;
    }
    std::string h = srv::users_hash(psw);
    if (h.empty()) {
        std::fprintf(stderr, "ravuz-server: cannot hash the password\n");
        return 1;
    }
    std::printf("%s %s\n", name.c_str(), h.c_str());
    return 0;
}

// The cluster flags; 0, or the exit code.
int cluster_setup(const std::map<std::string, std::string>& args, const srv::config& cfg,
                  srv::cluster_config& cl)
{
    // A flag that was not given reads as an empty string. That is unambiguous because main refuses
    // empty values for the flags it puts in this map.
    auto get = [&args](const char* k) {
        auto it = args.find(k);
        return it == args.end() ? std::string() : it->second;
    };
    std::string redis = get("--redis"), secret_file = get("--cluster-secret");
    if (redis.empty() || secret_file.empty())
        return usage_error("a cluster needs both --redis and --cluster-secret");
    // Port 0 means "any free port" when listening, but this address is dialled, so it is refused.
    // parse_port has already turned forms such as "000" into "0", so one comparison is enough.
    if (!parse_host_port(redis, cl.redis.host, cl.redis.port) || cl.redis.port == "0")
        return usage_error("bad --redis value: " + redis);
    std::string link = get("--cluster");
    if (link.empty()) {
        // Borrows the host of --tcp, so main must have parsed that flag before calling this
        // function.
        cl.listen_host = cfg.tcp_host;
        cl.listen_port = "0";
    } else if (!parse_host_port(link, cl.listen_host, cl.listen_port)) {
        return usage_error("bad --cluster value: " + link);
    }
    cl.advertise_host = get("--cluster-advertise");
    std::string shown = cl.advertise_host.empty() ? cl.listen_host : cl.advertise_host;
    if (shown == "0.0.0.0" || shown == "::")
        return usage_error("the other servers cannot dial " + shown +
                           ": give --cluster-advertise HOST");
    // Naming a CA file is enough to turn TLS to Redis on; --redis-tls need not be given as well.
    cl.redis.ca_file = get("--redis-ca");
    if (!cl.redis.ca_file.empty())
        cl.redis.tls = true;
    std::string err;
    if (!srv::cluster_secret_load(secret_file, cl.secret, err)) {
        std::fprintf(stderr, "ravuz-server: cluster secret: %s\n", err.c_str());
        return 1;
    }
    if (cl.secret.size() < 16) {
        std::fprintf(stderr, "ravuz-server: cluster secret: %s holds fewer than 16 bytes\n",
                     secret_file.c_str());
        return 1;
    }
    std::string pw_file = get("--redis-password-file");
    if (!pw_file.empty()) {
        if (!srv::cluster_secret_load(pw_file, cl.redis.password, err)) {
            std::fprintf(stderr, "ravuz-server: redis password: %s\n", err.c_str());
            return 1;
        }
        // The loader can return several lines; only the first is the password, and a line break
        // left at its end would be sent as part of it.
        size_t nl = cl.redis.password.find('\n');
        if (nl != std::string::npos)
            cl.redis.password.resize(nl);
    }
    // The current value is passed as the fallback, so an unset or unusable variable keeps the
    // default of cluster_config.
    cl.presence_ttl_sec = env_seconds("RAVUZ_SERVER_PRESENCE_TTL", cl.presence_ttl_sec);
    cl.server_ttl_sec = env_seconds("RAVUZ_SERVER_SERVER_TTL", cl.server_ttl_sec);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // No core file and no other process of this user reading our memory:
    // it holds users' password hashes, the TLS key and the cluster secret.
    prctl(PR_SET_DUMPABLE, 0);
    srv::config cfg;
    std::string tcp, udp, users_file;
    bool have_udp_host = false;
    bool open_server = false;
    bool plaintext = false;
    srv::tls_options tls_opt;
    srv::cluster_config cl;
    std::map<std::string, std::string> cluster_args;
    // The loop mostly collects values; checks that involve several flags wait until it ends, so
    // flags may come in any order. A flag given twice keeps its last value.
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(usage_text, stdout);
            return 0;
        }
        if (a == "--open" || a == "--plaintext") {
            (a == "--open" ? open_server : plaintext) = true;
            continue;
        }
        if (a == "--redis-tls") {
            cl.redis.tls = true;
            continue;
        }
        // Cluster values are only stored here. cluster_setup interprets them later, because the
        // link address may default to the --tcp host, which can come later on the command line.
        if (a == "--redis" || a == "--cluster-secret" || a == "--cluster" ||
            a == "--cluster-advertise" || a == "--redis-password-file" || a == "--redis-ca") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0')
                return usage_error(a + " needs a value");
            cluster_args[a] = argv[++i];
            continue;
        }
        if (a == "--tls-cert" || a == "--tls-key" || a == "--state-dir") {
            // An empty value is refused at once, since the checks after the loop take an empty
            // string in tls_opt to mean that the flag was not given.
            if (i + 1 >= argc || argv[i + 1][0] == '\0')
                return usage_error(a + " needs a value");
            std::string v = argv[++i];
            (a == "--tls-cert"  ? tls_opt.cert_file
             : a == "--tls-key" ? tls_opt.key_file
                                : tls_opt.state_dir) = v;
            continue;
        }
        // Ties each numeric flag to the config field it sets. A new limit needs a row here and a
        // line in usage_text; the parsing below then works unchanged.
        const struct {
            const char* flag;
            int* value;
        } counts[] = {{"--max-conns", &cfg.max_conns},
                      {"--max-per-addr", &cfg.max_per_addr},
                      {"--max-unauth", &cfg.max_unauth},
                      {"--login-rate", &cfg.login_rate},
                      {"--udp-rate", &cfg.udp_rate}};
        int* count = nullptr;
        for (const auto& c : counts)
            if (a == c.flag)
                count = c.value;
        // Tested before the check for a value, so a mistyped last argument is reported as unknown
        // and not as lacking a value.
        if (count == nullptr && a != "--tcp" && a != "--udp" && a != "--udp-host" &&
            a != "--users" && a != "--hash-password")
            return usage_error("unknown argument: " + a);
        // Empty values pass this point and are caught later: parse_count refuses them, an empty
        // --tcp, --udp or --users counts as not given, and --udp-host has a flag of its own.
        if (i + 1 >= argc)
            return usage_error(a + " needs a value");
        std::string v = argv[++i];
        // Ends the program from inside the loop, so neither --tcp nor any other required flag is
        // needed, and arguments after NAME are not looked at.
        if (a == "--hash-password")
            return hash_password(v);
        if (count != nullptr) {
            if (!parse_count(v, *count))
                return usage_error("bad " + a + " value: " + v);
        } else if (a == "--tcp")
            tcp = v;
        else if (a == "--udp")
            udp = v;
        else if (a == "--users")
            users_file = v;
        else {
            cfg.udp_host = v;
            // Remembers that the flag was there, to tell an empty --udp-host, which is an error,
            // from an absent one, which takes the --tcp host.
            have_udp_host = true;
        }
    }
    if (tcp.empty() || udp.empty())
        return usage_error("--tcp and --udp are required");
    if (!parse_host_port(tcp, cfg.tcp_host, cfg.tcp_port))
        return usage_error("bad --tcp value: " + tcp);
    // Splits at the first comma. "7001,7002" gives both ports; in "7001,7002,7003" the second part
    // is "7002,7003", which parse_port refuses because of its comma.
    size_t comma = udp.find(',');
    if (comma == std::string::npos || !parse_port(udp.substr(0, comma), cfg.udp_port[0]) ||
        !parse_port(udp.substr(comma + 1), cfg.udp_port[1]))
        return usage_error("bad --udp value: " + udp);
    // "0,0" is allowed, as it asks for two free ports. Comparing strings is enough because
    // parse_port has normalised them: "07001,7001" is caught as equal.
    if (cfg.udp_port[0] != "0" && cfg.udp_port[0] == cfg.udp_port[1])
        return usage_error("--udp needs two different ports");
    if (!have_udp_host)
        cfg.udp_host = cfg.tcp_host;
    else if (cfg.udp_host.empty())
        return usage_error("--udp-host needs a host");
    // Exactly one of the two must be given. With neither, both sides are true, and with both, both
    // sides are false, so the test holds and the message is picked by open_server. With just one
    // of them the sides differ and the start goes on.
    if (users_file.empty() == !open_server)
        return usage_error(open_server ? "--users and --open exclude each other"
                                       : "choose who may log in: --users FILE or --open");
    if (!users_file.empty()) {
        std::string err;
        if (!srv::users_load(users_file, cfg.accounts, err)) {
            std::fprintf(stderr, "ravuz-server: %s\n", err.c_str());
            return 1;
        }
        // Set only after the file has loaded, so a file that cannot be used ends the program
        // instead of leaving the server open to anyone.
        cfg.use_users = true;
        if (cfg.accounts.clear_count > 0)
            std::fprintf(stderr,
                         "ravuz-server: warning: %d entries of %s hold a password in clear; "
                         "replace them with --hash-password lines\n",
                         cfg.accounts.clear_count, users_file.c_str());
    }
    // True when just one of the two is missing. The checks below can therefore look at cert_file
    // alone and still cover the key.
    if (tls_opt.cert_file.empty() != tls_opt.key_file.empty())
        return usage_error("--tls-cert and --tls-key go together");
    if (!tls_opt.cert_file.empty() && !tls_opt.state_dir.empty())
        return usage_error("--state-dir is for the generated certificate; not with --tls-cert");
    if (plaintext && (!tls_opt.cert_file.empty() || !tls_opt.state_dir.empty()))
        return usage_error("--plaintext excludes --tls-cert, --tls-key and --state-dir");
    if (open_server)
        std::fprintf(stderr, "ravuz-server: open server: names are not authenticated, "
                             "anyone may log in under any name not in use\n");
    srv::tls_identity tls;
    if (!plaintext) {
        std::string err;
        if (!srv::tls_identity_open(tls_opt, tls, err)) {
            std::fprintf(stderr, "ravuz-server: %s\n", err.c_str());
            srv::tls_identity_close(tls);
            return 1;
        }
        if (tls.generated)
            std::fprintf(stderr,
                         "ravuz-server: made a new TLS key %s and self-signed certificate %s\n",
                         tls.key_file.c_str(), tls.cert_file.c_str());
        // cfg holds only pointers to tls and cl. Both are locals of main, so they stay valid for
        // as long as server_run is running.
        cfg.tls = &tls;
    } else {
        std::fprintf(stderr, "ravuz-server: plaintext: logins and relayed data cross the network "
                             "unencrypted (compatibility mode for older hosts)\n");
    }
    // --redis-tls is stored in cl and not in the map, so it is tested separately. Given alone it
    // still reaches cluster_setup, which then asks for --redis and --cluster-secret instead of
    // silently ignoring the flag.
    if (!cluster_args.empty() || cl.redis.tls) {
        int r = cluster_setup(cluster_args, cfg, cl);
        if (r != 0)
            return r;
        cfg.cluster = &cl;
    }
    cfg.login_wait_sec = env_seconds("RAVUZ_SERVER_LOGIN_WAIT", cfg.login_wait_sec);
    cfg.idle_sec = env_seconds("RAVUZ_SERVER_IDLE", cfg.idle_sec);

    common_log_init();
    // A line at a time: a killed server leaves its whole log behind.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Has to come before server_run, which stays in its loop until a signal ends it; the sockets
    // it opens count against this limit.
    raise_fd_limit();
    int rc = srv::server_run(cfg);
    // Closed only once server_run has returned, as the server uses the identity through cfg.tls
    // until then. In plaintext mode this gets the default-constructed object.
    srv::tls_identity_close(tls);
    return rc;
}
