#pragma once
// Heap copies of C strings, released with delete[].
// Called from any thread.
#include <string>

char* strDup(char const* str);
// A buffer as long as str (plus its NUL), contents unset.
char* strDupSize(char const* str);
// A copy of s, or null when s is empty.
char* copyOrNull(std::string const& s);
