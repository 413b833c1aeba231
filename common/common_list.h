#ifndef COMMON_LIST_H
#define COMMON_LIST_H

#include <stddef.h>

/* Intrusive doubly linked list. A head links to itself when empty; entries
 * embed a list_head and are found from it with list_entry. */
struct list_head {
    struct list_head* next;
    struct list_head* prev;
};

#define LIST_HEAD_INIT(name) \
    {                        \
        &(name), &(name)     \
    }

#define list_entry(ptr, type, member) ((type*)((char*)(ptr)-offsetof(type, member)))

/* `n` keeps the next link so that `pos` may be deleted inside the loop. */
#define list_for_each(pos, head) for ((pos) = (head)->next; (pos) != (head); (pos) = (pos)->next)
#define list_for_each_safe(pos, n, head) \
    for ((pos) = (head)->next, (n) = (pos)->next; (pos) != (head); (pos) = (n), (n) = (pos)->next)

static inline void list_init(struct list_head* head)
{
    head->next = head;
    head->prev = head;
}

static inline int list_isempty(const struct list_head* head)
{
    return head->next == head;
}

static inline void list_link_between(struct list_head* entry, struct list_head* prev,
                                     struct list_head* next)
{
    next->prev = entry;
    entry->next = next;
    entry->prev = prev;
    prev->next = entry;
}

/* Right after the head: the new first entry. */
static inline void list_add(struct list_head* entry, struct list_head* head)
{
    list_link_between(entry, head, head->next);
}

/* Right before the head: the new last entry. */
static inline void list_add_tail(struct list_head* entry, struct list_head* head)
{
    list_link_between(entry, head->prev, head);
}

/* The entry is left linked to itself, so deleting it twice is harmless. */
static inline void list_del(struct list_head* entry)
{
    entry->next->prev = entry->prev;
    entry->prev->next = entry->next;
    list_init(entry);
}

#endif
