// The framed stream inside TLS, over a socket pair: whole frames under
// concurrent senders and a reader, a peer that has gone, and the suite the
// server picks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/smartio/ravuz_tcpio.h"
#include "common/smartio/ravuz_tls.h"

namespace {

/* A throw-away server identity; the client pins its fingerprint. */
struct Identity {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    char fp[RAVUZ_TLS_FP_TEXT] = "";

    Identity()
    {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)"test", -1, -1,
                                   0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
        uint8_t raw[RAVUZ_TLS_FP_LEN];
        if (ravuz_tls_cert_fp(cert, raw) == 0)
            ravuz_tls_fp_text(raw, fp);
    }
    /* A server context with our defaults and this identity. */
    SSL_CTX* server_ctx() const
    {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        ravuz_tls_ctx_defaults(ctx);
        SSL_CTX_use_certificate(ctx, cert);
        SSL_CTX_use_PrivateKey(ctx, key);
        return ctx;
    }
    ~Identity()
    {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

/* Both ends of one TLS connection, each inside its framed stream. */
class TlsPair : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(id_.fp[0], '\0');
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        SSL_CTX* ctx = id_.server_ctx();
        SSL* ssl = SSL_new(ctx);
        SSL_CTX_free(ctx);
        ASSERT_EQ(ravuz_tls_bind_socket(ssl, fds_[1]), 0);
        SSL_set_accept_state(ssl);
        int fl = fcntl(fds_[1], F_GETFL);
        ASSERT_EQ(fcntl(fds_[1], F_SETFL, fl | O_NONBLOCK), 0);
        ravuz_tls_t* srv = ravuz_tls_wrap(ssl, fds_[1]);
        std::atomic<int> accepted {0};
        std::thread acceptor([&] {
            char why[200];
            for (int r = 0; r == 0;) {
                r = ravuz_tls_accept_step(srv, why, sizeof why);
                if (r == 0) {
                    pollfd p {fds_[1], (short)(ravuz_tls_wants_write(srv) ? POLLOUT : POLLIN), 0};
                    poll(&p, 1, 10000);
                }
                accepted = r;
            }
        });
        ravuz_tls_trust_t trust {};
        trust.fingerprint = id_.fp;
        ravuz_tls_t* cli = ravuz_tls_client(fds_[0], "127.0.0.1", "1", &trust, 20);
        acceptor.join();
        ASSERT_NE(cli, nullptr);
        ASSERT_EQ(accepted, 1);
        cli_ = ravuz_tcpio_init(fds_[0], 65535);
        srv_ = ravuz_tcpio_init(fds_[1], 65535);
        ravuz_tcpio_set_tls(cli_, cli);
        ravuz_tcpio_set_tls(srv_, srv);
    }
    void TearDown() override
    {
        ravuz_tcpio_free(cli_);
        ravuz_tcpio_free(srv_);
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }
    static Identity id_;
    int fds_[2] = {-1, -1};
    ravuz_tcpio_t* cli_ = nullptr;
    ravuz_tcpio_t* srv_ = nullptr;
};

Identity TlsPair::id_;

/* Frame k of sender s: its length and every byte derive from (s, k), so a
 * frame cut or mixed with another is seen at once. */
std::vector<uint8_t> frame_of(int s, int k)
{
    size_t len = 1 + (size_t)((s * 7919 + k * 104729) % 65535);
    std::vector<uint8_t> f(len);
    f[0] = (uint8_t)s;
    for (size_t i = 1; i < len; i++)
        f[i] = (uint8_t)(s * 31 + k * 17 + i);
    return f;
}

TEST_F(TlsPair, WholeFramesUnderConcurrentSendersWhileReading)
{
    const int senders = 4, per_sender = 60;
    // The server end answers every frame with its length, so the client reads
    // while its other threads write on the same connection.
    std::atomic<int> bad {0}, answered {0};
    std::thread server([&] {
        std::vector<int> next(senders, 0);
        for (int got = 0; got < senders * per_sender; got++) {
            uint8_t* buf = nullptr;
            int n = ravuz_tcpio_nocpy_recv_dgram(srv_, &buf, 20);
            if (n <= 0) {
                bad++;
                return;
            }
            int s = buf[0];
            std::vector<uint8_t> want = s < senders ? frame_of(s, next[s]++)
                                                    : std::vector<uint8_t>();
            if (want.size() != (size_t)n || memcmp(want.data(), buf, (size_t)n) != 0)
                bad++;
            ravuz_tcpio_nocpy_free(buf);
            uint8_t ack[4] = {(uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8),
                              (uint8_t)n};
            if (ravuz_tcpio_send(srv_, ack, 4, 20) != 0)
                bad++;
        }
    });
    std::thread reader([&] {
        uint8_t ack[4];
        while (answered < senders * per_sender) {
            int n = ravuz_tcpio_recv_dgram(cli_, ack, sizeof ack, 20);
            if (n != 4) {
                bad++;
                return;
            }
            answered++;
        }
    });
    std::vector<std::thread> ts;
    for (int s = 0; s < senders; s++)
        ts.emplace_back([&, s] {
            for (int k = 0; k < per_sender; k++) {
                std::vector<uint8_t> f = frame_of(s, k);
                if (ravuz_tcpio_send(cli_, f.data(), (uint16_t)f.size(), 20) != 0)
                    bad++;
            }
        });
    for (auto& t : ts)
        t.join();
    server.join();
    reader.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(answered, senders * per_sender);
}

/* The server end puts several frames in one record: once the first is read
 * the others are already decrypted, and the socket no longer says so. */
TEST_F(TlsPair, FramesSharingOneRecordNeedNoMoreFromTheSocket)
{
    const uint8_t three[] = {0, 2, 'a', 'b', 0, 1, 'c', 0, 3, 'd', 'e', 'f'};
    ASSERT_EQ(ravuz_tls_send_all(srv_->io->tls, three, sizeof three, 20), 0);
    char buf[8];
    ASSERT_EQ(ravuz_tcpio_recv_dgram(cli_, buf, sizeof buf, 20), 2);
    EXPECT_EQ(std::string(buf, 2), "ab");
    // No wait at all: the rest must come from what TLS already holds.
    ASSERT_EQ(ravuz_tcpio_recv_dgram(cli_, buf, sizeof buf, 0), 1);
    EXPECT_EQ(buf[0], 'c');
    ASSERT_EQ(ravuz_tcpio_recv_dgram(cli_, buf, sizeof buf, 0), 3);
    EXPECT_EQ(std::string(buf, 3), "def");
    EXPECT_EQ(ravuz_tcpio_recv_dgram(cli_, buf, sizeof buf, 0), 0) << "nothing more was sent";
}

/* One record per frame: the first read takes the later records off the
 * socket too, and they must still count as ready. */
TEST_F(TlsPair, RecordsReadAheadCountAsReady)
{
    const char* words[] = {"one", "three", "five!"};
    for (const char* w : words)
        ASSERT_EQ(ravuz_tcpio_send(srv_, w, (uint16_t)strlen(w), 20), 0);
    char buf[8];
    ASSERT_EQ(ravuz_tcpio_recv_dgram(cli_, buf, sizeof buf, 20), 3);
    for (const char* w : {"three", "five!"}) {
        SCOPED_TRACE(w);
        EXPECT_TRUE(ravuz_tls_pending(cli_->io->tls));
        ASSERT_EQ(ravuz_tcpio_recv_dgram(cli_, buf, sizeof buf, 0), (int)strlen(w));
        EXPECT_EQ(std::string(buf, strlen(w)), w);
    }
    EXPECT_EQ(ravuz_tcpio_recv_dgram(cli_, buf, sizeof buf, 0), 0) << "nothing more was sent";
    EXPECT_FALSE(ravuz_tls_pending(cli_->io->tls));
}

TEST_F(TlsPair, PeerGoneIsAnErrorNotASignal)
{
    // The default action of SIGPIPE ends the process: this test would die.
    signal(SIGPIPE, SIG_DFL);
    ravuz_tcpio_free(srv_);
    srv_ = nullptr;
    close(fds_[1]);
    fds_[1] = -1;
    std::vector<uint8_t> f(4000, 7);
    int r = 0;
    for (int i = 0; i < 1000 && r == 0; i++)
        r = ravuz_tcpio_send(cli_, f.data(), (uint16_t)f.size(), 5);
    EXPECT_EQ(r, -1);
    uint8_t buf[16];
    EXPECT_LT(ravuz_tcpio_recv_dgram(cli_, buf, sizeof buf, 5), 0);
}

/* The suite a server with our defaults picks for a client that offers
 * `offer` in that order: blocking handshake over a socket pair. */
std::string suite_chosen(const Identity& id, const char* offer)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return "socketpair failed";
    SSL_CTX* sctx = id.server_ctx();
    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_ciphersuites(cctx, offer);
    SSL* srv = SSL_new(sctx);
    SSL* cli = SSL_new(cctx);
    SSL_set_fd(srv, fds[1]);
    SSL_set_fd(cli, fds[0]);
    std::thread server([&] { SSL_accept(srv); });
    std::string chosen = SSL_connect(cli) == 1 ? SSL_get_cipher_name(cli) : "handshake failed";
    // The server has all it needs by now; a client that failed before its
    // hello must not leave it waiting.
    shutdown(fds[0], SHUT_WR);
    server.join();
    SSL_free(cli);
    SSL_free(srv);
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
    close(fds[0]);
    close(fds[1]);
    return chosen;
}

TEST(TlsSuites, ServerPrefersTheFastSuiteUnlessTheClientPutsChaChaFirst)
{
    Identity id;
    const struct {
        const char* offer;
        const char* chosen;
    } cases[] = {
        // OpenSSL's own client order: the server's preference wins.
        {"TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256",
         "TLS_AES_128_GCM_SHA256"},
        // A client without AES instructions says so by listing ChaCha20 first.
        {"TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
        // Whatever the client can do is still accepted.
        {"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(suite_chosen(id, c.offer), c.chosen) << c.offer;
}

}  // namespace
