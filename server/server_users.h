// Login check of the rendezvous server: an optional file of `name secret`
// lines. A secret is either a crypt(3) hash (starts with '$') or, for old
// files, the password itself.
#pragma once

#include <map>
#include <string>

namespace srv {

struct users {
    std::map<std::string, std::string> secrets;
    int clear_count = 0;  // entries that still hold a password in clear
    std::string dummy;    // hash of nothing anyone knows: unknown names cost as much
};

// Loads `path`. Fails (with `err` set) when the file cannot be read, is not a
// regular file, or can be read or written by group or others.
bool users_load(const std::string& path, users& out, std::string& err);

// Costs one hash whether the name is listed or not, and whatever its secret.
bool users_check(const users& u, const std::string& name, const std::string& psw);

// crypt(3) hash of `psw` with a fresh salt; empty on failure.
std::string users_hash(const std::string& psw);

}  // namespace srv
