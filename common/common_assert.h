#ifndef COMMON_ASSERT_H
#define COMMON_ASSERT_H

/* Fatal assertions of the library. They stay on in release builds: a broken
 * invariant here means freed memory or a desynchronised stream, and going on
 * would only move the crash somewhere harder to read. */

/* Prints the failed expression, file, line and function to standard error,
 * flushes the log stream and aborts. */
[[noreturn]] void tl_assert_fail(const char* expr, const char* file, int line, const char* func);

#define TL_ASSERT(expr) ((expr) ? (void)0 : tl_assert_fail(#expr, __FILE__, __LINE__, __func__))

/* Reference counts: `refcnt` is a plain unsigned 32-bit field that is only
 * touched through these atomics. RETAIN(peer) fails with the text
 * "(peer)->refcnt != 0" when the object was already on its way out. */
#define RETAIN(obj)                                                                  \
    do {                                                                             \
        if (__atomic_fetch_add(&(obj)->refcnt, 1, __ATOMIC_RELAXED) == 0)            \
            tl_assert_fail("(" #obj ")->refcnt != 0", __FILE__, __LINE__, __func__); \
    } while (0)

/* Drops one reference; true when it was the last one, and the caller then
 * runs the object's destroy function. */
#define DROP_REF(obj) (__atomic_sub_fetch(&(obj)->refcnt, 1, __ATOMIC_ACQ_REL) == 0)

#endif
