#ifndef MAP_TYPES_H
#define MAP_TYPES_H

/* Callback types shared by map and u32map. Elements are opaque non-null
 * pointers; the containers never own them. */

/* Called with an element inside the container's lock (e.g. to retain it). */
typedef void (*map_cb_t)(void* elep);
/* Makes a new element for map_get_or_add_cb; NULL when it cannot. */
typedef void* (*map_create_t)(void* arg);

/* A visit function gives false to cut the walk (see trie_foreach). */
typedef struct map_visitor {
    int (*visit)(void* elep, void* arg);
    void* arg;
} map_visitor_t;

#endif
