// The in-band frame header: every search and both readers over one input,
// from its start and from each tag found in it.

#include <cstddef>
#include <cstdint>

#include "impl/frame/InBandHeader.h"

using kestrova::media::InBandHeader;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  (void)InBandHeader::findBackward(data, size);
  (void)InBandHeader::findNear(data, size, size / 2);
  char text[InBandHeader::kMaxText + 1];
  size_t at = 0;
  for (int tags = 0; at < size && tags < 64; ++tags) {
    long found = InBandHeader::findForward(data + at, size - at);
    if (found < 0) break;
    const uint8_t* header = data + at + size_t(found);
    size_t left = size - at - size_t(found);
    InBandHeader::Fields full = InBandHeader::parse(header, left);
    (void)InBandHeader::parseTime(header, left);
    InBandHeader::text(header, left, text);
    // The metadata that the header announces must lie inside the range it
    // was read from, as its readers take it.
    if (full.terminated && full.textLength >= left) __builtin_trap();
    at += size_t(found) + 1;
  }
  (void)InBandHeader::parse(data, size);
  return 0;
}
