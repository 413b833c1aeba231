#include "ravuz/lognames.h"

#include <stdio.h>
#include <string.h>

const char* ravuz_log_name(const char* name, char* out, size_t size)
{
    if (size == 0)
        return out;
    if (name == NULL) {
        snprintf(out, size, "(null)");
        return out;
    }
    size_t o = 0;
    for (const unsigned char* p = (const unsigned char*)name; *p != 0; p++) {
        char esc[5];
        size_t n = 1;
        /* Bytes above 0x7E stay raw: UTF-8 names are normal and cannot break a line. */
        if (*p < 0x20 || *p == 0x7F || *p == '\\')
            n = (size_t)snprintf(esc, sizeof(esc), "\\x%02X", *p);
        else
            esc[0] = (char)*p;
        if (o + n + 4 > size) {
            /* room for "..." and the terminator */
            if (o + 4 <= size) {
                memcpy(out + o, "...", 3);
                o += 3;
            }
            break;
        }
        memcpy(out + o, esc, n);
        o += n;
    }
    out[o] = 0;
    return out;
}
