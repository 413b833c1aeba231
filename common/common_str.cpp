/*
 * Works on C strings: case conversion, formatting into heap blocks, in-place splitting and
 * trimming, hex conversion and text for log lines. Functions that build a new string return a
 * malloc block, or NULL when memory runs out. The splitters instead cut the caller's text with
 * zero bytes and hand out pointers into it, so those pointers live only as long as that text.
 * fmt_string and getval_fromkvbuf share one formatter.
 */
#include "common/common_str.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char* convert_string(const char* s, int (*conv)(int))
{
    size_t n = strlen(s);
    char* out = (char*)malloc(n + 1);
    if (out == NULL)
        return NULL;
    // toupper and tolower are undefined for negative arguments other than EOF, which a signed char
    // would give for bytes from 0x80 up.
    for (size_t i = 0; i < n; i++)
        out[i] = (char)conv((unsigned char)s[i]);
    out[n] = '\0';
    return out;
}

char* upper_string(const char* s)
{
    return convert_string(s, toupper);
}

char* lower_string(const char* s)
{
    return convert_string(s, tolower);
}

static char* vfmt_string(const char* format, va_list ap)
{
    va_list measure;
    // vsnprintf uses up the list it is given, so the measuring pass works on a copy and the
    // writing pass gets ap unread.
    va_copy(measure, ap);
    int n = vsnprintf(NULL, 0, format, measure);
    va_end(measure);
    if (n < 0)
        return NULL;
    char* out = (char*)malloc((size_t)n + 1);
    if (out == NULL)
        return NULL;
    vsnprintf(out, (size_t)n + 1, format, ap);
    return out;
}

char* fmt_string(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    char* out = vfmt_string(format, ap);
    va_end(ap);
    return out;
}

int str2key(char* s, const char* delimiters, char** keys, int max)
{
    int num = 0;
    char* save = NULL;
    for (char* tok = strtok_r(s, delimiters, &save); tok != NULL && num < max;
         tok = strtok_r(NULL, delimiters, &save))
        keys[num++] = tok;
    return num;
}

int str2key_bysplitechr(char* s, char ch, char** keys, int max)
{
    int num = 0;
    char* p = s;
    while (num < max && *p != '\0') {
        // With ',' as ch, "a,,b," gives "a", "" and "b"; the zero after the last separator ends
        // the loop.
        keys[num++] = p;
        char* sep = strchr(p, ch);
        if (sep == NULL)
            break;
        *sep = '\0';
        p = sep + 1;
    }
    return num;
}

int strline_noenter(char* s)
{
    size_t n = strlen(s);
    while (n > 0 && (s[n - 1] == '\r' || s[n - 1] == '\n'))
        s[--n] = '\0';
    return (int)n;
}

char* strline_nospaceprefix(char* s)
{
    while (*s == ' ')
        s++;
    return s;
}

char* getval_fromkvbuf(const char* buffer, const char* keyfmt, ...)
{
    va_list ap;
    va_start(ap, keyfmt);
    char* key = vfmt_string(keyfmt, ap);
    va_end(ap);
    if (key == NULL)
        return NULL;
    const char* found = strstr(buffer, key);
    size_t keylen = strlen(key);
    free(key);
    if (found == NULL)
        return NULL;
    const char* val = found + keylen;
    size_t n = strcspn(val, "\r\n");
    if (n == 0)
        return NULL;
    return strndup(val, n);
}

static int hex_nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    /* Letters past f are not rejected; they read on as 16, 17, ... and are
   * cut to a nibble. Nothing relies on them. */
    if (c >= 'a' && c <= 'z')
        return (c - 'a' + 10) & 0x0f;
    if (c >= 'A' && c <= 'Z')
        return (c - 'A' + 10) & 0x0f;
    return -1;
}

int hexstr2data(const char* hex, uint8_t* out, int n)
{
    if (n <= 0)
        return 0;
    int bytes = 0;
    int i = 0;
    /* An odd count reads as if a 0 preceded the text. */
    if (n % 2 == 1) {
        int lo = hex_nibble(hex[0]);
        if (lo < 0)
            return -1;
        out[bytes++] = (uint8_t)lo;
        i = 1;
    }
    // The count left is even here, so hex[i + 1] stays inside the n characters. The three
    // characters "abc" give 0x0a, then 0xbc.
    for (; i < n; i += 2) {
        int hi = hex_nibble(hex[i]);
        int lo = hex_nibble(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return -1;
        out[bytes++] = (uint8_t)(hi << 4 | lo);
    }
    return bytes;
}

int data2hexstr(const uint8_t* data, char* out, int n)
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < n; i++) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0f];
    }
    // The terminator makes the space needed in out 2n + 1 bytes.
    out[2 * n] = '\0';
    return 2 * n;
}

const char* str_errno(int err)
{
    const char* text = strerrordesc_np(err);
    if (text != NULL)
        return text;
    // Unknown codes share one buffer per thread, so the text holds until this thread's next
    // unknown code.
    static thread_local char unknown[32];
    snprintf(unknown, sizeof unknown, "Unknown error %d", err);
    return unknown;
}

static bool log_name_escaped(unsigned char c)
{
    return c < 0x20 || c == 0x7F || c == '\\' || c == '"';
}

const char* str_log_name(const char* name, char* out, size_t size)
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
        if (log_name_escaped(*p))
            n = (size_t)snprintf(esc, sizeof(esc), "\\x%02X", *p);
        else
            esc[0] = (char)*p;
        // Holding back 4 bytes before each append leaves room for the dots when the name is cut;
        // only a size below 4 goes without them. With size 8, "abcdefgh" becomes "abcd...". An
        // escape is written whole or not at all.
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
