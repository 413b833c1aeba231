/*
 * Keeps a smoothed round trip and its deviation from samples and derives from them the
 * retransmission time-out and a shorter probe wait; a zero srtt_us marks an estimate without
 * samples, for which both give the initial time-out.
 */
#include "tunlink/tunlink_rtt.h"

void tunlink_rtt_init(tunlink_rtt_t* r)
{
    r->srtt_us = 0;
    r->rttvar_us = 0;
    r->min_us = 0;
    r->latest_us = 0;
}

void tunlink_rtt_sample(tunlink_rtt_t* r, uint32_t rtt_us)
{
    if (rtt_us == 0)
        rtt_us = 1;
    r->latest_us = rtt_us;
    if (r->min_us == 0 || rtt_us < r->min_us)
        r->min_us = rtt_us;
    if (r->srtt_us == 0) {
        r->srtt_us = rtt_us;
        r->rttvar_us = rtt_us / 2;
        return;
    }
    /* alpha 1/8, beta 1/4 */
    uint32_t diff = r->srtt_us > rtt_us ? r->srtt_us - rtt_us : rtt_us - r->srtt_us;
    // Needs the srtt_us from before this sample, so it comes first: 40000 and 20000 with a sample
    // of 48000 give 17000 here, then 41000.
    r->rttvar_us = (uint32_t)(((uint64_t)r->rttvar_us * 3 + diff) / 4);
    r->srtt_us = (uint32_t)(((uint64_t)r->srtt_us * 7 + rtt_us) / 8);
}

uint32_t tunlink_rtt_rto_ms(const tunlink_rtt_t* r)
{
    if (r->srtt_us == 0)
        return TUNLINK_RTO_INIT_MS;
    /* The variance term never drops below the peer's acknowledgement delay. */
    uint64_t var = (uint64_t)r->rttvar_us * 4;
    if (var < TUNLINK_ACK_DELAY_MAX_MS * 1000u)
        var = TUNLINK_ACK_DELAY_MAX_MS * 1000u;
    uint64_t ms = ((uint64_t)r->srtt_us + var + 999u) / 1000u;
    if (ms < TUNLINK_RTO_MIN_MS)
        ms = TUNLINK_RTO_MIN_MS;
    if (ms > TUNLINK_RTO_MAX_MS)
        ms = TUNLINK_RTO_MAX_MS;
    return (uint32_t)ms;
}

uint32_t tunlink_rtt_pto_ms(const tunlink_rtt_t* r)
{
    uint32_t rto = tunlink_rtt_rto_ms(r);
    if (r->srtt_us == 0)
        return rto;
    // With srtt_us 100000 and rttvar_us 50000 this gives 211, against a time-out of 300.
    uint64_t ms = ((uint64_t)r->srtt_us * 2 + TUNLINK_ACK_DELAY_MAX_MS * 1000u + 999u) / 1000u + 1;
    return ms < rto ? (uint32_t)ms : rto;
}
