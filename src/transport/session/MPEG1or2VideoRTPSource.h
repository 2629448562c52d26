#pragma once
// RTP source for MPEG-1 and MPEG-2 video (RFC 2250): strips the video-specific
// header (and the MPEG-2 extension); a frame begins with a sequence, GOP or
// picture start code and ends with the packet that has the marker bit.
// Session loop thread only.

#include "transport/rtp/MultiFramedRTPSource.h"

class MPEG1or2VideoRTPSource : public MultiFramedRTPSource {
 public:
  static MPEG1or2VideoRTPSource* createNew(UsageEnvironment& env, Groupsock* RTPgs,
                                           unsigned char rtpPayloadFormat = 32,
                                           unsigned rtpTimestampFrequency = 90000);

 protected:
  MPEG1or2VideoRTPSource(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                         unsigned rtpTimestampFrequency);
  ~MPEG1or2VideoRTPSource() override;

  bool processSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize) override;
};
