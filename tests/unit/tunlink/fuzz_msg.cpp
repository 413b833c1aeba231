/*
 * libFuzzer target: anything a remote end may send, through the mapping
 * message handler and the receive path of live sessions, in clear to a
 * plain context and, to a keyed context, raw (handshake and sealed forms
 * damaged any way) and sealed under the keys it holds. The first byte
 * picks which. Build with clang (scripts/fuzz tunlink_fuzz_msg).
 */
#include <stddef.h>
#include <stdint.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "tunlink/protomsg.h"
#include "tunlink/tunlink_client.h"
#include "tunlink/tunlink_context.h"
#include "tunlink/tunlink_peer.h"
#include "tunlink/tunlink_seal.h"
#include "tunlink/tunlink_secure.h"
#include "tunlink/tunlink_session.h"

namespace {

int fz_send(void*, const char*, uint32_t, const void*, int len)
{
    return len;
}
int fz_txmtu(void*, const char*, uint32_t)
{
    return 1400;
}
void* fz_test_start(void*, const char*, int)
{
    return nullptr;
}
void fz_test_step1(void*, void*, const char*) { }
int fz_test_step2(void*, int)
{
    return -1;
}
void fz_test_done(void*) { }
uint32_t fz_get_session(void*, const char*)
{
    return 7;
}
int fz_connect(void*, const char*, int, uint32_t* s)
{
    *s = 7;
    return 0;
}
uint64_t fz_p2psession(void*, uint32_t)
{
    return 1;
}
void fz_free(void*) { }

const tunlink_transport_t fz_tp = {fz_send,       fz_send,       fz_txmtu,     fz_test_start,
                                   fz_test_step1, fz_test_step2, fz_test_done, fz_get_session,
                                   fz_connect,    fz_p2psession, fz_free,      nullptr,
                                   nullptr,       nullptr};

/* One context with its peer "p" and one live session of each data kind. A
 * local-kind session is keyed by its own socket; /dev/null stands in for it. */
struct Side {
    tunlink_context_t* ctx = nullptr;
    tunlink_peer_t* peer = nullptr;
    tunlink_session_t* local = nullptr;
    tunlink_session_t* remote = nullptr;
};
Side g_plain, g_keyed;
const uint8_t kRecvKey[32] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                              7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
const uint32_t kIndex = 0x01020304;
uint64_t g_ctr;

bool live(Side& s, tunlink_session_t* ss, uint32_t key, uint8_t kind)
{
    tunlink_session_t* found = peer_retain_session(s.peer, key, kind);
    if (found != nullptr)
        session_release(found);
    return found == ss && ss != nullptr;
}

void ensure_sessions(Side& s)
{
    if (s.remote == nullptr || !live(s, s.remote, 1, SS_TYPE_PEER)) {
        s.remote = session_create(s.peer, 1, -1, 1, SS_TYPE_PEER);
        if (session_attach(s.remote) != 0)
            s.remote = nullptr;
        else
            session_release(s.remote); /* the map keeps it */
    }
    if (s.local == nullptr || !live(s, s.local, (uint32_t)s.local->fd, SS_TYPE_LOCAL)) {
        int fd = open("/dev/null", O_RDWR);
        s.local = session_create(s.peer, 80, fd, 2, SS_TYPE_LOCAL);
        if (session_attach(s.local) != 0)
            s.local = nullptr;
        else
            session_release(s.local);
    }
}

void open_side(Side& s, bool keyed)
{
    s.ctx = tunlink_context_open(nullptr, &fz_tp, nullptr, nullptr);
    if (keyed) {
        uint8_t sk[32] = {1}, pk[32] = {9};
        tunlink_client_set_identity(s.ctx, sk);
        tunlink_client_add_peer_key(s.ctx, "p", pk);
        secure_install_keys(s.ctx, "p", kIndex, 5, kRecvKey, kRecvKey);
    }
    s.peer = context_retain_f_peer(s.ctx, "p", 7, nullptr, nullptr);
}

/* CONNECT over the relay would connect to local ports: the direct path
 * ignores it, so it goes that way only. */
bool is_connect(const uint8_t* data, size_t size)
{
    Tunlink__Msg* h = tunlink__msg__unpack(nullptr, size, data);
    int type = -1;
    if (h != nullptr) {
        memcpy(&type, &h->type, sizeof(type));
        tunlink__msg__free_unpacked(h, nullptr);
    }
    return type == TUNLINK__MSG__TYPE_E__CONNECT;
}

void deliver(Side& s, const uint8_t* data, size_t size, bool connect)
{
    if (!connect)
        on_reliablemsg(s.ctx, "p", data, (uint16_t)size);
    on_unreliablemsg(s.ctx, "p", data, (uint16_t)size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_plain.ctx == nullptr) {
        open_side(g_plain, false);
        open_side(g_keyed, true);
    }
    if (size < 1 || size > 4000)
        return 0;
    const uint8_t mode = data[0] % 3;
    data++;
    size--;
    if (mode == 0) {
        ensure_sessions(g_plain);
        deliver(g_plain, data, size, is_connect(data, size));
    } else if (mode == 1) {
        /* Raw: a handshake message 1 over the relay would reach the keyed
         * side's answer path, which is what we want; CONNECT never opens. */
        ensure_sessions(g_keyed);
        deliver(g_keyed, data, size, false);
    } else {
        ensure_sessions(g_keyed);
        bool connect = is_connect(data, size);
        uint8_t sealed[4096];
        tl_seal(sealed, kRecvKey, kIndex, TL_CH_DIRECT, g_ctr++, data, size);
        on_unreliablemsg(g_keyed.ctx, "p", sealed, (uint16_t)(size + TL_SEAL_OVERHEAD));
        if (!connect) {
            tl_seal(sealed, kRecvKey, kIndex, TL_CH_RELAY, g_ctr++, data, size);
            on_reliablemsg(g_keyed.ctx, "p", sealed, (uint16_t)(size + TL_SEAL_OVERHEAD));
        }
    }
    return 0;
}
