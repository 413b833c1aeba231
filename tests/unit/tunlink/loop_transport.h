/*
 * Carries mapping messages between contexts in one process, so that tests can run both ends of a
 * tunnel without a network. A context is given loop_transport with a LoopEnd as its client
 * pointer; a send finds the peer by name in the shared LoopNet and copies the bytes into that
 * end's relay or direct queue. One thread per queue takes them out and calls the context's receive
 * functions. Set net, name, session and ctx and enter the end in the LoopNet before start(), and
 * call join() before the end is destroyed.
 */
#ifndef TESTS_UNIT_TUNLINK_LOOP_TRANSPORT_H
#define TESTS_UNIT_TUNLINK_LOOP_TRANSPORT_H

/*
 * Two (or more) contexts in one process, their messages carried by queues:
 * one relay thread (reliable, ordered) and one direct-path thread (may drop)
 * per end, standing in for the rendezvous client's threads.
 */

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tunlink/protomsg.h"
#include "tunlink/tunlink_client.h"
#include "tunlink/tunlink_context.h"

struct LoopEnd;

/* Shared by the ends of one test. mu guards ends and rng; the atomics are read by sending threads
   without it, so a test may change them while traffic flows. */
struct LoopNet {
    std::mutex mu;
    std::map<std::string, LoopEnd*> ends;
    std::atomic<bool> p2p_ok {false};  /* direct-path tests succeed */
    std::atomic<int> p2p_loss_pct {0}; /* drop rate of direct messages */
    std::atomic<int> txmtu {1400};
    std::atomic<int> p2p_tests {0};
    /* The fixed seed repeats the same sequence of draws in every run, but thread timing still
       decides which message gets which draw. */
    std::mt19937 rng {12345};
};

struct LoopMsg {
    std::string from;
    std::vector<uint8_t> bytes;
};

struct LoopQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<LoopMsg> q;
    bool stop = false;
};

struct LoopEnd {
    LoopNet* net;
    std::string name;
    uint32_t session;
    tunlink_context_t* ctx = nullptr;
    LoopQueue relay;
    LoopQueue direct;
    std::thread relay_thread;
    std::thread direct_thread;
    /* Set by loop_free; from then on both send functions return -1 for this end. */
    std::atomic<bool> stopped {false};
    /* Messages this end sent over the relay (type, fd, session), for checks. */
    struct Sent {
        int type;
        uint32_t fd;
        uint32_t session;
        size_t len;     /* the whole message */
        size_t payload; /* DATA only */
    };
    std::mutex sent_mu;
    std::vector<Sent> sent;

    static void run(LoopEnd* e, LoopQueue* q, bool reliable)
    {
        for (;;) {
            LoopMsg m;
            {
                std::unique_lock<std::mutex> lk(q->mu);
                q->cv.wait(lk, [&] { return q->stop || !q->q.empty(); });
                /* Reached with an empty queue only after stop, so messages queued before the stop
                   are still delivered: with three waiting, the thread delivers three and then
                   returns. */
                if (q->q.empty())
                    return;
                m = std::move(q->q.front());
                q->q.pop_front();
            }
            /* The queue lock is released by now, so other threads can queue more while the context
               handles this message, and a handler may itself send. */
            if (reliable)
                on_reliablemsg(e->ctx, m.from.c_str(), m.bytes.data(), (uint16_t)m.bytes.size());
            else
                on_unreliablemsg(e->ctx, m.from.c_str(), m.bytes.data(), (uint16_t)m.bytes.size());
        }
    }

    void start()
    {
        /* ctx must be set by now: the threads read it without a lock. */
        relay_thread = std::thread(run, this, &relay, true);
        direct_thread = std::thread(run, this, &direct, false);
    }

    static void stop_queue(LoopQueue* q)
    {
        /* Setting the flag under the mutex keeps a worker from missing the wake-up between testing
           its condition and going to sleep. */
        std::lock_guard<std::mutex> lk(q->mu);
        q->stop = true;
        q->cv.notify_all();
    }

    void join()
    {
        /* Both queues are stopped before either thread is waited for. The joinable() tests let
           join() run on an end that was never started, or a second time. */
        stop_queue(&relay);
        stop_queue(&direct);
        if (relay_thread.joinable())
            relay_thread.join();
        if (direct_thread.joinable())
            direct_thread.join();
    }

    /* Looks at relay sends only, since loop_p2p_send records nothing. */
    bool sent_has(int type, uint32_t fd, uint32_t session)
    {
        std::lock_guard<std::mutex> lk(sent_mu);
        for (const auto& m : sent)
            if (m.type == type && m.fd == fd && m.session == session)
                return true;
        return false;
    }

    /* Returns copies, so the caller can walk them while the context goes on sending. */
    std::vector<Sent> sent_of(int type)
    {
        std::lock_guard<std::mutex> lk(sent_mu);
        std::vector<Sent> out;
        for (const auto& m : sent)
            if (m.type == type)
                out.push_back(m);
        return out;
    }

    size_t sent_count(int type)
    {
        std::lock_guard<std::mutex> lk(sent_mu);
        size_t n = 0;
        for (const auto& m : sent)
            n += m.type == type;
        return n;
    }

    /* Delivers as if `from` had sent it over the relay. */
    void inject(const std::string& from, const uint8_t* buf, size_t len, bool reliable = true)
    {
        LoopQueue* q = reliable ? &relay : &direct;
        std::lock_guard<std::mutex> lk(q->mu);
        /* The bytes are copied, so the caller may free or reuse its buffer as soon as this
           returns. */
        q->q.push_back(LoopMsg {from, std::vector<uint8_t>(buf, buf + len)});
        q->cv.notify_one();
    }
};

/* Null for an unknown name. The net lock is gone when the pointer is used, so an end must outlive
   every sender that can name it. */
inline LoopEnd* loop_peer(void* cli, const char* peer)
{
    LoopEnd* self = (LoopEnd*)cli;
    std::lock_guard<std::mutex> lk(self->net->mu);
    auto it = self->net->ends.find(peer);
    return it == self->net->ends.end() ? nullptr : it->second;
}

inline int loop_send(void* cli, const char* peer, uint32_t, const void* data, int len)
{
    LoopEnd* self = (LoopEnd*)cli;
    if (self->stopped)
        return -1;
    Tunlink__Msg* h = tunlink__msg__unpack(nullptr, (size_t)len, (const uint8_t*)data);
    /* A message without a readable header is not recorded but is still delivered. Recording comes
       before the peer lookup, so messages to an unknown peer are listed too. */
    if (h != nullptr) {
        std::lock_guard<std::mutex> lk(self->sent_mu);
        size_t payload = 0;
        if (h->type == TUNLINK__MSG__TYPE_E__DATA) {
            Tunlink__Data* d = tunlink__data__unpack(nullptr, (size_t)len, (const uint8_t*)data);
            payload = d != nullptr ? d->data.len : 0;
            tunlink__data__free_unpacked(d, nullptr);
        }
        self->sent.push_back(LoopEnd::Sent {(int)h->type, h->fd, h->session, (size_t)len, payload});
        tunlink__msg__free_unpacked(h, nullptr);
    }
    LoopEnd* dst = loop_peer(cli, peer);
    if (dst == nullptr)
        return 0;
    dst->inject(self->name, (const uint8_t*)data, (size_t)len, true);
    return len;
}

inline int loop_p2p_send(void* cli, const char* peer, uint32_t, const void* data, int len)
{
    LoopEnd* self = (LoopEnd*)cli;
    if (self->stopped)
        return -1;
    LoopEnd* dst = loop_peer(cli, peer);
    if (dst == nullptr)
        return 0;
    int loss = self->net->p2p_loss_pct;
    bool drop;
    {
        std::lock_guard<std::mutex> lk(self->net->mu);
        /* With a loss of 30, draws 0 to 29 out of 0 to 99 drop the message; 0 drops none and 100
           drops all. A dropped message still returns len, so the sender cannot tell. */
        drop = loss > 0 && (int)(self->net->rng() % 100) < loss;
    }
    if (!drop)
        dst->inject(self->name, (const uint8_t*)data, (size_t)len, false);
    return len;
}

inline int loop_txmtu(void* cli, const char*, uint32_t)
{
    return ((LoopEnd*)cli)->net->txmtu;
}

inline void* loop_test_start(void* cli, const char* peer, int)
{
    /* The end itself serves as the test handle, which loop_test_step2 casts back. */
    return loop_peer(cli, peer) != nullptr ? cli : nullptr;
}

inline void loop_test_step1(void*, void*, const char*) { }

inline int loop_test_step2(void* test, int)
{
    LoopEnd* self = (LoopEnd*)test;
    self->net->p2p_tests++;
    return self->net->p2p_ok ? 1 : -1;
}

inline void loop_test_done(void*) { }

inline uint32_t loop_get_session(void* cli, const char* peer)
{
    LoopEnd* p = loop_peer(cli, peer);
    return p != nullptr ? p->session : 0;
}

inline int loop_connect(void* cli, const char* peer, int, uint32_t* s)
{
    LoopEnd* p = loop_peer(cli, peer);
    if (p == nullptr)
        return -1;
    *s = p->session;
    return 0;
}

inline uint64_t loop_p2psession(void* cli, uint32_t s)
{
    uint32_t own = ((LoopEnd*)cli)->session;
    /* Symmetric in the two sessions, so both ends compute the same number: 0x1111 and 0x2222 give
       XOR 0x3333 and AND 0, hence 0x333300000000 from either side. */
    return ((uint64_t)(own ^ s) << 32) | (own & s);
}

inline void loop_free(void* cli)
{
    ((LoopEnd*)cli)->stopped = true;
}

/* Entries are positional and must keep the order of tunlink_transport_t. */
inline const tunlink_transport_t loop_transport = {
    loop_send,       loop_p2p_send,  loop_txmtu,       loop_test_start, loop_test_step1,
    loop_test_step2, loop_test_done, loop_get_session, loop_connect,    loop_p2psession,
    loop_free,       nullptr,        nullptr,          nullptr,         nullptr,
};

#endif
