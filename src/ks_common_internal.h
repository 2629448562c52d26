#pragma once
// Helpers the kit's C interfaces share but the host does not see.

#include <cstddef>
#include <cstdint>

// A kit block (ks_malloc, no destructor) holding a NUL-terminated copy of
// length bytes of text; NULL text gives "". NULL when out of memory.
char* ks_text_copy(const char* text, size_t length);
char* ks_text_copy(const char* text);

// A kit block holding one 32-bit integer (a list's numeric key or value),
// marked so that a reader can tell it from a text. NULL when out of memory.
char* ks_int_block(int32_t value);

// What a kit block is: an integer block of ks_int_block, or a key/value list
// of ks_kv_array_new. Both false for NULL and for texts and byte blocks.
bool ks_block_is_int(const void* block);
bool ks_block_is_kv_list(const void* block);
