/*
 * A growing pointer array, plus a per-thread target through which a callback with one argument
 * fills a vector chosen beforehand.
 */
#include "common/common_ptrvec.h"

#include <stdlib.h>

#include "common/common_assert.h"

void ptrvec_push(ptrvec_t* pv, void* e)
{
    if (pv->n == pv->cap) {
        size_t cap = pv->cap ? pv->cap * 2 : 16;
        // The old block and capacity stay in place until realloc has succeeded.
        void** v = (void**)realloc(pv->v, cap * sizeof(void*));
        TL_ASSERT(v != NULL);
        pv->v = v;
        pv->cap = cap;
    }
    pv->v[pv->n++] = e;
}

void ptrvec_free(ptrvec_t* pv)
{
    free(pv->v);
    pv->v = NULL;
    pv->n = pv->cap = 0;
}

static thread_local ptrvec_t* g_collect;

void ptrvec_collect_into(ptrvec_t* pv)
{
    g_collect = pv;
}

void ptrvec_collect_cb(void* e)
{
    ptrvec_push(g_collect, e);
}
