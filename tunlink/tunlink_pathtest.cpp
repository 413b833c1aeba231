/*
 * Runs a connection's test of the direct path as a state machine stepped on the loop's thread. A
 * request sets pt_wanted; the next step turns it into a transport test with a first probe, and
 * later steps poll for the answer, probe again or end the test. The test's state sits in the
 * session, while the verdict in the peer is shared by its sessions, so a peer marked as failed is
 * not tested again.
 */
#include "tunlink/tunlink_pathtest.h"

#include "common/common_log.h"
#include "common/common_time.h"
#include "tunlink/tunlink_context.h"
#include "tunlink/tunlink_session.h"

#define PT_TRIES   10
#define PT_TRY_US  1000000u
#define PT_POLL_US 5000u
/* The listening end moves to the direct path this long after the answer,
 * once the other end is on it. */
#define PT_SETTLE_US 100000u

static void pt_report(tunlink_session_t* ss, int result)
{
    if (!ss->pt_listening)
        return;
    tunlink_context_t* c = ss->peer->context;
    tunlink_p2p_connect_cb cb = CALLBACK_LOAD(c->p2p_connect_cb);
    if (cb != NULL)
        cb(c->usrdata, ss->peer->name, ss->fd, result);
}

static void pt_end(tunlink_session_t* ss)
{
    if (ss->pt != NULL)
        ss->peer->context->tp->p2p_test_done(ss->pt);
    ss->pt = NULL;
}

static void pt_failed(tunlink_session_t* ss)
{
    pt_report(ss, -1);
    // Only an untested verdict turns into failed: when another session has already found the path
    // working, the exchange leaves that in place.
    uint32_t untested = PEER_P2P_UNTESTED;
    __atomic_compare_exchange_n(&ss->peer->p2p, &untested, (uint32_t)PEER_P2P_FAILED, false,
                                __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    pt_end(ss);
}

static void pt_works(tunlink_session_t* ss, uint64_t now_us)
{
    tunlink_engine_direct_ready(&ss->eng);
    // The receive time is stored before the flag, so a thread that sees p2p set through an acquire
    // load also sees this time and not a stale one.
    __atomic_store_n(&ss->p2p_rx_ms, now_us / 1000u, __ATOMIC_RELEASE);
    __atomic_store_n(&ss->p2p, 1, __ATOMIC_RELEASE);
    pt_report(ss, 0);
    __atomic_store_n(&ss->peer->p2p, (uint32_t)PEER_P2P_WORKS, __ATOMIC_RELEASE);
    pt_end(ss);
}

static void pt_probe(tunlink_session_t* ss, uint64_t now_us)
{
    tunlink_context_t* c = ss->peer->context;
    c->tp->p2p_test_step1(ss->pt, c->cli, ss->peer->name);
    ss->pt_tries++;
    ss->pt_try_end_us = now_us + PT_TRY_US;
    ss->pt_poll_us = now_us + PT_POLL_US;
}

void ss_path_test_want(tunlink_session_t* ss, bool listening)
{
    ss->pt_wanted = 1;
    ss->pt_listening = listening;
}

static void pt_begin(tunlink_session_t* ss, uint64_t now_us)
{
    tunlink_peer_t* peer = ss->peer;
    tunlink_context_t* c = peer->context;
    ss->pt_wanted = 0;
    if (__atomic_load_n(&peer->p2p, __ATOMIC_ACQUIRE) == PEER_P2P_FAILED) {
        pt_report(ss, -1);
        return;
    }
    ss->pt = c->tp->p2p_test_start(c->cli, peer->name, PT_TRIES);
    // No verdict is stored here, so a later session to this peer tries the test again.
    if (ss->pt == NULL) {
        pt_report(ss, -1);
        return;
    }
    ss->pt_tries = 0;
    ss->pt_ready_us = 0;
    pt_probe(ss, now_us);
}

void ss_path_test_step(tunlink_session_t* ss, uint64_t now_us)
{
    if (ss->pt_wanted) {
        if (!ss->exiting) {
            pt_begin(ss, now_us);
        } else {
            ss->pt_wanted = 0;
            pt_report(ss, -1);
        }
    }
    if (ss->pt == NULL)
        return;
    if (ss->exiting) {
        pt_report(ss, -1);
        pt_end(ss);
        return;
    }
    if (ss->pt_ready_us != 0) {
        if (now_us >= ss->pt_ready_us)
            pt_works(ss, now_us);
        return;
    }
    if (now_us < ss->pt_poll_us && now_us < ss->pt_try_end_us)
        return;
    int r = ss->peer->context->tp->p2p_test_step2(ss->pt, 0);
    /* A peer whose datagrams cannot carry a useful payload stays on the relay. */
    if (r == 1 && ss->peer->txmtu > SESSION_P2P_OVERHEAD + 64) {
        if (!ss->pt_listening)
            pt_works(ss, now_us);
        else
            ss->pt_ready_us = now_us + PT_SETTLE_US;
        return;
    }
    // An answer of 1 also ends up here when txmtu is too small; 0 means no answer yet.
    if (r != 0) {
        pt_failed(ss);
        return;
    }
    if (now_us < ss->pt_try_end_us) {
        ss->pt_poll_us = now_us + PT_POLL_US;
        return;
    }
    // The tenth probe gets its full second too, so an unanswered test fails about ten seconds
    // after it began.
    if (ss->pt_tries >= PT_TRIES) {
        pt_failed(ss);
        return;
    }
    pt_probe(ss, now_us);
}

// A wanted test that has not begun gives 0 as well, so its first step has to come from something
// other than this time.
uint64_t ss_path_test_due(const tunlink_session_t* ss)
{
    if (ss->pt == NULL)
        return 0;
    if (ss->pt_ready_us != 0)
        return ss->pt_ready_us;
    return ss->pt_poll_us < ss->pt_try_end_us ? ss->pt_poll_us : ss->pt_try_end_us;
}
