/*
 * libFuzzer target: anything a remote end may send, through the mapping
 * message handler and the receive path of live sessions. Build with clang
 * (tests/unit/tunlink/fuzz.sh).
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
#include "tunlink/tunlink_session.h"

namespace {

int fz_send(void*, const char*, uint32_t, const void*, int len) { return len; }
int fz_txmtu(void*, const char*, uint32_t) { return 1400; }
void* fz_test_start(void*, const char*, int) { return nullptr; }
void fz_test_step1(void*, void*, const char*) {}
int fz_test_step2(void*, int) { return -1; }
void fz_test_done(void*) {}
uint32_t fz_get_session(void*, const char*) { return 7; }
int fz_connect(void*, const char*, int, uint32_t* s)
{
    *s = 7;
    return 0;
}
uint64_t fz_p2psession(void*, uint32_t) { return 1; }
void fz_free(void*) {}

const tunlink_transport_t fz_tp = {fz_send,      fz_send,        fz_txmtu,   fz_test_start,
                                   fz_test_step1, fz_test_step2, fz_test_done, fz_get_session,
                                   fz_connect,   fz_p2psession,  fz_free,      nullptr};

tunlink_context_t* g_ctx;
tunlink_peer_t* g_peer;

/* One live session of each data kind. A local-kind session is keyed by its
 * own socket; a descriptor of /dev/null stands in for it. */
tunlink_session_t* g_local;
tunlink_session_t* g_remote;

bool live(tunlink_session_t* ss, uint32_t key, uint8_t kind)
{
    tunlink_session_t* found = peer_retain_session(g_peer, key, kind);
    if (found != nullptr)
        session_release(found);
    return found == ss && ss != nullptr;
}

void ensure_sessions()
{
    if (g_remote == nullptr || !live(g_remote, 1, SS_TYPE_PEER)) {
        g_remote = session_create(g_peer, 1, -1, 1, SS_TYPE_PEER);
        if (session_attach(g_remote) != 0)
            g_remote = nullptr;
        else
            session_release(g_remote); /* the map keeps it */
    }
    if (g_local == nullptr || !live(g_local, (uint32_t)g_local->fd, SS_TYPE_LOCAL)) {
        int fd = open("/dev/null", O_RDWR);
        g_local = session_create(g_peer, 80, fd, 2, SS_TYPE_LOCAL);
        if (session_attach(g_local) != 0)
            g_local = nullptr;
        else
            session_release(g_local);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_ctx == nullptr) {
        g_ctx = tunlink_context_open(nullptr, &fz_tp, nullptr, nullptr);
        g_peer = context_retain_f_peer(g_ctx, "p", 7, nullptr, nullptr);
    }
    if (size > 65535)
        return 0;
    ensure_sessions();
    /* CONNECT over the relay would connect to local ports: the direct path
     * ignores it, so it goes that way only. */
    Tunlink__Msg* h = tunlink__msg__unpack(nullptr, size, data);
    int type = -1;
    if (h != nullptr)
        memcpy(&type, &h->type, sizeof(type));
    bool connect = type == TUNLINK__MSG__TYPE_E__CONNECT;
    if (h != nullptr)
        tunlink__msg__free_unpacked(h, nullptr);
    if (!connect)
        on_reliablemsg(g_ctx, "p", data, (uint16_t)size);
    on_unreliablemsg(g_ctx, "p", data, (uint16_t)size);
    return 0;
}
