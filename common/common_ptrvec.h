#ifndef COMMON_PTRVEC_H
#define COMMON_PTRVEC_H

#include <stddef.h>

/* Objects taken out of a container under its lock, to be ended outside it. */
typedef struct ptrvec {
    void** v;
    size_t n;
    size_t cap;
} ptrvec_t;

void ptrvec_push(ptrvec_t* pv, void* e);
void ptrvec_free(ptrvec_t* pv);

/* A container's shutdown callback takes no argument of ours: ptrvec_collect_cb
 * pushes into the vector this thread named with ptrvec_collect_into (NULL
 * when done). */
void ptrvec_collect_into(ptrvec_t* pv);
void ptrvec_collect_cb(void* e);

#endif
