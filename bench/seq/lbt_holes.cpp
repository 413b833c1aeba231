/*
 * lbt_holes [HOLES]: CPU time of a receive table that a peer riddled with
 * holes: HOLES small blocks with a gap before each, then every other gap
 * filled (the last one first, so that the table stays full of holes in
 * front). Prints one line per phase.
 */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <vector>

#include "common/seq/lbt.h"

namespace {

double cpu_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

}  // namespace

int main(int argc, char** argv)
{
    const uint32_t holes = argc > 1 ? (uint32_t)atoi(argv[1]) : 80000;
    const uint32_t len = 6; /* 80000 holes and blocks fit one 1 MiB ring */
    const uint32_t ring = 1u << 20;
    if (holes == 0 || (uint64_t)holes * 2 * len > ring) {
        fprintf(stderr, "usage: lbt_holes [HOLES], 1..%u\n", ring / (2 * len));
        return 2;
    }
    std::vector<uint8_t> buf(ring), data(len, 0x5A);
    lbt_t* t = lbt_init(0, 0);
    double t0 = cpu_seconds();
    for (uint32_t i = 0; i < holes; i++) {
        uint32_t s = (2 * i + 1) * len;
        lbt_rxbuf_putblk(t, s, s + len, buf.data(), ring, data.data());
    }
    double t1 = cpu_seconds();
    uint32_t filled = 0;
    for (uint32_t i = holes; i-- > 0;) {
        if (i % 2 == 0)
            continue;
        uint32_t s = 2 * i * len;
        filled += lbt_rxbuf_putblk(t, s, s + len, buf.data(), ring, data.data()) == 1;
    }
    double t2 = cpu_seconds();
    printf("%u holes made: %.3f s CPU\n", holes, t1 - t0);
    printf("%u of them filled: %.3f s CPU (%.2f us each)\n", filled, t2 - t1,
           filled ? (t2 - t1) * 1e6 / filled : 0.0);
    lbt_free(t);
    return 0;
}
