#pragma once
// RTP payload format for MPEG-1 and MPEG-2 video (RFC 2250, section 3.4),
// receiving side. Pure function over one payload; MPEG1or2VideoRTPSource
// calls it. Called from any thread.

#include <cstddef>
#include <cstdint>

class MPEG1or2VideoRTPPayload {
 public:
  struct Header {
    unsigned specialHeaderSize = 0;  // 4, or 8 with the MPEG-2 extension
    uint8_t pictureType = 0;         // P field: 1 I, 2 P, 3 B, 4 D
    bool sequenceHeaderPresent = false;
    bool beginsSlice = false;
    bool endsSlice = false;
    bool beginsPicture = false;      // the data starts with a sequence, GOP or picture start code
  };

  // False when the headers do not fit or no data follows them.
  static bool parse(uint8_t const* payload, size_t size, Header& header);
};
