#pragma once
// RTP source for H.264 video (RFC 6184): delivers one NAL unit per frame,
// without start codes, from single NAL unit packets, STAP-A aggregates and
// FU-A fragments. Session loop thread only.

#include "transport/rtp/MultiFramedRTPSource.h"

class H264VideoRTPSource : public MultiFramedRTPSource {
 public:
  static H264VideoRTPSource* createNew(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                                       unsigned rtpTimestampFrequency = 90000);

 protected:
  H264VideoRTPSource(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                     unsigned rtpTimestampFrequency);
  ~H264VideoRTPSource() override;

  bool processSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize) override;

 private:
  friend class H264BufferedPacket;
  bool fCurPacketIsAggregated = false;
};
