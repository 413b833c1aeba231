/*
 * Obtains a certificate and key, loads them into an OpenSSL context and starts server-side TLS on
 * accepted sockets. tls_identity_open drives it in order: locate settles the two paths and may
 * generate the pair, key_file_private checks the key's mode, the context loads both files, and the
 * fingerprint is taken from the certificate it holds. When it fails after creating the context,
 * id.ctx stays set, and tls_identity_close is what frees it. tls_accept_stream needs an identity
 * that opened successfully.
 */
#include "server_tls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/common_str.h"

namespace srv {

namespace {

const char key_name[] = "tls-key.pem";
const char cert_name[] = "tls-cert.pem";

std::string ssl_error()
{
    unsigned long e = ERR_get_error();
    char buf[200];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    // errno covers plain file errors, which leave OpenSSL's queue empty; write_private relies on
    // this for its message.
    return e == 0 ? std::string(str_errno(errno)) : std::string(buf);
}

bool mkdirs(const std::string& dir, std::string& err)
{
    // Creates each prefix that ends before a slash, then the whole path: "/a/b" gives "/a" and
    // "/a/b". Starting at 1 skips the leading slash, which would give an empty name. Directories
    // already there are accepted with the mode they have.
    for (size_t i = 1; i <= dir.size(); i++) {
        if (i < dir.size() && dir[i] != '/')
            continue;
        std::string part = dir.substr(0, i);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            err = part + ": " + str_errno(errno);
            return false;
        }
    }
    return true;
}

// Someone else who can read the key can be this server.
bool key_file_private(const std::string& path, std::string& err)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        err = path + ": " + str_errno(errno);
        return false;
    }
    // One group or other bit is enough to refuse: 0600 passes, 0640 does not. This holds for a key
    // named by the options as well as for a generated one.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        err = path + ": mode " + mode + " gives access to group or others (use chmod 600)";
        return false;
    }
    return true;
}

// Written under a temporary name and renamed, so that a crash never leaves
// half a key behind; mode 0600 from the start.
template <typename Write>
bool write_private(const std::string& path, Write write, std::string& err)
{
    std::string tmp = path + ".new";
    // Removes what an interrupted run may have left, since O_EXCL fails on an existing name.
    // O_EXCL in turn ensures that the file is new and so really gets mode 0600.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "w");
    if (f == nullptr) {
        err = tmp + ": " + str_errno(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    bool ok = write(f) == 1;
    // The data must be on disk before the rename; otherwise a crash could leave the final name on
    // an empty or partial file.
    ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0 && ok;
    std::fclose(f);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        err = path + ": cannot write: " + ssl_error();
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Returns a certificate that the caller must free, or nullptr. The key stays the caller's.
X509* self_signed(EVP_PKEY* pk)
{
    X509* x = X509_new();
    BIGNUM* serial = BN_new();
    // Version 2 is the encoding of X.509 v3. The 127-bit random serial fits in 16 bytes as a
    // positive number. Validity starts 3600 seconds back, so that a peer whose clock is slightly
    // slow accepts it, and ends after 7300 days.
    bool ok = x != nullptr && serial != nullptr && X509_set_version(x, 2) == 1 &&
              BN_rand(serial, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x)) != nullptr &&
              X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(x), 20L * 365 * 86400) != nullptr &&
              X509_set_pubkey(x, pk) == 1;
    X509_NAME* name = ok ? X509_get_subject_name(x) : nullptr;
    // Issuer equal to subject makes the certificate self-issued. Signing comes last because it
    // covers all the fields set before it.
    ok = ok && name != nullptr &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("ravuz-server"), -1, -1,
                                    0) == 1 &&
         X509_set_issuer_name(x, name) == 1 && X509_sign(x, pk, EVP_sha256()) > 0;
    BN_free(serial);
    if (!ok) {
        X509_free(x);
        return nullptr;
    }
    return x;
}

bool generate(const std::string& key_path, const std::string& cert_path, std::string& err)
{
    EVP_PKEY* pk = EVP_EC_gen("P-256");
    X509* x = pk != nullptr ? self_signed(pk) : nullptr;
    bool ok = x != nullptr;
    if (!ok)
        err = "cannot make a TLS key and certificate: " + ssl_error();
    // The key is written first. If the certificate then fails, the lone key makes the next start
    // stop in locate with a message instead of silently making another identity.
    ok = ok && write_private(
                   key_path,
                   [&](FILE* f) {
                       return PEM_write_PrivateKey(f, pk, nullptr, nullptr, 0, nullptr, nullptr);
                   },
                   err);
    ok = ok && write_private(
                   cert_path, [&](FILE* f) { return PEM_write_X509(f, x); }, err);
    // Both free calls accept nullptr, so each failure above can end here.
    X509_free(x);
    EVP_PKEY_free(pk);
    return ok;
}

bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// The pair to use: the given files, or the state directory's (made when
// both are missing).
bool locate(const tls_options& opt, tls_identity& id, std::string& err)
{
    // A given certificate wins: the state directory is then neither looked at nor created, and
    // key_file is taken as it stands.
    if (!opt.cert_file.empty()) {
        id.cert_file = opt.cert_file;
        id.key_file = opt.key_file;
        return true;
    }
    std::string dir = opt.state_dir.empty() ? tls_default_state_dir() : opt.state_dir;
    if (dir.empty()) {
        err = "no state directory for the TLS key (HOME and XDG_STATE_HOME are unset): give "
              "--state-dir or --tls-cert and --tls-key";
        return false;
    }
    if (!mkdirs(dir, err))
        return false;
    id.key_file = dir + "/" + key_name;
    id.cert_file = dir + "/" + cert_name;
    bool have_key = exists(id.key_file), have_cert = exists(id.cert_file);
    // Half a pair is refused instead of regenerated, because a new pair would overwrite the
    // surviving file and change the fingerprint.
    if (have_key != have_cert) {
        err = (have_key ? id.cert_file : id.key_file) + " is missing while " +
              (have_key ? id.key_file : id.cert_file) +
              " exists; restore it, or remove both to make a new pair";
        return false;
    }
    if (!have_key) {
        if (!generate(id.key_file, id.cert_file, err))
            return false;
        id.generated = true;
    }
    return true;
}

}  // namespace

std::string tls_default_state_dir()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is ignored and HOME is tried next, so the key's place does not
    // depend on the current directory through that variable.
    if (state != nullptr && state[0] == '/')
        return std::string(state) + "/ravuz-server";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0')
        return std::string(home) + "/.local/state/ravuz-server";
    return "";
}

bool tls_identity_open(const tls_options& opt, tls_identity& id, std::string& err)
{
    // The mode is checked after locate, which sets the path, and before OpenSSL reads the key.
    if (!locate(opt, id, err) || !key_file_private(id.key_file, err))
        return false;
    id.ctx = SSL_CTX_new(TLS_server_method());
    if (id.ctx == nullptr) {
        err = "TLS: " + ssl_error();
        return false;
    }
    ravuz_tls_ctx_defaults(id.ctx);
    // Clients never resume a session: tickets would be bytes for nothing.
    SSL_CTX_set_num_tickets(id.ctx, 0);
    // Reads PEM with the server's own certificate first and intermediates after it. It is loaded
    // before the key so that the key can be compared with it.
    if (SSL_CTX_use_certificate_chain_file(id.ctx, id.cert_file.c_str()) != 1) {
        err = id.cert_file + ": " + ssl_error();
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(id.ctx, id.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(id.ctx) != 1) {
        err = id.key_file + ": " + ssl_error() + " (is it the key of " + id.cert_file + "?)";
        return false;
    }
    uint8_t fp[RAVUZ_TLS_FP_LEN];
    char text[RAVUZ_TLS_FP_TEXT];
    // Uses the certificate held by the context instead of reading the file again, so the
    // fingerprint belongs to what clients will be shown.
    if (ravuz_tls_cert_fp(SSL_CTX_get0_certificate(id.ctx), fp) != 0) {
        err = id.cert_file + ": no usable certificate";
        return false;
    }
    ravuz_tls_fp_text(fp, text);
    id.fingerprint = text;
    return true;
}

void tls_identity_close(tls_identity& id)
{
    // Accepts a null context, so it may be called twice or after a failed open. Existing SSL
    // objects hold their own reference to the context and outlive this call.
    SSL_CTX_free(id.ctx);
    id.ctx = nullptr;
}

ravuz_tls_t* tls_accept_stream(const tls_identity& id, int fd)
{
    // On failure the SSL object is freed and nullptr returned; this function does not itself close
    // fd.
    SSL* ssl = SSL_new(id.ctx);
    if (ssl == nullptr || ravuz_tls_bind_socket(ssl, fd) != 0) {
        SSL_free(ssl);
        ERR_clear_error();
        return nullptr;
    }
    // Selects the server role only; no handshake bytes are exchanged here.
    SSL_set_accept_state(ssl);
    ravuz_tls_t* tls = ravuz_tls_wrap(ssl, fd);
    if (tls == nullptr)
        SSL_free(ssl);
    return tls;
}

}  // namespace srv
