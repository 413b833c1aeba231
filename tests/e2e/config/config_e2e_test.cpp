// --config and --check-config of tunlink and ravuz-server, run as processes
// on files written into a scratch directory.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// Writes settings files into a scratch directory, runs the real programs on them with
// --check-config, and compares the exit code and one line of the output. Both tests are tables: a
// case holds the file's text, further command-line words, the expected code and the start of the
// expected line. Host cases carry placeholders that the fixture fills in once its keys exist,
// while server cases are built with the scratch path directly. The base texts have a fixed number
// of lines, and the line numbers in the expected messages depend on that.
struct Scratch {
    std::string dir;
    Scratch()
    {
        char tmpl[] = "/tmp/config_e2e.XXXXXX";
        // mkdtemp writes the final name into its argument, so tmpl has to be a writable array and
        // not a pointer to a literal.
        dir = mkdtemp(tmpl);
    }
    ~Scratch() { system(("rm -rf '" + dir + "'").c_str()); }
    std::string write(const std::string& name, const std::string& text, mode_t mode = 0600)
    {
        std::string path = dir + "/" + name;
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the mode changes and before a program reads it. An existing file is replaced.
        std::ofstream(path) << text;
        // Set explicitly because the umask decides the mode of a newly created file, and some
        // cases hinge on exactly 0600, 0640 or 0644.
        chmod(path.c_str(), mode);
        return path;
    }
};

// Exit code and everything printed.
int run(const std::string& cmd, std::string* out)
{
    // Error output is merged in, since the messages may come on either stream. Input is /dev/null,
    // so a program that asks for something gets end of file and does not hang the test.
    FILE* p = popen((cmd + " 2>&1 </dev/null").c_str(), "r");
    char buf[4096];
    size_t n;
    out->clear();
    // Reads to the end before pclose; a program with more output than the pipe holds would
    // otherwise block while pclose waits for it.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out->append(buf, n);
    int st = pclose(p);
    // An abnormal end gives -1, which matches no expected code.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

struct Case {
    const char* what;
    const char* file;   // the settings file; @KEY@ and @PEER@ are filled in
    const char* extra;  // more command-line words
    // The tables expect 2 for mistakes in the settings or the command line and 1 when the settings
    // are fine but a key, password, users or secret file cannot be used.
    int code;
    const char* output;  // a line of the output starts with this
};

class HostConfig : public ::testing::Test {
protected:
    Scratch s;
    std::string key, peer_pub;
    void SetUp() override
    {
        std::string out;
        key = s.dir + "/far.key";
        ASSERT_EQ(run(std::string(TUNLINK_HOST_BIN) + " --gen-key " + key, &out), 0) << out;
        // The second run's output is the public key itself, kept as the peer to pin.
        ASSERT_EQ(
            run(std::string(TUNLINK_HOST_BIN) + " --gen-key " + s.dir + "/near.key", &peer_pub), 0);
        // The key goes into the middle of a quoted TOML string, where a newline would be a syntax
        // error.
        peer_pub.erase(peer_pub.find_last_not_of("\n") + 1);
        s.write("far.pw", "secret\n");
        s.write("open.pw", "secret\n", 0644);
    }
    // Replaces every occurrence, searching from the start again after each one, so a value must
    // not contain its own placeholder or the loop would not end. @CFG@ is left alone here; the
    // test replaces that itself.
    std::string fill(std::string t)
    {
        for (auto [from, to] : {std::pair<std::string, std::string> {"@KEY@", key},
                                {"@PEER@", peer_pub},
                                {"@DIR@", s.dir}}) {
            for (size_t p = t.find(from); p != std::string::npos; p = t.find(from))
                t.replace(p, from.size(), to);
        }
        return t;
    }
};

#define HOST_BASE                                                                         \
    "server = \"127.0.0.1:7000\"\nudp-server = \"127.0.0.1:7001,7002\"\nname = \"far\"\n" \
    "password-file = \"@DIR@/far.pw\"\nkey = \"@KEY@\"\n"

TEST_F(HostConfig, FilesAreCheckedWithFileLineAndReason)
{
    // Some cases rest on each other. "bad number" shows that max-sessions = 0 is refused, so
    // "command line wins" can only pass if --max-sessions 9 takes its place before the check. In
    // "lists replaced" the file serves two ports and the command line one; the expected count of 1
    // shows that lists are not joined.
    const Case cases[] = {
        {"good", HOST_BASE "peer = [\"near=@PEER@\"]\nmap = [\"near:22:2222\", \"near:80:8080\"]\n",
         "", 0, "tunlink: configuration OK: far, 1 server, 1 mapped peer, 0 served ports"},
        {"command line wins", HOST_BASE "max-sessions = 0\n", "--max-sessions 9", 0,
         "tunlink: configuration OK"},
        {"command line name", HOST_BASE, "--name other", 0, "tunlink: configuration OK: other"},
        {"lists replaced", HOST_BASE "serve = [\"22\", \"near:80\"]\n", "--serve 443", 0,
         "tunlink: configuration OK: far, 1 server, 0 mapped peers, 1 served port"},
        {"bad number", HOST_BASE "max-sessions = 0\n", "", 2,
         "tunlink: @CFG@:6: --max-sessions wants 1-65536, got \"0\""},
        {"bad map", HOST_BASE "\nmap = \"near:22\"\n", "", 2,
         "tunlink: @CFG@:7: --map wants PEER:REMOTE_PORT:LOCAL_PORT"},
        {"bad fingerprint", HOST_BASE "server-fingerprint = \"AB:CD\"\n", "", 2,
         "tunlink: @CFG@:6: --server-fingerprint wants 64 hex digits"},
        {"unpinned peer", HOST_BASE "map = \"near:22:2222\"\n", "", 2,
         "tunlink: no key pinned for peer \"near\""},
        {"unknown key", HOST_BASE "port = 22\n", "", 2, "tunlink: @CFG@:6: unknown key \"port\""},
        {"action", "gen-key = \"x.key\"\n", "", 2,
         "tunlink: @CFG@:1: \"gen-key\" is a command-line action"},
        {"wrong type", HOST_BASE "insecure-plaintext = 1\n", "", 2,
         "tunlink: @CFG@:6: insecure-plaintext wants true or false"},
        {"toml syntax", HOST_BASE "name = \"x\"\n", "", 2, "tunlink: @CFG@:6: "},
        {"open password file", HOST_BASE "password-file = \"@DIR@/open.pw\"\n", "", 2,
         "tunlink: @CFG@:"},
        {"group-readable password file", HOST_BASE, "--password-file @DIR@/open.pw", 1,
         "tunlink: cannot use the password file @DIR@/open.pw: mode 0644"},
        {"missing key file", HOST_BASE, "--key @DIR@/none.key", 1, "tunlink: "},
        {"no file", nullptr, "--config @DIR@/absent.toml", 2, "tunlink: @DIR@/absent.toml: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string cfg = s.dir + "/host.toml";
        std::string cmd = std::string(TUNLINK_HOST_BIN) + " --check-config ";
        // A null file means that no settings are written; the case then names its own --config in
        // extra.
        if (c.file != nullptr)
            cmd += "--config " + s.write("host.toml", fill(c.file)) + " ";
        cmd += fill(c.extra);
        std::string out;
        EXPECT_EQ(run(cmd, &out), c.code) << out;
        std::string want = fill(c.output);
        // The path of the settings file holds no placeholder, so this loop ends. The 5 is the
        // length of "@CFG@".
        for (size_t p = want.find("@CFG@"); p != std::string::npos; p = want.find("@CFG@"))
            want.replace(p, 5, cfg);
        // Matches at the very start of the output or right after a newline, so the text in the
        // middle of another message does not count.
        EXPECT_TRUE(out.rfind(want, 0) == 0 || out.find("\n" + want) != std::string::npos)
            << "wanted a line starting \"" << want << "\" in:\n"
            << out;
        // The password never shows, whatever went wrong.
        EXPECT_EQ(out.find("secret"), std::string::npos) << out;
    }
}

TEST(ServerConfig, FilesAreCheckedWithFileLineAndReason)
{
    Scratch s;
    s.write("users", "far x\n");
    s.write("users.open", "far x\n", 0640);
    // These 20 characters are accepted as a cluster secret, while the "short secret" case points
    // at the users file, whose 5 characters are refused.
    s.write("secret", "0123456789abcdef0123\n");
    const std::string base = "tcp = \"127.0.0.1:0\"\nudp = \"0,0\"\nusers = \"" + s.dir +
                             "/users\"\n";
    // Holds std::string where Case has plain pointers, because these texts are put together at run
    // time with the scratch path.
    struct SCase {
        const char* what;
        std::string file;
        std::string extra;
        int code;
        std::string output;
    };
    const std::string cfg = s.dir + "/server.toml";
    const SCase cases[] = {
        {"good", base + "max-conns = 100\nlogin-rate = 0\n", "", 0,
         "ravuz-server: configuration OK: tcp 127.0.0.1:0, udp 127.0.0.1:0,0, users file"},
        {"cluster",
         base + "redis = \"127.0.0.1:6379\"\ncluster-secret = \"" + s.dir + "/secret\"\n", "", 0,
         "ravuz-server: configuration OK: tcp 127.0.0.1:0, udp 127.0.0.1:0,0, users file, cluster"},
        {"command line wins", base + "max-conns = \"many\"\n", "--max-conns 5", 0,
         "ravuz-server: configuration OK"},
        {"duplicate key", base + "tcp = 7\n", "", 2, "ravuz-server: " + cfg + ":4: "},
        {"override", "tcp = \"nonsense\"\nudp = \"0,0\"\nopen = true\n", "--tcp 127.0.0.2:0", 0,
         "ravuz-server: configuration OK: tcp 127.0.0.2:0, udp 127.0.0.2:0,0, open"},
        {"bad tcp", "udp = \"0,0\"\ntcp = \"127.0.0.1\"\nopen = true\n", "", 2,
         "ravuz-server: " + cfg + ":2: bad --tcp value: 127.0.0.1"},
        {"bad count", base + "\nmax-unauth = -1\n", "", 2,
         "ravuz-server: " + cfg + ":5: bad --max-unauth value: -1"},
        {"both", base + "open = true\n", "", 2, "ravuz-server: " + cfg + ":"},
        {"unknown key", base + "workers = 4\n", "", 2,
         "ravuz-server: " + cfg + ":4: unknown key \"workers\""},
        {"action", base + "hash-password = \"far\"\n", "", 2,
         "ravuz-server: " + cfg + ":4: \"hash-password\" is a command-line action"},
        {"wrong type", base + "plaintext = \"yes\"\n", "", 2,
         "ravuz-server: " + cfg + ":4: plaintext wants true or false"},
        {"short secret",
         base + "redis = \"127.0.0.1:6379\"\ncluster-secret = \"" + s.dir + "/users\"\n", "", 1,
         "ravuz-server: cluster secret: "},
        {"open users file",
         "tcp = \"127.0.0.1:0\"\nudp = \"0,0\"\nusers = \"" + s.dir + "/users.open\"\n", "", 1,
         "ravuz-server: "},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case rewrites the same file, so cfg can stand in the expected texts before any
        // case has run.
        s.write("server.toml", c.file);
        std::string out;
        EXPECT_EQ(
            run(std::string(RAVUZ_SERVER_BIN) + " --config " + cfg + " --check-config " + c.extra,
                &out),
            c.code)
            << out;
        EXPECT_TRUE(out.rfind(c.output, 0) == 0 || out.find("\n" + c.output) != std::string::npos)
            << "wanted a line starting \"" << c.output << "\" in:\n"
            << out;
    }
}

}  // namespace
