#pragma once
// Kit blocks whose kind a reader can check (the REST answers' lists hold texts, integers and
// nested lists side by side). Implemented with the kit's other block helpers (ks_common.cpp);
// callable from any thread.
#include <cstdint>

// A kit block holding one 32-bit integer (a list's numeric key or value), marked so that a
// reader can tell it from a text. NULL when out of memory.
char* ks_int_block(int32_t value);

// What a kit block is: an integer block of ks_int_block, or a key/value list of
// ks_kv_array_new. Both false for NULL and for texts and byte blocks.
bool ks_block_is_int(const void* block);
bool ks_block_is_kv_list(const void* block);
