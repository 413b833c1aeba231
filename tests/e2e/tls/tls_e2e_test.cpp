/*
 * The TLS control channel end to end: ravuz-server and tunlink hosts on
 * loopback, certificates made by the openssl program for each run.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/smartio/ravuz_tcpio.h"
#include "common/smartio/ravuz_tls.h"
#include "ravuz/proto/login.pb-c.h"
#include "ravuz/protomsg.h"
#include "host_proc.h"
#include "tcp_util.h"
#include "tunlink.h"

using tcp_util::wait_until;

namespace {

// An unusual text, so that finding it in a program's output or in a capture cannot be chance.
const char kPassword[] = "pw-never-on-the-wire-9041";

// The whole file, byte for byte. A file that cannot be opened gives an empty string, so a
// comparison with expected content fails instead of crashing.
std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The stream is a temporary that closes at the end of its statement, so the text is written before
// chmod. Setting the mode explicitly makes it independent of the umask. The directory must exist
// already.
void spit(const std::string& path, const std::string& text, mode_t mode)
{
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

// The permission bits, or 0 when the path does not exist; one test uses that to show that a
// directory was not made.
mode_t mode_of(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

/* The openssl program's fingerprint of a certificate file, as the server prints it. */
std::string cert_fingerprint(const std::string& pem)
{
    // openssl prints a label, "=" and the fingerprint, so what follows the sign is kept. When the
    // command fails there is no such line and the result is empty.
    std::string cmd = "openssl x509 -noout -fingerprint -sha256 -in '" + pem + "'";
    FILE* p = popen(cmd.c_str(), "r");
    char line[256] = "";
    if (p == nullptr)
        return "";
    if (fgets(line, sizeof line, p) == nullptr)
        line[0] = '\0';
    pclose(p);
    const char* eq = strchr(line, '=');
    std::string fp = eq ? eq + 1 : "";
    // The line end has to go, because the result is compared for equality with the fingerprint the
    // server printed.
    while (!fp.empty() && (fp.back() == '\n' || fp.back() == '\r'))
        fp.pop_back();
    return fp;
}

/* A throw-away directory with two CAs and two server certificates of the first. */
class Pki {
public:
    // Builds one shell script and runs it; true means that every command in it succeeded. The
    // files are then found through path(), for example "ip.pem" and "ip.key".
    bool make()
    {
        if (mkdtemp(dir_) == nullptr)
            return false;
        // Set before the script runs, so that the destructor removes the directory even if openssl
        // fails halfway.
        made_ = true;
        std::string d = dir_;
        spit(d + "/ip.ext", "subjectAltName=IP:127.0.0.1\n", 0600);
        spit(d + "/other.ext", "subjectAltName=DNS:elsewhere.example\n", 0600);
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
        // set -e ends the script at the first command that fails, and the output goes to
        // openssl.log, which SetUp prints in that case.
        std::string script = "set -e; cd '" + d + "'; exec >openssl.log 2>&1\n";
        // Two self-signed roots. No server certificate is signed with otherca, so a host that
        // trusts it alone must refuse both servers.
        for (const char* ca : {"ca", "otherca"})
            script += std::string("openssl req -x509") + ec + " -keyout " + ca + ".key -out " + ca +
                      ".pem -days 2 -subj /CN=" + ca + "\n";
        // Each pass makes a key with a request, then has ca sign it together with the address from
        // the .ext file.
        for (const char* srv : {"ip", "other"})
            script += std::string("openssl req") + ec + " -keyout " + srv + ".key -out " + srv +
                      ".csr -subj /CN=ravuz-test\n" + "openssl x509 -req -in " + srv +
                      ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile " + srv +
                      ".ext -out " + srv + ".pem\n";
        // The server refuses a key file that group or others may read, as
        // ServerRefusesUnsafeOrMismatchedKeys shows, so these have to be private.
        script += "chmod 600 *.key\n";
        pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/bash", "bash", "-c", script.c_str(), (char*)nullptr);
            // Reached only if execl failed. _exit leaves without running the exit handlers that
            // the child copied from the test program.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A shell that was ended by a signal counts as a failure too.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::string path(const std::string& name) const { return std::string(dir_) + "/" + name; }
    ~Pki()
    {
        // Without made_ the name would still be the unfilled pattern, so there is nothing to
        // remove.
        if (made_ && system(("rm -rf '" + std::string(dir_) + "'").c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", dir_);
    }

private:
    // mkdtemp replaces the X characters in place, so path() gives useful names only after make().
    char dir_[64] = "/tmp/tls-e2e-pki.XXXXXX";
    bool made_ = false;
};

// A running server with its ports and its certificate's fingerprint, which start() fills in. The
// strings for the hosts are built from those ports, so they mean something only after start()
// succeeded.
struct Server {
    Proc proc;
    int tcp = 0, u0 = 0, u1 = 0;
    // Empty for a server that runs in the clear.
    std::string fp;

    bool start(const std::vector<std::string>& extra, const std::vector<std::string>& env = {})
    {
        return start_server(proc, "", &tcp, &u0, &u1, &fp, extra, env);
    }
    std::string server() const { return "127.0.0.1:" + std::to_string(tcp); }
    std::string udp() const { return "127.0.0.1:" + std::to_string(u0) + "," + std::to_string(u1); }
};

/* Host program arguments that log in as `name` to srv; what is checked here is
 * the control channel, so the hosts carry no keys of their own. */
std::vector<std::string> host_args(const Server& srv, const std::string& name,
                                   const std::vector<std::string>& extra)
{
    std::vector<std::string> a = {
        TUNLINK_HOST_BIN, "--server", srv.server(), "--udp-server",
        srv.udp(),        "--name",   name,         "--insecure-plaintext"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

// Passed as an environment entry and not with the arguments.
const std::string kPwEnv = std::string("TUNLINK_PASSWORD=") + kPassword;

// The certificates are made once for each suite, because every test can share them, while dir_ is
// new for each test. Suites that derive from this class run the static set-up again and get
// certificates of their own.
class Tls : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        pki_ = new Pki;
        // The result is kept and not asserted here, so that SetUp can fail each test with the
        // openssl log in its message.
        ok_ = pki_->make();
    }
    static void TearDownTestSuite()
    {
        delete pki_;
        pki_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(ok_) << "openssl could not make the test certificates: "
                         << slurp(pki_->path("openssl.log"));
        ASSERT_NE(mkdtemp(dir_), nullptr);
    }
    void TearDown() override
    {
        if (system(("rm -rf '" + std::string(dir_) + "'").c_str()) != 0)
            ADD_FAILURE() << "could not remove " << dir_;
    }

public:
    // Public because the lambdas in kTrustCases are not members, yet need paths inside the test's
    // directory.
    std::string path(const std::string& name) const { return std::string(dir_) + "/" + name; }

protected:
    static Pki* pki_;
    static bool ok_;
    // The fixture object is new for each test, so mkdtemp finds the pattern unfilled each time.
    char dir_[64] = "/tmp/tls-e2e.XXXXXX";
};

Pki* Tls::pki_ = nullptr;
bool Tls::ok_ = false;

/* How the host checks the server, against which server, and what comes of it. */
struct TrustCase {
    // Also the name of the test, so it consists of letters alone.
    const char* what;
    const char* cert; /* server certificate from the test CA ("ip", "other"), or "" for its own */
    // Called after the server has started, because the arguments may depend on its port or
    // fingerprint. It may also prepare files, as the changed fingerprint case does.
    std::function<std::vector<std::string>(const Tls&, const Pki&, const Server&)> trust;
    bool logs_in;
    // Called with the host's whole output once the host has ended; null when there is nothing more
    // to check.
    std::function<void(const Tls&, const Server&, const std::string& out)> check;
};

class ClientTrust : public Tls, public testing::WithParamInterface<TrustCase> { };

// Has the form of a real fingerprint, so that the refusal comes from the comparison and not from
// reading the argument.
const char kZeroFp[] =
    "00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:01";

// Each row pairs a server certificate with one way for the host to judge it. Together they cover a
// CA file, a pinned fingerprint, a known-hosts file and a host that speaks in the clear, with
// accepted and refused servers for the first three.
const TrustCase kTrustCases[] = {
    {"CaFile", "ip",
     [](const Tls&, const Pki& pki, const Server&) {
         return std::vector<std::string> {"--server-ca", pki.path("ca.pem")};
     },
     true,
     [](const Tls&, const Server& s, const std::string& out) {
         EXPECT_NE(out.find("certificate verified by"), std::string::npos);
         // The host must also name the certificate it accepted, by the fingerprint the server
         // printed.
         EXPECT_NE(out.find(s.fp), std::string::npos);
     }},
    {"OtherCaRefused", "ip",
     [](const Tls&, const Pki& pki, const Server&) {
         // The certificate itself is in order, but ca signed it and the host trusts otherca alone.
         return std::vector<std::string> {"--server-ca", pki.path("otherca.pem")};
     },
     false,
     [](const Tls&, const Server&, const std::string& out) {
         EXPECT_NE(out.find("does not verify against the CA file"), std::string::npos);
     }},
    {"CaFileButOtherNameRefused", "other",
     [](const Tls&, const Pki& pki, const Server&) {
         return std::vector<std::string> {"--server-ca", pki.path("ca.pem")};
     },
     false,
     [](const Tls&, const Server&, const std::string& out) {
         EXPECT_NE(out.find("does not verify against the CA file"), std::string::npos);
         // The CA is the right one here, so the message must also show that the name was the
         // reason.
         EXPECT_NE(out.find("mismatch"), std::string::npos);
     }},
    {"PinnedFingerprint", "",
     [](const Tls&, const Pki&, const Server& s) {
         return std::vector<std::string> {"--server-fingerprint", s.fp};
     },
     true, nullptr},
    {"OtherPinRefused", "",
     [](const Tls&, const Pki&, const Server&) {
         return std::vector<std::string> {"--server-fingerprint", kZeroFp};
     },
     false,
     [](const Tls&, const Server& s, const std::string& out) {
         // Both fingerprints must appear, the presented one first, so that a user can tell which
         // of them is wrong.
         EXPECT_NE(out.find("presented certificate sha256 " + s.fp +
                            ", but the pinned fingerprint is "
                            "sha256 " +
                            kZeroFp),
                   std::string::npos);
     }},
    {"FirstUseWritesKnownHosts", "",
     [](const Tls& t, const Pki&, const Server&) {
         // The directory "state" does not exist yet, so the host has to make it along with the
         // file; both modes are checked below.
         return std::vector<std::string> {"--known-hosts", t.path("state/known_hosts")};
     },
     true,
     [](const Tls& t, const Server& s, const std::string& out) {
         EXPECT_NE(out.find("first connection to " + s.server()), std::string::npos);
         // One line for one server, in the form address:port, "sha256" and fingerprint.
         EXPECT_EQ(slurp(t.path("state/known_hosts")), s.server() + " sha256 " + s.fp + "\n");
         EXPECT_EQ(mode_of(t.path("state/known_hosts")), 0600u);
         EXPECT_EQ(mode_of(t.path("state")), 0700u);
     }},
    {"ChangedFingerprintRefused", "",
     [](const Tls& t, const Pki&, const Server& s) {
         // The entry has to carry the port of the running server, or the host would see an unknown
         // server and not a changed one.
         spit(t.path("known_hosts"), s.server() + " sha256 " + kZeroFp + "\n", 0600);
         return std::vector<std::string> {"--known-hosts", t.path("known_hosts")};
     },
     false,
     [](const Tls& t, const Server& s, const std::string& out) {
         EXPECT_NE(out.find("the certificate of server " + s.server() +
                            " has CHANGED: " + t.path("known_hosts") + " holds sha256 " + kZeroFp +
                            ", the server presented sha256 " + s.fp),
                   std::string::npos);
         // The old entry stays: nothing is learnt from a refused server.
         EXPECT_EQ(slurp(t.path("known_hosts")), s.server() + " sha256 " + kZeroFp + "\n");
     }},
    {"ClearHostRefusedByTlsServer", "",
     [](const Tls&, const Pki&, const Server&) {
         // The server expects TLS and the host talks in the clear. Only the failed login is
         // checked, so check is null.
         return std::vector<std::string> {"--plaintext-server"};
     },
     false, nullptr},
};

// The steps are the same for each row: start the server, start the host with the row's arguments,
// wait for its verdict, stop it, then look through what was printed.
TEST_P(ClientTrust, LogsInOnlyWhenTheServerChecksOut)
{
    const TrustCase& c = GetParam();
    Server srv;
    std::vector<std::string> srv_args;
    // With a name the server gets that pair from the test CA; with "" it makes its own certificate
    // in a new state directory.
    if (c.cert[0] != '\0') {
        srv_args.insert(srv_args.end(), {"--tls-cert", pki_->path(std::string(c.cert) + ".pem"),
                                         "--tls-key", pki_->path(std::string(c.cert) + ".key")});
    } else {
        srv_args.insert(srv_args.end(), {"--state-dir", path("server")});
    }
    ASSERT_TRUE(srv.start(srv_args)) << srv.proc.output();
    // A SHA-256 value has 32 bytes: 64 hex digits and 31 colons make 95 characters.
    ASSERT_EQ(srv.fp.size(), 95u) << srv.proc.output();
    if (c.cert[0] != '\0') {
        // openssl works out the fingerprint on its own, so this does not rest on the server's word
        // alone.
        EXPECT_EQ(srv.fp, cert_fingerprint(pki_->path(std::string(c.cert) + ".pem")));
    }

    Proc host;
    ASSERT_TRUE(host.start(host_args(srv, "alice", c.trust(*this, *pki_, srv)), {kPwEnv}));
    if (c.logs_in) {
        EXPECT_TRUE(host.wait_for("tunlink: ready: logged in", 20)) << host.output();
    } else {
        EXPECT_TRUE(host.wait_for("tunlink: login to " + srv.server() + " as alice failed", 30))
            << host.output();
        // Looked at after the failure message has been waited for; before that, the missing line
        // would prove nothing.
        EXPECT_FALSE(host.has("tunlink: ready")) << host.output();
    }
    // Stopped before its output is read, so that the checks below see all of it. The exit status
    // must be 0 after a refused login too.
    EXPECT_EQ(host.stop(SIGTERM, 20), 0);
    std::string out = host.output();
    if (c.check)
        c.check(*this, srv, out);
    // Holds for every row, whether the host logged in or was refused.
    EXPECT_EQ(out.find(kPassword), std::string::npos) << "password printed";
    EXPECT_EQ(srv.proc.output().find(kPassword), std::string::npos) << "password printed";
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientTrust, testing::ValuesIn(kTrustCases),
                         [](const testing::TestParamInfo<TrustCase>& i) {
                             return std::string(i.param.what);
                         });

// Starts two servers one after the other on the same state directory: the first has to make the
// key and certificate, the second must find and use them.
TEST_F(Tls, SelfSignedPairMadeOnceWithMode0600AndReused)
{
    // Neither level exists, so the server has to make both.
    const std::string state = path("deep/state");
    Server first;
    ASSERT_TRUE(first.start({"--state-dir", state})) << first.proc.output();
    EXPECT_TRUE(first.proc.has("made a new TLS key " + state + "/tls-key.pem"))
        << first.proc.output();
    EXPECT_EQ(mode_of(state + "/tls-key.pem"), 0600u);
    EXPECT_EQ(mode_of(state + "/tls-cert.pem"), 0600u);
    EXPECT_EQ(mode_of(state), 0700u);
    EXPECT_EQ(first.fp, cert_fingerprint(state + "/tls-cert.pem"));
    // Kept to compare with the file after the second start, which must leave it byte for byte as
    // it was.
    const std::string key = slurp(state + "/tls-key.pem");
    EXPECT_EQ(first.proc.stop(SIGTERM, 10), 0);
    // PEM blocks open with the word BEGIN, so this would find a printed key in that form.
    EXPECT_EQ(first.proc.output().find("BEGIN"), std::string::npos) << "key material printed";

    Server again;
    ASSERT_TRUE(again.start({"--state-dir", state})) << again.proc.output();
    EXPECT_FALSE(again.proc.has("made a new")) << again.proc.output();
    // The same fingerprint matters to hosts that have pinned it or noted it in a known-hosts file:
    // a new certificate would lock them out.
    EXPECT_EQ(again.fp, first.fp);
    EXPECT_EQ(slurp(state + "/tls-key.pem"), key);
}

// Prepares bad key files first, then runs the server once for each case and expects an exit code,
// a message that names the reason and no ready line.
TEST_F(Tls, ServerRefusesUnsafeOrMismatchedKeys)
{
    // A state directory whose key others may read, and one with a key only.
    Server made;
    ASSERT_TRUE(made.start({"--state-dir", path("s1")}));
    // The server has ended before its files are changed, so the next start is the first to see the
    // new mode.
    made.proc.stop(SIGTERM, 10);
    // 0640 adds read access for the group alone, which must be enough for a refusal.
    chmod(path("s1/tls-key.pem").c_str(), 0640);
    ASSERT_TRUE(Server().start({"--state-dir", path("s2")}));
    // Leaves a key without its certificate, for the case of half a generated pair.
    unlink(path("s2/tls-cert.pem").c_str());
    const std::string open_key = path("open.key");
    // A copy of the key that does belong to ip.pem, so the mode is the only thing left to object
    // to.
    spit(open_key, slurp(pki_->path("ip.key")), 0644);

    struct Case {
        const char* what;
        std::vector<std::string> args;
        // The exit code tells two kinds apart: 1 where the files are at fault, 2 where the options
        // do not fit together.
        int code;
        std::string says;
    } cases[] = {
        {"generated key readable by group",
         {"--state-dir", path("s1")},
         1,
         path("s1/tls-key.pem") + ": mode 0640 gives access to group or others"},
        {"given key readable by others",
         {"--tls-cert", pki_->path("ip.pem"), "--tls-key", open_key},
         1,
         open_key + ": mode 0644 gives access to group or others"},
        {"key of another certificate",
         {"--tls-cert", pki_->path("ip.pem"), "--tls-key", pki_->path("other.key")},
         1,
         "is it the key of"},
        {"half a generated pair", {"--state-dir", path("s2")}, 1, "tls-cert.pem is missing"},
        {"certificate without key", {"--tls-cert", pki_->path("ip.pem")}, 2, "go together"},
        {"clear and a certificate",
         {"--plaintext", "--state-dir", path("s3")},
         2,
         "--plaintext excludes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Runs the program directly, because these starts must fail. Port 0 leaves the choice to
        // the kernel, so a busy port cannot be the cause.
        std::vector<std::string> argv = {RAVUZ_SERVER_BIN, "--tcp", "127.0.0.1:0",
                                         "--udp",          "0,0",   "--open"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Proc p;
        ASSERT_TRUE(p.start(argv));
        // Signal number 0 delivers nothing, so the status compared here is that of a server that
        // ended by itself.
        EXPECT_EQ(p.stop(0, 20), c.code) << p.output();
        EXPECT_NE(p.output().find(c.says), std::string::npos) << p.output();
        EXPECT_FALSE(p.has("ready, tcp")) << p.output();
    }
    // mode_of gives 0 for a missing path: the options were refused before the state directory was
    // made.
    EXPECT_EQ(mode_of(path("s3")), 0u) << "nothing made for a refused command line";
}

/* A client that stops in the middle of its handshake holds nobody else up,
 * and is closed when the login wait is over. */
TEST_F(Tls, StalledHandshakeHoldsNobodyAndTimesOut)
{
    Server srv;
    // The short login wait lets the server give up on the stalled client well within the 20000 ms
    // that wait_eof allows below.
    ASSERT_TRUE(srv.start({"--state-dir", path("server")}, {"RAVUZ_SERVER_LOGIN_WAIT=2"}))
        << srv.proc.output();
    // A bare TCP connection, so that the test decides how much of the handshake is sent.
    int stalled = tcp_util::connect_port((uint16_t)srv.tcp);
    ASSERT_GE(stalled, 0);
    // The start of a TLS record header, and nothing more.
    ASSERT_EQ(send(stalled, "\x16\x03\x01", 3, MSG_NOSIGNAL), 3);

    Proc host;
    // Starts while the stalled connection is still open. A server that waited inside that
    // handshake could not let this host in.
    ASSERT_TRUE(host.start(host_args(srv, "alice", {"--server-fingerprint", srv.fp}), {kPwEnv}));
    EXPECT_TRUE(host.wait_for("tunlink: ready", 20)) << host.output();
    // The end of the stream shows that the server closed the connection; the test closes its own
    // end only afterwards.
    EXPECT_TRUE(tcp_util::wait_eof(stalled, 20000));
    close(stalled);
    // The host that got in stays in.
    EXPECT_FALSE(host.has("server lost")) << host.output();
    EXPECT_EQ(host.stop(SIGTERM, 20), 0);
    EXPECT_EQ(srv.proc.stop(SIGTERM, 20), 0);
    // Read after the server has stopped, so its output is complete. The message shows that the
    // connection ended for the expected reason.
    EXPECT_NE(srv.proc.output().find("TLS handshake not finished in time"), std::string::npos)
        << srv.proc.output();
}

/* A client may pack many frames into one record: once the server has read
 * its share for one wake-up, the rest is decrypted inside TLS where epoll
 * cannot see it, and must still be served. */
TEST_F(Tls, ManyFramesInOneRecordAreAllServed)
{
    Server srv;
    ASSERT_TRUE(srv.start({"--state-dir", path("server")})) << srv.proc.output();
    // The test speaks the protocol itself here, because it has to decide which frames go into one
    // TLS record.
    int fd = tcp_util::connect_port((uint16_t)srv.tcp);
    ASSERT_GE(fd, 0);
    // Zeroed, so the pinned fingerprint set below is the only check that is asked for.
    ravuz_tls_trust_t trust {};
    trust.fingerprint = const_cast<char*>(srv.fp.c_str());
    ravuz_tls_t* tls = ravuz_tls_client(fd, "127.0.0.1", std::to_string(srv.tcp).c_str(), &trust,
                                        20);
    ASSERT_NE(tls, nullptr);
    ravuz_tcpio_t* tio = ravuz_tcpio_init(fd, 65535);
    // From here on the frames of tio travel inside the TLS connection.
    ravuz_tcpio_set_tls(tio, tls);

    // The INIT macros of protobuf-c set the message's descriptor, without which it cannot be
    // packed.
    Ravuz__Tcp head = RAVUZ__TCP__INIT;
    head.type = RAVUZ__TCP__TYPE_E__LOGIN;
    Ravuz__Login body = RAVUZ__LOGIN__INIT;
    body.name = const_cast<char*>("bulk");
    body.psw = const_cast<char*>("");
    size_t len = 0;
    uint8_t* login = protomsg_pack(&len, &head.base, &body.base);
    ASSERT_EQ(ravuz_tcpio_send(tio, login, (uint16_t)len, 20), 0);
    // The packed message was allocated for the caller, and after the send it is no longer needed.
    free(login);
    uint8_t buf[1024];
    // Takes the answer to the login off the connection, so that the loop below counts only the
    // answers to the heartbeats.
    ASSERT_GT(ravuz_tcpio_recv_dgram(tio, buf, sizeof buf, 20), 0) << "no SESSION";

    const int n = 100;
    uint8_t* hb = hbmsg_create(&len);
    std::string frames;
    for (int i = 0; i < n; i++) {
        // Each frame is a length in two bytes, high byte first, and then the message: 300 would go
        // out as 0x01 0x2c.
        frames += static_cast<char>(len >> 8);
        frames += static_cast<char>(len & 0xff);
        frames.append(reinterpret_cast<const char*>(hb), len);
    }
    free(hb);
    // A TLS record holds at most 16384 bytes of plaintext. With 100 frames that leaves no more
    // than 163 bytes for each, its length included.
    ASSERT_LT(frames.size(), 16384u) << "must fit one record";
    // Sent past tio in one call, because one send per frame would give each frame a record of its
    // own and the case would not arise.
    ASSERT_EQ(ravuz_tls_send_all(tls, frames.data(), frames.size(), 20), 0);
    int answered = 0;
    // Ends early at the first receive that fails or runs out of time, so frames left lying in the
    // server show up as a count below 100.
    while (answered < n && ravuz_tcpio_recv_dgram(tio, buf, sizeof buf, 20) > 0)
        answered++;
    EXPECT_EQ(answered, n);
    ravuz_tcpio_free(tio);
    close(fd);
}

/* Bob logs in through the library's original export, which knows nothing of
 * TLS; alice is the host program in its compatibility mode. */
TEST_F(Tls, PlaintextServerServesHostsOfTheOlderProtocol)
{
    Server srv;
    ASSERT_TRUE(srv.start({"--plaintext"})) << srv.proc.output();
    // A server in the clear has no certificate, so there is no fingerprint to print.
    EXPECT_TRUE(srv.fp.empty());
    EXPECT_TRUE(srv.proc.has(", plaintext\n")) << srv.proc.output();

    // Named variables, because p keeps only the pointers from c_str() and they must still be valid
    // during the login.
    std::string port = std::to_string(srv.tcp), u0 = std::to_string(srv.u0),
                u1 = std::to_string(srv.u1);
    tunlink_login_param p {};
    p.host = "127.0.0.1";
    p.port = port.c_str();
    p.name = "bob";
    p.psw = "";
    p.udp_host = "127.0.0.1";
    p.udp_port = u0.c_str();
    p.udp_port2 = u1.c_str();
    p.d2p_rn = 255;
    // Bob runs inside the test program, through the library, while alice is a process of her own.
    tunlink_context_t* bob = tunlink_client_login(&p);
    ASSERT_NE(bob, nullptr);
    // The library serves nothing unless its host says so.
    tunlink_client_set_accept_cb(bob, [](void*, const char*, uint32_t) { return 0; });

    tcp_util::EchoServer svc;
    ASSERT_TRUE(svc.start());
    // The port on which alice listens. In --map the peer comes first, then the port of the service
    // on his side, then this one.
    const uint16_t local = tcp_util::free_port();
    Proc alice;
    ASSERT_TRUE(
        alice.start(host_args(srv, "alice",
                              {"--plaintext-server", "--map",
                               "bob:" + std::to_string(svc.port) + ":" + std::to_string(local)}),
                    {kPwEnv}));
    ASSERT_TRUE(alice.wait_for("tunlink: mapping of bob started", 20)) << alice.output();
    // Sends 1 << 20 bytes, which is 1 MiB, through the mapping and back; an empty string means
    // that nothing went wrong.
    EXPECT_EQ(tcp_util::echo_roundtrip(local, 1u << 20, 31), "");
    EXPECT_EQ(alice.stop(SIGTERM, 20), 0);
    tunlink_client_logout(bob);
}

/* Loopback captured by tcpdump while two hosts log in with a password and
 * carry a marker through a mapping; the clear run shows the capture sees
 * what a clear control channel gives away. */
class ControlChannelCapture : public Tls, public testing::WithParamInterface<bool> { };

// The same traffic is captured in both modes. With TLS the password, the marker and a login name
// must not be found in the file; in the clear the password and the marker must be.
TEST_P(ControlChannelCapture, PasswordAndRelayedDataOnlyInCiphertext)
{
    const bool tls = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "capturing loopback needs root";
    if (system("command -v tcpdump >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tcpdump is not installed";

    // One line for each user, name and password, private to the owner. Both share the password, so
    // either login would show it in the clear capture.
    spit(path("users"), std::string("alice ") + kPassword + "\nbob " + kPassword + "\n", 0600);
    Server srv;
    std::vector<std::string> srv_args = {"--users", path("users")};
    // --state-dir takes a value and --plaintext does not, so the path is added for TLS alone.
    srv_args.push_back(tls ? "--state-dir" : "--plaintext");
    if (tls)
        srv_args.push_back(path("server"));
    ASSERT_TRUE(srv.start(srv_args)) << srv.proc.output();

    Proc dump;
    const std::string pcap = path("control.pcap");
    // -s 0 keeps whole packets and -U writes each one out as it comes. The filter takes only the
    // server's TCP port, so the UDP traffic between the hosts is not in the file.
    ASSERT_TRUE(dump.start({"tcpdump", "-i", "lo", "-U", "-n", "-s", "0", "-w", pcap, "tcp", "port",
                            std::to_string(srv.tcp)}));
    if (!dump.wait_for("listening on", 20) && dump.has("not permitted"))
        GTEST_SKIP() << "tcpdump may not capture here: " << dump.output();
    // The capture must be running before a host starts, or the logins would be missing from it.
    ASSERT_TRUE(dump.has("listening on")) << dump.output();

    std::vector<std::string> trust = tls ? std::vector<std::string> {"--server-fingerprint", srv.fp}
                                         : std::vector<std::string> {"--plaintext-server"};
    tcp_util::EchoServer svc;
    ASSERT_TRUE(svc.start());
    const uint16_t local = tcp_util::free_port();
    Proc bob, alice;
    std::vector<std::string> serve = trust;
    serve.insert(serve.end(), {"--serve", "alice:" + std::to_string(svc.port)});
    ASSERT_TRUE(bob.start(host_args(srv, "bob", serve), {kPwEnv}));
    // Bob has to be logged in before alice asks for a mapping to him.
    ASSERT_TRUE(bob.wait_for("tunlink: ready", 20)) << bob.output();
    std::vector<std::string> map = trust;
    map.insert(map.end(),
               {"--map", "bob:" + std::to_string(svc.port) + ":" + std::to_string(local)});
    ASSERT_TRUE(alice.start(host_args(srv, "alice", map), {kPwEnv}));
    ASSERT_TRUE(alice.wait_for("tunlink: mapping of bob started", 20)) << alice.output();

    // The first bytes of a connection go over the relay, before any direct path.
    const std::string marker = "MARKER-0f3c9a-through-the-tunnel";
    int fd = tcp_util::connect_port(local);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, marker.data(), marker.size(), MSG_NOSIGNAL), (ssize_t)marker.size());
    std::string echoed;
    // TCP may hand the echo back in pieces, so they are collected until the length is reached.
    // MSG_DONTWAIT keeps each look short and leaves the time limit to wait_until.
    ASSERT_TRUE(wait_until(
        [&] {
            char buf[256];
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                echoed.append(buf, (size_t)n);
            return echoed.size() >= marker.size();
        },
        20));
    EXPECT_EQ(echoed, marker);
    close(fd);
    // Closing the connection makes alice print how many bytes went each way; the count is read
    // from that line further down.
    EXPECT_TRUE(alice.wait_for("closed: sent relay", 20)) << alice.output();
    EXPECT_EQ(alice.stop(SIGTERM, 20), 0);
    EXPECT_EQ(bob.stop(SIGTERM, 20), 0);
    // Ended after both hosts, so the capture holds the whole exchange. SIGINT is how tcpdump is
    // asked to finish its file in good order.
    dump.stop(SIGINT, 20);

    // How many bytes of the connection went over the relay, i.e. the control channel.
    std::string out = alice.output();
    size_t at = out.find("closed: sent relay ");
    ASSERT_NE(at, std::string::npos) << out;
    // Skips the fixed text and reads digits up to the first other character: "closed: sent relay
    // 32" gives 32, the length of the marker.
    unsigned long relayed = strtoul(out.c_str() + at + strlen("closed: sent relay "), nullptr, 10);
    // Had the marker gone over the direct path, its absence from the capture would say nothing
    // about TLS.
    ASSERT_GT(relayed, 0u) << "the marker did not take the relay: " << out;

    const std::string cap = slurp(pcap);
    // An empty or nearly empty capture would pass the TLS checks without having seen anything.
    ASSERT_GT(cap.size(), 1000u) << dump.output();
    if (tls) {
        EXPECT_EQ(cap.find(kPassword), std::string::npos)
            << "password readable on the control channel";
        EXPECT_EQ(cap.find(marker), std::string::npos)
            << "relayed data readable on the control channel";
        EXPECT_EQ(cap.find("alice"), std::string::npos)
            << "login name readable on the control channel";
    } else {
        // The control for the TLS run: the same search must succeed here, which shows that it can
        // find what is sent in the clear.
        EXPECT_NE(cap.find(kPassword), std::string::npos) << "the capture missed the clear login";
        EXPECT_NE(cap.find(marker), std::string::npos) << "the capture missed the clear relay";
    }
}

// Both modes belong together: without the plaintext run, a capture that misses everything would
// look like success.
INSTANTIATE_TEST_SUITE_P(Modes, ControlChannelCapture, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "Tls" : "Plaintext");
                         });

}  // namespace
