/*
 * Token bucket that limits log lines: log_gate_pass reads the clock, then calls log_gate_take
 * under the gate's lock to refill the bucket and spend or refuse a line.
 */
#include "common/common_loggate.h"

#include <time.h>

int log_gate_take(log_gate_state_t* st, uint64_t now_ms, uint32_t* left_out)
{
    const uint32_t full = LOG_GATE_BURST * 1000u;
    if (!st->started) {
        st->started = 1;
        st->milli_tokens = full;
        st->last_ms = now_ms;
    } else if (now_ms > st->last_ms) {
        // Elapsed milliseconds times lines per second gives thousandths of a line: 200 ms * 5 =
        // 1000, one line. The product stays 64-bit until it is capped.
        uint64_t add = (now_ms - st->last_ms) * LOG_GATE_PER_SEC;
        st->milli_tokens = add >= full - st->milli_tokens ? full : st->milli_tokens + (uint32_t)add;
        st->last_ms = now_ms;
    }
    if (st->milli_tokens < 1000) {
        st->left_out++;
        return 0;
    }
    st->milli_tokens -= 1000;
    *left_out = st->left_out;
    st->left_out = 0;
    return 1;
}

int log_gate_pass(log_gate_t* g, uint32_t* left_out)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    uint64_t now_ms = (uint64_t)t.tv_sec * 1000u + (uint64_t)t.tv_nsec / 1000000u;
    pthread_mutex_lock(&g->lock);
    int ok = log_gate_take(&g->st, now_ms, left_out);
    pthread_mutex_unlock(&g->lock);
    return ok;
}
