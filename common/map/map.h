#ifndef MAP_H
#define MAP_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "common/map/map_types.h"
#include "common/map/u32map.h"

/* Byte-string keyed container over a path-compressed 256-way trie. Every
 * operation takes the container's lock for its whole run: the read lock for
 * get, get_and_cb, getfirst and foreach, the write lock for the others.
 * Callbacks must not call back into the same container. */

/* A compressed run of key bytes. Stored reversed, so that cutting its
 * leading bytes (every edge split does) keeps the rest at the start of the
 * block and a realloc shrinks it in place. */
struct trie_suffix {
    void* elep; /* element slot first, as in trie_node */
    uint32_t len;
    uint8_t str[];
};

struct trie_node {
    void* elep;
    struct trie_suffix* suffix;
    /* Children follow the end of the suffix when there is one. */
    struct trie_node* next[256];
};

struct trie_stat {
    uint64_t elenum;
    uint64_t nodenum;
    uint64_t suffixnum;
    uint64_t suffixbytes;
};

typedef struct map {
    pthread_rwlock_t lock;
    struct trie_node* tree; /* NULL after map_shutdown */
} map_t;

map_t* map_init(void);
void map_free(map_t* map);
int map_replace(map_t* map, const void* key, size_t len, void* elep);
int map_add(map_t* map, const void* key, size_t len, void* elep);
int map_get(map_t* map, const void* key, size_t len, void** out);
int map_get_and_cb(map_t* map, const void* key, size_t len, void** out, map_cb_t cb);
int map_get_or_add_cb(map_t* map, const void* key, size_t len, void** out, map_cb_t cb,
                      map_create_t create, void* create_arg);
void map_del(map_t* map, const void* key, size_t len);
/* 1 when the key held exactly `elep` and it was removed, else 0. */
int map_del_specified(map_t* map, const void* key, size_t len, void* elep);
void* map_getfirst(map_t* map);
void map_foreach(map_t* map, map_visitor_t* visitor);
void map_shutdown(map_t* map, map_cb_t release);

/* Bare trie; no locking. Slot addresses point at the elep field of either
 * node kind. */
struct trie_node* trie_create(void);
void trie_free(struct trie_node* node);
int trie_insert(struct trie_node* root, const void* key, size_t len, void* elep, int replace);
void** trie_search(struct trie_node* root, const void* key, size_t len);
void trie_delete(struct trie_node* root, const void* key, size_t len);
int trie_delete_specified(struct trie_node* root, const void* key, size_t len, void* elep);
void trie_delete_and_cb(struct trie_node* root, const void* key, size_t len, map_cb_t cb);
void** trie_getfirst(struct trie_node* node);
void trie_foreach(struct trie_node* node, map_visitor_t* visitor);
/* False when the visitor ended the walk, true when it completed. */
int trie_foreach_v2(struct trie_node* node, map_visitor_t* visitor);
void trie_size(struct trie_node* node, struct trie_stat* stat);
size_t trie_node_size(void);
size_t trie_suffix_node_size(void);
uint64_t trie_mem_statistic(struct trie_node* node);
uint64_t trie_nodenum(struct trie_node* node);
uint64_t trie_elenum(struct trie_node* node);

/* Byte runs: `str` is a stored (reversed) run, `key` is in natural order. */
void inverted_cpy(uint8_t* dst, const uint8_t* src, uint32_t n);
int inverted_cmp(const uint8_t* str, const uint8_t* key, uint32_t n);
uint32_t inverted_eq_num(const uint8_t* key, uint32_t keylen, const uint8_t* str, uint32_t strlen);
int next_isempty(const struct trie_node* node);

#endif
