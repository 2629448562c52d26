#pragma once
// RTP source for JPEG video (RFC 2435): writes the JPEG header, rebuilt from
// the type, quality factor, size and in-band tables of the first fragment,
// in front of the scan data, so each frame is a complete JPEG image. The
// scan bytes are delivered as sent; an end-of-image marker is added only
// when the last fragment does not end with one. Session loop thread only.

#include <cstdint>
#include <vector>

#include "transport/rtp/MultiFramedRTPSource.h"

class JPEGVideoRTPSource : public MultiFramedRTPSource {
 public:
  static JPEGVideoRTPSource* createNew(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat = 26,
                                       unsigned rtpTimestampFrequency = 90000);

 protected:
  JPEGVideoRTPSource(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                     unsigned rtpTimestampFrequency);
  ~JPEGVideoRTPSource() override;

  bool processSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize) override;

 private:
  // Quantization tables last sent in band for a Q of 128-255; a first
  // fragment with that Q and no tables of its own reuses them.
  struct InBandTables {
    std::vector<uint8_t> bytes;
    uint8_t precision = 0;
  };

  uint8_t fPreviousLastByte = 0;  // last scan byte of the frame's previous fragment
  InBandTables fTablesByQ[128];
};
