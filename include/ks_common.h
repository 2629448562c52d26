/*
 * Memory and result helpers shared by the kit's C interfaces.
 *
 * Every block the kit hands to the host comes from ks_malloc and goes back
 * through ks_free, which runs the block's destructor when it has one, so
 * one call releases a key/value list together with everything nested in it.
 * All functions may be called from any thread.
 */
#ifndef KS_COMMON_H
#define KS_COMMON_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 4)

/*
 * Destructor of a kit block. ks_free clears the block's destructor before
 * calling it; the destructor releases what the block owns and then calls
 * ks_free on the block itself, which now releases the memory.
 */
typedef void (*ks_destructor_t)(void* block);

/* One key/value pair; key and value are kit blocks (a value may be a list). */
typedef struct ks_kv_t {
    char* key;
    char* value;
} ks_kv_t;

/* Outcome of a kit operation: code 0 is success. */
typedef struct ks_result_t {
    int code;
    char* message; /* kit block, never NULL ("" when there is no message) */
    void* data;    /* kit block or NULL */
} ks_result_t;

#pragma pack(pop)

/* A zero-filled block of size bytes carrying destructor (or NULL). NULL when
 * the memory cannot be had. */
void* ks_malloc(size_t size, ks_destructor_t destructor);

/* Releases a block from ks_malloc, through its destructor when it has one.
 * NULL is ignored. */
void ks_free(void* block);

/* A NULL-terminated list of n pairs whose keys and values are NULL; the list
 * block carries ks_kv_array_destruct. */
ks_kv_t** ks_kv_array_new(unsigned n);

/* Frees every pair's key and value (a nested list through its own
 * destructor), every pair, then the list block. */
void ks_kv_array_destruct(ks_kv_t** list);

/* ks_free(list). */
void ks_kv_array_free(ks_kv_t** list);

/* A result with code, a copy of message ("" when NULL) and no data. */
ks_result_t* ks_result_new(int code, const char* message);

/* Frees message, data (through its destructor) and the record. NULL is
 * ignored. */
void ks_result_free(ks_result_t* result);

/* Sets code and a printf-style message; returns the message length. */
int ks_result_set_error(ks_result_t* result, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif /* KS_COMMON_H */
