#pragma once
// Helpers the kit's C interfaces share but the host does not see.

#include <cstddef>

// A kit block (ks_malloc, no destructor) holding a NUL-terminated copy of
// length bytes of text; NULL text gives "". NULL when out of memory.
char* ks_text_copy(const char* text, size_t length);
char* ks_text_copy(const char* text);
