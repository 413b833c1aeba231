/*
 * Turns a TOML settings file into command-line words and joins them with the real command line, so
 * that both take the same form. The file's text goes through parse, which checks each top-level
 * key against the caller's option table; split takes the file's name out of argv, and merge lets
 * options given on the command line displace those of the file. Words and origins share the
 * "--name" spelling, so merge filters both with one lookup and origin_prefix can trace an error
 * message back to a line.
 */
#include "config_file.h"

#include <fstream>
#include <sstream>

// Has to stand before the toml++ header: with exceptions on, toml::parse returns a plain table and
// throws parse_error, which parse below catches.
#define TOML_EXCEPTIONS 1
#include <toml++/toml.h>

namespace cfgfile {

namespace {

// The result points into opts, so it holds only while that vector is unchanged; null means the
// name is unknown.
const option* find(const std::vector<option>& opts, const std::string& name)
{
    for (const option& o : opts)
        if (name == o.name)
            return &o;
    return nullptr;
}

std::string at(const std::string& path, const toml::source_region& src)
{
    return path + ":" + std::to_string(src.begin.line);
}

// One scalar as a command-line word; false when the type does not fit.
bool scalar_word(const toml::node& v, bool integer_ok, std::string& word)
{
    if (const auto* s = v.as_string()) {
        word = s->get();
        return true;
    }
    // Integers are written in decimal, so 0x10 in the file becomes the word "16". Floats,
    // booleans, dates and tables fall through to false.
    if (const auto* i = v.as_integer(); i != nullptr && integer_ok) {
        word = std::to_string(i->get());
        return true;
    }
    return false;
}

// The words of one key; empty reason when they fit the option.
std::string key_words(const option& o, const toml::node& v, std::vector<std::string>& words)
{
    const std::string flag = std::string("--") + o.name;
    std::string w;
    switch (o.k) {
    case kind::flag:
        if (!v.is_boolean())
            return std::string(o.name) + " wants true or false";
        // A false flag adds no word, yet parse still records its line.
        if (v.as_boolean()->get())
            words.push_back(flag);
        return "";
    case kind::value:
        if (!scalar_word(v, true, w))
            return std::string(o.name) + " wants a string or a number";
        // Flag and value stay two separate words; merge counts on this when it steps through the
        // file's words.
        words.insert(words.end(), {flag, w});
        return "";
    case kind::list:
        if (const auto* arr = v.as_array()) {
            // An empty array would add no words, and the key would be dropped without notice.
            if (arr->empty())
                return std::string(o.name) + " wants at least one value";
            for (const toml::node& e : *arr) {
                if (!scalar_word(e, true, w))
                    return std::string(o.name) + " wants strings";
                // The flag is repeated for each element: x = ["a", "b"] becomes --x a --x b.
                words.insert(words.end(), {flag, w});
            }
            return "";
        }
        if (!scalar_word(v, true, w))
            return std::string(o.name) + " wants a string or an array of strings";
        words.insert(words.end(), {flag, w});
        return "";
    }
    return "unhandled kind";
}

bool takes_value(const option& o)
{
    return o.k != kind::flag;
}

}  // namespace

bool parse(const std::string& text, const std::string& path, const std::vector<option>& opts,
           settings& out, std::string& err)
{
    toml::table tbl;
    try {
        tbl = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        err = at(path, e.source()) + ": " + std::string(e.description());
        return false;
    }
    // Reset only once the syntax is good. A bad key further on leaves the words of earlier keys in
    // place, so out is meaningful only when the result is true.
    out = settings {};
    for (auto&& [key, value] : tbl) {
        const std::string name(key.str());
        const std::string where = at(path, key.source());
        const option* o = find(opts, name);
        if (o == nullptr) {
            err = where + ": unknown key \"" + name + "\"";
            return false;
        }
        if (!o->in_file) {
            err = where + ": \"" + name + "\" is a command-line action, not a setting";
            return false;
        }
        std::string why = key_words(*o, value, out.words);
        if (!why.empty()) {
            err = where + ": " + why;
            return false;
        }
        out.where["--" + name] = where;
    }
    return true;
}

bool load(const std::string& path, const std::vector<option>& opts, settings& out, std::string& err)
{
    std::ifstream in(path);
    if (!in) {
        err = path + ": cannot read it";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str(), path, opts, out, err);
}

bool split(int argc, char** argv, cmdline& out, std::string& err)
{
    out = cmdline {};
    bool have_config = false;
    for (int i = 0; i < argc; i++) {
        const std::string a = argv[i];
        // argv[0] is the program's name and is kept whatever it looks like.
        if (i > 0 && a == "--check-config") {
            out.check = true;
            continue;
        }
        if (i > 0 && (a == "--config" || a.rfind("--config=", 0) == 0)) {
            if (have_config) {
                err = "--config given twice";
                return false;
            }
            have_config = true;
            if (a == "--config") {
                // The bound is tested first, so the next word is read only if there is one.
                if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                    err = "--config needs a file";
                    return false;
                }
                out.config = argv[++i];
            } else {
                // "--config=" is 9 characters long, so "--config=a.toml" leaves "a.toml"; an empty
                // remainder is refused below.
                out.config = a.substr(9);
            }
            if (out.config.empty()) {
                err = "--config needs a file";
                return false;
            }
            continue;
        }
        out.rest.push_back(a);
    }
    return true;
}

std::vector<std::string> merge(const settings& file, const std::vector<std::string>& cmdline,
                               const std::vector<option>& opts,
                               std::map<std::string, std::string>* where)
{
    std::map<std::string, bool> named;  // "--name" given on the command line
    for (size_t i = 1; i < cmdline.size(); i++) {
        const std::string& a = cmdline[i];
        if (a.rfind("--", 0) != 0)
            continue;
        // "--port=80" is cut to "--port". Without an equals sign find gives npos, and substr then
        // keeps the whole word.
        const std::string name = a.substr(0, a.find('='));
        named[name] = true;
        const option* o = find(opts, name.substr(2));
        // In "--name --port" the second word is the value of a known option, so it must not count
        // as naming --port. An unknown option is taken to have no value.
        if (o != nullptr && takes_value(*o) && a.find('=') == std::string::npos)
            i++;  // its value may look like anything
    }
    std::vector<std::string> out;
    if (!cmdline.empty())
        out.push_back(cmdline[0]);
    for (size_t i = 0; i < file.words.size();) {
        const std::string& flag = file.words[i];
        const option* o = find(opts, flag.substr(2));
        // The step must match what key_words wrote: two words for a value or list entry, one for a
        // flag. So opts has to be the table the file was parsed with.
        size_t n = o != nullptr && takes_value(*o) ? 2 : 1;
        if (named.count(flag) == 0)
            out.insert(out.end(), file.words.begin() + i, file.words.begin() + i + n);
        i += n;
    }
    // The program name is already in place, so copying starts at word 1, or at 0 when there are no
    // words to skip.
    out.insert(out.end(), cmdline.begin() + (cmdline.empty() ? 0 : 1), cmdline.end());
    if (where != nullptr) {
        where->clear();
        for (const auto& kv : file.where)
            if (named.count(kv.first) == 0)
                (*where)[kv.first] = kv.second;
    }
    return out;
}

std::string origin_prefix(const std::map<std::string, std::string>& where, const std::string& msg)
{
    for (size_t pos = msg.find("--"); pos != std::string::npos; pos = msg.find("--", pos + 2)) {
        size_t end = pos + 2;
        // The name ends at the first character that is not a letter, digit or dash, so "--port=80"
        // is looked up as "--port". A name missing from the map does not end the search.
        while (end < msg.size() && (isalnum((unsigned char)msg[end]) || msg[end] == '-'))
            end++;
        auto it = where.find(msg.substr(pos, end - pos));
        if (it != where.end())
            return it->second + ": ";
    }
    return "";
}

}  // namespace cfgfile
