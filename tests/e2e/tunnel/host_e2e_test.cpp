/*
 * The tunlink host program: its command line, two hosts mapping a port
 * through ravuz-server on loopback across a restart of the server, and a
 * hostile logged-in client (the library's own rendezvous client) against a
 * serving host.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_proc.h"
#include "ravuz_client.h"
#include "tcp_util.h"
#include "tunlink/protomsg.h"

using tcp_util::wait_until;

namespace {

// A fixed, distinctive text, so that the tests can search a host's output for it and show that it
// was not printed.
const char* const kPassword = "pw-do-not-print-4711";

// Each case runs the program to its end and checks exit code and message. The codes separate a
// wrong command line (2) from a file the program will not use or overwrite (1) and from success
// (0).
TEST(HostCommandLine, UsageErrorsHelpAndAuthLine)
{
    const std::string bin = TUNLINK_HOST_BIN;
    const std::string ok_env = std::string("TUNLINK_PASSWORD=") + kPassword;
    KeyDir keys;
    const std::string pub = keys.gen("a");
    // Later cases name this key's file, so the test stops here if no key was made.
    ASSERT_EQ(pub.size(), 44u) << pub;
    const std::string loose = keys.dir + "/loose.key";
    // A copy of a good key, so its mode is the one thing wrong with it. It serves again as a peers
    // file, where a lone key is a line without a name.
    ASSERT_EQ(system(("cp " + keys.path("a") + " " + loose + " && chmod 640 " + loose).c_str()), 0);
    // Complete in itself, as is `keyed` below, so an error reported for a case comes from the
    // option added to it.
    const std::vector<std::string> plain = {"--server", "h:1", "--udp-server",        "h:1,2",
                                            "--name",   "a",   "--insecure-plaintext"};
    const std::vector<std::string> keyed = {"--server", "h:1", "--udp-server", "h:1,2",
                                            "--name",   "a",   "--key",        keys.path("a")};
    // Takes its lists by value, so the shared base lists stay as they are from case to case.
    auto with = [](std::vector<std::string> v, std::vector<std::string> more) {
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int code;
        // A part of the output. The empty text of the auth line case matches anything; its output
        // is checked after the loop.
        const char* expect;
    } cases[] = {
        {"no arguments", {}, {ok_env}, 2, "Usage:"},
        {"unknown option", {"--frobnicate"}, {ok_env}, 2, "Usage:"},
        {"bad server",
         {"--server", "nohostport", "--udp-server", "h:1,2", "--name", "a"},
         {ok_env},
         2,
         "--server wants HOST:PORT"},
        {"bad map", with(plain, {"--map", "bob:99999:1"}), {ok_env}, 2, "--map wants"},
        {"bad udp",
         {"--server", "h:1", "--udp-server", "h:1", "--name", "a"},
         {ok_env},
         2,
         "--udp-server wants"},
        {"bad ttl", with(plain, {"--d2p-ttl", "300"}), {ok_env}, 2, "--d2p-ttl"},
        {"no password", plain, {}, 2, "TUNLINK_PASSWORD"},
        {"password on the command line is not an option",
         with(plain, {"--password", "x"}),
         {ok_env},
         2,
         "Usage:"},
        {"stray argument", with(plain, {"extra"}), {ok_env}, 2, "unexpected argument"},
        {"no key and no plaintext",
         {"--server", "h:1", "--udp-server", "h:1,2", "--name", "a"},
         {ok_env},
         2,
         "no host key"},
        {"plaintext with a key",
         with(plain, {"--key", keys.path("a")}),
         {ok_env},
         2,
         "--insecure-plaintext goes without"},
        {"bad peer key", with(keyed, {"--peer", "bob=notakey"}), {ok_env}, 2, "--peer wants"},
        {"map of an unpinned peer",
         with(keyed, {"--map", "bob:1:2"}),
         {ok_env},
         2,
         "no key pinned for peer \"bob\""},
        {"missing key file",
         {"--server", "h:1", "--udp-server", "h:1,2", "--name", "a", "--key",
          keys.dir + "/none.key"},
         {ok_env},
         1,
         "cannot open the key file"},
        {"key file others may read",
         {"--server", "h:1", "--udp-server", "h:1,2", "--name", "a", "--key", loose},
         {ok_env},
         1,
         "chmod 600"},
        {"peers file with a bad line",
         with(keyed, {"--peers", loose}),
         {ok_env},
         1,
         "want \"NAME PUBLIC_KEY\""},
        {"new key over an existing file", {"--gen-key", keys.path("a")}, {}, 1, "not overwritten"},
        {"clear and a CA at once",
         with(plain, {"--plaintext-server", "--server-ca", "/etc/ssl/certs/ca-certificates.crt"}),
         {ok_env},
         2,
         "--plaintext-server excludes"},
        {"fingerprint that is not one",
         with(plain, {"--server-fingerprint", "AB:CD"}),
         {ok_env},
         2,
         "--server-fingerprint wants 64 hex digits"},
        {"bad serve", with(plain, {"--serve", "bob:x"}), {ok_env}, 2, "--serve wants [PEER:]PORT"},
        {"serve without peer name",
         with(plain, {"--serve", ":80"}),
         {ok_env},
         2,
         "--serve wants [PEER:]PORT"},
        {"bad max sessions",
         with(plain, {"--max-sessions", "0"}),
         {ok_env},
         2,
         "--max-sessions wants"},
        {"bad server in a list",
         {"--server", "h:1,nohostport", "--udp-server", "h:1,2", "--name", "a"},
         {ok_env},
         2,
         "--server wants HOST:PORT"},
        {"two servers, one udp-server",
         {"--server", "h:1,g:1", "--udp-server", "h:1,2", "--name", "a", "--insecure-plaintext"},
         {ok_env},
         2,
         "one --udp-server per server"},
        {"fingerprints neither one nor one per server",
         {"--server", "h:1,g:1", "--udp-server", "h:1,2", "--udp-server", "g:1,2", "--name", "a",
          "--insecure-plaintext", "--server-fingerprint", "AB,CD,EF"},
         {ok_env},
         2,
         "one value, or one per server"},
        {"help", {"--help"}, {}, 0, "--password-file"},
        {"help says serving is opt-in", {"--help"}, {}, 0, "Without --serve, tunlink serves"},
        {"auth line", {"--auth-line", "bob"}, {}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv {bin};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string out;
        EXPECT_EQ(run_and_wait(argv, &out, c.env), c.code) << out;
        EXPECT_NE(out.find(c.expect), std::string::npos) << out;
        // Checked in each case, so the error paths too are shown not to print the password they
        // were given.
        EXPECT_EQ(out.find(kPassword), std::string::npos);
    }
    std::string line;
    // Run again by itself, because this output has to be one line that can be stored as it is,
    // without further messages.
    ASSERT_EQ(run_and_wait({bin, "--auth-line", "bob"}, &line), 0);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_GT(line.size(), 4u);
    struct stat st;
    ASSERT_EQ(stat(keys.path("a").c_str(), &st), 0);
    // Read from the file --gen-key made; the copy with mode 640 is a separate file.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new key is for its owner only";
}

// Bob serves the echo port and alice maps it to a local one. The order matters: the server runs
// before the hosts, and bob is ready before alice asks for the mapping. After the server's restart
// both hosts must log in again and the mapping must return without help.
TEST(HostPrograms, MapServeReloginAndStop)
{
    // An array, not a literal, because mkdtemp writes the name it chose over the X's.
    char authdir[] = "/tmp/tunlink-host-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(authdir), nullptr);
    const std::string pwfile = std::string(authdir) + "/pw";
    FILE* f = fopen(pwfile.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "%s\n", kPassword);
    fclose(f);

    int tcp = 0, u0 = 0, u1 = 0;
    // Kept apart from the server process, so that the second server finds the TLS key of the
    // first.
    const std::string state = std::string(authdir) + "/state";
    const std::string known = std::string(authdir) + "/known_hosts";
    // Held by pointer, so that a second server process can take its place below.
    auto srv = std::make_unique<Proc>();
    // The ports start at 0 and hold the server's real ones afterwards; the second call passes
    // those values in again.
    ASSERT_TRUE(start_server(*srv, state, &tcp, &u0, &u1));
    tcp_util::EchoServer svc;
    ASSERT_TRUE(svc.start());
    // Chosen here for alice to listen on, so nothing in the test may bind it before she does.
    const uint16_t local = tcp_util::free_port();
    const std::string server = "127.0.0.1:" + std::to_string(tcp);
    const std::string udp = "127.0.0.1:" + std::to_string(u0) + "," + std::to_string(u1);
    // Alice gets the password through the environment and bob from a file, so both ways are used
    // in one run.
    const std::string env = std::string("TUNLINK_PASSWORD=") + kPassword;

    KeyDir keys;
    const std::string alice_pub = keys.gen("alice"), bob_pub = keys.gen("bob");
    ASSERT_FALSE(alice_pub.empty());
    ASSERT_FALSE(bob_pub.empty());

    Proc bob, alice;
    // fopen leaves the mode to the umask, often 0644, and a host refuses a password file that
    // others can read.
    ASSERT_EQ(chmod(pwfile.c_str(), 0600), 0);
    ASSERT_TRUE(bob.start({TUNLINK_HOST_BIN, "--server", server, "--udp-server", udp, "--name",
                           "bob", "--password-file", pwfile, "--known-hosts", known, "--key",
                           keys.path("bob"), "--peer", "alice=" + alice_pub, "--serve",
                           "alice:" + std::to_string(svc.port)}));
    // Alice's request would find no peer if bob had not logged in yet.
    ASSERT_TRUE(bob.wait_for("tunlink: ready", 20)) << bob.output();
    ASSERT_TRUE(alice.start({TUNLINK_HOST_BIN, "--server", server, "--udp-server", udp, "--name",
                             "alice", "--known-hosts", known, "--key", keys.path("alice"), "--peer",
                             "bob=" + bob_pub, "--map",
                             "bob:" + std::to_string(svc.port) + ":" + std::to_string(local)},
                            {env}));
    ASSERT_TRUE(alice.wait_for("tunlink: mapping of bob started", 20)) << alice.output();
    // The key printed must be the one --gen-key gave for bob, which ties the login to the pinned
    // key and not just to the name.
    EXPECT_TRUE(alice.has("tunlink: peer bob authenticated with key " + bob_pub)) << alice.output();
    // 4 MiB through both hosts and back; an empty string means that no error was found.
    EXPECT_EQ(tcp_util::echo_roundtrip(local, 4u << 20, 21), "");
    /* The responder says so once the initiator has used the new keys. */
    EXPECT_TRUE(bob.wait_for("tunlink: peer alice authenticated with key " + alice_pub, 20))
        << bob.output();
    // The echo client has closed its connection by now, and the event line with the totals follows
    // a little later.
    EXPECT_TRUE(alice.wait_for("closed: sent", 20)) << alice.output();
    EXPECT_TRUE(alice.has("tunlink: connection fd="));

    /* The server goes away and comes back at the same address. */
    srv->signal(SIGTERM);
    // The first server must be gone before another can listen on the same ports.
    srv->wait_exit(10);
    EXPECT_TRUE(alice.wait_for("server lost", 20)) << alice.output();
    srv = std::make_unique<Proc>();
    /* the same key again, so the hosts' first-use fingerprint still holds */
    ASSERT_TRUE(start_server(*srv, state, &tcp, &u0, &u1));
    // The 2 asks for a second occurrence: the line of the first login is still in the output and
    // would match at once.
    EXPECT_TRUE(alice.wait_for("tunlink: ready", 60, 2)) << alice.output();
    EXPECT_TRUE(bob.wait_for("tunlink: ready", 60, 2)) << bob.output();
    EXPECT_TRUE(alice.wait_for("tunlink: mapping of bob started", 60, 2)) << alice.output();
    // Uses the same local port as before the restart, so a mapping that was announced but does not
    // carry would be found out.
    EXPECT_EQ(tcp_util::echo_roundtrip(local, 1u << 20, 22), "");

    // One host gets SIGINT and the other SIGTERM; both signals have to lead to an orderly end with
    // code 0.
    alice.signal(SIGINT);
    bob.signal(SIGTERM);
    EXPECT_EQ(alice.wait_exit(20), 0);
    EXPECT_EQ(bob.wait_exit(20), 0);
    std::string secrets[2];
    for (int i = 0; i < 2; i++) {
        std::ifstream f(keys.path(i == 0 ? "alice" : "bob"));
        std::getline(f, secrets[i]);
        // Guards the search below: an empty string is found in any text, so a key that was not
        // read would look like one that was printed.
        ASSERT_EQ(secrets[i].size(), 44u);
    }
    // Both hosts have ended, so the search covers what they print while stopping as well.
    for (Proc* p : {&alice, &bob}) {
        EXPECT_NE(p->output().find("tunlink: bye"), std::string::npos);
        EXPECT_EQ(p->output().find(kPassword), std::string::npos) << "password printed";
        for (const auto& sk : secrets)
            EXPECT_EQ(p->output().find(sk), std::string::npos) << "private key printed";
    }
    unlink(pwfile.c_str());
    // The files go one by one because rmdir removes only an empty directory.
    for (const std::string& f : {known, state + "/tls-key.pem", state + "/tls-cert.pem"})
        unlink(f.c_str());
    rmdir(state.c_str());
    rmdir(authdir);
}

/* A password file that group or others can read is refused before anything starts. */
TEST(HostCommandLine, PasswordFileMustBePrivate)
{
    char dir[] = "/tmp/tunlink-pwmode-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string pw = std::string(dir) + "/pw";
    FILE* f = fopen(pw.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "%s\n", kPassword);
    fclose(f);
    // The owner's bits may be 6 or 4. One read bit for group or others is enough for refusal, as
    // 0640 and 0604 show.
    struct Case {
        mode_t mode;
        bool accepted;
    } cases[] = {{0600, true},  {0400, true},  {0640, false},
                 {0604, false}, {0660, false}, {0644, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << std::oct << c.mode);
        // The same file is used throughout, so the mode is the one difference between the cases.
        ASSERT_EQ(chmod(pw.c_str(), c.mode), 0);
        Proc p;
        /* Port 1 on loopback refuses: an accepted file gets as far as the login. */
        ASSERT_TRUE(p.start({TUNLINK_HOST_BIN, "--server", "127.0.0.1:1", "--udp-server",
                             "127.0.0.1:1,2", "--name", "a", "--password-file", pw,
                             "--plaintext-server", "--insecure-plaintext"}));
        if (c.accepted) {
            // The retry message shows that the password file was read and a login tried. The host
            // is then waiting for its next try, and SIGTERM must end it from there with code 0.
            EXPECT_TRUE(p.wait_for("failed, next try", 20)) << p.output();
            p.signal(SIGTERM);
            EXPECT_EQ(p.wait_exit(20), 0);
        } else {
            // No signal is sent here: the host has to end by itself.
            EXPECT_EQ(p.wait_exit(20), 1);
            EXPECT_NE(p.output().find("chmod 600"), std::string::npos) << p.output();
        }
        EXPECT_EQ(p.output().find(kPassword), std::string::npos);
    }
    unlink(pw.c_str());
    rmdir(dir);
}

/* A local service that greets every client with a secret line and keeps it. */
struct BannerServer {
    int lfd = -1;
    uint16_t port = 0;
    // Atomic, because the tests read it while the thread counts.
    std::atomic<int> accepted {0};
    std::atomic<bool> stop {false};
    // Kept open until the end, so that a served session stays in use. Filled by the thread and
    // read by the destructor after the join.
    std::vector<int> conns;
    std::thread t;

    bool start()
    {
        // Listening starts before the thread does, so a connection made right after start() waits
        // in the queue and is not refused.
        lfd = tcp_util::listen_any(&port);
        if (lfd < 0)
            return false;
        t = std::thread([this] {
            while (!stop) {
                pollfd p {lfd, POLLIN, 0};
                // The limit of 100 ms bounds how long the destructor waits for the loop to see
                // stop.
                if (poll(&p, 1, 100) <= 0)
                    continue;
                int fd = accept(lfd, nullptr, nullptr);
                if (fd < 0)
                    continue;
                // Counted before the banner is written, so a test that has seen the banner also
                // sees the count.
                accepted++;
                (void)!write(fd, "BANNER-SECRET-4711\n", 19);
                conns.push_back(fd);
            }
        });
        return true;
    }
    ~BannerServer()
    {
        stop = true;
        // The thread is not joinable if start() failed or was never called, and joining it then
        // would throw.
        if (t.joinable())
            t.join();
        for (int fd : conns)
            close(fd);
        if (lfd >= 0)
            close(lfd);
    }
};

/* A logged-in client that maps nothing and speaks the mapping messages itself. */
struct Mallory {
    ravuz_client_t* c = nullptr;
    // Set by reach() and used by send_connect(), so reach() has to succeed first.
    uint32_t victim = 0;
    // Guards got, which the message callback fills while the test's checks walk it.
    std::mutex mu;
    std::vector<std::vector<uint8_t>> got;

    // Serves reliable and unreliable messages alike. The library hands back the pointer set in
    // login(), and the bytes are copied because d belongs to the caller.
    static int on_msg(void* u, const char*, const uint8_t* d, uint16_t len)
    {
        Mallory* m = (Mallory*)u;
        std::lock_guard<std::mutex> lk(m->mu);
        m->got.emplace_back(d, d + len);
        return 0;
    }
    static int on_peer(void*, const char*) { return 0; }
    static int on_exit(void*) { return 0; }

    // Stops at the first step that fails; the destructor then still frees the client. The
    // callbacks are in place before the login, so a message that comes right after it is not lost.
    bool login(int tcp, int u0, int u1, const char* name, const std::string& fingerprint)
    {
        c = ravuz_client_create();
        if (ravuz_client_set_server_fingerprint(c, fingerprint.c_str()) != 0)
            return false;
        ravuz_client_set_usrdata(c, this);
        ravuz_client_set_reliablemsg_cb(c, on_msg);
        ravuz_client_set_unreliablemsg_cb(c, on_msg);
        ravuz_client_set_peeronline_cb(c, on_peer);
        ravuz_client_set_peeroffline_cb(c, on_peer);
        ravuz_client_set_exit_cb(c, on_exit);
        if (ravuz_client_set_udp_server(c, "127.0.0.1", std::to_string(u0).c_str(),
                                        std::to_string(u1).c_str()) != 0)
            return false;
        return ravuz_client_login(c, "127.0.0.1", std::to_string(tcp).c_str(), name, "x", 20) == 0;
    }
    bool reach(const char* name) { return ravuz_client_connect(c, name, 10, &victim) == 0; }
    bool send_connect(const char* name, uint32_t fd, uint32_t sn, uint32_t port)
    {
        size_t len = 0;
        uint8_t* m = connectmsg_create(&len, fd, sn, port);
        // A partial send counts as a failure, because the other side could not parse a piece of a
        // message.
        bool ok = ravuz_client_send(c, name, victim, m, (int)len) == (int)len;
        // The message is this caller's to free, whether or not it was sent.
        free(m);
        return ok;
    }
    /* Messages of `type` that came for session sn, or for any session when sn is 0. */
    size_t count(int type, uint32_t sn = 0)
    {
        std::lock_guard<std::mutex> lk(mu);
        size_t n = 0;
        for (const auto& b : got) {
            // Unpacked on each call; bytes that are not a valid message give a null pointer and
            // are passed over.
            Tunlink__Msg* h = tunlink__msg__unpack(nullptr, b.size(), b.data());
            if (h != nullptr) {
                // The comparison adds 1 or 0. Session 0 stands for any session, so it cannot be
                // asked for by itself.
                n += (int)h->type == type && (sn == 0 || h->session == sn);
                tunlink__msg__free_unpacked(h, nullptr);
            }
        }
        return n;
    }
    /* Payload bytes of DATA for session sn. */
    std::string data_of(uint32_t sn)
    {
        std::lock_guard<std::mutex> lk(mu);
        std::string out;
        for (const auto& b : got) {
            Tunlink__Msg* h = tunlink__msg__unpack(nullptr, b.size(), b.data());
            if (h != nullptr && h->type == TUNLINK__MSG__TYPE_E__DATA && h->session == sn) {
                // The first unpacking reads type and session; the payload needs a second one as
                // the DATA type. The parts are joined in the order in which the messages came.
                Tunlink__Data* d = tunlink__data__unpack(nullptr, b.size(), b.data());
                if (d != nullptr) {
                    out.append((const char*)d->data.data, d->data.len);
                    tunlink__data__free_unpacked(d, nullptr);
                }
            }
            // Outside the test for DATA, so that messages of other types and sessions are freed
            // too.
            if (h != nullptr)
                tunlink__msg__free_unpacked(h, nullptr);
        }
        return out;
    }
    ~Mallory()
    {
        if (c != nullptr)
            ravuz_client_free(c);
    }
};

// Takes the number from the Threads line of the process's status in /proc; -1 means that the
// process is gone or the line was not found.
int thread_count(pid_t pid)
{
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (f == nullptr)
        return -1;
    char line[256];
    int n = -1;
    while (fgets(line, sizeof(line), f) != nullptr)
        if (sscanf(line, "Threads: %d", &n) == 1)
            break;
    fclose(f);
    return n;
}

/*
 * Many connections at once through the two host programs: each echoes its
 * own bytes, the hosts' thread counts do not grow with the connections, and
 * both hosts end on SIGTERM while bulk transfers are still running.
 */
TEST(HostPrograms, ManyConnectionsFewThreadsAndEndUnderLoad)
{
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    // Raised as far as an unprivileged process may. The hosts started below inherit the limit, and
    // they need descriptors for each connection as well.
    rl.rlim_cur = rl.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    /* Held open: each needs a socket here and one at the echo service. */
    const int n = (int)std::min<rlim_t>(1500, (rl.rlim_cur - 200) / 2);
    ASSERT_GE(n, 400) << "too few descriptors for the test";

    char dir[] = "/tmp/tunlink-host-many-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    int tcp = 0, u0 = 0, u1 = 0;
    Proc srv;
    ASSERT_TRUE(start_server(srv, std::string(dir) + "/state", &tcp, &u0, &u1));
    tcp_util::EchoServer svc;
    ASSERT_TRUE(svc.start());
    // Alice will listen here; the held connections and the bulk transfers all go through this
    // port.
    const uint16_t local = tcp_util::free_port();
    const std::string server = "127.0.0.1:" + std::to_string(tcp);
    const std::string udp = "127.0.0.1:" + std::to_string(u0) + "," + std::to_string(u1);
    const std::string known = std::string(dir) + "/known_hosts";
    const std::string env = std::string("TUNLINK_PASSWORD=") + kPassword;
    KeyDir keys;
    const std::string alice_pub = keys.gen("alice"), bob_pub = keys.gen("bob");
    Proc bob, alice;
    // The session limit is n + 100, so the four bulk transfers fit beside the n held connections
    // and none is refused.
    ASSERT_TRUE(bob.start({TUNLINK_HOST_BIN, "--server", server, "--udp-server", udp, "--name",
                           "bob", "--known-hosts", known, "--key", keys.path("bob"), "--peer",
                           "alice=" + alice_pub, "--serve", "alice:" + std::to_string(svc.port),
                           "--max-sessions", std::to_string(n + 100)},
                          {env}));
    ASSERT_TRUE(bob.wait_for("tunlink: ready", 20)) << bob.output();
    ASSERT_TRUE(alice.start({TUNLINK_HOST_BIN, "--server", server, "--udp-server", udp, "--name",
                             "alice", "--known-hosts", known, "--key", keys.path("alice"), "--peer",
                             "bob=" + bob_pub, "--map",
                             "bob:" + std::to_string(svc.port) + ":" + std::to_string(local)},
                            {env}));
    ASSERT_TRUE(alice.wait_for("tunlink: mapping of bob started", 20)) << alice.output();
    // Taken once the mapping has started, so threads that the hosts need anyway are not counted as
    // growth.
    const int threads_before = thread_count(alice.pid()) + thread_count(bob.pid());

    std::vector<int> fds;
    for (int i = 0; i < n; i++) {
        int fd = tcp_util::connect_port(local);
        // A failed connect stops the test: fewer open connections would make the thread check
        // weaker.
        ASSERT_GE(fd, 0) << "connection " << i;
        fds.push_back(fd);
    }
    /* Every connection echoes its own bytes while all are open. */
    for (int i = 0; i < n; i++)
        ASSERT_EQ(tcp_util::echo_on_fd(fds[i], 64, (uint64_t)i, 60000), "") << "connection " << i;
    // Counted while the connections are open and each has carried data, so threads started on
    // first use are included. Each echo used its index as seed, so bytes that crossed between
    // connections would not match.
    const int threads_with = thread_count(alice.pid()) + thread_count(bob.pid());
    // A margin of 8 against at least 400 connections: even one thread for every 40 of them would
    // be too many.
    EXPECT_LE(threads_with, threads_before + 8)
        << n << " connections took threads: " << threads_before << " -> " << threads_with;

    /* Under load: a few bulk echoes still running when the hosts are told to end. */
    std::vector<std::thread> bulk;
    std::atomic<int> started {0};
    for (int i = 0; i < 4; i++)
        bulk.emplace_back([&, i] {
            // Counts before connecting, so started == 4 says that the threads run, not that their
            // connections exist.
            started++;
            // The result is ignored, because the hosts are stopped in the middle of the transfer
            // and an error is expected.
            tcp_util::echo_roundtrip(local, 64u << 20, 100 + i, 30000);
        });
    ASSERT_TRUE(wait_until([&] { return started == 4; }, 10));
    // The n held connections and the four bulk ones have reached the service, so the signals
    // arrive when the bulk streams are already set up through both hosts.
    ASSERT_TRUE(wait_until([&] { return svc.accepted >= n + 4; }, 30));
    alice.signal(SIGTERM);
    bob.signal(SIGTERM);
    EXPECT_EQ(alice.wait_exit(20), 0) << "alice did not end on SIGTERM under load";
    EXPECT_EQ(bob.wait_exit(20), 0) << "bob did not end on SIGTERM under load";
    EXPECT_NE(alice.output().find("tunlink: bye"), std::string::npos);
    // Joined after the hosts have ended, which breaks the connections and so ends the transfers.
    for (auto& t : bulk)
        t.join();
    for (int fd : fds)
        close(fd);
    EXPECT_EQ(system((std::string("rm -rf ") + dir).c_str()), 0);
}

// Each test gets its own server, banner service and state directory. The hostile client and bob
// log in to the same server, both checking its fingerprint.
class Hostile : public ::testing::Test {
protected:
    Proc srv;
    int tcp = 0, u0 = 0, u1 = 0;
    std::string fingerprint;
    BannerServer banner;
    // Large enough for the template, and writable because mkdtemp fills in the name.
    char state[64] = "/tmp/tunlink-hostile-XXXXXX";

    void SetUp() override
    {
        // A setting of the library for this whole process, not of one client, so TearDown takes it
        // back for the tests that follow.
        ravuz_client_set_passwd_file("/nonexistent/host-e2e.passwd");
        ASSERT_NE(mkdtemp(state), nullptr);
        // Also fills in the ports and the fingerprint that start_bob() and the tests' logins need,
        // so it has to come first.
        ASSERT_TRUE(start_server(srv, state, &tcp, &u0, &u1, &fingerprint));
        ASSERT_FALSE(fingerprint.empty());
        ASSERT_TRUE(banner.start());
    }
    void TearDown() override
    {
        ravuz_client_set_passwd_file(NULL);
        std::string rm = std::string("rm -rf ") + state;
        EXPECT_EQ(system(rm.c_str()), 0);
    }

    // Bob runs without keys, so the hostile client's plain messages get as far as the --serve
    // rules. A keyed bob would refuse them as unsealed and the tests would show nothing about
    // serving.
    bool start_bob(Proc& bob, const std::vector<std::string>& extra)
    {
        std::vector<std::string> argv {TUNLINK_HOST_BIN,
                                       "--server",
                                       "127.0.0.1:" + std::to_string(tcp),
                                       "--udp-server",
                                       "127.0.0.1:" + std::to_string(u0) + "," + std::to_string(u1),
                                       "--name",
                                       "bob",
                                       "--server-fingerprint",
                                       fingerprint,
                                       "--insecure-plaintext"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // False if bob did not start or was not ready within 20 s; the callers then print his
        // output.
        return bob.start(argv, {std::string("TUNLINK_PASSWORD=") + kPassword}) &&
               bob.wait_for("tunlink: ready", 20);
    }
};

/* Only what --serve offers, and only to whom it offers it, is reached. */
TEST_F(Hostile, UnofferedPortsAreRefused)
{
    const std::string p = std::to_string(banner.port);
    // The banner service is holding its own port, so this one is different.
    const std::string other = std::to_string(tcp_util::free_port());
    struct Case {
        const char* what;
        const char* name; /* the hostile client's login */
        // Options added to bob's command line; an empty list leaves him serving nothing.
        std::vector<std::string> serve;
        bool reached;
    } cases[] = {
        {"no --serve", "mallory", {}, false},
        {"offered to another peer only", "mallory", {"--serve", "alice:" + p}, false},
        {"another port offered", "mallory", {"--serve", other}, false},
        {"a name that forges a log line", "m\ntime:FORGED", {"--serve", "alice:" + p}, false},
        {"offered to any peer", "mallory", {"--serve", p}, true},
        {"offered to any peer, a forging name", "m\ntime:FORGED", {"--serve", p}, true},
    };
    // Each case takes the next number, starting at 0x51001, so that answers are counted for the
    // request of that case.
    uint32_t sn = 0x51000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Proc bob;
        ASSERT_TRUE(start_bob(bob, c.serve)) << bob.output();
        Mallory m;
        ASSERT_TRUE(m.login(tcp, u0, u1, c.name, fingerprint));
        ASSERT_TRUE(m.reach("bob"));
        // The banner service lives through the whole loop, so its count carries over from earlier
        // cases and only the change matters.
        const int before = banner.accepted;
        sn++;
        // Asks for the banner's port in each case, also where bob offers another one.
        ASSERT_TRUE(m.send_connect("bob", 7, sn, banner.port));
        if (c.reached) {
            EXPECT_TRUE(wait_until(
                [&] { return m.data_of(sn).find("BANNER-SECRET") != std::string::npos; }, 20))
                << bob.output();
        } else {
            // Waits for the refusal first. Without an answer in hand, the absence of data and
            // connections below could just mean that bob had not got to the request.
            EXPECT_TRUE(
                wait_until([&] { return m.count(TUNLINK__MSG__TYPE_E__DISCONNECT, sn) == 1; }, 20))
                << bob.output();
            EXPECT_EQ(m.data_of(sn), "");
            // Bob must refuse before he connects: even a connection closed again at once would
            // have reached the service.
            EXPECT_EQ(banner.accepted.load(), before) << "the service was reached";
            EXPECT_TRUE(bob.has("refused"));
        }
        // Bob is stopped before his output is searched for the name, so the lines of his ending
        // are included.
        bob.signal(SIGTERM);
        EXPECT_EQ(bob.wait_exit(20), 0);
        if (strchr(c.name, '\n') != nullptr) {
            /* refused: the library's line; served: also the host's line when it closes */
            EXPECT_EQ(bob.output().find("\ntime:FORGED"), std::string::npos)
                << "a peer's name forged a log line";
            // Proves that the name was logged, with its newline written as \x0A. Without this, the
            // check above would also pass if the name never appeared.
            EXPECT_TRUE(bob.has("m\\x0Atime:FORGED", c.reached ? 2 : 1)) << bob.output();
        }
    }
}

/* One peer's flood of requests gets at most --max-sessions connections. */
TEST_F(Hostile, RequestFloodIsBounded)
{
    // Far more requests than sessions: 16 are to be served and 400 - 16 = 384 refused.
    const int max = 16, n = 400;
    Proc bob;
    ASSERT_TRUE(start_bob(
        bob, {"--serve", std::to_string(banner.port), "--max-sessions", std::to_string(max)}))
        << bob.output();
    // Read before the requests, so that only threads added by the flood count against the bound.
    const int base = thread_count(bob.pid());
    ASSERT_GT(base, 0);
    Mallory m;
    ASSERT_TRUE(m.login(tcp, u0, u1, "mallory", fingerprint));
    ASSERT_TRUE(m.reach("bob"));
    for (int i = 1; i <= n; i++)
        ASSERT_TRUE(m.send_connect("bob", (uint32_t)i, 0x7000u + (uint32_t)i, banner.port));
    // Each request has a session number of its own, from 0x7001 to 0x7190, so the refusals are
    // counted over all sessions.
    EXPECT_TRUE(wait_until(
        [&] { return m.count(TUNLINK__MSG__TYPE_E__DISCONNECT) >= (size_t)(n - max); }, 30))
        << m.count(TUNLINK__MSG__TYPE_E__DISCONNECT) << " refusals";
    // The banner service keeps its connections open, so no session ends and frees its place for a
    // later request.
    EXPECT_TRUE(wait_until([&] { return banner.accepted == max; }, 30));
    int threads = thread_count(bob.pid());
    /* Each connection runs at most four threads (three data, one path test). */
    EXPECT_LE(threads, base + 4 * max + 4) << "base " << base;
    // The waits above end as soon as enough has come; these two checks catch one connection or one
    // refusal too many.
    EXPECT_EQ(banner.accepted.load(), max);
    EXPECT_EQ(m.count(TUNLINK__MSG__TYPE_E__DISCONNECT), (size_t)(n - max));
    bob.signal(SIGTERM);
    EXPECT_EQ(bob.wait_exit(20), 0);
}

/* Hosts started with --insecure-plaintext speak the older protocol: among
 * themselves they work; with a keyed host nothing is carried and both say why. */
TEST(HostPrograms, PlaintextInteroperatesAndNeverMixesWithKeys)
{
    int tcp = 0, u0 = 0, u1 = 0;
    Proc srv;
    KeyDir keys;
    std::string fingerprint;
    ASSERT_TRUE(start_server(srv, keys.dir + "/server", &tcp, &u0, &u1, &fingerprint));
    tcp_util::EchoServer svc;
    ASSERT_TRUE(svc.start());
    const std::string alice_pub = keys.gen("alice"), bob_pub = keys.gen("bob");
    const std::string env = std::string("TUNLINK_PASSWORD=") + kPassword;
    const std::string server = "127.0.0.1:" + std::to_string(tcp);
    const std::string udp = "127.0.0.1:" + std::to_string(u0) + "," + std::to_string(u1);
    struct Case {
        const char* what;
        bool alice_keyed, bob_keyed;
        // A text wanted in alice's output when she is the one to notice the mismatch. The mapping
        // works when bob_says is empty too.
        const char* alice_says; /* "" when the mapping works */
        const char* bob_says;
    } cases[] = {
        {"both plaintext", false, false, "", ""},
        {"keyed host maps a plaintext one", true, false, ": handshake timed out", ""},
        {"plaintext host maps a keyed one", false, true, "",
         ": bad message dropped: unsealed message refused"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        /* Fresh names each round, so that no earlier login is in the way. */
        const std::string an = "alice" + std::to_string(round), bn = "bob" + std::to_string(round);
        round++;
        // Both hosts get --serve for each other, so a refusal comes from the mismatch of protocols
        // and not from a port that was not offered.
        auto args = [&](const std::string& name, bool keyed, const std::string& key,
                        const std::string& peer, const std::string& peer_pub) {
            std::vector<std::string> a {TUNLINK_HOST_BIN,
                                        "--server",
                                        server,
                                        "--udp-server",
                                        udp,
                                        "--name",
                                        name,
                                        "--server-fingerprint",
                                        fingerprint,
                                        "--serve",
                                        peer + ":" + std::to_string(svc.port)};
            if (keyed) {
                // The key file is named by `key`, not by the host's name: alice1 uses the key of
                // alice. The peer is pinned under its name of this round.
                a.insert(a.end(), {"--key", keys.path(key), "--peer", peer + "=" + peer_pub});
            } else {
                a.push_back("--insecure-plaintext");
            }
            return a;
        };
        const uint16_t local = tcp_util::free_port();
        Proc bob, alice;
        // Bob logs in before alice is started, since her mapping needs him there.
        ASSERT_TRUE(bob.start(args(bn, c.bob_keyed, "bob", an, alice_pub), {env}));
        ASSERT_TRUE(bob.wait_for("tunlink: ready", 20)) << bob.output();
        std::vector<std::string> aa = args(an, c.alice_keyed, "alice", bn, bob_pub);
        aa.insert(aa.end(),
                  {"--map", bn + ":" + std::to_string(svc.port) + ":" + std::to_string(local)});
        ASSERT_TRUE(alice.start(aa, {env}));
        // Neither side has a complaint to make, so the data has to pass.
        if (c.alice_says[0] == 0 && c.bob_says[0] == 0) {
            ASSERT_TRUE(alice.wait_for("tunlink: mapping of " + bn + " started", 20))
                << alice.output();
            EXPECT_TRUE(alice.has("insecure plaintext"));
            EXPECT_EQ(tcp_util::echo_roundtrip(local, 1u << 20, 40), "");
        } else {
            // The service is shared by the rounds, and the first has already used it, so the count
            // is compared and not expected to be 0.
            const int served = svc.accepted;
            if (c.alice_says[0] != 0) {
                // A keyed alice needs bob's handshake before she maps anything. He cannot give it,
                // so she times out and the local port is never opened.
                EXPECT_TRUE(alice.wait_for(c.alice_says, 30)) << alice.output();
                EXPECT_FALSE(alice.has("tunlink: mapping of " + bn + " started"));
                EXPECT_EQ(tcp_util::connect_port(local), -1) << "mapped without keys";
            }
            if (c.bob_says[0] != 0) {
                /* Its plaintext CONNECT is what bob refuses. */
                ASSERT_TRUE(alice.wait_for("tunlink: mapping of " + bn + " started", 20));
                int fd = tcp_util::connect_port(local);
                ASSERT_GE(fd, 0);
                // The local connect and send succeed, because alice accepts the connection
                // herself; the refusal happens further on, at bob.
                EXPECT_EQ(send(fd, "hello", 5, MSG_NOSIGNAL), 5);
                EXPECT_TRUE(bob.wait_for(c.bob_says, 30)) << bob.output();
                close(fd);
            }
            // Checked after the complaint was seen, so the attempt is known to have been made and
            // judged.
            EXPECT_EQ(svc.accepted.load(), served) << "the service was reached";
        }
        alice.signal(SIGTERM);
        bob.signal(SIGTERM);
        EXPECT_EQ(alice.wait_exit(20), 0);
        EXPECT_EQ(bob.wait_exit(20), 0);
    }
}

}  // namespace

namespace {

/* tunlink --status while a connection is open: the peers, the mapping and
 * the connection with its path and bytes, from a host started with a
 * settings file; the socket is its owner's alone and goes with the host. */
TEST(HostPrograms, StatusShowsTheConnectionAndItsPath)
{
    KeyDir keys;
    const std::string alice_pub = keys.gen("alice"), bob_pub = keys.gen("bob");
    ASSERT_FALSE(alice_pub.empty());
    ASSERT_FALSE(bob_pub.empty());
    // The run directory is not made here: the hosts have to create it, and its mode is checked
    // below.
    const std::string pwfile = keys.dir + "/pw", state = keys.dir + "/state",
                      known = keys.dir + "/known_hosts", sock = keys.dir + "/run/alice.sock";
    {
        // The temporary stream is closed at the end of the statement, so the password is on disk
        // before a host reads it.
        std::ofstream(pwfile) << kPassword << "\n";
    }
    ASSERT_EQ(chmod(pwfile.c_str(), 0600), 0);
    int tcp = 0, u0 = 0, u1 = 0;
    Proc srv;
    ASSERT_TRUE(start_server(srv, state, &tcp, &u0, &u1)) << srv.output();
    tcp_util::EchoServer svc;
    ASSERT_TRUE(svc.start());
    const uint16_t local = tcp_util::free_port();
    const std::string server = "127.0.0.1:" + std::to_string(tcp);
    const std::string udp = "127.0.0.1:" + std::to_string(u0) + "," + std::to_string(u1);

    Proc bob, alice;
    ASSERT_TRUE(
        bob.start({TUNLINK_HOST_BIN, "--server", server, "--udp-server", udp, "--name", "bob",
                   "--password-file", pwfile, "--known-hosts", known, "--key", keys.path("bob"),
                   "--peer", "alice=" + alice_pub, "--serve", "alice:" + std::to_string(svc.port),
                   "--status-socket", keys.dir + "/run/bob.sock"}));
    ASSERT_TRUE(bob.wait_for("tunlink: ready", 20)) << bob.output();
    const std::string cfg = keys.dir + "/alice.toml";
    {
        // The inner block closes the file before alice reads it. The settings carry what the other
        // tests give as options, with lists for peer and map.
        std::ofstream f(cfg);
        f << "server = \"" << server << "\"\nudp-server = \"" << udp << "\"\nname = \"alice\"\n"
          << "password-file = \"" << pwfile << "\"\nknown-hosts = \"" << known << "\"\n"
          << "key = \"" << keys.path("alice") << "\"\npeer = [\"bob=" << bob_pub << "\"]\n"
          << "map = [\"bob:" << svc.port << ":" << local << "\"]\nstatus-socket = \"" << sock
          << "\"\n";
    }
    ASSERT_TRUE(alice.start({TUNLINK_HOST_BIN, "--config", cfg}));
    ASSERT_TRUE(alice.wait_for("tunlink: mapping of bob started", 20)) << alice.output();

    struct stat st;
    ASSERT_EQ(stat(sock.c_str(), &st), 0) << "no status socket";
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Whoever can open the socket can ask for the report, so group and others get no access.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the status socket is its owner's alone";
    ASSERT_EQ(stat((keys.dir + "/run").c_str(), &st), 0);
    // Asks just that group and others have no bits; the owner's own bits are left open.
    EXPECT_EQ(st.st_mode & 0077, 0u) << "the status socket's directory is its owner's alone";

    /* A connection through the mapping, 256 KiB each way, left open. */
    int fd = tcp_util::connect_port(local);
    ASSERT_GE(fd, 0);
    tcp_util::Digests d;
    // 256 << 10 is 262144 bytes in each direction. The descriptor stays open, so the report still
    // has a connection to show.
    ASSERT_EQ(tcp_util::echo_on_fd(fd, 256u << 10, 41, 60000, &d), "");
    ASSERT_TRUE(alice.wait_for("tunlink: connection fd=", 20)) << alice.output();
    /* The path of the connection as its event line reported it. */
    std::string events = alice.output();
    // The line is cut out up to its end, so the scan below cannot run on into a later event.
    size_t at = events.find("tunlink: connection fd=");
    std::string line = events.substr(at, events.find('\n', at) - at);
    int conn_fd = -1;
    char path[32] = "";
    // The path is the run of small letters and spaces after the name, as in "direct path"; the
    // scan stops at the first other character. At most 31 characters fit with the closing zero.
    ASSERT_EQ(sscanf(line.c_str(), "tunlink: connection fd=%d to bob: %31[a-z ]", &conn_fd, path),
              2)
        << line;

    std::string out;
    /* The way an operator asks: the same settings file, with --status. */
    ASSERT_EQ(run_and_wait({TUNLINK_HOST_BIN, "--config", cfg, "--status"}, &out), 0) << out;
    EXPECT_NE(out.find("host alice, logged in to " + server + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("peer bob: key pinned, authenticated\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  mapping bob:" + std::to_string(svc.port) +
                       " -> 127.0.0.1:" + std::to_string(local) + " (started)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("1 connection\n"), std::string::npos) << out;
    // Descriptor and path come from the event line, so the report has to agree with what the host
    // logged for the same connection.
    const std::string conn = "  connection fd=" + std::to_string(conn_fd) + " with bob: " + path;
    EXPECT_NE(out.find(conn), std::string::npos) << "want \"" << conn << "\" in:\n" << out;
    /* The library's counters; a round trip only once the direct path measured one
     * (a short transfer may have gone over the relay before the path was up). */
    const std::string bytes = "sent 256.0 KiB, received 256.0 KiB, round trip ";
    size_t rt = out.find(bytes);
    ASSERT_NE(rt, std::string::npos) << out;
    double ms = -1;
    // A dash stands for a round trip not measured. Otherwise a positive number of milliseconds
    // follows, and the path must be the direct one.
    if (out.compare(rt + bytes.size(), 2, "-\n") != 0) {
        EXPECT_EQ(std::string(path), "direct path") << "a round trip without a direct path";
        EXPECT_TRUE(sscanf(out.c_str() + rt + bytes.size(), "%lf ms", &ms) == 1 && ms > 0) << out;
    }
    EXPECT_EQ(out.find(kPassword), std::string::npos);

    /* A second host given the same socket leaves it to the first. */
    {
        // Uses the socket that alice is already listening on, but a name of its own, so the two do
        // not collide at the server.
        Proc carol;
        ASSERT_TRUE(carol.start({TUNLINK_HOST_BIN, "--server", server, "--udp-server", udp,
                                 "--name", "carol", "--password-file", pwfile, "--known-hosts",
                                 known, "--key", keys.path("alice"), "--status-socket", sock}));
        EXPECT_TRUE(carol.wait_for(
            "tunlink: no status socket: " + sock + ": another host answers there", 20))
            << carol.output();
        // The lost status socket is reported and no more: the host goes on to log in and work.
        EXPECT_TRUE(carol.wait_for("tunlink: ready", 20)) << carol.output();
        carol.signal(SIGTERM);
        EXPECT_EQ(carol.wait_exit(20), 0);
    }
    // Asked after carol has ended, so it also shows that she did not remove alice's socket on her
    // way out. The socket's path alone is enough for --status.
    ASSERT_EQ(run_and_wait({TUNLINK_HOST_BIN, "--status-socket", sock, "--status"}, &out), 0)
        << out;
    EXPECT_NE(out.find("host alice,"), std::string::npos) << out;

    /* Closed, the connection leaves the report. */
    close(fd);
    // The host learns of the close a little later; asking before its event line could still show
    // the connection.
    ASSERT_TRUE(alice.wait_for("closed: sent", 20)) << alice.output();
    ASSERT_EQ(run_and_wait({TUNLINK_HOST_BIN, "--status-socket", sock, "--status"}, &out), 0);
    EXPECT_NE(out.find("0 connections\n"), std::string::npos) << out;

    /* Stopped, the host takes its socket away; asking then fails plainly. */
    alice.signal(SIGTERM);
    // The exit is awaited before the next check, since the socket is removed while the host is
    // stopping.
    EXPECT_EQ(alice.wait_exit(20), 0);
    EXPECT_NE(stat(sock.c_str(), &st), 0) << "socket left behind";
    // Exit code 1, not 2: the command line is right, but nothing answers at the socket.
    EXPECT_EQ(run_and_wait({TUNLINK_HOST_BIN, "--status-socket", sock, "--status"}, &out), 1);
    EXPECT_NE(out.find("no host answers at " + sock), std::string::npos) << out;
    bob.signal(SIGTERM);
    EXPECT_EQ(bob.wait_exit(20), 0);
    srv.signal(SIGTERM);
    srv.wait_exit(10);
}

}  // namespace
