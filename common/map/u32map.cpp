/*
 * Puts a reader-writer lock around a hash tree keyed by 32-bit numbers. Lookups take the read lock
 * and run side by side; stores, deletes, compression and shutdown take the write lock. A null tree
 * marks a map that has been shut down, so each locked operation tests it first and then finds or
 * changes nothing. A null element counts as an empty slot, so storing null under a key reads back
 * as a miss.
 */
#include "common/map/u32map.h"

#include <stdlib.h>

#include "common/common_assert.h"

u32map_t* u32map_init(void)
{
    u32map_t* map = (u32map_t*)calloc(1, sizeof *map);
    if (map == NULL)
        return NULL;
    // The tree comes before the lock, so that this failure path has only the struct to give back.
    map->tree = hashtree_create();
    if (map->tree == NULL) {
        free(map);
        return NULL;
    }
    pthread_rwlock_init(&map->lock, NULL);
    return map;
}

void u32map_free(u32map_t* map)
{
    if (map == NULL)
        return;
    hashtree_free(map->tree);
    pthread_rwlock_destroy(&map->lock);
    free(map);
}

/* replace: overwrite whatever the key's node holds; add: only an empty one. */
static int u32map_store(u32map_t* map, uint32_t key, void* elep, bool replace)
{
    int ret = -1;
    pthread_rwlock_wrlock(&map->lock);
    if (map->tree != NULL) {
        struct hashtree_node* n = hashtree_search(map->tree, key);
        if (n == NULL) {
            ret = hashtree_insert(map->tree, key, elep);
        } else if (replace || n->elep == NULL) {
            // The node is reused in place. An add that finds an element leaves it alone and
            // returns -1, the same answer as after a shutdown.
            n->key = key;
            n->elep = elep;
            ret = 0;
        }
    }
    pthread_rwlock_unlock(&map->lock);
    return ret;
}

int u32map_replace(u32map_t* map, uint32_t key, void* elep)
{
    return u32map_store(map, key, elep, true);
}

int u32map_add(u32map_t* map, uint32_t key, void* elep)
{
    return u32map_store(map, key, elep, false);
}

int u32map_get(u32map_t* map, uint32_t key, void** out)
{
    return u32map_get_and_cb(map, key, out, NULL);
}

int u32map_get_and_cb(u32map_t* map, uint32_t key, void** out, map_cb_t cb)
{
    int ret = -1;
    pthread_rwlock_rdlock(&map->lock);
    if (map->tree != NULL) {
        struct hashtree_node* n = hashtree_search(map->tree, key);
        // On a miss *out stays untouched, so callers must go by the return value.
        if (n != NULL && n->elep != NULL) {
            *out = n->elep;
            // Runs before the unlock: a delete needs the write lock, so it cannot drop the element
            // between the lookup and the callback.
            if (cb != NULL)
                cb(n->elep);
            ret = 0;
        }
    }
    pthread_rwlock_unlock(&map->lock);
    return ret;
}

void u32map_del(u32map_t* map, uint32_t key)
{
    pthread_rwlock_wrlock(&map->lock);
    if (map->tree != NULL)
        hashtree_delete(map->tree, key);
    pthread_rwlock_unlock(&map->lock);
}

int u32map_del_specified(u32map_t* map, uint32_t key, void* elep)
{
    int ret = 0;
    pthread_rwlock_wrlock(&map->lock);
    if (map->tree != NULL) {
        struct hashtree_node* n = hashtree_search(map->tree, key);
        // The comparison and the delete share one write lock, so an element stored under this key
        // by another thread in the meantime stays.
        if (n != NULL && n->elep == elep && elep != NULL) {
            hashtree_delete(map->tree, key);
            ret = 1;
        }
    }
    pthread_rwlock_unlock(&map->lock);
    return ret;
}

void u32map_compress(u32map_t* map)
{
    pthread_rwlock_wrlock(&map->lock);
    if (map->tree != NULL) {
        map->tree = hashtree_collect(map->tree);
        // A null result gets a fresh root, because a null tree would read as shut down.
        if (map->tree == NULL)
            map->tree = hashtree_create();
    }
    pthread_rwlock_unlock(&map->lock);
}

void* u32map_getfirst(u32map_t* map)
{
    void* elep = NULL;
    pthread_rwlock_rdlock(&map->lock);
    if (map->tree != NULL) {
        struct hashtree_node* n = hashtree_getfirst(map->tree);
        if (n != NULL)
            elep = n->elep;
    }
    pthread_rwlock_unlock(&map->lock);
    return elep;
}

void u32map_shutdown(u32map_t* map, map_cb_t release)
{
    pthread_rwlock_wrlock(&map->lock);
    if (map->tree != NULL) {
        // Elements are released while the tree still leads to them; a second shutdown finds null
        // and releases nothing twice.
        hashtree_foreach(map->tree, release);
        hashtree_free(map->tree);
        map->tree = NULL;
    }
    pthread_rwlock_unlock(&map->lock);
}
