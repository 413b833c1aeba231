#ifndef COMMON_LOGGATE_H
#define COMMON_LOGGATE_H

/*
 * Lines that network input makes (one per bad datagram, per refused peer,
 * per closed connection) go through a gate per kind: a burst, then a few a
 * second; what is left out is counted and said before the next line that
 * passes. So whoever sends us traffic cannot write our log for us.
 */

#include <pthread.h>
#include <stdint.h>

#include "common/common_log.h"

#define LOG_GATE_PER_SEC 5
#define LOG_GATE_BURST   20

/* The decision, on plain state (tests). */
typedef struct log_gate_state {
    uint64_t last_ms;
    uint32_t milli_tokens; /* thousandths of a line */
    uint32_t left_out;     /* since the last line that passed */
    int started;
} log_gate_state_t;

/* 1 when a line may go out at now_ms; then *left_out gets the count of
 * lines left out before it (and the count starts again). 0 otherwise. */
int log_gate_take(log_gate_state_t* st, uint64_t now_ms, uint32_t* left_out);

typedef struct log_gate {
    pthread_mutex_t lock;
    log_gate_state_t st;
} log_gate_t;

#define LOG_GATE_INIT              \
    {                              \
        PTHREAD_MUTEX_INITIALIZER, \
        {                          \
            0, 0, 0, 0             \
        }                          \
    }

/* As log_gate_take, under the gate's lock and with the monotonic clock. */
int log_gate_pass(log_gate_t* g, uint32_t* left_out);

/* TL_LOG through a gate of its own for this line of code. */
#define TL_LOG_GATED(fmt, ...)                                                         \
    do {                                                                               \
        static log_gate_t tl_gate_ = LOG_GATE_INIT;                                    \
        uint32_t tl_left_out_ = 0;                                                     \
        if (log_gate_pass(&tl_gate_, &tl_left_out_)) {                                 \
            if (tl_left_out_ != 0)                                                     \
                TL_LOG("[warning]:%u lines like the next one left out", tl_left_out_); \
            TL_LOG(fmt, ##__VA_ARGS__);                                                \
        }                                                                              \
    } while (0)

#endif
