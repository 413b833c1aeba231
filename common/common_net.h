#ifndef COMMON_NET_H
#define COMMON_NET_H

#include <netdb.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "common/common_windows.h"

/* Socket and address helpers over plain descriptors (-1 = no socket).
 * Addresses are sockaddr_storage buffers with their length, IPv4 or IPv6.
 * Functions that write an address of a resolved family take a
 * sockaddr_storage; those that read one take a const sockaddr. Failures are
 * logged; results are a descriptor or 0 and -1. */

/* Bits of get_first_addrinfo_all's result. */
#define ADDRINFO_V4_STREAM 0x01
#define ADDRINFO_V6_STREAM 0x02
#define ADDRINFO_V4_DGRAM  0x10
#define ADDRINFO_V6_DGRAM  0x20

int udp_socket(void);
int udp_socket_v2(int family);
int udp_client(const char* host, const char* serv, struct sockaddr_storage* sa, socklen_t* lenp);
int udp_server(const char* host, const char* serv, socklen_t* lenp);
int udp_server_noreuse(const char* host, const char* serv, socklen_t* lenp);
int udp_connect(const char* host, const char* serv);
int udp_socket_connect(int fd, const char* host, const char* serv);

int tcp_connect(const char* host, const char* serv);
int tcp_connect_nb(const char* host, const char* serv);
int tcp_connect_nb_addr(const struct sockaddr* sa);
int tcp_listen(const char* host, const char* serv, socklen_t* lenp);
int tcp_listen_noreuse(const char* host, const char* serv, socklen_t* lenp);
int tcp_socket(const char* host, const char* serv);
int tcp_socket_connect(int fd, const char* host, const char* serv);

/* Connect with a limit of `nsec` seconds (0 = none). 0 once connected;
 * -1 with the cause in errno, including a connect that completed with an
 * error. The socket is left in blocking mode. */
int connect_nonb(int fd, const struct sockaddr* sa, socklen_t salen, int nsec);

/* *lenp: capacity in, real address length out. The address is copied only
 * when sa is non-null and the capacity exceeds the address length. */
int addr_pton(int family, int socktype, const char* host, const char* serv, struct sockaddr* sa,
              socklen_t* lenp);
int addr_pton_v2(int family, int socktype, const char* host, int port, struct sockaddr* sa,
                 socklen_t* lenp);
int get_first_addrinfo(const char* host, const char* serv, const struct addrinfo* hints,
                       struct sockaddr_storage* sa, socklen_t* lenp);
/* Each buffer may be NULL. Gives a mask of ADDRINFO_* bits, or -1. */
int get_first_addrinfo_all(const char* host, const char* serv, struct sockaddr_storage* v4_stream,
                           struct sockaddr_storage* v6_stream, struct sockaddr_storage* v4_dgram,
                           struct sockaddr_storage* v6_dgram);

/* memcmp of the raw address bytes against the text form. */
int sockaddr_ip_cmp(const struct sockaddr* sa, const char* ip);
/* 0 when the addresses (not the ports) are equal; -1 for different families. */
int sockaddr_cmp(const struct sockaddr* a, const struct sockaddr* b, socklen_t len);
/* 0 when the ports are equal; -1 for different families. */
int sockport_cmp(const struct sockaddr* a, const struct sockaddr* b, socklen_t len);
/* Port as stored (network byte order), or -1. */
int sockport_get(const struct sockaddr* sa);
/* Stores a host-order port in network byte order. */
int sockport_set(struct sockaddr* sa, uint16_t port);
/* "a.b.c.d:port" or "[v6]:port"; the buffer, or NULL. */
char* sock_ntop(const struct sockaddr* sa, char* buf, size_t size);
void sockname_print(int fd);

/* >0 ready, 0 time-out, <0 error. 0 seconds polls. */
int writable_timeo_sec(int fd, int sec);
int readable_timeo_sec(int fd, int sec);

void sock_setblock(int fd, int block);
void sock_setsndtimeo(int fd, int sec);
void sock_setrcvtimeo(int fd, int sec);
int sock_set_sndbuf(int fd, int size);
int sock_set_rcvbuf(int fd, int size);
/* Small frames go out at once instead of waiting for the previous one's ACK. */
int sock_set_nodelay(int fd);
int sock_get_sndbuf(int fd);
int sock_get_rcvbuf(int fd);
/* 1 when the socket has no pending error, else 0. */
int tcp_socket_isconnected(int fd);

/* Both give the number of bytes not sent (0 = all sent). */
size_t safe_send(int fd, const void* buf, size_t len);
size_t safe_send_T(int fd, const void* buf, size_t len, int retry_max);
int sock_close(int fd);

#endif
