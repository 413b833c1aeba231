// The server's TLS identity: a certificate and key given on the command
// line, or a key and self-signed certificate made on first start in the
// state directory and reused after.
#pragma once

#include <string>

#include "common/smartio/ravuz_tls.h"

namespace srv {

struct tls_options {
    std::string cert_file;  // both or neither
    std::string key_file;
    std::string state_dir;  // where the generated pair lives; empty: the default
};

struct tls_identity {
    SSL_CTX* ctx = nullptr;
    std::string fingerprint;  // SHA-256 of the certificate, "AB:CD:..."
    std::string cert_file;
    std::string key_file;
    bool generated = false;  // made just now
};

// $XDG_STATE_HOME/ravuz-server, else ~/.local/state/ravuz-server; empty when
// neither variable is set.
std::string tls_default_state_dir();

// Loads (or first makes) the identity. A key file that group or others may
// access is refused. false with the cause in err.
bool tls_identity_open(const tls_options& opt, tls_identity& id, std::string& err);
void tls_identity_close(tls_identity& id);

// A server-side stream on an accepted non-blocking socket, handshake not yet
// done; nullptr when out of memory.
ravuz_tls_t* tls_accept_stream(const tls_identity& id, int fd);

}  // namespace srv
