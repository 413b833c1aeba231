// Options, config files and the client allow-list of the media service.
#include "options.h"

#include <gtest/gtest.h>

using namespace media;

namespace {

// A row whose error is non-empty is matched on that text alone, so its host and ports are not
// compared and are filled with "" and 0.
struct OptionCase {
    const char* what;
    std::vector<std::string> args;
    const char* error;  // part of the error, "" for none
    const char* host;
    int port;
    int file_port;
};

// Parsing and finishing can each report an error; the table does not say which stage a message
// comes from, only that one of them gives it.
TEST(MediaOptions, ParsedAndFinished)
{
    const OptionCase cases[] = {
        {"defaults on loopback", {"--library", "/srv"}, "", "127.0.0.1", 26622, 26621},
        {"another machine's ports",
         {"--library", "/srv", "--host", "0.0.0.0", "--allow", "10.0.0.0/8"},
         "",
         "0.0.0.0",
         6900,
         80},
        {"ports given win",
         {"--library=/srv", "--host", "::", "--allow", "fd00::/8", "--port", "0", "--file-port=81"},
         "",
         "::",
         0,
         81},
        {"non-local without allow-list",
         {"--library", "/srv", "--host", "192.168.1.5"},
         "needs --allow",
         "",
         0,
         0},
        {"no library", {"--port", "1"}, "no library folder", "", 0, 0},
        {"two unnamed libraries",
         {"--library", "/a", "--library", "/b"},
         "more than one unnamed",
         "",
         0,
         0},
        {"a name given twice", {"--library", "x=/a", "--library", "x=/b"}, "given twice", "", 0, 0},
        {"unknown option", {"--libary", "/a"}, "unknown option --libary", "", 0, 0},
        {"missing value", {"--library"}, "needs a value", "", 0, 0},
        {"port out of range", {"--library", "/a", "--port", "70000"}, "bad --port", "", 0, 0},
        {"bad network", {"--library", "/a", "--allow", "10.0.0.0/33"}, "bad --allow", "", 0, 0},
        {"bad host", {"--library", "/a", "--host", "example.org"}, "bad --host", "", 0, 0},
        {"same ports",
         {"--library", "/a", "--port", "5000", "--file-port", "5000"},
         "the same",
         "",
         0,
         0},
        {"zero transcodes",
         {"--library", "/a", "--max-transcodes", "0"},
         "bad --max-transcodes",
         "",
         0,
         0},
        {"unknown fault",
         {"--library", "/a", "--test-fault", "crash"},
         "bad --test-fault",
         "",
         0,
         0},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.what);
        ParsedOptions p = parse_options(c.args);
        std::string error = p.error;
        // Finishing is tried only on options that parsed, so the first error met is the one
        // compared.
        if (error.empty())
            error = finish_options(p.options);
        // This branch needs its own test for an empty text: find("") matches at position 0 of any
        // string, so a success row that failed would otherwise pass unnoticed.
        if (*c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        // ASSERT leaves the whole test function, so the rows after an unexpected error are not
        // run.
        ASSERT_EQ(error, "");
        EXPECT_EQ(p.options.host, c.host);
        EXPECT_EQ(p.options.port, c.port);
        EXPECT_EQ(p.options.file_port, c.file_port);
    }
}

TEST(MediaOptions, LibrariesByName)
{
    // The first value splits at its equals sign into name and folder, and the folder loses its
    // trailing slash. The second contains an equals sign too, but begins with a slash and must
    // stay whole as an unnamed folder.
    const ParsedOptions p = parse_options(
        {"--library", "films=/srv/films/", "--library", "/srv/other=x", "-h"});
    ASSERT_EQ(p.error, "");
    // The count is asserted before the elements are read, since indexing past the end of a vector
    // is undefined.
    ASSERT_EQ(p.options.libraries.size(), 2u);
    EXPECT_EQ(p.options.libraries[0].name, "films");
    EXPECT_EQ(p.options.libraries[0].root, "/srv/films");
    EXPECT_EQ(p.options.libraries[1].name, "");
    EXPECT_EQ(p.options.libraries[1].root, "/srv/other=x");
    EXPECT_TRUE(p.options.help);
}

TEST(MediaOptions, ConfigFileLines)
{
    // Each line becomes "--name" and, if present, its value as a separate argument. "allow = x"
    // and "library x" both give two arguments, "verbose" gives one, and blank or comment lines
    // give none; spaces at the ends and a trailing comment are cut.
    const std::vector<std::string> args = config_arguments(
        "# home server\n"
        "library /srv/films   \n"
        "  allow = 192.168.0.0/16\n"
        "\n"
        "verbose\n"
        "max-transcodes 3 # two rooms and a phone\n");
    const std::vector<std::string> want = {
        "--library", "/srv/films",       "--allow", "192.168.0.0/16",
        "--verbose", "--max-transcodes", "3"};
    EXPECT_EQ(args, want);
    // The arguments must go through parse_options unchanged, which ties the names in a config file
    // to those of the command line.
    EXPECT_EQ(parse_options(args).error, "");
}

TEST(MediaOptions, ClientsAllowed)
{
    // One network per address family, so each remote address is also held against a network of the
    // other family.
    std::vector<Cidr> allow(2);
    ASSERT_TRUE(parse_cidr("192.168.1.0/24", &allow[0]));
    ASSERT_TRUE(parse_cidr("fd00::/8", &allow[1]));
    const struct {
        const char* remote;
        bool allowed;
    } cases[] = {
        {"127.0.0.1", true},        {"127.9.8.7", true},       {"::1", true},
        {"192.168.1.77", true},     {"192.168.2.1", false},    {"::ffff:192.168.1.9", true},
        {"::ffff:10.0.0.1", false}, {"fd12::5", true},         {"fe80::1", false},
        {"10.0.0.1", false},        {"not an address", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        EXPECT_EQ(client_allowed(allow, c.remote), c.allowed);
    }
    // An empty list admits no one beyond loopback; it does not mean "no restriction".
    EXPECT_FALSE(client_allowed({}, "192.168.1.77"));
    Cidr odd;
    // A /9 ends inside the second byte, where only the top bit counts: 200 is 11001000 and has it,
    // 127 is 01111111 and has not. A comparison of whole bytes would get one of the two wrong.
    ASSERT_TRUE(parse_cidr("10.128.0.0/9", &odd));
    std::vector<uint8_t> a;
    ASSERT_TRUE(address_bytes("10.200.0.1", &a));
    EXPECT_TRUE(cidr_contains(odd, a));
    ASSERT_TRUE(address_bytes("10.127.0.1", &a));
    EXPECT_FALSE(cidr_contains(odd, a));
}

}  // namespace

#include "testhooks.h"

namespace {

// Failures counted down, and only for the requests they name.
TEST(MediaTestHooks, FaultsCountDown)
{
    FaultControl f;
    EXPECT_EQ(f.take("/transcode/playaddr").mode, "ok");
    // Two failures are armed for paths containing "switchtrack". The playaddr requests in between
    // must neither fail nor use up a count, so the third switchtrack is the first to get "ok".
    f.set("error", 12, 2, "switchtrack");
    const struct {
        const char* path;
        const char* mode;
    } steps[] = {
        {"/transcode/playaddr", "ok"},    {"/transcode/switchtrack", "error"},
        {"/transcode/playaddr", "ok"},    {"/transcode/switchtrack", "error"},
        {"/transcode/switchtrack", "ok"},
    };
    // take() changes the count that is left, so the steps have to run in this order on the same
    // object.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.path);
        EXPECT_EQ(f.take(s.path).mode, s.mode);
    }
    // A count of -1 does not run out, and the empty filter fits a path that "switchtrack" did not.
    f.set("slow", 0.5, -1, "");
    for (int i = 0; i < 3; ++i) {
        const Fault now = f.take("/transcode/playaddr");
        // The fault is returned by value with its delay; 0.5 is exact in binary, so the delay can
        // be compared for equality.
        EXPECT_EQ(now.mode, "slow");
        EXPECT_EQ(now.delay, 0.5);
    }
    EXPECT_TRUE(fault_mode_known("notobject"));
    EXPECT_FALSE(fault_mode_known("crash"));
}

}  // namespace
