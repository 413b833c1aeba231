/*
 * Adapts the rendezvous client's functions to the transport table, so that the port mapping can
 * work on untyped handles. A call goes through a table entry to a small wrapper, which casts the
 * handle back and passes arguments and result on; only the readiness entry changes the result. The
 * wrappers keep no state of their own.
 */
#include "tunlink/tunlink_transport.h"

#include "ravuz/client_guard.h"
#include "ravuz_client.h"

// The cast is unchecked: cli must be the ravuz_client_t that belongs with this table, not another
// transport's handle.
static ravuz_client_t* C(void* cli)
{
    return (ravuz_client_t*)cli;
}

static int tp_send(void* cli, const char* peer, uint32_t s, const void* data, int len)
{
    return ravuz_client_send(C(cli), peer, s, data, len);
}

static int tp_p2p_send(void* cli, const char* peer, uint32_t s, const void* data, int len)
{
    return ravuz_client_p2p_send(C(cli), peer, s, data, len);
}

static int tp_txmtu(void* cli, const char* peer, uint32_t s)
{
    return ravuz_client_p2p_txmtu(C(cli), peer, s);
}

// The result is a ravuz_client_node_t passed as void*; the step and done wrappers cast it back, so
// they take only a handle from here.
static void* tp_test_start(void* cli, const char* peer, int timeout_sec)
{
    return ravuz_client_p2p_test_start(C(cli), peer, timeout_sec);
}

static void tp_test_step1(void* test, void* cli, const char* peer)
{
    ravuz_client_p2p_test_step1((ravuz_client_node_t*)test, C(cli), peer);
}

static int tp_test_step2(void* test, int timeout_sec)
{
    return ravuz_client_p2p_test_step2((ravuz_client_node_t*)test, timeout_sec);
}

static void tp_test_done(void* test)
{
    ravuz_client_p2p_test_done((ravuz_client_node_t*)test);
}

static uint32_t tp_get_session(void* cli, const char* peer)
{
    return ravuz_client_get_session(C(cli), peer);
}

static int tp_connect(void* cli, const char* peer, int timeout_sec, uint32_t* s)
{
    return ravuz_client_connect(C(cli), peer, timeout_sec, s);
}

static uint64_t tp_p2psession(void* cli, uint32_t s)
{
    return ravuz_client_p2psession(C(cli), s);
}

static void tp_free(void* cli)
{
    ravuz_client_free(C(cli));
}

static void tp_set_probe_guard(void* cli, tunlink_probe_tag_fn tag, tunlink_probe_check_fn check)
{
    client_set_probe_guard(C(cli), tag, check);
}

static int tp_send_many(void* cli, const char* peer, uint32_t s, const void* const data[],
                        const int lens[], int count)
{
    return ravuz_client_send_many(C(cli), peer, s, data, lens, count);
}

static int tp_p2p_send_many(void* cli, const char* peer, uint32_t s, const void* const data[],
                            const int lens[], int count)
{
    return ravuz_client_p2p_send_many(C(cli), peer, s, data, lens, count);
}

// tp_send_many and tp_p2p_send_many pass count on without splitting, so a full batch of 64 has to
// fit the client's own limit. Raising the table's limit past that stops the build here.
static_assert(TUNLINK_SEND_MANY_MAX <= RAVUZ_SEND_MANY_MAX, "a batch is one client call");

static int tp_p2p_ready(void* cli)
{
    // The client's 0 becomes 1 and any other result becomes 0, as p2p_ready reports it.
    return ravuz_client_nc(C(cli), 0) == 0;
}

// Entries are matched by position, so they must follow the field order of tunlink_transport_t.
// tp_send and tp_p2p_send have the same type, as do the two batch calls, so swapping them would
// still compile.
const tunlink_transport_t tunlink_ravuz_transport = {
    tp_send,       tp_p2p_send,        tp_txmtu,       tp_test_start,    tp_test_step1,
    tp_test_step2, tp_test_done,       tp_get_session, tp_connect,       tp_p2psession,
    tp_free,       tp_set_probe_guard, tp_send_many,   tp_p2p_send_many, tp_p2p_ready,
};
