#ifndef COMMON_TIME_H
#define COMMON_TIME_H

#include <stdint.h>

/* Clocks of the library, all on the monotonic clock so that a wall-clock
 * change never moves a time-out. */

/* Monotonic time stamp as clock_gettime gives it, narrowed to 32 bits. */
typedef struct grtc_time {
    int32_t tv_sec;
    int32_t tv_nsec;
} grtc_time_t;

uint32_t grtc_getsec(void);
/* Seconds since `start` (a grtc_getsec value); wraps like the counter. */
uint32_t grtc_pastsec(uint32_t start);
void grtc_get(grtc_time_t* stamp);
/* Milliseconds from `start` to now. */
int32_t grtc_pastmsec(const grtc_time_t* start);
/* Milliseconds from `a` to `b`: seconds difference * 1000 plus the
 * nanoseconds difference divided by 10^6, truncated towards zero. */
int32_t grtc_pastmsec2(const grtc_time_t* a, const grtc_time_t* b);

/* Microseconds of a stamp on the monotonic clock, so that stamps and
 * grtc_now_us values compare. */
uint64_t grtc_us(const grtc_time_t* stamp);
/* The stamp of a grtc_now_us value (the inverse of grtc_us). */
grtc_time_t grtc_of_us(uint64_t us);
/* The monotonic clock now, in microseconds and in milliseconds. */
uint64_t grtc_now_us(void);
int64_t grtc_now_ms(void);

#endif
