/*
 * Runs one TLS link between two servers on top of a non-blocking stream driven by epoll. The keys
 * come first, since both contexts point into them; a link is then made by dialing or accepting,
 * and the dialer's HELLO is the first frame on it. Readiness goes through peerlink_on_event, which
 * finishes the handshake, cuts the input into frames and hands them to the callback. Sending only
 * queues, and a flush writes. Once a call returns false the link is dead, its cause is in why, and
 * the caller still has to destroy it.
 */
#include "server_peerlink.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cstring>

#include <openssl/ssl.h>
#include <sodium.h>

#include "common/common_log.h"
#include "server_log.h"
#include "common/smartio/ravuz_tls.h"

namespace srv {

namespace {

const char psk_identity[] = "ravuz-cluster";
const char link_version[] = "ravuz-link/1";
// Both suites hash with SHA-256, the hash the key is bound to.
const char link_suites[] = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
const unsigned char aes128gcm_sha256[] = {0x13, 0x01};

// Builds a fresh TLS 1.3 session around the 32 key bytes found through the context's app data.
// Both callbacks use it, so the two sides describe the same key. The session returned passes to
// OpenSSL, or is freed by use_psk when the hash does not match.
SSL_SESSION* psk_session(SSL* ssl)
{
    const uint8_t* psk = static_cast<const uint8_t*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    // The suite set here fixes the key's hash; the handshake may still settle on the other suite,
    // which shares that hash.
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, aes128gcm_sha256);
    SSL_SESSION* s = cipher != nullptr ? SSL_SESSION_new() : nullptr;
    if (s == nullptr)
        return nullptr;
    if (SSL_SESSION_set1_master_key(s, psk, 32) != 1 || SSL_SESSION_set_cipher(s, cipher) != 1 ||
        SSL_SESSION_set_protocol_version(s, TLS1_3_VERSION) != 1) {
        SSL_SESSION_free(s);
        return nullptr;
    }
    return s;
}

int use_psk(SSL* ssl, const EVP_MD* md, const unsigned char** id, size_t* idlen, SSL_SESSION** sess)
{
    SSL_SESSION* s = psk_session(ssl);
    if (s == nullptr)
        return 0;
    // OpenSSL passes a digest once the hash is already settled. On a mismatch, returning 1 with no
    // session means going on without the key, whereas 0 would abort the handshake.
    if (md != nullptr && md != SSL_CIPHER_get_handshake_digest(SSL_SESSION_get0_cipher(s))) {
        SSL_SESSION_free(s);
        *sess = nullptr;
        return 1;
    }
    *id = reinterpret_cast<const unsigned char*>(psk_identity);
    *idlen = sizeof psk_identity - 1;
    *sess = s;
    return 1;
}

// Any other identity leaves the handshake without a key, and without a
// certificate it fails.
int find_psk(SSL* ssl, const unsigned char* id, size_t idlen, SSL_SESSION** sess)
{
    *sess = nullptr;
    // sizeof counts the closing zero byte, so 13 bytes are compared, the same 13 that use_psk
    // sends.
    if (idlen == sizeof psk_identity - 1 && std::memcmp(id, psk_identity, idlen) == 0)
        *sess = psk_session(ssl);
    return 1;
}

SSL_CTX* link_ctx(bool dial, const uint8_t* psk)
{
    SSL_CTX* ctx = SSL_CTX_new(dial ? TLS_client_method() : TLS_server_method());
    if (ctx == nullptr)
        return nullptr;
    ravuz_tls_ctx_defaults(ctx);
    SSL_CTX_set_ciphersuites(ctx, link_suites);
    // Only the pointer is stored, so the key bytes must stay in place for as long as the context
    // is used.
    SSL_CTX_set_app_data(ctx, const_cast<uint8_t*>(psk));
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (dial)
        SSL_CTX_set_psk_use_session_callback(ctx, use_psk);
    else
        SSL_CTX_set_psk_find_session_callback(ctx, find_psk);
    return ctx;
}

void update_watch(peerlink& l)
{
    if (l.st.fd < 0)
        return;
    uint32_t want = stream_events(l.st);
    // Skips the system call when the wanted events are the ones already set.
    if (l.registered && want == l.watched)
        return;
    struct epoll_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.events = want;
    ev.data.u64 = l.token;
    if (epoll_ctl(l.ep, l.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, l.st.fd, &ev) == 0) {
        l.registered = true;
        l.watched = want;
    } else {
        // The stream is closed but the link is kept; callers notice by testing st.fd afterwards
        // and return false.
        l.why = "cannot watch the socket";
        stream_close(l.st);
    }
}

// The field order must match take_hello, and peer_id must be set before this runs: peerlink_dial
// takes it from its argument, an accepted link from the HELLO it has just read.
void send_hello(peerlink& l)
{
    std::vector<uint8_t> b;
    link_put_str(b, link_version);
    link_put_str(b, l.self_id);
    link_put_str(b, l.peer_id);
    link_put_str(b, l.self_addr);
    peerlink_send(l, link_hello, b.data(), b.size());
}

peerlink* link_new(const peerlink_keys& k, int ep, uint64_t token, const peerlink_self& self,
                   bool dial, SSL** ssl)
{
    *ssl = SSL_new(dial ? k.dial : k.accept);
    if (*ssl == nullptr) {
        SRV_LOG("[error]:cluster link: no memory for TLS");
        return nullptr;
    }
    if (dial)
        SSL_set_connect_state(*ssl);
    else
        SSL_set_accept_state(*ssl);
    // The TLS object is not yet part of the link; it is handed back through ssl for
    // stream_start_tls.
    auto* l = new peerlink();
    l->ep = ep;
    l->token = token;
    l->dialed = dial;
    l->self_id = self.id;
    l->self_addr = self.addr;
    return l;
}

// Keeps the first cause, so a general message from an outer caller does not hide the precise one.
// Returns false so that callers can return its result directly.
bool fail(peerlink& l, const std::string& why)
{
    if (l.why.empty())
        l.why = why;
    return false;
}

// The other side's HELLO: same protocol, and when we dialed, the server we meant.
bool take_hello(peerlink& l, const uint8_t* body, size_t len)
{
    link_reader r {body, len};
    std::string version = link_get_str(r);
    std::string sender = link_get_str(r);
    std::string receiver = link_get_str(r);
    l.peer_addr = link_get_str(r);
    // A failed read leaves ok false for good, so one test after four reads is enough.
    if (!r.ok || version != link_version)
        return fail(l, "not a cluster link of this version");
    // The dialer knows whom it meant and checks the sender; the accepting side can only check that
    // it is the one addressed.
    if (l.dialed ? sender != l.peer_id : receiver != l.self_id)
        return fail(l, "reached another server than announced (restarted?)");
    // The accepting side answers only now, because its own HELLO has to name the peer it has just
    // learnt.
    if (!l.dialed) {
        l.peer_id = sender;
        send_hello(l);
    }
    l.hello_in = true;
    return true;
}

bool read_frames(peerlink& l, int64_t now, const peerlink_frame_fn& on_frame)
{
    uint8_t buf[65536];
    // At most 16 reads of 64 KiB, 1 MiB in all, so one busy link cannot hold the loop for long.
    for (int i = 0; i < 16; i++) {
        long n = stream_read(l.st, buf, sizeof buf);
        if (n < 0)
            return fail(l, l.st.why.empty() ? "connection lost" : l.st.why);
        if (n > 0) {
            l.heard_ms = now;
            l.in.insert(l.in.end(), buf, buf + n);
        }
        size_t off = 0;
        // Four length bytes and the type are the least that can be judged. The length counts the
        // type too: a 10-byte body has length 11 and takes 15 bytes in all.
        while (l.in.size() - off >= 5) {
            const uint8_t* p = l.in.data() + off;
            size_t flen = static_cast<size_t>(p[0]) << 24 | static_cast<size_t>(p[1]) << 16 |
                          static_cast<size_t>(p[2]) << 8 | p[3];
            // Zero is ruled out first because flen - 1 would wrap. Checking before the whole frame
            // has come keeps a bad length from making the buffer grow.
            if (flen == 0 || flen - 1 > link_body_max)
                return fail(l, "bad frame");
            if (l.in.size() - off < 4 + flen)
                break;
            uint8_t type = p[4];
            off += 4 + flen;
            if (!l.hello_in) {
                // When take_hello has already recorded its own cause, fail keeps that one.
                if (type != link_hello || !take_hello(l, p + 5, flen - 1))
                    return fail(l, "no HELLO first");
            } else if (type == link_ping) {
                peerlink_send(l, link_pong, nullptr, 0);
            } else if (type != link_pong) {
                // The body points into l.in and is valid only during the call. The callback must
                // neither destroy the link nor change that buffer, as the loop goes on using both.
                on_frame(l, type, p + 5, flen - 1);
            }
        }
        // Finished frames are removed together, so an incomplete one moves to the front just once
        // per read.
        l.in.erase(l.in.begin(), l.in.begin() + static_cast<long>(off));
        if (n == 0 && !stream_pending(l.st))
            break;
    }
    return true;
}

}  // namespace

int peerlink_keys_init(peerlink_keys& k, const std::string& secret)
{
    if (sodium_init() < 0) {
        SRV_LOG("[error]:cluster: libsodium cannot start");
        return -1;
    }
    static const uint8_t context[] = "ravuz cluster link key v1";
    // Hashes a secret of whatever length down to 32 bytes, with the context string as the hash
    // key. Every byte of the secret counts, so servers whose secrets differ by one trailing
    // newline cannot link.
    crypto_generichash(k.psk, sizeof k.psk, reinterpret_cast<const uint8_t*>(secret.data()),
                       secret.size(), context, sizeof context - 1);
    k.dial = link_ctx(true, k.psk);
    k.accept = link_ctx(false, k.psk);
    if (k.dial == nullptr || k.accept == nullptr) {
        SRV_LOG("[error]:cluster: cannot make the link TLS contexts");
        peerlink_keys_free(k);
        return -1;
    }
    return 0;
}

// Open links hold references to the contexts, which point at psk, so destroy the links before
// wiping it. Null contexts are fine, which lets a half-finished init call this.
void peerlink_keys_free(peerlink_keys& k)
{
    SSL_CTX_free(k.dial);
    SSL_CTX_free(k.accept);
    k.dial = k.accept = nullptr;
    sodium_memzero(k.psk, sizeof k.psk);
}

peerlink* peerlink_dial(const peerlink_keys& k, int ep, uint64_t token, const std::string& host,
                        const std::string& port, const peerlink_self& self,
                        const std::string& peer_id, int64_t now_ms)
{
    sockaddr_storage ss;
    socklen_t sl = 0;
    if (stream_resolve(host, port, ss, sl) != 0) {
        SRV_LOG("[warning]:cluster link to %s:%s: cannot resolve", host.c_str(), port.c_str());
        return nullptr;
    }
    SSL* ssl = nullptr;
    peerlink* l = link_new(k, ep, token, self, true, &ssl);
    if (l == nullptr)
        return nullptr;
    if (stream_connect(l->st, ss, sl) != 0 || stream_start_tls(l->st, ssl) != 0) {
        SRV_LOG("[warning]:cluster link to %s:%s: %s", host.c_str(), port.c_str(),
                l->st.why.c_str());
        if (l->st.ssl == nullptr && l->st.fd < 0)
            SSL_free(ssl);
        peerlink_destroy(l);
        return nullptr;
    }
    l->peer_id = peer_id;
    // Starting the silence clock here makes it limit the connect and the handshake as well.
    l->heard_ms = l->sent_ms = now_ms;
    // Queued before the handshake is done, so it stays ahead of whatever is sent later.
    send_hello(*l);
    update_watch(*l);
    return l;
}

peerlink* peerlink_accept(const peerlink_keys& k, int ep, uint64_t token, int fd,
                          const peerlink_self& self, int64_t now_ms)
{
    SSL* ssl = nullptr;
    peerlink* l = link_new(k, ep, token, self, false, &ssl);
    if (l == nullptr) {
        // The descriptor belongs to this function from the start, so it is closed here while no
        // stream has taken it over.
        close(fd);
        return nullptr;
    }
    stream_adopt(l->st, fd);
    if (stream_start_tls(l->st, ssl) != 0) {
        peerlink_destroy(l);
        return nullptr;
    }
    l->heard_ms = l->sent_ms = now_ms;
    update_watch(*l);
    return l;
}

void peerlink_destroy(peerlink* l)
{
    if (l == nullptr)
        return;
    // Removed from epoll while the descriptor is still open; after the close its number could
    // belong to another socket.
    if (l->registered && l->st.fd >= 0)
        epoll_ctl(l->ep, EPOLL_CTL_DEL, l->st.fd, nullptr);
    stream_close(l->st);
    delete l;
}

void peerlink_send(peerlink& l, uint8_t type, const uint8_t* head, size_t head_len,
                   const uint8_t* tail, size_t tail_len)
{
    // The length includes the type: a head of 4 and a tail of 100 give 105, so 109 bytes go out.
    // Callers keep head and tail within link_body_max together, or the receiver ends the link with
    // "bad frame".
    uint32_t flen = static_cast<uint32_t>(head_len + tail_len + 1);
    uint8_t h[5] = {static_cast<uint8_t>(flen >> 24), static_cast<uint8_t>(flen >> 16),
                    static_cast<uint8_t>(flen >> 8), static_cast<uint8_t>(flen), type};
    stream_queue(l.st, h, sizeof h);
    if (head_len > 0)
        stream_queue(l.st, head, head_len);
    if (tail_len > 0)
        stream_queue(l.st, tail, tail_len);
}

size_t peerlink_queued(const peerlink& l)
{
    return stream_queued(l.st);
}

bool peerlink_up(const peerlink& l)
{
    // One flag is enough for both sides: the dialer receives a HELLO only in answer to its own,
    // and the accepting side queues its own on taking the other's.
    return l.hello_in && l.st.state == stream_open;
}

bool peerlink_on_event(peerlink& l, uint32_t events, int64_t now_ms,
                       const peerlink_frame_fn& on_frame)
{
    if (l.st.state == stream_closed)
        return fail(l, "closed");
    if (l.st.state != stream_open) {
        int p = stream_progress(l.st);
        if (p < 0)
            return fail(l, l.st.why);
        if (p == 0) {
            // The handshake may now wait for the other direction, so the watched events are
            // refreshed.
            update_watch(l);
            return l.st.fd >= 0;
        }
        // Frames may have arrived with the last handshake bytes and already sit in the TLS layer,
        // where epoll cannot see them, so a read is tried at once.
        events |= EPOLLIN | EPOLLOUT;
    }
    if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) && !read_frames(l, now_ms, on_frame))
        return false;
    return peerlink_flush(l, now_ms);
}

bool peerlink_flush(peerlink& l, int64_t now_ms)
{
    if (l.st.state == stream_closed)
        return fail(l, "closed");
    size_t before = stream_queued(l.st);
    if (l.st.state == stream_open && stream_flush(l.st) != 0)
        return fail(l, l.st.why);
    // The sent time moves only when bytes really left the queue.
    if (stream_queued(l.st) != before)
        l.sent_ms = now_ms;
    update_watch(l);
    return l.st.fd >= 0;
}

bool peerlink_tick(peerlink& l, int64_t now_ms)
{
    if (now_ms - l.heard_ms > link_silence_ms)
        return fail(l, l.st.state == stream_open ? "silent for too long" : "not connected in time");
    if (l.dialed && peerlink_up(l) && now_ms - l.sent_ms >= link_ping_ms) {
        peerlink_send(l, link_ping, nullptr, 0);
        // Set at once, so a ping stuck in the queue is not followed by another at the next tick.
        l.sent_ms = now_ms;
    }
    return peerlink_flush(l, now_ms);
}

void link_put_u32(std::vector<uint8_t>& b, uint32_t v)
{
    uint8_t p[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    b.insert(b.end(), p, p + 4);
}

void link_put_str(std::vector<uint8_t>& b, const std::string& s)
{
    // The length field has 16 bits, so a string of 70000 bytes is cut to its first 65535.
    size_t n = std::min<size_t>(s.size(), 65535);
    b.push_back(static_cast<uint8_t>(n >> 8));
    b.push_back(static_cast<uint8_t>(n));
    b.insert(b.end(), s.begin(), s.begin() + static_cast<long>(n));
}

uint32_t link_get_u32(link_reader& r)
{
    // The reader does not move on failure. Zero is also a valid number, so callers must look at
    // ok.
    if (r.left < 4) {
        r.ok = false;
        return 0;
    }
    uint32_t v = static_cast<uint32_t>(r.p[0]) << 24 | static_cast<uint32_t>(r.p[1]) << 16 |
                 static_cast<uint32_t>(r.p[2]) << 8 | r.p[3];
    r.p += 4;
    r.left -= 4;
    return v;
}

std::string link_get_str(link_reader& r)
{
    if (r.left < 2) {
        r.ok = false;
        return "";
    }
    size_t n = static_cast<size_t>(r.p[0]) << 8 | r.p[1];
    // The announced length is compared with what is left before a byte is touched. "abc" arrives
    // as 0, 3 and three letters, and moves the reader by 5.
    if (r.left < 2 + n) {
        r.ok = false;
        return "";
    }
    std::string s(reinterpret_cast<const char*>(r.p + 2), n);
    r.p += 2 + n;
    r.left -= 2 + n;
    return s;
}

}  // namespace srv
