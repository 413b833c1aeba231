#include "common/map/hashtree.h"

#include <stdlib.h>

#include "common/common_assert.h"

const uint8_t hashtree_prime[9] = {5, 11, 13, 17, 19, 23, 29, 31, 0};

/* Zero-filled, with exactly as many sons as its level's prime. */
static struct hashtree_node* node_new(int level)
{
    size_t sons = hashtree_prime[level];
    return (struct hashtree_node*)calloc(1, sizeof(struct hashtree_node) +
                                                sons * sizeof(struct hashtree_node*));
}

struct hashtree_node* hashtree_create(void)
{
    return node_new(0);
}

struct hashtree_node* hashtree_search(struct hashtree_node* root, uint32_t key)
{
    struct hashtree_node* node = root;
    for (int level = 0; node != NULL; level++) {
        /* A level-8 node is reached by one key only. */
        if (level == hashtree_depth_max || node->key == key)
            return node;
        node = node->son[key % hashtree_prime[level]];
    }
    return NULL;
}

int hashtree_insert(struct hashtree_node* root, uint32_t key, void* elep)
{
    struct hashtree_node* node = root;
    int level = 0;
    while (level < hashtree_depth_max && node->elep != NULL) {
        struct hashtree_node** son = &node->son[key % hashtree_prime[level]];
        if (*son == NULL) {
            *son = node_new(level + 1);
            if (*son == NULL)
                return -1;
        }
        node = *son;
        level++;
    }
    node->key = key;
    node->elep = elep;
    return 0;
}

/*
 * Keeps every node but the root holding an element, so that short-lived
 * keys leave no memory behind: an emptied node takes over the element of
 * its first leaf (whose path runs through it, so the key stays findable)
 * and gives that leaf back, or is given back itself when it has no sons.
 */
void hashtree_delete(struct hashtree_node* root, uint32_t key)
{
    struct hashtree_node* parent = NULL;
    struct hashtree_node* node = root;
    int level = 0;
    int idx = -1;
    while (node != NULL && level < hashtree_depth_max && node->key != key) {
        parent = node;
        idx = (int)(key % hashtree_prime[level]);
        node = node->son[idx];
        level++;
    }
    if (node == NULL || node->elep == NULL)
        return;
    node->elep = NULL;
    if (parent == NULL)
        return; /* the root stays, and the next insert fills it first */
    if (find_firstson(node, level) >= 0) {
        struct hashtree_node* leaf = pop_firstleafnode(node, level);
        TL_ASSERT(leaf->elep != NULL);
        node->elep = leaf->elep;
        node->key = leaf->key;
        free(leaf);
    } else {
        parent->son[idx] = NULL;
        free(node);
    }
}

struct hashtree_node* find_first_active_later(struct hashtree_node* node, int level)
{
    if (node->elep != NULL)
        return node;
    for (int i = 0; i < hashtree_prime[level]; i++) {
        if (node->son[i] != NULL) {
            struct hashtree_node* found = find_first_active_later(node->son[i], level + 1);
            if (found != NULL)
                return found;
        }
    }
    return NULL;
}

struct hashtree_node* hashtree_getfirst(struct hashtree_node* root)
{
    return find_first_active_later(root, 0);
}

static void foreach_level(struct hashtree_node* node, int level, void (*visit)(void* elep))
{
    if (node->elep != NULL)
        visit(node->elep);
    for (int i = 0; i < hashtree_prime[level]; i++) {
        if (node->son[i] != NULL)
            foreach_level(node->son[i], level + 1, visit);
    }
}

void hashtree_foreach(struct hashtree_node* root, void (*visit)(void* elep))
{
    foreach_level(root, 0, visit);
}

int find_firstson(const struct hashtree_node* node, int level)
{
    for (int i = 0; i < hashtree_prime[level]; i++) {
        if (node->son[i] != NULL)
            return i;
    }
    return -1;
}

struct hashtree_node* pop_firstleafnode(struct hashtree_node* node, int level)
{
    int fson_idx = find_firstson(node, level);
    TL_ASSERT(fson_idx >= 0);
    struct hashtree_node* parent = node;
    struct hashtree_node* leaf = node->son[fson_idx];
    level++;
    for (int idx; (idx = find_firstson(leaf, level)) >= 0; level++) {
        parent = leaf;
        fson_idx = idx;
        leaf = leaf->son[idx];
    }
    parent->son[fson_idx] = NULL;
    return leaf;
}

/* Post-order: sons first, so that every leaf left below an empty node holds
 * an element that can move up. The leaf lies on its key's search path, so
 * the moved key stays findable. */
static struct hashtree_node* collect_level(struct hashtree_node* curr, int level)
{
    for (int i = 0; i < hashtree_prime[level]; i++) {
        if (curr->son[i] != NULL)
            curr->son[i] = collect_level(curr->son[i], level + 1);
    }
    if (curr->elep != NULL)
        return curr;
    if (find_firstson(curr, level) < 0) {
        free(curr);
        return NULL;
    }
    struct hashtree_node* leaf_node = pop_firstleafnode(curr, level);
    TL_ASSERT(leaf_node != curr);
    TL_ASSERT(leaf_node != NULL);
    TL_ASSERT(leaf_node->elep != NULL);
    curr->elep = leaf_node->elep;
    curr->key = leaf_node->key;
    free(leaf_node);
    return curr;
}

struct hashtree_node* hashtree_collect(struct hashtree_node* root)
{
    return collect_level(root, 0);
}

static void free_level(struct hashtree_node* node, int level)
{
    for (int i = 0; i < hashtree_prime[level]; i++) {
        if (node->son[i] != NULL)
            free_level(node->son[i], level + 1);
    }
    free(node);
}

void hashtree_free(struct hashtree_node* root)
{
    if (root != NULL)
        free_level(root, 0);
}
