#ifndef COMMON_WINDOWS_H
#define COMMON_WINDOWS_H

#include <string.h>
#include <sys/socket.h>

/* Portability layer: the address text conversions the library uses on every
 * platform, and the few names that Winsock spells differently. */

#ifndef SOCKET_ERROR
#define SOCKET_ERROR (-1)
#endif

/* Binary address to text. IPv4 needs at least 22 bytes of buffer, IPv6 at
 * least 65 (eight "%02x" groups, no zero compression). The buffer, or NULL. */
char* windows_inet_ntop(int af, const void* src, char* dst, socklen_t size);

/* Text to binary address (network byte order). 1 success, 0 malformed text,
 * -1 unknown family. */
int windows_inet_pton(int af, const char* src, void* dst);

/* strndup comes from the C library here; Windows builds would add their own. */

#endif
