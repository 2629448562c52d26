#pragma once
// RTP source for MPEG-4 elementary streams (RFC 3640), used for AAC: reads
// the AU header section and delivers one access unit per frame; an AU split
// over several packets is put together until the marker bit.
// Session loop thread only.

#include <vector>

#include "transport/session/MPEG4GenericAUHeaders.h"
#include "transport/rtp/MultiFramedRTPSource.h"

class MPEG4GenericRTPSource : public MultiFramedRTPSource {
 public:
  static MPEG4GenericRTPSource* createNew(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                                          unsigned rtpTimestampFrequency, char const* mediumName,
                                          char const* mode, unsigned sizeLength, unsigned indexLength,
                                          unsigned indexDeltaLength);

 protected:
  MPEG4GenericRTPSource(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
                        unsigned rtpTimestampFrequency, char const* mediumName, char const* mode,
                        unsigned sizeLength, unsigned indexLength, unsigned indexDeltaLength);
  ~MPEG4GenericRTPSource() override;

  bool processSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize) override;

 private:
  friend class MPEG4GenericBufferedPacket;
  char* fMediumName;
  char* fMode;
  MPEG4GenericAUHeaders::Layout fLayout;
  std::vector<unsigned> fAUSizes;  // of the current packet
};
