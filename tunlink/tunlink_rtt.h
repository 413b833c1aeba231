#ifndef TUNLINK_RTT_H
#define TUNLINK_RTT_H

/*
 * Round-trip estimate of a session's direct path and the retransmission
 * time-out derived from it (smoothed RTT plus four deviations, as RFC 6298
 * has it). Samples come from original transmissions only.
 */

#include <stdint.h>

/* Before any sample: half the usual second, so that a path that dies before
 * its first acknowledgement is given up before the peer's idle limit. */
#define TUNLINK_RTO_INIT_MS 500u
#define TUNLINK_RTO_MIN_MS  200u
#define TUNLINK_RTO_MAX_MS  60000u
/* The peer may hold an acknowledgement this long before sending it. */
#define TUNLINK_ACK_DELAY_MAX_MS 10u

typedef struct tunlink_rtt {
    uint32_t srtt_us; /* 0 until the first sample */
    uint32_t rttvar_us;
    uint32_t min_us; /* smallest sample seen */
    uint32_t latest_us;
} tunlink_rtt_t;

void tunlink_rtt_init(tunlink_rtt_t* r);
void tunlink_rtt_sample(tunlink_rtt_t* r, uint32_t rtt_us);
/* Time-out in ms, within TUNLINK_RTO_MIN_MS..TUNLINK_RTO_MAX_MS. */
uint32_t tunlink_rtt_rto_ms(const tunlink_rtt_t* r);
/* Wait before the last datagram of a flight is sent again to provoke the
 * acknowledgement that shows what was lost: two round trips plus the peer's
 * acknowledgement delay, never beyond the time-out. */
uint32_t tunlink_rtt_pto_ms(const tunlink_rtt_t* r);

#endif
