/*
 * Maps byte-string keys to element pointers with a 256-way trie, and wraps that trie in a
 * reader-writer lock. A node has a slot for the key that ends at it, an optional run of bytes that
 * everything below it shares, and children chosen by the byte after the run; the run has its own
 * slot for a key ending with it. Insert, search and delete all walk in that order: node slot, run,
 * child byte. The trie functions take no lock, the map functions do. After map_shutdown the tree
 * is NULL, and lookups and inserts fail.
 */
#include "common/map/map.h"

#include <stdlib.h>
#include <string.h>

#include "common/common_assert.h"

/* The element slot is the first field of both node kinds, so a slot address
 * reads the same through this view whichever kind holds it. */
struct map_slot {
    void* elep;
};

/* ---- byte runs ---- */

void inverted_cpy(uint8_t* dst, const uint8_t* src, uint32_t n)
{
    // Runs are stored back to front, so dropping bytes from the front of a run only shortens its
    // block. The two areas must not overlap.
    for (uint32_t i = 0; i < n; i++)
        dst[i] = src[n - 1 - i];
}

int inverted_cmp(const uint8_t* str, const uint8_t* key, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        if (str[i] != key[n - 1 - i])
            return (int)str[i] - (int)key[n - 1 - i];
    }
    return 0;
}

uint32_t inverted_eq_num(const uint8_t* key, uint32_t keylen, const uint8_t* str, uint32_t strlen)
{
    uint32_t n = keylen < strlen ? keylen : strlen;
    uint32_t i = 0;
    // Key is read forward and str from its end, which gives the common prefix in natural order.
    // Run "abc" is stored as "cba"; against key "abd" the result is 2.
    while (i < n && key[i] == str[strlen - 1 - i])
        i++;
    return i;
}

int next_isempty(const struct trie_node* node)
{
    for (int i = 0; i < 256; i++) {
        if (node->next[i] != NULL)
            return 0;
    }
    return 1;
}

/* ---- trie ---- */

struct trie_node* trie_create(void)
{
    return (struct trie_node*)calloc(1, sizeof(struct trie_node));
}

static struct trie_suffix* suffix_new(const uint8_t* run, uint32_t len, void* elep)
{
    struct trie_suffix* s = (struct trie_suffix*)malloc(sizeof(struct trie_suffix) + len);
    if (s == NULL)
        return NULL;
    s->elep = elep;
    s->len = len;
    inverted_cpy(s->str, run, len);
    return s;
}

/* Natural-order byte j of a stored run. */
static uint8_t run_byte(const struct trie_suffix* s, uint32_t j)
{
    return s->str[s->len - 1 - j];
}

/* Drops the first `cut` bytes of the run; the rest already starts the block. */
static struct trie_suffix* suffix_cut_front(struct trie_suffix* s, uint32_t cut)
{
    s->len -= cut;
    struct trie_suffix* shrunk = (struct trie_suffix*)realloc(s,
                                                              sizeof(struct trie_suffix) + s->len);
    // If the shrinking realloc fails, the old block is still valid and already has the right len,
    // so it stays in use.
    return shrunk != NULL ? shrunk : s;
}

void trie_free(struct trie_node* node)
{
    if (node == NULL)
        return;
    // Children go before the node that points to them. Elements are not touched; whoever owns them
    // must have released them already.
    for (int i = 0; i < 256; i++)
        trie_free(node->next[i]);
    free(node->suffix);
    free(node);
}

static int slot_store(void** slot, void* elep, int replace)
{
    if (*slot != NULL && !replace)
        return -1;
    *slot = elep;
    return 0;
}

/* Splits node's suffix after its first `c` bytes (0 <= c < len): the byte at
 * position c leads to a new child that takes over node's children and what
 * is left of the run. `head` (NULL when c is 0) becomes node's suffix. The
 * new child must be allocated by the caller so that a failed allocation
 * leaves the tree untouched. */
static void suffix_split(struct trie_node* node, uint32_t c, struct trie_suffix* head,
                         struct trie_node* child)
{
    struct trie_suffix* s = node->suffix;
    // The byte is read first because the run is cut or freed below. With run "hello" and c = 2,
    // head is "he", the child hangs under 'l', and its run is "lo".
    uint8_t b = run_byte(s, c);
    memcpy(child->next, node->next, sizeof node->next);
    memset(node->next, 0, sizeof node->next);
    if (s->len - c - 1 > 0) {
        child->suffix = suffix_cut_front(s, c + 1);
    } else {
        // The branching byte was the run's last, so the old key now ends at the child itself and
        // its element moves into the child's own slot.
        child->elep = s->elep;
        free(s);
    }
    node->suffix = head;
    node->next[b] = child;
}

int trie_insert(struct trie_node* root, const void* keyp, size_t len, void* elep, int replace)
{
    const uint8_t* key = (const uint8_t*)keyp;
    struct trie_node* node = root;
    size_t i = 0;
    for (;;) {
        if (i == len)
            return slot_store(&node->elep, elep, replace);
        const uint8_t* rest = key + i;
        uint32_t rlen = (uint32_t)(len - i);
        struct trie_suffix* s = node->suffix;
        if (s != NULL) {
            // The key ends exactly with the run. Past this test c cannot equal both lengths, so
            // either the run must be split or key bytes remain after it.
            if (s->len == rlen && inverted_cmp(s->str, rest, rlen) == 0)
                return slot_store(&s->elep, elep, replace);
            uint32_t c = inverted_eq_num(rest, rlen, s->str, s->len);
            if (c < s->len) {
                struct trie_node* child = trie_create();
                struct trie_suffix* head = NULL;
                // When the new key ends inside the run, its element goes straight into head.
                // Otherwise head is only a shared prefix and its slot stays NULL.
                if (c > 0)
                    head = suffix_new(rest, c, c == rlen ? elep : NULL);
                if (child == NULL || (c > 0 && head == NULL)) {
                    free(child);
                    free(head);
                    return -1;
                }
                suffix_split(node, c, head, child);
                if (c == rlen)
                    return 0;
            }
            // The split may have freed s, so only c is used from here on. Here c < rlen, which
            // keeps key[i] below inside the key. Adding "help" to a lone run "hello" splits at 3,
            // leaves "o" under 'l', and then opens a new child under 'p'.
            i += c;
        } else if (next_isempty(node)) {
            // Only a node without run and children can take the whole rest as its run, because a
            // run applies to everything below its node.
            struct trie_suffix* tail = suffix_new(rest, rlen, elep);
            if (tail == NULL)
                return -1;
            node->suffix = tail;
            return 0;
        }
        struct trie_node* next = node->next[key[i]];
        if (next == NULL) {
            next = trie_create();
            if (next == NULL)
                return -1;
            node->next[key[i]] = next;
        }
        node = next;
        i++;
    }
}

// Gives the address of the slot, not the element, and never one that holds NULL: a prefix left by
// a split counts as absent. A later insert or delete may free the block holding the slot, so the
// address must not be kept across changes.
void** trie_search(struct trie_node* root, const void* keyp, size_t len)
{
    const uint8_t* key = (const uint8_t*)keyp;
    struct trie_node* node = root;
    size_t i = 0;
    for (;;) {
        if (i == len)
            return node->elep != NULL ? &node->elep : NULL;
        uint32_t rlen = (uint32_t)(len - i);
        struct trie_suffix* s = node->suffix;
        if (s != NULL) {
            uint32_t c = inverted_eq_num(key + i, rlen, s->str, s->len);
            // The run must match in full, since both a key ending inside it and a differing byte
            // mean the key was never stored on this path.
            if (c != s->len)
                return NULL;
            if (c == rlen)
                return s->elep != NULL ? &s->elep : NULL;
            i += c;
        }
        node = node->next[key[i]];
        if (node == NULL)
            return NULL;
        i++;
    }
}

/* Route of a delete: the nodes walked, deepest last. */
struct node_route {
    struct trie_node* node;
    struct node_route* parent;
    // Index in the parent's next array that leads to this node; unused for the root, which has no
    // parent.
    uint8_t byte;
};

static struct node_route* route_push(struct node_route* parent, struct trie_node* node,
                                     uint8_t byte)
{
    struct node_route* r = (struct node_route*)malloc(sizeof *r);
    TL_ASSERT(r != NULL);
    r->node = node;
    r->parent = parent;
    r->byte = byte;
    return r;
}

static void route_free(struct node_route* r)
{
    while (r != NULL) {
        struct node_route* parent = r->parent;
        free(r);
        r = parent;
    }
}

static int node_is_dead(const struct trie_node* node)
{
    // A run whose slot is NULL does not keep the node alive: without children it is a prefix of
    // nothing.
    return node->elep == NULL && (node->suffix == NULL || node->suffix->elep == NULL) &&
           next_isempty(node);
}

/* Frees emptied nodes from the deepest upward; the first live node stops
 * it. Never merges single-child chains back into runs. */
static void node_route_dorelease(struct node_route* r)
{
    bool pruning = true;
    while (r != NULL) {
        struct node_route* parent = r->parent;
        // Clearing the parent's pointer before moving up lets the parent's own test see the loss
        // of this child. The root is kept even when empty, as the caller still holds it. Once a
        // live node is met, the loop goes on only to free the route records.
        if (pruning && parent != NULL && node_is_dead(r->node)) {
            parent->node->next[r->byte] = NULL;
            free(r->node->suffix);
            free(r->node);
        } else {
            pruning = false;
        }
        free(r);
        r = parent;
    }
}

enum delete_mode { DELETE_ANY, DELETE_SPECIFIED };

/* Shared walk of the delete family. Gives 1 when a slot was cleared. */
static int trie_delete_common(struct trie_node* root, const uint8_t* key, size_t len,
                              enum delete_mode mode, void* elep, map_cb_t cb)
{
    struct node_route* route = route_push(NULL, root, 0);
    struct trie_node* node = root;
    size_t i = 0;
    void** slot = NULL;
    bool at_suffix = false;
    for (;;) {
        if (i == len) {
            slot = &node->elep;
            break;
        }
        uint32_t rlen = (uint32_t)(len - i);
        struct trie_suffix* s = node->suffix;
        if (s != NULL) {
            uint32_t c = inverted_eq_num(key + i, rlen, s->str, s->len);
            if (c != s->len)
                break;
            if (c == rlen) {
                slot = &s->elep;
                at_suffix = true;
                break;
            }
            i += c;
        }
        struct trie_node* next = node->next[key[i]];
        if (next == NULL)
            break;
        route = route_push(route, next, key[i]);
        node = next;
        i++;
    }
    // No slot means that the key's path does not exist. In DELETE_SPECIFIED mode the stored
    // pointer must also be the caller's, so an element that has since replaced it stays.
    if (slot == NULL || (mode == DELETE_SPECIFIED && *slot != elep)) {
        route_free(route);
        return 0;
    }
    if (cb != NULL)
        cb(*slot);
    *slot = NULL;
    // With children below, the run has to stay although its slot is empty, because its bytes are
    // part of their keys.
    if (at_suffix && next_isempty(node)) {
        free(node->suffix);
        node->suffix = NULL;
    }
    node_route_dorelease(route);
    return 1;
}

void trie_delete(struct trie_node* root, const void* key, size_t len)
{
    trie_delete_common(root, (const uint8_t*)key, len, DELETE_ANY, NULL, NULL);
}

int trie_delete_specified(struct trie_node* root, const void* key, size_t len, void* elep)
{
    return trie_delete_common(root, (const uint8_t*)key, len, DELETE_SPECIFIED, elep, NULL);
}

void trie_delete_and_cb(struct trie_node* root, const void* key, size_t len, map_cb_t cb)
{
    trie_delete_common(root, (const uint8_t*)key, len, DELETE_ANY, NULL, cb);
}

void** trie_getfirst(struct trie_node* node)
{
    // Slots are tried in walk order: the node's own key first, then the longer key at the end of
    // the run, then the children by byte value.
    if (node->elep != NULL)
        return &node->elep;
    if (node->suffix != NULL && node->suffix->elep != NULL)
        return &node->suffix->elep;
    for (int i = 0; i < 256; i++) {
        if (node->next[i] != NULL) {
            void** slot = trie_getfirst(node->next[i]);
            if (slot != NULL)
                return slot;
        }
    }
    return NULL;
}

// A visitor that returns 0 ends only the subtree of the current node; the loop in the caller still
// goes on to the next siblings. trie_foreach_v2 passes the 0 upward and so ends the whole walk.
void trie_foreach(struct trie_node* node, map_visitor_t* visitor)
{
    if (node->elep != NULL && !visitor->visit(node->elep, visitor->arg))
        return;
    if (node->suffix != NULL && node->suffix->elep != NULL &&
        !visitor->visit(node->suffix->elep, visitor->arg))
        return;
    for (int i = 0; i < 256; i++) {
        if (node->next[i] != NULL)
            trie_foreach(node->next[i], visitor);
    }
}

int trie_foreach_v2(struct trie_node* node, map_visitor_t* visitor)
{
    if (node->elep != NULL && !visitor->visit(node->elep, visitor->arg))
        return 0;
    if (node->suffix != NULL && node->suffix->elep != NULL &&
        !visitor->visit(node->suffix->elep, visitor->arg))
        return 0;
    for (int i = 0; i < 256; i++) {
        if (node->next[i] != NULL && !trie_foreach_v2(node->next[i], visitor))
            return 0;
    }
    return 1;
}

void trie_size(struct trie_node* node, struct trie_stat* stat)
{
    // Counts are added to what stat already holds, so the caller starts from zeros.
    stat->nodenum++;
    if (node->elep != NULL)
        stat->elenum++;
    if (node->suffix != NULL) {
        stat->suffixnum++;
        stat->suffixbytes += node->suffix->len;
        if (node->suffix->elep != NULL)
            stat->elenum++;
    }
    for (int i = 0; i < 256; i++) {
        if (node->next[i] != NULL)
            trie_size(node->next[i], stat);
    }
}

size_t trie_node_size(void)
{
    return sizeof(struct trie_node);
}

size_t trie_suffix_node_size(void)
{
    return sizeof(struct trie_suffix);
}

uint64_t trie_mem_statistic(struct trie_node* node)
{
    struct trie_stat stat = {0, 0, 0, 0};
    trie_size(node, &stat);
    // Sums the requested sizes of nodes, run headers and run bytes; the allocator's own overhead
    // is not in it.
    return stat.nodenum * trie_node_size() + stat.suffixnum * trie_suffix_node_size() +
           stat.suffixbytes;
}

uint64_t trie_nodenum(struct trie_node* node)
{
    struct trie_stat stat = {0, 0, 0, 0};
    trie_size(node, &stat);
    // Run blocks count as nodes here, unlike in stat.nodenum alone.
    return stat.nodenum + stat.suffixnum;
}

uint64_t trie_elenum(struct trie_node* node)
{
    struct trie_stat stat = {0, 0, 0, 0};
    trie_size(node, &stat);
    return stat.elenum;
}

/* ---- locked container ---- */

map_t* map_init(void)
{
    map_t* map = (map_t*)calloc(1, sizeof *map);
    if (map == NULL)
        return NULL;
    map->tree = trie_create();
    if (map->tree == NULL) {
        free(map);
        return NULL;
    }
    pthread_rwlock_init(&map->lock, NULL);
    return map;
}

void map_free(map_t* map)
{
    if (map == NULL)
        return;
    // No lock is taken, so no other thread may still be using the map. Elements still stored are
    // not released; map_shutdown does that, and leaves a NULL tree that trie_free accepts.
    trie_free(map->tree);
    pthread_rwlock_destroy(&map->lock);
    free(map);
}

static int map_insert(map_t* map, const void* key, size_t len, void* elep, int replace)
{
    pthread_rwlock_wrlock(&map->lock);
    // The result -1 covers a map that was shut down, a failed allocation and, for map_add, a key
    // already present.
    int ret = map->tree != NULL ? trie_insert(map->tree, key, len, elep, replace) : -1;
    pthread_rwlock_unlock(&map->lock);
    return ret;
}

int map_replace(map_t* map, const void* key, size_t len, void* elep)
{
    return map_insert(map, key, len, elep, 1);
}

int map_add(map_t* map, const void* key, size_t len, void* elep)
{
    return map_insert(map, key, len, elep, 0);
}

int map_get(map_t* map, const void* key, size_t len, void** out)
{
    return map_get_and_cb(map, key, len, out, NULL);
}

int map_get_and_cb(map_t* map, const void* key, size_t len, void** out, map_cb_t cb)
{
    int ret = -1;
    pthread_rwlock_rdlock(&map->lock);
    if (map->tree != NULL) {
        struct map_slot* n = (struct map_slot*)trie_search(map->tree, key, len);
        if (n != NULL) {
            TL_ASSERT(n->elep != NULL);
            *out = n->elep;
            // The callback runs while the read lock still keeps writers out, so it can act on the
            // element before any map call removes it. It must not insert into or delete from this
            // map, which would wait for the lock its own thread holds.
            if (cb != NULL)
                cb(n->elep);
            ret = 0;
        }
    }
    pthread_rwlock_unlock(&map->lock);
    return ret;
}

int map_get_or_add_cb(map_t* map, const void* key, size_t len, void** out, map_cb_t cb,
                      map_create_t create, void* create_arg)
{
    // The write lock covers search, creation and insert as one step, so two threads asking for the
    // same key cannot both create an element. Both callbacks run under it and must not use this
    // map.
    pthread_rwlock_wrlock(&map->lock);
    if (map->tree == NULL) {
        pthread_rwlock_unlock(&map->lock);
        return -1;
    }
    struct map_slot* n = (struct map_slot*)trie_search(map->tree, key, len);
    if (n != NULL) {
        TL_ASSERT(n->elep != NULL);
        *out = n->elep;
        if (cb != NULL)
            cb(n->elep);
    } else {
        // When create gives NULL, nothing is stored and the result is still 0. *out then keeps the
        // value the caller put there, so presetting it to NULL tells the two outcomes apart.
        void* elep = create(create_arg);
        if (elep != NULL) {
            *out = elep;
            if (cb != NULL)
                cb(elep);
            // The search found no element under this key, so an occupied slot cannot make this
            // insert fail; running out of memory can.
            int ret = trie_insert(map->tree, key, len, elep, 0);
            TL_ASSERT(ret == 0);
        }
    }
    pthread_rwlock_unlock(&map->lock);
    return 0;
}

void map_del(map_t* map, const void* key, size_t len)
{
    pthread_rwlock_wrlock(&map->lock);
    if (map->tree != NULL)
        trie_delete(map->tree, key, len);
    pthread_rwlock_unlock(&map->lock);
}

int map_del_specified(map_t* map, const void* key, size_t len, void* elep)
{
    int ret = 0;
    pthread_rwlock_wrlock(&map->lock);
    if (map->tree != NULL) {
        void** slot = trie_search(map->tree, key, len);
        // Only the slot is cleared. The nodes and the run stay in the tree, searches treat the key
        // as absent, and a later insert of the same key fills the slot again.
        if (slot != NULL && *slot == elep) {
            *slot = NULL;
            ret = 1;
        }
    }
    pthread_rwlock_unlock(&map->lock);
    return ret;
}

void* map_getfirst(map_t* map)
{
    void* elep = NULL;
    pthread_rwlock_rdlock(&map->lock);
    if (map->tree != NULL) {
        void** slot = trie_getfirst(map->tree);
        if (slot != NULL)
            elep = *slot;
    }
    pthread_rwlock_unlock(&map->lock);
    return elep;
}

void map_foreach(map_t* map, map_visitor_t* visitor)
{
    // The read lock is held for the whole walk, so the visitor must not insert into or delete from
    // this map.
    pthread_rwlock_rdlock(&map->lock);
    if (map->tree != NULL)
        trie_foreach(map->tree, visitor);
    pthread_rwlock_unlock(&map->lock);
}

static int release_visit(void* elep, void* arg)
{
    (*(map_cb_t*)arg)(elep);
    // Returning 1 keeps the walk going, so that no element is skipped. The argument is the address
    // of the callback variable, because standard C++ does not guarantee that a function pointer
    // fits in a void pointer.
    return 1;
}

void map_shutdown(map_t* map, map_cb_t release)
{
    pthread_rwlock_wrlock(&map->lock);
    if (map->tree != NULL) {
        map_visitor_t visitor = {release_visit, &release};
        // Elements are released before the tree that leads to them is freed. The release callback
        // runs under the write lock and must not call back into this map; one that only collects
        // pointers lets the caller finish them after the unlock.
        trie_foreach(map->tree, &visitor);
        trie_free(map->tree);
        // The NULL marks the map as closed: a second shutdown does nothing, while the lock and the
        // map itself remain until map_free.
        map->tree = NULL;
    }
    pthread_rwlock_unlock(&map->lock);
}
