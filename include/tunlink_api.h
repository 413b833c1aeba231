#ifndef TUNLINK_API_H
#define TUNLINK_API_H

/* Marks the functions that libtunlink exports; everything else stays hidden. */
#ifdef __cplusplus
#define TUNLINK_EXTERN_C extern "C"
#else
#define TUNLINK_EXTERN_C
#endif

#define TUNLINK_API TUNLINK_EXTERN_C __attribute__((visibility("default")))

#endif
