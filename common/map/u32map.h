#ifndef U32MAP_H
#define U32MAP_H

#include <pthread.h>
#include <stdint.h>

#include "common/map/hashtree.h"
#include "common/map/map_types.h"

/* 32-bit keyed container over the hash tree; locking as for map. Deletes
 * give back the nodes they empty; u32map_compress remains for trees built
 * before that. */

typedef struct u32map {
    pthread_rwlock_t lock;
    struct hashtree_node* tree; /* NULL after u32map_shutdown */
} u32map_t;

u32map_t* u32map_init(void);
void u32map_free(u32map_t* map);
int u32map_replace(u32map_t* map, uint32_t key, void* elep);
int u32map_add(u32map_t* map, uint32_t key, void* elep);
int u32map_get(u32map_t* map, uint32_t key, void** out);
int u32map_get_and_cb(u32map_t* map, uint32_t key, void** out, map_cb_t cb);
void u32map_del(u32map_t* map, uint32_t key);
int u32map_del_specified(u32map_t* map, uint32_t key, void* elep);
void u32map_compress(u32map_t* map);
void* u32map_getfirst(u32map_t* map);
void u32map_shutdown(u32map_t* map, map_cb_t release);

#endif
