/*
 * Converts IPv4 and IPv6 addresses between network-order bytes and text, choosing the converter by
 * address family. The parsers collect all parts in local arrays and write dst only after the whole
 * text has passed, so malformed input leaves dst as it was. The IPv6 parser takes hex groups and
 * one "::", but no dotted IPv4 tail.
 */
#include "common/common_windows.h"

#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>

static char* ntop4(const uint8_t* a, char* dst, socklen_t size)
{
    if (size < 22)
        return NULL;
    snprintf(dst, size, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    return dst;
}

/* Eight groups, no zero compression: the text is read back by our own pton
 * and by people reading logs, never by a strict parser. */
static char* ntop6(const uint8_t* a, char* dst, socklen_t size)
{
    if (size < 65)
        return NULL;
    int pos = 0;
    for (int i = 0; i < 8; i++) {
        unsigned group = (unsigned)a[2 * i] << 8 | a[2 * i + 1];
        // The width is a minimum of two digits: group 0x1 prints as "01", group 0x2001 as "2001".
        pos += snprintf(dst + pos, size - pos, i == 0 ? "%02x" : ":%02x", group);
    }
    return dst;
}

char* windows_inet_ntop(int af, const void* src, char* dst, socklen_t size)
{
    if (af == AF_INET)
        return ntop4((const uint8_t*)src, dst, size);
    if (af == AF_INET6)
        return ntop6((const uint8_t*)src, dst, size);
    return NULL;
}

static int pton4(const char* src, uint8_t* dst)
{
    uint8_t parts[4];
    int nparts = 0;
    unsigned value = 0;
    int digits = 0;
    for (const char* p = src;; p++) {
        if (*p >= '0' && *p <= '9') {
            value = value * 10 + (unsigned)(*p - '0');
            // Checking after each digit keeps value small, so a long digit string cannot overflow
            // it.
            if (value > 255)
                return 0;
            digits++;
        } else if (*p == '.' || *p == '\0') {
            // The terminator closes a part just as a dot does, so the last number is stored by the
            // same branch. An empty part or a fifth one is refused.
            if (digits == 0 || nparts == 4)
                return 0;
            parts[nparts++] = (uint8_t)value;
            value = 0;
            digits = 0;
            if (*p == '\0')
                break;
        } else {
            return 0;
        }
    }
    if (nparts != 4)
        return 0;
    for (int i = 0; i < 4; i++)
        dst[i] = parts[i];
    return 1;
}

static int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static int pton6(const char* src, uint8_t* dst)
{
    unsigned groups[8];
    int ngroups = 0;
    int gap = -1; /* group index where "::" stands */
    const char* p = src;
    if (p[0] == ':') {
        if (p[1] != ':')
            return 0;
        gap = 0;
        p += 2;
    }
    while (*p != '\0') {
        unsigned value = 0;
        int digits = 0;
        for (int v; (v = hexval(*p)) >= 0; p++) {
            value = value << 4 | (unsigned)v;
            if (++digits > 4)
                return 0;
        }
        if (digits == 0 || ngroups == 8)
            return 0;
        groups[ngroups++] = value;
        if (*p == '\0')
            break;
        if (*p != ':')
            return 0;
        p++;
        if (*p == ':') {
            if (gap >= 0)
                return 0;
            // The gap is kept as the number of groups read before it, and a second "::" is refused
            // because its length would be ambiguous.
            gap = ngroups;
            p++;
        } else if (*p == '\0') {
            return 0; /* a single trailing colon */
        }
    }
    // Without a gap exactly eight groups are needed; with one, at most seven, so "::" stands for
    // at least one zero group.
    if (gap < 0 ? ngroups != 8 : ngroups >= 8)
        return 0;
    unsigned full[8] = {0};
    // Groups after the gap move to the end, and the zeros of full fill the middle. Three groups
    // with the gap after the first give tail 2: groups 1 and 2 land at 6 and 7.
    int tail = gap < 0 ? 0 : ngroups - gap;
    for (int i = 0; i < ngroups - tail; i++)
        full[i] = groups[i];
    for (int i = 0; i < tail; i++)
        full[8 - tail + i] = groups[gap + i];
    for (int i = 0; i < 8; i++) {
        dst[2 * i] = (uint8_t)(full[i] >> 8);
        dst[2 * i + 1] = (uint8_t)full[i];
    }
    return 1;
}

int windows_inet_pton(int af, const char* src, void* dst)
{
    if (af == AF_INET)
        return pton4(src, (uint8_t*)dst);
    if (af == AF_INET6)
        return pton6(src, (uint8_t*)dst);
    return -1;
}
