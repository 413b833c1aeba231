// Settings files of the programs: a flat TOML table whose keys are the
// programs' long options. The file is turned into the same arguments the
// command line gives, so both go through one parser and one set of checks.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace cfgfile {

enum class kind {
    flag,   // no value: `key = true` sets it, `false` leaves it out
    value,  // one string or integer
    list,   // repeatable: a string or an array of strings
};

struct option {
    const char* name;  // without the leading dashes
    kind k;
    bool in_file = true;  // false: an action (--help, --gen-key ...), command line only
};

// The settings of one file as command-line words, and where each option
// came from ("FILE:LINE"), for error messages.
struct settings {
    std::vector<std::string> words;
    std::map<std::string, std::string> where;  // "--name" -> "FILE:LINE"
};

// Reads TOML text; false with "PATH:LINE: reason" in err.
bool parse(const std::string& text, const std::string& path, const std::vector<option>& opts,
           settings& out, std::string& err);
// The same for a file on disk.
bool load(const std::string& path, const std::vector<option>& opts, settings& out,
          std::string& err);

// What the command line says about the file: --config FILE (or
// --config=FILE) and --check-config, both taken out of `rest`.
struct cmdline {
    std::string config;
    bool check = false;
    std::vector<std::string> rest;  // argv[0] and every other word
};
// False with the reason in err (--config twice or without a value).
bool split(int argc, char** argv, cmdline& out, std::string& err);

// The file's words first, then the command line's; an option the command
// line names replaces everything the file says about it, repeatable ones
// included. `where` keeps only the file's options that survived.
std::vector<std::string> merge(const settings& file, const std::vector<std::string>& cmdline,
                               const std::vector<option>& opts,
                               std::map<std::string, std::string>* where);

// The first --option of `msg` that came from the file, as "FILE:LINE: ";
// empty when none did.
std::string origin_prefix(const std::map<std::string, std::string>& where, const std::string& msg);

}  // namespace cfgfile
