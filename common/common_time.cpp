/*
 * Reads the monotonic clock as seconds, milliseconds, microseconds or a 32-bit stamp, and converts
 * and subtracts these values. The clock has no calendar origin, so the values serve for
 * differences, not for dates.
 */
#include "common/common_time.h"

#include <time.h>

uint32_t grtc_getsec(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)ts.tv_sec;
}

uint32_t grtc_pastsec(uint32_t start)
{
    // Unsigned subtraction stays right across a wrap: from 0xFFFFFFFF to 1 gives 2.
    return grtc_getsec() - start;
}

void grtc_get(grtc_time_t* stamp)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    stamp->tv_sec = (int32_t)ts.tv_sec;
    stamp->tv_nsec = (int32_t)ts.tv_nsec;
}

int32_t grtc_pastmsec2(const grtc_time_t* a, const grtc_time_t* b)
{
    /* The nanosecond difference is truncated on its own before it is added,
   * so 0.5 s -> 2.4995 s counts as 2000 ms, not 1999. */
    int64_t sec_ms = ((int64_t)b->tv_sec - a->tv_sec) * 1000;
    int64_t nsec_ms = ((int64_t)b->tv_nsec - a->tv_nsec) / 1000000;
    return (int32_t)(sec_ms + nsec_ms);
}

int32_t grtc_pastmsec(const grtc_time_t* start)
{
    grtc_time_t now;
    grtc_get(&now);
    return grtc_pastmsec2(start, &now);
}

uint64_t grtc_us(const grtc_time_t* stamp)
{
    return (uint64_t)(uint32_t)stamp->tv_sec * 1000000u + (uint64_t)stamp->tv_nsec / 1000u;
}

grtc_time_t grtc_of_us(uint64_t us)
{
    grtc_time_t t;
    t.tv_sec = (int32_t)(uint32_t)(us / 1000000u);
    // The remainder is at most 999999, so the product stays below 10^9 and fits. 1500250 us gives
    // 1 s and 500250000 ns.
    t.tv_nsec = (int32_t)(us % 1000000u * 1000u);
    return t;
}

uint64_t grtc_now_us(void)
{
    grtc_time_t now;
    grtc_get(&now);
    return grtc_us(&now);
}

int64_t grtc_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
