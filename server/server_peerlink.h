// One connection between two servers of a cluster: TLS 1.3 keyed by the
// cluster secret (external PSK, no certificates), then a HELLO each way
// naming both servers, then frames of `u32 length, u8 type, body`. The
// dialing server sends, the accepting one answers pings; each server dials
// its own link to every server it forwards to, so that one direction is one
// ordered stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server_stream.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace srv {

enum link_type : uint8_t {
    link_hello = 1,
    link_ping = 2,
    link_pong = 3,
    link_intro = 4,    // someone here asks to be introduced to a login there
    link_data = 5,     // relayed DATA for a login there
    link_gone = 6,     // a login here ended
    link_kick = 7,     // a login there was replaced here
    link_confirm = 8,  // Redis names a login here: answered with link_kick if it is
};

constexpr size_t link_body_max = 1u << 17;
constexpr int link_ping_ms = 5000;
constexpr int link_silence_ms = 20000;

// The two TLS contexts (dialing, accepting) keyed by the cluster secret.
struct peerlink_keys {
    SSL_CTX* dial = nullptr;
    SSL_CTX* accept = nullptr;
    uint8_t psk[32] = {0};
};

// Derives the link key from the secret file's bytes. 0, or -1 (logged).
int peerlink_keys_init(peerlink_keys& k, const std::string& secret);
void peerlink_keys_free(peerlink_keys& k);

struct peerlink {
    uint64_t token = 0;
    int ep = -1;
    bool dialed = false;
    std::string self_id;
    std::string peer_id;    // expected when dialed, learnt from HELLO when accepted
    std::string self_addr;  // HOST:PORT where the others reach us
    std::string peer_addr;  // the other side's, from its HELLO
    stream st;
    bool hello_in = false;  // the other side's HELLO has come
    std::vector<uint8_t> in;
    int64_t heard_ms = 0;
    int64_t sent_ms = 0;
    uint32_t watched = 0;
    bool registered = false;
    std::string why;  // why it ended
};

using peerlink_frame_fn =
    std::function<void(peerlink& l, uint8_t type, const uint8_t* body, size_t len)>;

// Null (logged) when the connect cannot even start.
// self names this server: its id and the HOST:PORT of its listener.
struct peerlink_self {
    std::string id;
    std::string addr;
};
peerlink* peerlink_dial(const peerlink_keys& k, int ep, uint64_t token, const std::string& host,
                        const std::string& port, const peerlink_self& self,
                        const std::string& peer_id, int64_t now_ms);
peerlink* peerlink_accept(const peerlink_keys& k, int ep, uint64_t token, int fd,
                          const peerlink_self& self, int64_t now_ms);
void peerlink_destroy(peerlink* l);

// Queues one frame whose body is `head` then `tail` (behind the HELLO when
// the link is still opening).
void peerlink_send(peerlink& l, uint8_t type, const uint8_t* head, size_t head_len,
                   const uint8_t* tail = nullptr, size_t tail_len = 0);
size_t peerlink_queued(const peerlink& l);
// Both HELLOs are through.
bool peerlink_up(const peerlink& l);

// Handles readiness; each received frame goes to on_frame. False once the
// link is dead (cause in why).
bool peerlink_on_event(peerlink& l, uint32_t events, int64_t now_ms,
                       const peerlink_frame_fn& on_frame);
// Writes what was queued during the loop turn. False once dead.
bool peerlink_flush(peerlink& l, int64_t now_ms);
// Pings an idle link, gives up on a silent one. False once dead.
bool peerlink_tick(peerlink& l, int64_t now_ms);

// Body encoding helpers: strings as u16 length and bytes, numbers big-endian.
void link_put_u32(std::vector<uint8_t>& b, uint32_t v);
void link_put_str(std::vector<uint8_t>& b, const std::string& s);
struct link_reader {
    const uint8_t* p;
    size_t left;
    bool ok = true;
};
uint32_t link_get_u32(link_reader& r);
std::string link_get_str(link_reader& r);

}  // namespace srv
