// libFuzzer target: whatever clients may send to ravuz-server, through its
// frame handling before and after login, on three connections at once,
// with the clock and the clients' reading driven by the input. Build with
// clang (scripts/fuzz server_fuzz_frames).
//
// Input: one byte saying which connections log in first (bits 0-2), then
// steps of [control][length][length bytes]. Control bits 0-1 pick the
// connection (3: the clock moves on by length x 100 ms); bit 2 closes it
// after the bytes; bit 3 lets its client read everything queued for it.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "server_loop.h"

namespace {

constexpr int n_conns = 3;

srv::config make_config()
{
    srv::config cfg;
    // Small bounds, so that the queue limits are reached within an input.
    cfg.queue_limit = 16384;
    cfg.queue_hard_limit = 65536;
    cfg.total_queue_limit = 131072;
    cfg.fair_behind_bytes = 8192;  // senders are paused and resumed within an input
    cfg.max_conns = 8;
    cfg.max_per_addr = 4;
    cfg.max_unauth = 4;
    cfg.login_rate = 5;
    return cfg;
}

std::vector<uint8_t> login_frame(int i)
{
    // LOGIN with name "c<i>" and no password: 08 02 12 02 'c' '0'+i.
    std::vector<uint8_t> m = {0x08, 0x02, 0x12, 0x02, 'c', static_cast<uint8_t>('0' + i)};
    std::vector<uint8_t> f = {0x00, static_cast<uint8_t>(m.size())};
    f.insert(f.end(), m.begin(), m.end());
    return f;
}

void check(const srv::server* s)
{
    if (!srv::server_check(s))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const srv::config cfg = make_config();
    if (size == 0)
        return 0;
    int64_t now = 1000000;
    srv::server* s = srv::server_create(cfg, now);
    uint64_t ids[n_conns];
    const char* addrs[n_conns] = {"10.0.0.1", "10.0.0.1", "10.0.0.2"};
    for (int i = 0; i < n_conns; i++) {
        ids[i] = srv::server_conn_open(s, addrs[i], now);
        if ((data[0] >> i) & 1) {
            std::vector<uint8_t> f = login_frame(i);
            srv::server_conn_input(s, ids[i], f.data(), f.size(), now);
        }
    }
    check(s);
    size_t at = 1;
    while (at + 2 <= size) {
        uint8_t ctl = data[at];
        size_t len = data[at + 1];
        at += 2;
        if (len > size - at)
            len = size - at;
        int which = ctl & 3;
        if (which == 3) {
            now += static_cast<int64_t>(len) * 100;
            srv::server_tick(s, now);
        } else {
            srv::server_conn_input(s, ids[which], data + at, len, now);
            if (ctl & 8)
                srv::server_conn_drain(s, ids[which]);
            if (ctl & 4) {
                srv::server_conn_close(s, ids[which]);
                // The slot is taken again by a fresh connection.
                ids[which] = srv::server_conn_open(s, addrs[which], now);
            }
            at += len;
        }
        check(s);
    }
    srv::server_destroy(s);
    return 0;
}
