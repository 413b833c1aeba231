#ifndef RAVUZ_CLIENT_INTERNAL_H
#define RAVUZ_CLIENT_INTERNAL_H

/* Internals of the rendezvous client, shared by its source files and tests. */

#include <pthread.h>
#include <stdint.h>
#include <sys/socket.h>

#include <atomic>

#include <protobuf-c/protobuf-c.h>

#include "common/map/map.h"
#include "common/mrthread/mrthread_event.h"
#include "common/mrthread/mrthread_mq.h"
#include "common/smartio/ravuz_tcpio.h"
#include "common/smartio/ravuz_tls.h"
#include "ravuz/client_node.h"
#include "ravuz_client.h"

/* Client event bits */
#define EV_STOP             1
#define EV_TCP_EXIT         2
#define EV_IMQ_EXIT         4
#define EV_HB_EXIT          8
#define EV_UDP_EXIT         16
#define EV_NC_EXIT          32
#define EV_MAPADDR0         64
#define EV_MAPADDR1         128
#define EV_NC_REQ           256
#define EV_NC_DONE          512
#define EV_ALL_THREADS_EXIT (EV_TCP_EXIT | EV_IMQ_EXIT | EV_HB_EXIT | EV_UDP_EXIT | EV_NC_EXIT)

#define LRU_TIMEOUT          120       /* seconds of silence before the server is lost */
#define RAVUZ_TCP_MAX        65535     /* frame limit of the control channel */
#define RAVUZ_LOGIN_BUF      1024      /* login message and its reply */
#define RAVUZ_UDP_BUF        2048      /* longer datagrams are discarded */
#define RAVUZ_UDP_RECV_BATCH 32        /* datagrams per receive: direct data comes in bursts */
#define RAVUZ_UDP_SOCKBUF    (4 << 20) /* a whole window of datagrams in flight */
#define RAVUZ_RELAY_MAX      4096      /* largest relayed payload */
#define RAVUZ_P2P_MAX        1400      /* largest direct datagram, header included */
#define RAVUZ_SEND_TIMEOUT   60        /* seconds for one frame on the stream */
#define RAVUZ_MAPPED_FRESH   20        /* seconds a public address stays fresh */
/* Seconds an answer to an introduction may wait for our public address. The
 * asker gives up 10 s after its request, and the address check itself takes
 * 10 s to give up when the server's ports are silent: waiting all of it lost
 * the race with the asker, and the introduction failed for good. */
#define RAVUZ_ANSWER_WAIT 5
#define RAVUZ_IP_TEXT     128

struct ravuz_client {
    uint32_t refcnt;
    void (*destroy)(struct ravuz_client* c);
    map_t* nodes;
    struct sockaddr_storage udp_srv_addr[2];
    socklen_t udp_srv_addrlen[2];
    int udp_fd;
    std::atomic<uint8_t> udp_gso; /* sends may be cut up by the kernel */
    std::atomic<uint8_t> udp_gro; /* receives may come coalesced */
    int tcp_fd;
    uint8_t tcp_rbuf[RAVUZ_TCP_MAX];
    mrt_mq_t* imq;
    std::atomic<uint8_t> alive;
    ravuz_tcpio_t* tio;
    char* name;
    uint32_t session;
    /* The public address is written by the UDP and address-check threads and
       read by API callers: the texts and ports are copied under mapped_lock,
       which is never held while another lock is taken. */
    pthread_mutex_t mapped_lock;
    std::atomic<int32_t> nat_type;
    char mapped_ip0[RAVUZ_IP_TEXT];
    uint32_t mapped_port0;
    char mapped_ip1[RAVUZ_IP_TEXT];
    uint32_t mapped_port1;
    char mapped_ip[RAVUZ_IP_TEXT];
    uint32_t mapped_port;
    std::atomic<uint32_t> mapped_time;
    mrt_event_t* ev;
    void* usrdata;
    ravuz_client_msg_cb on_unreliable_msg;
    ravuz_client_msg_cb on_reliable_msg;
    ravuz_client_peer_cb on_peer_offline;
    ravuz_client_peer_cb on_peer_online;
    std::atomic<ravuz_client_exit_cb> on_exit;
    uint8_t d2p_rn;
    /* Length of one heartbeat tick; a setting so that tests need not wait minutes. */
    std::atomic<uint32_t> hb_tick_ms;
    bool tls;                /* control channel over TLS; off for older servers */
    ravuz_tls_trust_t trust; /* how the server is checked */
    /* Direct-path guard of a keyed owner (client_guard.h); set once, read by the UDP thread. */
    std::atomic<int (*)(void*, const char*, const uint8_t*, size_t, uint8_t*, size_t)> probe_tag;
    std::atomic<int (*)(void*, const char*, const uint8_t*, size_t, const uint8_t*, size_t)>
        probe_check;
    std::atomic<uint64_t> guard_drops; /* probes and direct data the guard refused */
};

/* A consistent copy of the public-address fields. */
struct client_mapped {
    int32_t nat_type;
    char ip[RAVUZ_IP_TEXT];
    uint32_t port;
    char ip0[RAVUZ_IP_TEXT];
    uint32_t port0;
    char ip1[RAVUZ_IP_TEXT];
    uint32_t port1;
    uint32_t time;
};

void ravuz_client_retain(ravuz_client_t* c);
void ravuz_client_release(ravuz_client_t* c);
/* Last step of every client thread: stop everything, on_exit once, release. */
void ravuz_client_destroy(ravuz_client_t* c);
int client_stopped(ravuz_client_t* c);
/* Heartbeat tick in milliseconds (1000 unless set); before login only. */
void ravuz_client_set_hb_tick(ravuz_client_t* c, uint32_t ms);
/* One message as one frame on the control channel; 0, or -1 (also when it
   is longer than a frame can carry). */
int client_send_frame(ravuz_client_t* c, const uint8_t* msg, size_t len, int timeout_sec);

client_node_t* client_retain_node(ravuz_client_t* c, const char* name);
client_node_t* client_retain_f_node(ravuz_client_t* c, const char* name, uint32_t session);

void client_mapped_get(ravuz_client_t* c, struct client_mapped* m);
int client_mapped_fresh(const struct client_mapped* m);
/* Queues our CONNECT answer(s) to an introducing peer on imq. */
void client_queue_connect_answer(ravuz_client_t* c, const char* peer_name);

/* TLS of the control channel: a handshake on fd when it is asked for. 0, or -1. */
int client_tls_start(ravuz_client_t* c, ravuz_tcpio_t* tio, int fd, const char* host,
                     const char* port, int timeout_sec);
void client_tls_clear(ravuz_client_t* c);

/* Control channel */
void* tcp_thread(void* arg);
int deal_ctrl_msg_peerinfo(ravuz_client_t* c, const uint8_t* buf, size_t len);
int deal_ctrl_msg_offline(ravuz_client_t* c, const uint8_t* buf, size_t len);
bool check_oauth(const char* peer_name, uint32_t peer_session);
/* Hex text of the masked name as an authorisation line compares it. */
int oauth_hexname(const char* peer_name, uint32_t peer_session, char* out, size_t outlen);

/* UDP channel and address check */
void* udp_thread(void* arg);
void* nc_thread(void* arg);
int ravuz_client_nc(ravuz_client_t* c, int timeout_sec);
ssize_t client_udp_sendto(ravuz_client_t* c, const void* buf, size_t len, const struct sockaddr* to,
                          socklen_t tolen);

/* Data, heartbeat, inner queue */
/* Direct data also names its source, which a guarded client checks. */
int deal_data_msg(ravuz_client_t* c, const uint8_t* buf, size_t len, int reliable,
                  const struct sockaddr* from = NULL, socklen_t fromlen = 0);
/* DATA messages (header `head`, a TCP or UDP type) from us to peer_name,
   one per payload, back to back in one heap block; each length in mlen. */
uint8_t* client_datamsgs_pack(ravuz_client_t* c, const ProtobufCMessage* head,
                              const char* peer_name, uint32_t session, const void* const data[],
                              const int lens[], int count, size_t mlen[]);
void* hb_thread(void* arg);
void* imq_thread(void* arg);

#endif
