/*
 * Allocates with new[] to fit the text and its NUL, passing null through as null.
 */
#include "transport/framework/strDup.h"

#include <cstring>

char* strDup(char const* str) {
  if (str == nullptr) return nullptr;
  size_t len = std::strlen(str) + 1;
  char* copy = new char[len];
  std::memcpy(copy, str, len);
  return copy;
}

char* strDupSize(char const* str) {
  if (str == nullptr) return nullptr;
  return new char[std::strlen(str) + 1];
}

// Since strDup measures with strlen, a NUL inside s ends the copy.
char* copyOrNull(std::string const& s) { return s.empty() ? nullptr : strDup(s.c_str()); }
