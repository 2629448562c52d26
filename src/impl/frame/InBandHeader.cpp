/*
 * Locates the header tag in raw frame bytes and reads the fields behind it. The searches differ in
 * direction and in which positions they try, and give an offset from which a caller can start
 * parse or parseTime. Both of these go through read, which copies the text into a bounded,
 * terminated buffer and moves a Scanner over it until a piece fails to match.
 */
#include "impl/frame/InBandHeader.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kestrova {
namespace media {

const char InBandHeader::kTag[] = "KSTime: ";

namespace {

bool tagAt(const uint8_t* data, size_t pos) {
  return memcmp(data + pos, InBandHeader::kTag, InBandHeader::kTagLength) == 0;
}

// Scanner over a NUL-terminated copy with the matching rules of scanf: a
// space in the pattern matches any run of white space, numbers may be
// preceded by white space and a sign.
class Scanner {
public:
  explicit Scanner(const char* text) : p_(text) {}

  bool literal(const char* pattern) {
    for (; *pattern != '\0'; ++pattern) {
      // A space also matches no white space at all, so "Size:5" and "Size:  5" both pass the
      // pattern "Size: ".
      if (*pattern == ' ') {
        while (isspace(static_cast<unsigned char>(*p_))) ++p_;
        continue;
      }
      if (*p_ != *pattern) return false;
      ++p_;
    }
    return true;
  }

  // A decimal number within [min, max]; out-of-range values fail.
  bool number(long long min, long long max, long long& value) {
    while (isspace(static_cast<unsigned char>(*p_))) ++p_;
    const char* start = p_;
    if (*start == '+' || *start == '-') ++start;
    // strtoll reports no error when it finds no digits, so the digit is checked first; the
    // conversion itself starts at p_ to include the sign.
    if (!isdigit(static_cast<unsigned char>(*start))) return false;
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(p_, &end, 10);
    if (errno == ERANGE || v < min || v > max) return false;
    p_ = end;
    value = v;
    return true;
  }

private:
  const char* p_;
};

const long long kIntMin = -2147483647LL - 1;
const long long kIntMax = 2147483647LL;

}  // namespace

long InBandHeader::findForward(const uint8_t* data, size_t length) {
  if (data == nullptr || length < kTagLength + 1) return -1;
  for (size_t pos = 0; pos + kTagLength + 1 <= length; ++pos) {
    if (tagAt(data, pos)) return static_cast<long>(pos);
  }
  return -1;
}

long InBandHeader::findBackward(const uint8_t* data, size_t length) {
  if (data == nullptr || length < kTagLength + 1) return -1;
  // Stopping at 1 also keeps the unsigned pos from wrapping round below 0.
  for (size_t pos = length - kTagLength; pos >= 1; --pos) {
    if (tagAt(data, pos)) return static_cast<long>(pos);
  }
  return -1;
}

long InBandHeader::findNear(const uint8_t* data, size_t length, size_t limit) {
  if (data == nullptr || length < kTagLength) return -1;
  size_t starts = length < limit ? length : limit;
  // Only the start of the tag is bound by limit: with length 100 and limit 10, a tag at 9 is found
  // although it ends at 16.
  for (size_t pos = 0; pos < starts && pos + kTagLength <= length; ++pos) {
    if (tagAt(data, pos)) return static_cast<long>(pos);
  }
  return -1;
}

void InBandHeader::text(const uint8_t* data, size_t length, char (&out)[kMaxText + 1]) {
  size_t n = data == nullptr ? 0 : strnlen(reinterpret_cast<const char*>(data), length);
  if (n > kMaxText) n = kMaxText;
  if (n != 0) memcpy(out, data, n);
  out[n] = '\0';
}

InBandHeader::Fields InBandHeader::parse(const uint8_t* data, size_t length) {
  return read(data, length, false);
}

InBandHeader::Fields InBandHeader::parseTime(const uint8_t* data, size_t length) {
  return read(data, length, true);
}

InBandHeader::Fields InBandHeader::read(const uint8_t* data, size_t length, bool timeOnly) {
  Fields f;
  if (data == nullptr) return f;
  f.textLength = strnlen(reinterpret_cast<const char*>(data), length);
  // strnlen returns length itself when it meets no NUL, so equality means the text is
  // unterminated.
  f.terminated = f.textLength < length;
  char copy[kMaxText + 1];
  text(data, length, copy);

  Scanner in(copy);
  long long v = 0;
  if (!in.literal("KSTime: ") || !in.number(INT64_MIN, INT64_MAX, v)) return f;
  f.seconds = v;
  f.count = 1;
  // The part after the dot is a whole number, not a decimal fraction: "KSTime: 12.5" gives 5
  // microseconds.
  if (!in.literal(".") || !in.number(kIntMin, kIntMax, v)) return f;
  f.microseconds = v;
  f.count = 2;
  if (timeOnly) return f;
  if (!in.literal(";Size: ") || !in.number(kIntMin, kIntMax, v)) return f;
  f.size = static_cast<int>(v);
  f.count = 3;
  if (!in.literal(";ObjsSize: ") || !in.number(kIntMin, kIntMax, v)) return f;
  f.objsSize = static_cast<int>(v);
  f.count = 4;
  return f;
}

}  // namespace media
}  // namespace kestrova
