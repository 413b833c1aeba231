#ifndef COMMON_STR_H
#define COMMON_STR_H

#include <stddef.h>
#include <stdint.h>

/* Returned strings are new heap blocks that the caller frees. */

char* upper_string(const char* s);
char* lower_string(const char* s);
/* Formatted text in a block of exactly the needed size. */
char* fmt_string(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* Splits `s` in place at runs of `delimiters`; empty fields are skipped.
 * Stores at most `max` token pointers in `keys`; gives their number. */
int str2key(char* s, const char* delimiters, char** keys, int max);
/* Splits `s` in place at every `ch`, keeping empty fields between two
 * separators; a separator at the very end adds no field. Gives the number
 * of fields (at most `max`). */
int str2key_bysplitechr(char* s, char ch, char** keys, int max);

/* Removes trailing CR and LF in place; gives the remaining length. */
int strline_noenter(char* s);
/* First character that is not a space. */
char* strline_nospaceprefix(char* s);

/* Formats the key, finds its first occurrence in `buffer` and gives a copy
 * of what follows it up to CR, LF or the end; NULL when absent or empty. */
char* getval_fromkvbuf(const char* buffer, const char* keyfmt, ...)
    __attribute__((format(printf, 2, 3)));

/* n hexadecimal characters to bytes, high nibble first (an odd n reads as if
 * a 0 preceded the text); gives the byte count, -1 at a bad character. */
int hexstr2data(const char* hex, uint8_t* out, int n);
/* 2n lower-case hex characters and a terminating zero; gives 2n. */
int data2hexstr(const uint8_t* data, char* out, int n);

/* strerror's text for `err`, safe on any thread: strerror may keep its
 * text in one buffer for the whole process. */
const char* str_errno(int err);

/* Names that come from the network (peer and login names, addresses) go
 * into log lines through this: control characters, DEL, the backslash and
 * the double quote are written as \xNN, so that a name can neither start a
 * line of its own, pass for another entry nor close a quoted field. Other
 * bytes stay: UTF-8 names are normal. What does not fit in `size` is cut
 * and ends in "...". NULL gives "(null)". Gives `out`. */
const char* str_log_name(const char* name, char* out, size_t size);

#define STR_LOGNAME_MAX 200

/* Declares `var` holding the escaped form of `name`. */
#define STR_LOGNAME(var, name) \
    char var[STR_LOGNAME_MAX]; \
    str_log_name((name), var, sizeof(var))

#endif
