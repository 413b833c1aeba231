// Server fingerprints as text, and the known-hosts file of first use.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/smartio/ravuz_known_hosts.h"
#include "common/smartio/ravuz_tls.h"

namespace {

// Checks the text form of fingerprints, then the trust-on-first-use file, then the helpers that
// build its keys and default path. The file tests share a fixture with a fresh temporary directory
// for each test, and compare both the result of a check and the bytes it leaves in the file. This
// constant is the canonical spelling, upper case with colons, that printing must reproduce
// exactly.
const char kCanon[] = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:"
                      "01:23:45:67:89:AB:CD:EF:FE:DC:BA:98:76:54:32:10";

TEST(ServerFingerprint, AcceptedSpellingsAndRejects)
{
    uint8_t want[RAVUZ_TLS_FP_LEN];
    // Every accepted spelling below is compared with these bytes, so the test stops here if they
    // cannot be had.
    ASSERT_EQ(ravuz_tls_fp_parse(kCanon, want), 0);
    char text[RAVUZ_TLS_FP_TEXT];
    ravuz_tls_fp_text(want, text);
    EXPECT_STREQ(text, kCanon);
    EXPECT_EQ(want[0], 0x00);
    EXPECT_EQ(want[10], 0xAA);
    EXPECT_EQ(want[31], 0x10);

    std::string bare;
    for (char ch : std::string(kCanon))
        if (ch != ':')
            bare += static_cast<char>(tolower(ch));
    // Case, colons and a sha256 prefix are free, the length is not: bare has 64 digits, so
    // substr(2) leaves 62 and substr(1) leaves 63. The "zz" entry keeps all 64 places, so only its
    // digits can get it refused.
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {bare, true},
        {"sha256:" + bare, true},
        {"SHA256=" + std::string(kCanon), true},
        {bare.substr(2), false},         // 31 bytes
        {bare + "00", false},            // 33 bytes
        {bare.substr(1), false},         // odd number of digits
        {"zz" + bare.substr(2), false},  // not hex
        {std::string(kCanon) + ":", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t got[RAVUZ_TLS_FP_LEN];
        ASSERT_EQ(ravuz_tls_fp_parse(c.text.c_str(), got) == 0, c.ok);
        if (c.ok) {
            EXPECT_EQ(memcmp(got, want, sizeof got), 0);
        }
    }
}

class KnownHosts : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(mkdtemp(dir_), nullptr); }
    // Innermost first, because rmdir removes only empty directories. Results are ignored, since a
    // test that stopped early may have left no file or no sub.
    void TearDown() override
    {
        unlink(path().c_str());
        rmdir((std::string(dir_) + "/sub").c_str());
        rmdir(dir_);
    }
    // SetUp does not create sub, so a first check on this path has to make the directory as well
    // as the file.
    std::string path() const { return std::string(dir_) + "/sub/known_hosts"; }
    std::string contents() const
    {
        std::ifstream f(path());
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    static void fp_of(uint8_t b, uint8_t fp[RAVUZ_TLS_FP_LEN]) { memset(fp, b, RAVUZ_TLS_FP_LEN); }

    // mkdtemp writes the final name over the X's, so this must be a writable array, and path() is
    // right only after SetUp.
    char dir_[64] = "/tmp/known-hosts-test.XXXXXX";
};

TEST_F(KnownHosts, FirstUseSavesThenSameIsKnownAndChangedIsRefused)
{
    uint8_t a[RAVUZ_TLS_FP_LEN], b[RAVUZ_TLS_FP_LEN];
    fp_of(0xA1, a);
    fp_of(0xB2, b);
    // Neither 0 nor 1, so the first check must set it itself.
    int added = -1;
    ASSERT_EQ(ravuz_known_hosts_check(path().c_str(), "127.0.0.1:7000", a, &added), 0);
    EXPECT_EQ(added, 1);
    struct stat st;
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    char text[RAVUZ_TLS_FP_TEXT];
    ravuz_tls_fp_text(a, text);
    EXPECT_EQ(contents(), "127.0.0.1:7000 sha256 " + std::string(text) + "\n");

    ASSERT_EQ(ravuz_known_hosts_check(path().c_str(), "127.0.0.1:7000", a, &added), 0);
    EXPECT_EQ(added, 0);
    // A changed fingerprint for a known key is refused and nothing is added.
    EXPECT_EQ(ravuz_known_hosts_check(path().c_str(), "127.0.0.1:7000", b, &added), -1);
    EXPECT_EQ(added, 0);
    // Another port is another server.
    ASSERT_EQ(ravuz_known_hosts_check(path().c_str(), "127.0.0.1:7001", b, &added), 0);
    EXPECT_EQ(added, 1);
    EXPECT_EQ(ravuz_known_hosts_check(path().c_str(), "127.0.0.1:7001", a, &added), -1);
    // The original fingerprint still passes, so the refused one did not replace it.
    EXPECT_EQ(ravuz_known_hosts_check(path().c_str(), "127.0.0.1:7000", a, &added), 0);
}

TEST_F(KnownHosts, HandWrittenLinesAndUnsafeFile)
{
    uint8_t a[RAVUZ_TLS_FP_LEN];
    fp_of(0x5C, a);
    char text[RAVUZ_TLS_FP_TEXT];
    ravuz_tls_fp_text(a, text);
    std::string lower = text;
    for (char& ch : lower)
        ch = static_cast<char>(tolower(ch));
    // An ofstream creates no directories, so this test makes sub by hand.
    mkdir((std::string(dir_) + "/sub").c_str(), 0700);
    {
        // A comment, a lower-case entry, and no newline at the end.
        std::ofstream f(path());
        f << "# servers\n[::1]:7000 sha256 " << lower;
    }
    // Set outright rather than left to the umask, because the check looks at the file's mode.
    chmod(path().c_str(), 0600);
    int added = -1;
    EXPECT_EQ(ravuz_known_hosts_check(path().c_str(), "[::1]:7000", a, &added), 0);
    EXPECT_EQ(added, 0);
    ASSERT_EQ(ravuz_known_hosts_check(path().c_str(), "example.org:7000", a, &added), 0);
    EXPECT_EQ(added, 1);
    // The new entry must start on its own line: appended directly, it would run into the
    // unterminated one before it and spoil both.
    EXPECT_NE(contents().find(lower + "\nexample.org:7000 sha256 " + text + "\n"),
              std::string::npos)
        << contents();

    // Anyone who may write the file could make us trust his server.
    chmod(path().c_str(), 0620);
    // This same entry passed above with mode 0600, so only the group write bit explains the
    // refusal.
    EXPECT_EQ(ravuz_known_hosts_check(path().c_str(), "[::1]:7000", a, &added), -1);
}

// An IPv6 address has colons of its own; the brackets keep them apart from the one before the
// port.
TEST(KnownHostsKey, BracketsAroundIpv6)
{
    char key[128];
    ravuz_known_hosts_key("::1", "7000", key, sizeof key);
    EXPECT_STREQ(key, "[::1]:7000");
    ravuz_known_hosts_key("rendezvous.example", "443", key, sizeof key);
    EXPECT_STREQ(key, "rendezvous.example:443");
}

TEST(KnownHostsDefault, StateHomeFirstThenHome)
{
    const char* saved_state = getenv("XDG_STATE_HOME");
    const char* saved_home = getenv("HOME");
    // Copied before the first setenv, which may invalidate what getenv returned. The pointers are
    // used later only to tell an unset variable from an empty one.
    std::string state = saved_state ? saved_state : "", home = saved_home ? saved_home : "";
    char out[256];
    setenv("XDG_STATE_HOME", "/st", 1);
    setenv("HOME", "/h", 1);
    ASSERT_EQ(ravuz_known_hosts_default(out, sizeof out), 0);
    EXPECT_STREQ(out, "/st/tunlink/known_hosts");
    unsetenv("XDG_STATE_HOME");
    ASSERT_EQ(ravuz_known_hosts_default(out, sizeof out), 0);
    EXPECT_STREQ(out, "/h/.local/state/tunlink/known_hosts");
    unsetenv("HOME");
    // With neither variable set there is no default path, and the call fails.
    EXPECT_EQ(ravuz_known_hosts_default(out, sizeof out), -1);
    if (saved_state)
        setenv("XDG_STATE_HOME", state.c_str(), 1);
    if (saved_home)
        setenv("HOME", home.c_str(), 1);
}

}  // namespace
