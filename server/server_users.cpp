/*
 * Loads names and passwords from a file and checks logins against them, each secret being a
 * crypt(3) hash or clear text. users_load fills a fresh table and hands it over only at the end,
 * so a failed reload leaves the caller's old one in use. It also stores a hash of a random
 * password made through users_hash, which users_check needs for names without a hash of their own.
 */
#include "server_users.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include "common/common_str.h"

namespace srv {

namespace {

// Equal-length comparison whose time does not depend on where they differ.
bool same_secret(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); i++)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool is_hash(const std::string& secret)
{
    // The first character alone decides, so a password kept in clear cannot start with '$'.
    return !secret.empty() && secret[0] == '$';
}

// True when `psw` hashes to `secret` (a crypt(3) hash).
bool hash_matches(const std::string& secret, const std::string& psw)
{
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    // The stored hash also serves as the setting: crypt_r reads method, cost and salt from its
    // front. The structure is large, hence the heap, and must be zeroed before use.
    const char* h = crypt_r(psw.c_str(), secret.c_str(), data.get());
    // A failed hash comes back as a short token starting with '*'.
    if (h == nullptr || h[0] == '*')
        return false;
    return same_secret(secret, h);
}

std::string dummy_secret()
{
    unsigned char raw[24];
    if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw))
        return {};
    std::string psw;
    // Maps each random byte to a letter: 30 % 26 is 4, giving 'E'. The password is forgotten on
    // return and only its hash kept; an empty result makes users_load fail.
    for (unsigned char b : raw)
        psw += static_cast<char>('A' + b % 26);
    return users_hash(psw);
}

}  // namespace

bool users_load(const std::string& path, users& out, std::string& err)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = path + ": " + str_errno(errno);
        return false;
    }
    struct stat st;
    // Checks the open descriptor instead of the path, so the type and mode belong to the very file
    // that is read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        err = path + ": not a regular file";
        return false;
    }
    // Anyone else who can read it learns the secrets; anyone who can write
    // it lets himself in.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        err = path + ": mode " + mode + " gives access to group or others (use chmod 600)";
        return false;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    // Saved because close may change errno.
    int read_errno = errno;
    close(fd);
    if (n < 0) {
        err = path + ": " + str_errno(read_errno);
        return false;
    }

    users loaded;
    std::istringstream lines(text);
    std::string line;
    int lineno = 0;
    while (std::getline(lines, line)) {
        lineno++;
        std::istringstream fields(line);
        std::string name, secret, extra;
        // Blank lines have no first field and are skipped like comments. Fields split at white
        // space, so a password cannot contain any: "bob a b" is an error.
        if (!(fields >> name) || name[0] == '#')
            continue;
        if (!(fields >> secret) || (fields >> extra)) {
            err = path + ":" + std::to_string(lineno) + ": expected `name password`";
            return false;
        }
        if (!is_hash(secret))
            loaded.clear_count++;
        // For a repeated name the last line wins, while clear_count counts lines and so includes
        // the replaced ones.
        loaded.secrets[name] = secret;
    }
    loaded.dummy = dummy_secret();
    if (loaded.dummy.empty()) {
        err = "cannot hash passwords on this system";
        return false;
    }
    out = std::move(loaded);
    return true;
}

bool users_check(const users& u, const std::string& name, const std::string& psw)
{
    auto it = u.secrets.find(name);
    // The dummy hash has the method and default cost of users_hash, so the two paths take similar
    // time when the stored hashes were made the same way.
    if (it != u.secrets.end() && is_hash(it->second))
        return hash_matches(it->second, psw);
    // Unknown names and secrets in clear pay for a hash too, so that the
    // time of a refusal tells nothing about the name.
    hash_matches(u.dummy, psw);
    return it != u.secrets.end() && same_secret(it->second, psw);
}

std::string users_hash(const std::string& psw)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // "$y$" selects yescrypt; cost 0 means the library's default, and the null random bytes let it
    // draw the salt itself. Hashing one password twice therefore gives different strings.
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) == nullptr)
        return {};
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* h = crypt_r(psw.c_str(), salt, data.get());
    if (h == nullptr || h[0] == '*')
        return {};
    return h;
}

}  // namespace srv
