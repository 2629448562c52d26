/*
 * Decodes hex text two characters at a time: hexValue yields each digit's value or -1, and one bad
 * digit discards the whole array.
 */
#include "transport/framework/HexConfig.h"

#include <cstring>

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

unsigned char* parseGeneralConfigStr(char const* configStr, unsigned& configSize) {
  configSize = 0;
  if (configStr == nullptr) return nullptr;
  size_t length = std::strlen(configStr);
  if (length == 0 || length % 2 != 0) return nullptr;
  unsigned char* config = new unsigned char[length / 2];
  for (size_t i = 0; i < length; i += 2) {
    int high = hexValue(configStr[i]);
    int low = hexValue(configStr[i + 1]);
    if (high < 0 || low < 0) {
      delete[] config;
      return nullptr;
    }
    // The first digit fills the upper four bits: "1f" gives (1 << 4) | 15 = 31.
    config[i / 2] = static_cast<unsigned char>((high << 4) | low);
  }
  configSize = static_cast<unsigned>(length / 2);
  return config;
}
