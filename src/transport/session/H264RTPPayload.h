#pragma once
// RTP payload format for H.264 (RFC 6184), receiving side: single NAL unit
// packets, aggregation packets of type STAP-A and fragments of type FU-A.
// Pure functions over one packet's payload; H264VideoRTPSource calls them.
// Called from any thread.

#include <cstddef>
#include <cstdint>

class H264RTPPayload {
 public:
  struct Header {
    unsigned specialHeaderSize = 0;  // bytes before the first NAL unit byte to deliver
    bool beginsFrame = false;
    bool completesFrame = false;
    bool aggregated = false;         // STAP-A: NAL units follow, each behind a 16-bit size
  };

  // Classifies a payload. False for an empty payload, a packet type this
  // receiver does not take (STAP-B, MTAP, FU-B, reserved) or an aggregation
  // whose unit sizes do not match its bytes. For the first fragment of an
  // FU-A, the reconstructed NAL header is written into payload[1], so the
  // unit can be delivered from there.
  static bool parse(uint8_t* payload, size_t size, Header& header);

  // Size of the next unit of a (validated) STAP-A body and the bytes before
  // it; 0 when nothing usable is left.
  static size_t nextAggregatedUnitSize(uint8_t const* data, size_t size, size_t& sizeFieldBytes);

  // True when every unit of a STAP-A body (the bytes after its type byte)
  // has a non-zero size that fits the bytes that are there, with none left over.
  static bool aggregationIsValid(uint8_t const* body, size_t size);
};
