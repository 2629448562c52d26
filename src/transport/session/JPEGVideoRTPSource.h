#pragma once
// RTP source for JPEG video (RFC 2435): writes the JPEG header, rebuilt from
// the type, quality factor, size and in-band tables of the first fragment,
// in front of the scan data, so each frame is a complete JPEG image. The
// scan bytes are delivered as sent; an end-of-image marker is added only
// when the last fragment does not end with one. Session loop thread only.

#include <cstdint>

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
  uint8_t fPreviousLastByte = 0;  // last scan byte of the frame's previous fragment
};
