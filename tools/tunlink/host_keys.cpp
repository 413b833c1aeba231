/*
 * Creates, reads and decodes 32-byte keys kept as base64 text. Generating writes a random secret
 * to a new file and hands back the matching public key, while loading checks the opened file's
 * type, owner and mode before it reads. Private keys and the public keys of peers both go through
 * host_key_parse, so one set of format rules covers them.
 */
#include "host_keys.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

namespace {

const size_t kKeyLen = 32;
const int kB64 = sodium_base64_VARIANT_ORIGINAL;

std::string to_text(const uint8_t* key)
{
    // The macro counts the closing zero: 32 bytes make 44 characters, so the buffer has 45.
    char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(out, sizeof(out), key, kKeyLen, kB64);
    return out;
}

std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

}  // namespace

bool host_key_parse(const std::string& text, HostKey* key)
{
    std::string t = trim(text);
    key->assign(kKeyLen, 0);
    size_t n = 0;
    // With no end pointer given, the decoder fails on text left over after the base64. A short key
    // decodes without error, so the length needs its own test.
    if (sodium_base642bin(key->data(), kKeyLen, t.c_str(), t.size(), nullptr, &n, nullptr, kB64) !=
            0 ||
        n != kKeyLen) {
        // Wiping comes first: clear sets the size to 0, and host_key_wipe would then have nothing
        // to overwrite.
        host_key_wipe(key);
        key->clear();
        return false;
    }
    return true;
}

// The secret must already hold 32 bytes; its size is not checked here.
std::string host_key_public_text(const HostKey& secret)
{
    uint8_t pk[32];
    crypto_scalarmult_base(pk, secret.data());
    return to_text(pk);
}

void host_key_wipe(HostKey* key)
{
    if (!key->empty())
        sodium_memzero(key->data(), key->size());
}

bool host_key_generate(const std::string& path, std::string* public_text, std::string* err)
{
    if (sodium_init() < 0) {
        *err = "cannot initialise the crypto library";
        return false;
    }
    // O_EXCL makes the open fail if the name exists, so an old key is never truncated.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *err = errno == EEXIST ? path + " exists; it is not overwritten"
                               : "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    HostKey sk(kKeyLen);
    randombytes_buf(sk.data(), sk.size());
    std::string line = to_text(sk.data()) + "\n";
    // The mode given to open is reduced by the umask, so fchmod sets it exactly. The chain stops
    // at the first failure, and fsync comes last so that success means the key was flushed.
    bool ok = fchmod(fd, 0600) == 0 &&
              write(fd, line.data(), line.size()) == (ssize_t)line.size() && fsync(fd) == 0;
    if (!ok)
        *err = "cannot write " + path + ": " + strerror(errno);
    close(fd);
    // A failed attempt removes its file, or the next try would stop at "exists".
    if (ok)
        *public_text = host_key_public_text(sk);
    else
        unlink(path.c_str());
    // The text line holds the secret as well, so it is wiped along with the binary key.
    sodium_memzero(&line[0], line.size());
    host_key_wipe(&sk);
    return ok;
}

bool host_key_load(const std::string& path, HostKey* secret, std::string* err)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *err = "cannot open the key file " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    // fstat looks at the open descriptor, so the file checked is the one read, even if the path is
    // changed meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *err = "the key file " + path + " is not a regular file";
        return false;
    }
    // Any group or other bit refuses the file: 0640 & 077 is 040, while 0600 and 0400 give 0.
    if ((st.st_mode & 077) != 0 || st.st_uid != geteuid()) {
        close(fd);
        char mode[8];
        snprintf(mode, sizeof(mode), "%03o", (unsigned)(st.st_mode & 0777));
        *err = "the key file " + path +
               " is refused: it must belong to this user and be "
               "accessible by nobody else (mode " +
               mode + "; chmod 600 it)";
        return false;
    }
    char buf[256];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    bool ok = n > 0 && host_key_parse(std::string(buf, (size_t)n), secret);
    sodium_memzero(buf, sizeof(buf));
    if (!ok)
        *err = "the key file " + path + " does not hold a key made by --gen-key";
    return ok;
}

// Pins read before a bad line stay in the map, and a repeated name keeps its last key.
bool host_peers_load(const std::string& path, std::map<std::string, HostKey>* pins,
                     std::string* err)
{
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        *err = "cannot read the peers file " + path + ": " + strerror(errno);
        return false;
    }
    char line[1024];
    int no = 0;
    bool ok = true;
    while (ok && fgets(line, sizeof(line), f) != nullptr) {
        // Blank and comment lines count too, so the number in err matches the file.
        no++;
        std::string l = trim(line);
        if (l.empty() || l[0] == '#')
            continue;
        size_t sp = l.find_first_of(" \t");
        HostKey key;
        if (sp == std::string::npos || !host_key_parse(l.substr(sp + 1), &key)) {
            *err = path + ":" + std::to_string(no) + ": want \"NAME PUBLIC_KEY\"";
            ok = false;
        } else {
            (*pins)[l.substr(0, sp)] = key;
        }
    }
    fclose(f);
    return ok;
}
