#pragma once
// RTP source for MPEG-4 part 2 video elementary streams (RFC 3016). A frame
// begins at a start code and ends with the packet that has the marker bit;
// a packet that ends a frame and aggregates several VOPs is delivered as one
// frame per VOP (configuration headers stay with the VOP that follows them).
// Session loop thread only.

#include <cstddef>
#include <cstdint>

#include "transport/rtp/MultiFramedRTPSource.h"

class MPEG4ESVideoRTPSource : public MultiFramedRTPSource {
 public:
  static MPEG4ESVideoRTPSource* createNew(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                                          unsigned rtpTimestampFrequency = 90000);

  // Bytes of the first frame in data: up to the start code that follows its
  // VOP and begins the next picture. insideVOP: data continues a VOP.
  static size_t firstFrameSize(uint8_t const* data, size_t size, bool insideVOP);

 protected:
  MPEG4ESVideoRTPSource(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                        unsigned rtpTimestampFrequency);
  ~MPEG4ESVideoRTPSource() override;

  bool processSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize) override;

 private:
  friend class MPEG4ESBufferedPacket;
};
