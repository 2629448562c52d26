/*
 * Converts between raw bytes and Base64 text by regrouping bits: three 8-bit bytes carry the same
 * 24 bits as four 6-bit values. The encoder takes its characters from kAlphabet and the decoder
 * maps them back through valueOf, so the two must stay inverses. The decoder without a length
 * measures its text and hands over to the one with a length.
 */
#include "transport/framework/Base64.h"

#include <cstring>
#include <string>

namespace {

char const kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

char* base64Encode(char const* origSigned, unsigned origLength) {
  // Read as unsigned, because a negative char such as 0xFF would be sign-extended and overwrite
  // the neighbouring bits of the triple.
  unsigned char const* orig = reinterpret_cast<unsigned char const*>(origSigned);
  if (orig == nullptr) origLength = 0;
  unsigned numResultBytes = 4 * ((origLength + 2) / 3);
  char* result = new char[numResultBytes + 1];
  unsigned out = 0;
  unsigned i = 0;
  // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
  for (; i + 2 < origLength; i += 3) {
    unsigned triple = (orig[i] << 16) | (orig[i + 1] << 8) | orig[i + 2];
    result[out++] = kAlphabet[(triple >> 18) & 0x3F];
    result[out++] = kAlphabet[(triple >> 12) & 0x3F];
    result[out++] = kAlphabet[(triple >> 6) & 0x3F];
    result[out++] = kAlphabet[triple & 0x3F];
  }
  // One or two bytes are left. The missing ones count as zero bits and "=" fills their places: "M"
  // gives 19 and 16, so "TQ==".
  if (i < origLength) {
    unsigned triple = orig[i] << 16;
    if (i + 1 < origLength) triple |= orig[i + 1] << 8;
    result[out++] = kAlphabet[(triple >> 18) & 0x3F];
    result[out++] = kAlphabet[(triple >> 12) & 0x3F];
    result[out++] = i + 1 < origLength ? kAlphabet[(triple >> 6) & 0x3F] : '=';
    result[out++] = '=';
  }
  result[out] = '\0';
  return result;
}

unsigned char* base64Decode(char const* in, unsigned& resultSize, bool trimTrailingZeros) {
  return base64Decode(in, in == nullptr ? 0 : static_cast<unsigned>(std::strlen(in)), resultSize,
                      trimTrailingZeros);
}

unsigned char* base64Decode(char const* in, unsigned inSize, unsigned& resultSize, bool trimTrailingZeros) {
  resultSize = 0;
  if (in == nullptr) return nullptr;
  std::string decoded;
  decoded.reserve(3 * (inSize / 4) + 3);
  unsigned accumulator = 0;
  unsigned numSextets = 0;
  for (unsigned i = 0; i < inSize; ++i) {
    char c = in[i];
    if (c == '=') break;
    if (isSpace(c)) continue;
    int value = valueOf(c);
    if (value < 0) return nullptr;
    accumulator = (accumulator << 6) | static_cast<unsigned>(value);
    if (++numSextets == 4) {
      decoded.push_back(static_cast<char>(accumulator >> 16));
      decoded.push_back(static_cast<char>(accumulator >> 8));
      decoded.push_back(static_cast<char>(accumulator));
      accumulator = 0;
      numSextets = 0;
    }
  }
  if (numSextets == 1) return nullptr;
  // Two sextets hold 12 bits, one byte and 4 spare bits that are dropped: "TQ" gives 1232, and
  // 1232 >> 4 is 77, "M". Three hold 18 bits, two bytes and 2 spare bits.
  if (numSextets == 2) {
    decoded.push_back(static_cast<char>(accumulator >> 4));
  } else if (numSextets == 3) {
    decoded.push_back(static_cast<char>(accumulator >> 10));
    decoded.push_back(static_cast<char>(accumulator >> 2));
  }
  size_t size = decoded.size();
  if (trimTrailingZeros) {
    while (size > 0 && decoded[size - 1] == '\0') --size;
  }
  // Text that decodes to nothing still gets an array to delete, so null keeps meaning failure.
  unsigned char* result = new unsigned char[size == 0 ? 1 : size];
  std::memcpy(result, decoded.data(), size);
  resultSize = static_cast<unsigned>(size);
  return result;
}
