#ifndef COMMON_LOG_H
#define COMMON_LOG_H

#include <stdio.h>

/* Records standard output as the log stream. Lines go to standard output
 * whether or not this was called. */
void common_log_init(void);

/* Build time stamp of the library, e.g. "Thu Jul 11 15:07:17 2024". */
const char* common_log_buildtime(void);

/* Last path component of a source file path. */
const char* common_log_filename(const char* path);

/* One printf call per line, so that lines of concurrent threads never mix.
 * The message starts with its level tag, e.g. TL_LOG("[error]:bind failed"). */
#define TL_LOG(fmt, ...)                                                                 \
    printf("time:%s, file:%s, line:%d, func:%s, info:" fmt "\n", common_log_buildtime(), \
           common_log_filename(__FILE__), __LINE__, __func__, ##__VA_ARGS__)

#endif
