#pragma once
// AU header section of the RTP payload format for MPEG-4 elementary
// streams (RFC 3640), as used for AAC ("mode=AAC-hbr", sizelength 13,
// indexlength 3, indexdeltalength 3). Pure function over one payload;
// MPEG4GenericRTPSource calls it. Called from any thread.

#include <cstddef>
#include <cstdint>
#include <vector>

class MPEG4GenericAUHeaders {
 public:
  struct Layout {
    unsigned sizeLength = 0;        // bits of each AU-size
    unsigned indexLength = 0;       // bits of the first AU-Index
    unsigned indexDeltaLength = 0;  // bits of each later AU-Index-delta
  };

  // Reads the AU headers at the front of a payload. sectionSize receives the
  // bytes taken by the AU-headers-length field and the headers (0 when the
  // layout has no AU headers); auSizes the size of each access unit. False
  // when the section does not fit the payload or the sizes do not add up to
  // the bytes after it; one AU larger than what follows is a fragment and is
  // accepted.
  static bool parse(uint8_t const* payload, size_t size, Layout const& layout, size_t& sectionSize,
                    std::vector<unsigned>& auSizes);
};
