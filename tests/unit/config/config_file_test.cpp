// Settings files: TOML turned into command-line words, with the file and
// line of every refusal, and the command line taking precedence.
#include "config_file.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using cfgfile::kind;

// The table that parse and merge are given. Names carry no dashes; the words made from them do. A
// false third field marks an option that works only on the command line, so a file that sets it is
// refused.
const std::vector<cfgfile::option> kOpts = {
    {"server", kind::list},          {"name", kind::value}, {"max-sessions", kind::value},
    {"plaintext", kind::flag},       {"key", kind::value},  {"help", kind::flag, false},
    {"gen-key", kind::value, false},
};

// A settings text and the command-line words it must turn into.
struct Good {
    const char* text;
    std::vector<std::string> words;
};

// A number and a string holding the same digits give the same word. A true flag gives the option
// alone and a false one gives nothing, while a list repeats its option before each element. An
// empty string still counts as a value and keeps its own empty word.
TEST(ConfigFile, GoodFilesBecomeWords)
{
    const Good cases[] = {
        {"", {}},
        {"# nothing but a comment\n", {}},
        {"name = \"far\"\n", {"--name", "far"}},
        {"max-sessions = 12\n", {"--max-sessions", "12"}},
        {"max-sessions = \"12\"\n", {"--max-sessions", "12"}},
        {"plaintext = true\n", {"--plaintext"}},
        {"plaintext = false\n", {}},
        {"server = \"a:1\"\n", {"--server", "a:1"}},
        {"server = [\"a:1\", \"b:2\"]\n", {"--server", "a:1", "--server", "b:2"}},
        {"name = \"n\"\nkey = \"/etc/k\" # trailing comment\nplaintext = true\n",
         {"--name", "n", "--key", "/etc/k", "--plaintext"}},
        {"name = \"\"\n", {"--name", ""}},
    };
    for (const Good& c : cases) {
        SCOPED_TRACE(c.text);
        cfgfile::settings s;
        std::string err;
        ASSERT_TRUE(cfgfile::parse(c.text, "t.toml", kOpts, s, err)) << err;
        // Keys come out in the table's order; compare as option groups.
        std::multiset<std::string> got(s.words.begin(), s.words.end());
        // A multiset and not a set, so the two "--server" words of a list are both counted.
        std::multiset<std::string> want(c.words.begin(), c.words.end());
        EXPECT_EQ(got, want);
        EXPECT_EQ(s.words.size(), c.words.size());
    }
}

struct Bad {
    const char* text;
    const char* error;  // the whole message starts with this
};

TEST(ConfigFile, BadFilesAreRefusedWithFileLineAndReason)
{
    const Bad cases[] = {
        {"name = \"a\"\nport = 7\n", "t.toml:2: unknown key \"port\""},
        {"\n\nhelp = true\n", "t.toml:3: \"help\" is a command-line action, not a setting"},
        {"gen-key = \"k\"\n", "t.toml:1: \"gen-key\" is a command-line action"},
        {"plaintext = \"yes\"\n", "t.toml:1: plaintext wants true or false"},
        {"name = true\n", "t.toml:1: name wants a string or a number"},
        {"name = [\"a\"]\n", "t.toml:1: name wants a string or a number"},
        {"name = 1.5\n", "t.toml:1: name wants a string or a number"},
        {"server = []\n", "t.toml:1: server wants at least one value"},
        {"server = [\"a:1\", false]\n", "t.toml:1: server wants strings"},
        {"server = { host = \"a\" }\n", "t.toml:1: server wants a string or an array"},
        {"[section]\nname = \"a\"\n", "t.toml:1: unknown key \"section\""},
        {"name = \"a\"\nname = \"b\"\n", "t.toml:2: "},
        {"name = \"unterminated\n", "t.toml:1: "},
        {"name \"a\"\n", "t.toml:1: "},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.text);
        cfgfile::settings s;
        std::string err;
        EXPECT_FALSE(cfgfile::parse(c.text, "t.toml", kOpts, s, err));
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: 0 on a match, npos otherwise.
        EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
        EXPECT_GT(err.size(), std::string(c.error).size() - 1) << "no reason given";
    }
}

// load takes a path where parse takes the text itself, so a file that cannot be opened has no line
// to report and the message must carry the path.
TEST(ConfigFile, MissingFileIsNamed)
{
    cfgfile::settings s;
    std::string err;
    EXPECT_FALSE(cfgfile::load("/nonexistent/x.toml", kOpts, s, err));
    EXPECT_NE(err.find("/nonexistent/x.toml"), std::string::npos) << err;
}

// A settings text and a command line, with the words and the surviving origins that merging them
// must give.
struct Merge {
    const char* file;
    std::vector<std::string> cmdline;
    std::vector<std::string> merged;
    std::vector<std::string> from_file;  // options whose origin stays known
};

// The result is the program name, then what is left of the file's words, then the command line's
// own words unchanged. An option given on the command line removes that option from the file part
// with all its values: "--server c:3" drops both a:1 and b:2 but leaves "--name n". Both "--name
// b" and "--name=b" count as giving the option.
TEST(ConfigFile, CommandLineReplacesWhatTheFileSays)
{
    const Merge cases[] = {
        {"name = \"a\"\n", {"p"}, {"p", "--name", "a"}, {"--name"}},
        {"name = \"a\"\n", {"p", "--name", "b"}, {"p", "--name", "b"}, {}},
        {"name = \"a\"\n", {"p", "--name=b"}, {"p", "--name=b"}, {}},
        // A repeatable option on the command line replaces the whole list.
        {"server = [\"a:1\", \"b:2\"]\nname = \"n\"\n",
         {"p", "--server", "c:3"},
         {"p", "--name", "n", "--server", "c:3"},
         {"--name"}},
        // A value that looks like an option is a value, not an override.
        {"key = \"k\"\nname = \"n\"\n",
         {"p", "--name", "--key"},
         {"p", "--key", "k", "--name", "--key"},
         {"--key"}},
        {"plaintext = true\n", {"p", "--plaintext"}, {"p", "--plaintext"}, {}},
    };
    for (const Merge& c : cases) {
        SCOPED_TRACE(c.file);
        cfgfile::settings s;
        std::string err;
        ASSERT_TRUE(cfgfile::parse(c.file, "t.toml", kOpts, s, err)) << err;
        // Filled by merge with the file position of each option that still comes from the file. An
        // overridden option has no entry, so a complaint about its value is not blamed on the
        // file.
        std::map<std::string, std::string> where;
        std::vector<std::string> got = cfgfile::merge(s, c.cmdline, kOpts, &where);
        // The file's own order is the table's; sort the file part for the comparison.
        ASSERT_EQ(got.size(), c.merged.size());
        // The size check before this must stop the test on a mismatch, since front() and the step
        // back from end() rely on there being enough words.
        EXPECT_EQ(got.front(), c.merged.front());
        // The last words must be the command line without its program name, in the same order. For
        // "p --server c:3" that is the last 2 words.
        EXPECT_EQ(std::vector<std::string>(got.end() - (c.cmdline.size() - 1), got.end()),
                  std::vector<std::string>(c.cmdline.begin() + 1, c.cmdline.end()));
        // Leaves the order of the file part open; the order of the command-line part has just been
        // checked.
        std::multiset<std::string> g(got.begin(), got.end()), w(c.merged.begin(), c.merged.end());
        EXPECT_EQ(g, w);
        std::vector<std::string> origins;
        // A map is walked in key order, so a case that expects several origins has to list them
        // sorted.
        for (const auto& kv : where)
            origins.push_back(kv.first);
        EXPECT_EQ(origins, c.from_file);
    }
}

// Both options are taken out wherever they stand, and the remaining words keep their order,
// program name included. The refused forms are a missing value, an empty value and a second
// --config. An absent option leaves config empty, so an accepted "--config=" could not be told
// apart from it.
TEST(ConfigFile, SplitTakesOutConfigAndCheck)
{
    struct Case {
        std::vector<const char*> argv;
        bool ok;
        std::string config;
        bool check;
        std::vector<std::string> rest;
    };
    const Case cases[] = {
        {{"p", "--name", "a"}, true, "", false, {"p", "--name", "a"}},
        {{"p", "--config", "f.toml", "--name", "a"}, true, "f.toml", false, {"p", "--name", "a"}},
        {{"p", "--config=f.toml", "--check-config"}, true, "f.toml", true, {"p"}},
        {{"p", "--check-config"}, true, "", true, {"p"}},
        {{"p", "--config"}, false, "", false, {}},
        {{"p", "--config="}, false, "", false, {}},
        {{"p", "--config", "a", "--config", "b"}, false, "", false, {}},
    };
    for (const Case& c : cases) {
        // split takes its arguments as main receives them, as an array of char*, so the const of
        // the literals has to be cast away.
        std::vector<char*> av;
        for (const char* a : c.argv)
            av.push_back(const_cast<char*>(a));
        SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] : "");
        cfgfile::cmdline cl;
        std::string err;
        ASSERT_EQ(cfgfile::split((int)av.size(), av.data(), cl, err), c.ok) << err;
        // After a refusal only the message counts: it must name the option, and the fields of cl
        // are not looked at.
        if (!c.ok) {
            EXPECT_NE(err.find("--config"), std::string::npos) << err;
            continue;
        }
        EXPECT_EQ(cl.config, c.config);
        EXPECT_EQ(cl.check, c.check);
        EXPECT_EQ(cl.rest, c.rest);
    }
}

// The option is looked up anywhere in the message, not just at its start, and its origin comes
// back with ": " added, ready to put in front.
TEST(ConfigFile, OriginNamesTheFileLineOfTheOptionInTheMessage)
{
    // The same kind of map that merge fills: option with dashes to file and line.
    std::map<std::string, std::string> where = {{"--max-sessions", "t.toml:4"},
                                                {"--name", "t.toml:1"}};
    EXPECT_EQ(cfgfile::origin_prefix(where, "--max-sessions wants 1-65536, got \"0\""),
              "t.toml:4: ");
    EXPECT_EQ(cfgfile::origin_prefix(where, "bad --name"), "t.toml:1: ");
    // --max is not --max-sessions: whole option names only.
    EXPECT_EQ(cfgfile::origin_prefix(where, "--max wants"), "");
    // An option without an entry, such as one given on the command line, adds no prefix.
    EXPECT_EQ(cfgfile::origin_prefix(where, "--server wants HOST:PORT"), "");
}

}  // namespace
