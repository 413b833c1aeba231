#ifndef HASHTREE_H
#define HASHTREE_H

#include <stdint.h>

/* Hash tree over 32-bit keys: a level-L node has hashtree_prime[L] sons and
 * a key descends to son key % hashtree_prime[L]. The primes multiply to
 * more than 2^32, so no two keys share a level-8 node. No locking. */

extern const uint8_t hashtree_prime[9];
static const int hashtree_depth_max = 8;

struct hashtree_node {
    void* elep;   /* NULL when the node is free */
    uint32_t key; /* kept after a delete until the node is reused */
    struct hashtree_node* son[];
};

struct hashtree_node* hashtree_create(void);
/* Node whose key matches (whatever its slot holds), or NULL. */
struct hashtree_node* hashtree_search(struct hashtree_node* root, uint32_t key);
/* Stores at the first free node of the key's path; 0, or -1 out of memory. */
int hashtree_insert(struct hashtree_node* root, uint32_t key, void* elep);
/* Removes the key's element and gives back the node it frees. */
void hashtree_delete(struct hashtree_node* root, uint32_t key);
struct hashtree_node* hashtree_getfirst(struct hashtree_node* root);
/* Every element once, in one walk (getfirst after each removal would walk
 * the emptied nodes again each time). */
void hashtree_foreach(struct hashtree_node* root, void (*visit)(void* elep));
struct hashtree_node* find_first_active_later(struct hashtree_node* node, int level);
int find_firstson(const struct hashtree_node* node, int level);
struct hashtree_node* pop_firstleafnode(struct hashtree_node* node, int level);
/* Frees empty nodes, moving leaf elements up; the root, or NULL if empty. */
struct hashtree_node* hashtree_collect(struct hashtree_node* root);
void hashtree_free(struct hashtree_node* root);

#endif
